#include "kestrove_cli/voice/recorder.hpp"

#include "kestrove_cli/voice/capture.hpp"

namespace kestrove::voice {

Recorder::Recorder(int samplerate, std::shared_ptr<CaptureSource> source)
    : samplerate_(samplerate), source_(std::move(source)) {}

Recorder::~Recorder() {
  try {
    if (stream_) stream_->close();
  } catch (...) {
  }
}

void Recorder::start() {
  if (stream_) {
    // A second start begins a new clip on a fresh stream.
    try {
      stream_->close();
    } catch (...) {
    }
    stream_.reset();
  }
  {
    std::lock_guard lock(mu_);
    blocks_.clear();
  }
  auto source = source_ ? source_ : capture_source();
  auto stream = source->open(samplerate_, 0, [this](const std::int16_t* s, std::size_t frames) {
    SampleBlock b(s, s + frames);
    std::lock_guard lock(mu_);
    blocks_.push_back(std::move(b));
  });
  stream->start();
  stream_ = std::move(stream);
}

std::string Recorder::stop() {
  if (!stream_) return {};
  auto stream = std::move(stream_);
  stream->close();  // throws after closing; the clip is then lost with it
  std::lock_guard lock(mu_);
  return frames_to_wav(blocks_, samplerate_);
}

bool Recorder::recording() const { return stream_ != nullptr; }

}  // namespace kestrove::voice
