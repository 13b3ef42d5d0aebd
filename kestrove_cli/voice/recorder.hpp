#pragma once
// Recorder: one clip from the microphone, returned as WAV bytes.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrove_cli/voice/wav.hpp"

namespace kestrove::voice {

class CaptureSource;
class InputStream;

class Recorder {
 public:
  /// source: where audio comes from (default: capture_source()).
  explicit Recorder(int samplerate = SAMPLE_RATE, std::shared_ptr<CaptureSource> source = nullptr);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Forgets the previous clip and opens the microphone (block size left to
  /// the library). Throws std::runtime_error when it cannot be opened or
  /// started (no device, no permission); nothing is recording then.
  void start();
  /// Closes the microphone and returns the clip as WAV bytes; empty bytes
  /// without a capture or without samples. A failure to stop or close is
  /// thrown (the stream is forgotten anyway).
  std::string stop();
  /// Whether a capture is open.
  bool recording() const;

 private:
  int samplerate_;
  std::shared_ptr<CaptureSource> source_;
  mutable std::mutex mu_;
  std::vector<SampleBlock> blocks_;  // appended on the audio thread
  std::unique_ptr<InputStream> stream_;
};

}  // namespace kestrove::voice
