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
  /// Loads and initialises the audio library and checks that there is an
  /// input device to open; throws std::runtime_error with the failure's
  /// text ("No default input device available" without one).
  virtual void check() = 0;
  /// Opens the default input device at samplerate, one channel, 16-bit
  /// signed samples, frames_per_block frames per block (0: the library
  /// chooses). Throws std::runtime_error with the failure's text (no
  /// device, no permission).
  virtual std::unique_ptr<InputStream> open(int samplerate, std::size_t frames_per_block, BlockSink sink) = 0;
};

/// The process's source: the one a test installed, else a WAV file named by
/// KESTROVE_VOICE_TEST_WAV (for tests of the whole program only: ALSA's
/// file device here delivers samples far faster than a microphone), else
/// PortAudio. Thread-safe.
std::shared_ptr<CaptureSource> capture_source();
/// Installs a source for the whole process (nullptr: PortAudio again).
/// For tests. Thread-safe.
void set_capture_source(std::shared_ptr<CaptureSource> source);
/// The PortAudio source (one per process).
std::shared_ptr<CaptureSource> portaudio_source();
/// A source that plays a 16-bit mono WAV file of the requested rate at the
/// pace of a microphone (blocks of the asked size, 1024 frames when the
/// library may choose), then delivers nothing more. check() and open()
/// fail when the file cannot be read or does not fit.
std::shared_ptr<CaptureSource> wav_file_source(std::string path);

}  // namespace kestrove::voice
