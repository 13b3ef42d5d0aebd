#pragma once
// The boundary between the program and its audio module, which holds the
// PortAudio capture code: PortAudio, ALSA and, through them, JACK and the
// shared C++ runtime are loaded only when a microphone is first used.
// Only plain types cross it; no exception does.
#include <cstddef>
#include <cstdint>

namespace kestrove::voice::audio_module {

/// Bumped whenever anything below changes.
constexpr int VERSION = 1;
/// The module's entry function: `Capture* ENTRY(int version)`, null when it
/// was built for another version.
inline constexpr const char* ENTRY = "kestrove_audio_capture";

/// A failure's text, filled by a call that returns false or null.
struct Error {
  char text[512] = {};
};

/// Receives each captured block on the audio library's thread: frames
/// samples of one channel, 16-bit. Must not block or throw.
using BlockFn = void (*)(void* user, const std::int16_t* samples, std::size_t frames);

/// One open input stream.
class Stream {
 public:
  virtual bool start(Error& error) noexcept = 0;
  /// Stops and closes; no block arrives after it returns. A second call
  /// does nothing. False when stopping or closing failed (closed anyway).
  virtual bool close(Error& error) noexcept = 0;
  /// Closes (quietly) and frees the stream.
  virtual void destroy() noexcept = 0;

 protected:
  ~Stream() = default;
};

/// The default input device. One per module; thread-safe.
class Capture {
 public:
  /// Initialises the library once for the process; false, with the
  /// reason, also when there is no input device to capture from.
  virtual bool init(Error& error) noexcept = 0;
  /// Opens the default input device: samplerate, one channel, 16-bit,
  /// frames_per_block frames per block (0: the library chooses). Null on
  /// failure.
  virtual Stream* open(int samplerate, std::size_t frames_per_block, BlockFn fn, void* user,
                       Error& error) noexcept = 0;

 protected:
  ~Capture() = default;
};

using EntryFn = Capture* (*)(int version);

}  // namespace kestrove::voice::audio_module

/// Defined by the module; linked in directly by the programs that do not
/// load it (tests).
extern "C" kestrove::voice::audio_module::Capture* kestrove_audio_capture(int version) __attribute__((weak));
