#pragma once
// Microphone capture behind a small seam: the real source is PortAudio's
// default input device; tests substitute their own source, or point ALSA's
// default device at a file of samples.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrove::voice {

/// Receives each captured block: frames samples of one channel, 16-bit.
/// Called on the audio library's thread; must not block.
using BlockSink = std::function<void(const std::int16_t* samples, std::size_t frames)>;

/// One open input stream.
class InputStream {
 public:
  virtual ~InputStream() = default;
  /// Starts delivering blocks. Throws std::runtime_error with the library's
  /// text.
  virtual void start() = 0;
  /// Stops and closes the stream; no block is delivered after it returns.
  /// A second call does nothing. Throws std::runtime_error when stopping or
  /// closing fails (the stream counts as closed anyway).
  virtual void close() = 0;
};

/// Where audio comes from. Implementations are thread-safe.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  /// Loads and initialises the audio library; throws std::runtime_error
  /// with the failure's text.
  virtual void check() = 0;
  /// Opens the default input device at samplerate, one channel, 16-bit
  /// signed samples, frames_per_block frames per block (0: the library
  /// chooses). Throws std::runtime_error with the failure's text (no
  /// device, no permission).
  virtual std::unique_ptr<InputStream> open(int samplerate, std::size_t frames_per_block, BlockSink sink) = 0;
};

/// The process's source: PortAudio unless a test installed another.
/// Thread-safe.
std::shared_ptr<CaptureSource> capture_source();
/// Installs a source for the whole process (nullptr: PortAudio again).
/// For tests. Thread-safe.
void set_capture_source(std::shared_ptr<CaptureSource> source);
/// The PortAudio source (one per process).
std::shared_ptr<CaptureSource> portaudio_source();

}  // namespace kestrove::voice
