// The audio module: capture from PortAudio's default input device. The
// library is initialised once for the process and kept: every
// initialisation probes every host interface again (slow), and a device
// added later needs a restart anyway.
#include <dlfcn.h>

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "kestrove_cli/voice/audio_module.hpp"

namespace kestrove::voice::audio_module {
namespace {

// ALSA and JACK report every probe that fails (no sound card, no JACK
// server) on standard error, which would draw over the full-screen UI. The
// failures that matter reach us as PortAudio errors.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void silence_library_chatter() {
  snd_lib_error_set_handler(&quiet_alsa);
  using SetFn = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (void* sym = ::dlsym(RTLD_DEFAULT, name)) reinterpret_cast<SetFn>(sym)(&quiet_jack);
  }
}

bool fail(Error& error, const std::string& text) {
  std::snprintf(error.text, sizeof error.text, "%s", text.c_str());
  return false;
}

std::string pa_text(PaError err) {
  const char* t = Pa_GetErrorText(err);
  return t ? t : "PortAudio error " + std::to_string(err);
}

class PaStream final : public Stream {
 public:
  PaStream(BlockFn fn, void* user) : fn_(fn), user_(user) {}

  bool open(int samplerate, std::size_t frames_per_block, Error& error) {
    const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
    if (dev == paNoDevice) return fail(error, "No default input device available");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
    PaStreamParameters in{};
    in.device = dev;
    in.channelCount = 1;
    in.sampleFormat = paInt16;
    in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
    const unsigned long frames = frames_per_block ? frames_per_block : paFramesPerBufferUnspecified;
    const PaError err =
        Pa_OpenStream(&stream_, &in, nullptr, samplerate, frames, paNoFlag, &PaStream::callback, this);
    if (err != paNoError) {
      stream_ = nullptr;
      return fail(error, "Error opening input stream: " + pa_text(err));
    }
    return true;
  }
  bool start(Error& error) noexcept override {
    std::lock_guard lock(mu_);
    if (!stream_) return fail(error, "Input stream is closed");
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return fail(error, "Error starting input stream: " + pa_text(err));
    return true;
  }
  bool close(Error& error) noexcept override {
    std::lock_guard lock(mu_);
    if (!stream_) return true;
    ::PaStream* s = stream_;
    stream_ = nullptr;
    PaError err = paNoError;
    if (Pa_IsStreamStopped(s) == 0) err = Pa_StopStream(s);
    const PaError cerr = Pa_CloseStream(s);
    if (err == paNoError) err = cerr;
    if (err != paNoError) return fail(error, "Error closing input stream: " + pa_text(err));
    return true;
  }
  void destroy() noexcept override {
    Error ignored;
    close(ignored);
    delete this;
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStream*>(user);
    if (input && frames) self->fn_(self->user_, static_cast<const std::int16_t*>(input), frames);
    return paContinue;
  }

  std::mutex mu_;
  BlockFn fn_;
  void* user_;
  ::PaStream* stream_ = nullptr;
};

class PaCapture final : public Capture {
 public:
  bool init(Error& error) noexcept override {
    std::lock_guard lock(mu_);
    if (ready_) return has_input(error);
    silence_library_chatter();
    const PaError err = Pa_Initialize();
    if (err != paNoError) return fail(error, pa_text(err));
    ready_ = true;
    return has_input(error);
  }
  Stream* open(int samplerate, std::size_t frames_per_block, BlockFn fn, void* user,
               Error& error) noexcept override {
    if (!init(error)) return nullptr;
    try {
      auto* s = new PaStream(fn, user);
      if (!s->open(samplerate, frames_per_block, error)) {
        delete s;
        return nullptr;
      }
      return s;
    } catch (const std::exception& e) {
      fail(error, e.what());
      return nullptr;
    }
  }

 private:
  // A library that loads is not enough: dictation needs a microphone.
  static bool has_input(Error& error) {
    if (Pa_GetDefaultInputDevice() == paNoDevice) return fail(error, "No default input device available");
    return true;
  }
  std::mutex mu_;
  bool ready_ = false;
};

}  // namespace
}  // namespace kestrove::voice::audio_module

extern "C" kestrove::voice::audio_module::Capture* kestrove_audio_capture(int version) {
  static kestrove::voice::audio_module::PaCapture capture;
  return version == kestrove::voice::audio_module::VERSION ? &capture : nullptr;
}
