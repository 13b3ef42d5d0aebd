// The PortAudio capture source. The library is initialised once for the
// process and kept: every initialisation probes every host interface again
// (slow), and a device added later needs a restart anyway.
#include <dlfcn.h>

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <cstdarg>
#include <mutex>
#include <stdexcept>

#include "kestrove_cli/voice/capture.hpp"

namespace kestrove::voice {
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

std::string pa_text(PaError err) {
  const char* t = Pa_GetErrorText(err);
  return t ? t : "PortAudio error " + std::to_string(err);
}

class PaStreamHandle : public InputStream {
 public:
  explicit PaStreamHandle(BlockSink sink) : sink_(std::move(sink)) {}
  ~PaStreamHandle() override {
    try {
      close();
    } catch (...) {
    }
  }
  void open(int samplerate, std::size_t frames_per_block) {
    const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
    if (dev == paNoDevice) throw std::runtime_error("No default input device available");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
    PaStreamParameters in{};
    in.device = dev;
    in.channelCount = 1;
    in.sampleFormat = paInt16;
    in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
    const unsigned long frames = frames_per_block ? frames_per_block : paFramesPerBufferUnspecified;
    const PaError err = Pa_OpenStream(&stream_, &in, nullptr, samplerate, frames, paNoFlag, &PaStreamHandle::callback, this);
    if (err != paNoError) {
      stream_ = nullptr;
      throw std::runtime_error("Error opening input stream: " + pa_text(err));
    }
  }
  void start() override {
    std::lock_guard lock(mu_);
    if (!stream_) throw std::runtime_error("Input stream is closed");
    const PaError err = Pa_StartStream(stream_);
    if (err != paNoError) throw std::runtime_error("Error starting input stream: " + pa_text(err));
  }
  void close() override {
    std::lock_guard lock(mu_);
    if (!stream_) return;
    PaStream* s = stream_;
    stream_ = nullptr;
    PaError err = paNoError;
    if (Pa_IsStreamStopped(s) == 0) err = Pa_StopStream(s);
    const PaError cerr = Pa_CloseStream(s);
    if (err == paNoError) err = cerr;
    if (err != paNoError) throw std::runtime_error("Error closing input stream: " + pa_text(err));
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    if (input && frames) {
      try {
        self->sink_(static_cast<const std::int16_t*>(input), frames);
      } catch (...) {
        // A sink that fails loses this block; capture goes on.
      }
    }
    return paContinue;
  }

  std::mutex mu_;
  BlockSink sink_;
  PaStream* stream_ = nullptr;
};

class PortAudioSource : public CaptureSource {
 public:
  void check() override { init(); }
  std::unique_ptr<InputStream> open(int samplerate, std::size_t frames_per_block, BlockSink sink) override {
    init();
    auto s = std::make_unique<PaStreamHandle>(std::move(sink));
    s->open(samplerate, frames_per_block);
    return s;
  }

 private:
  void init() {
    std::lock_guard lock(mu_);
    if (ready_) return;
    silence_library_chatter();
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw std::runtime_error(pa_text(err));
    ready_ = true;
  }
  std::mutex mu_;
  bool ready_ = false;
};

}  // namespace

std::shared_ptr<CaptureSource> portaudio_source() {
  static auto source = std::make_shared<PortAudioSource>();
  return source;
}

}  // namespace kestrove::voice
