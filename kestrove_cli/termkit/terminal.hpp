#pragma once
// The terminal device: opens it, puts it in raw mode, turns on the modes a
// full-screen program needs (alternate screen, SGR mouse, bracketed paste,
// focus reports, kitty keyboard flags) and restores everything on every way
// out: destruction, exit(), uncaught exceptions (via abort), termination
// signals and crashes. The restore path is async-signal-safe: the saved
// terminal settings and the pop sequences are prepared when the modes are
// turned on, and the signal handler only writes them.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/termkit/input.hpp"

namespace kestrove::termkit {

/// Which modes to turn on.
struct TerminalOptions {
  std::string device = "/dev/tty";  // keys are read from the terminal itself
  bool raw = true;
  bool alt_screen = true;
  bool hide_cursor = true;
  bool mouse = false;        // buttons, drags and wheel, SGR encoding
  bool mouse_motion = false; // also pointer motion without a button
  bool bracketed_paste = true;
  bool focus_events = false;
  bool kitty_keyboard = false;  // push kitty_push_flags() (unless switched off)
  bool handle_signals = true;   // restore on SIGINT/SIGTERM/SIGHUP/SIGQUIT and crashes
  /// With handle_signals: the first SIGTERM or SIGHUP does not end the
  /// process but is handed to the reader (take_termination), so the program
  /// can leave by its normal path before the terminal is restored; a second
  /// one restores and ends the process as usual.
  bool graceful_signals = false;
  /// Keeps the keys typed before the terminal opened (a line editor that
  /// opens between turns must not lose what was typed meanwhile); otherwise
  /// they are discarded.
  bool keep_typeahead = false;
};

struct TermSize {
  int width = 80;
  int height = 24;
};

/// The kitty keyboard flags pushed when a terminal opens with
/// kitty_keyboard: disambiguate (1), all keys as escape codes (8) and
/// associated text (16), plus whatever add_kitty_push_flags added.
/// Thread-safe.
int kitty_push_flags();
/// Adds flags (e.g. 2, report event types) to those pushed from now on.
/// Thread-safe.
void add_kitty_push_flags(int flags);
/// The toolkit's switch for the kitty keyboard protocol (on by default).
/// When off, no flags are pushed. Thread-safe.
bool kitty_protocol_enabled();
void set_kitty_protocol_enabled(bool on);

/// The bytes written when the modes of options are turned on, and the ones
/// that turn them off again (in reverse order). Pure functions.
std::string enter_sequence(const TerminalOptions& options, int kitty_flags);
std::string leave_sequence(const TerminalOptions& options, int kitty_flags);

/// An open terminal with its modes on. Only one may be open at a time in a
/// process (the restore state is process-wide). One thread reads (read,
/// poll_events, take_resize, hung_up) and one thread writes (write, size);
/// they may be different threads. wake() may be called from any thread or
/// signal handler; restore() and destruction by the owner once the reader
/// has stopped.
class Terminal {
 public:
  /// Opens options.device and turns the modes on. Answers null and sets
  /// error when the device cannot be opened, is not a terminal, or another
  /// Terminal is open.
  static std::unique_ptr<Terminal> open(const TerminalOptions& options, std::string* error = nullptr);

  /// Restores the terminal (same as restore()).
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Turns the modes off, puts back the saved settings and removes the
  /// signal handlers. Idempotent.
  void restore();

  /// Writes all of bytes (retrying partial writes). False on an error.
  bool write(std::string_view bytes);

  /// The window size (80x24 when the device does not say).
  TermSize size() const;

  /// Waits up to timeout_ms (-1: no limit) for input and answers the bytes
  /// read; "" on time-out, wake() or a size change.
  std::string read(int timeout_ms);

  /// True when the terminal went away (read() then answers "" at once).
  bool hung_up() const { return hung_up_; }

  /// True once after each change of the window size.
  bool take_resize();

  /// Makes a blocked read() return. Thread-safe and async-signal-safe.
  void wake();

  /// The number of a SIGTERM or SIGHUP taken over by graceful_signals since
  /// the last call, else 0 (the read that the signal woke returns ""). The
  /// reader's thread.
  int take_termination();
  /// Lets a taken-over signal take its usual course now: the terminal is
  /// restored and the signal's earlier disposition acts (the default ends
  /// the process). Thread-safe.
  static void raise_again(int signal);

  /// Reads and decodes input: waits up to timeout_ms for bytes, flushes the
  /// decoder when an escape sequence stays unfinished for the escape
  /// time-out, and reports a size change as a ResizeEvent. Answers possibly
  /// no events (time-out or wake()).
  std::vector<Event> poll_events(InputDecoder& decoder, int timeout_ms);

  int fd() const { return fd_; }
  const TerminalOptions& options() const { return options_; }

 private:
  Terminal() = default;

  int fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  bool restored_ = false;
  bool hung_up_ = false;
  bool reported_termination_ = false;
  std::chrono::steady_clock::time_point last_input_{};
  TerminalOptions options_;
};

}  // namespace kestrove::termkit
