// The PortAudio capture source: the audio module, opened on first use, seen
// through the CaptureSource seam.
#include <mutex>
#include <stdexcept>

#include "common/module.hpp"
#include "kestrove_cli/voice/audio_module.hpp"
#include "kestrove_cli/voice/capture.hpp"

namespace kestrove::voice {
namespace {

namespace am = audio_module;

// The module linked into this program (tests), else the one beside it.
am::Capture& module_capture() {
  static std::mutex mu;
  static am::Capture* capture = nullptr;
  std::lock_guard lock(mu);
  if (capture) return *capture;
  am::EntryFn entry = &kestrove_audio_capture;
  if (!entry) {
    try {
      entry = reinterpret_cast<am::EntryFn>(common::module_symbol("audio", am::ENTRY));
    } catch (const common::ModuleError& e) {
      throw std::runtime_error(std::string("Audio capture is not available: ") + e.what());
    }
  }
  capture = entry(am::VERSION);
  if (!capture) throw std::runtime_error("Audio capture is not available: the audio module is of another version");
  return *capture;
}

class ModuleStream final : public InputStream {
 public:
  explicit ModuleStream(BlockSink sink) : sink_(std::move(sink)) {}
  ~ModuleStream() override {
    if (stream_) stream_->destroy();
  }
  void open(am::Capture& capture, int samplerate, std::size_t frames_per_block) {
    am::Error error;
    stream_ = capture.open(samplerate, frames_per_block, &ModuleStream::deliver, this, error);
    if (!stream_) throw std::runtime_error(error.text);
  }
  void start() override {
    am::Error error;
    if (!stream_->start(error)) throw std::runtime_error(error.text);
  }
  void close() override {
    am::Error error;
    if (!stream_->close(error)) throw std::runtime_error(error.text);
  }

 private:
  static void deliver(void* user, const std::int16_t* samples, std::size_t frames) {
    try {
      static_cast<ModuleStream*>(user)->sink_(samples, frames);
    } catch (...) {
      // A sink that fails loses this block; capture goes on.
    }
  }

  BlockSink sink_;
  am::Stream* stream_ = nullptr;
};

class PortAudioSource : public CaptureSource {
 public:
  // Usable means a microphone to open, not only a library that loads.
  void check() override {
    am::Error error;
    if (!module_capture().init(error)) throw std::runtime_error(error.text);
  }
  std::unique_ptr<InputStream> open(int samplerate, std::size_t frames_per_block, BlockSink sink) override {
    auto s = std::make_unique<ModuleStream>(std::move(sink));
    s->open(module_capture(), samplerate, frames_per_block);
    return s;
  }
};

}  // namespace

std::shared_ptr<CaptureSource> portaudio_source() {
  static auto source = std::make_shared<PortAudioSource>();
  return source;
}

}  // namespace kestrove::voice
