#pragma once
// Interactive shells for the relay: each runs on a pseudo-terminal of its
// own as the leader of a new session, with the terminal as its controlling
// terminal. One thread per terminal reads its output (forwarded as
// runner.term.output and kept in a 256 KiB scroll-back for re-attaching)
// and writes the keystrokes queued for it, so a shell that does not read
// its input holds up nothing else.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "common/json_forms.hpp"

namespace kestrove::common {
class Child;
}

namespace kestrove::desktop::runner {

struct LinkContext;
struct RunnerState;
class Link;

/// The scroll-back keeps this many of the last bytes of output.
inline constexpr std::size_t SCROLLBACK_LIMIT = 262144;

struct WindowSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

/// cols and rows of a payload: a non-negative JSON integer (0 counts as 1,
/// above 65535 as 65535), else 80 by 24.
WindowSize window_size_of(const common::Json& payload);

/// The shell a terminal runs: SHELL as one program path (never split into
/// words), else the user's login shell, else /bin/sh.
std::string terminal_program();

struct Scrollback {
  std::mutex mu;
  std::string bytes;
  /// Appends and keeps the last SCROLLBACK_LIMIT bytes.
  void append(std::string_view chunk);
  std::string copy();
};

/// One open terminal. Released (by close, a reopen or the runner's end): its
/// output stops being forwarded, its shell gets a hang-up and, 200 ms
/// later, SIGKILL together with everything it started (its enclosure), and
/// is reaped.
struct TerminalSession {
  TerminalSession(std::string term_id, int master, std::unique_ptr<common::Child> child, std::shared_ptr<Link> link);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// Starts the reader thread; throws std::system_error when it cannot.
  void start();
  /// Queues keystrokes for the shell; dropped once its output has ended.
  void input(std::string_view bytes);
  /// Sets the window size (pixels 0); false when the terminal refused.
  bool resize(WindowSize size);
  int master() const { return master_; }
  pid_t child() const { return child_; }

  const std::string term_id;
  const std::shared_ptr<Scrollback> scrollback = std::make_shared<Scrollback>();

 private:
  void io_loop();
  void wake();
  void end_child();

  int master_ = -1;
  pid_t child_ = -1;
  std::unique_ptr<common::Child> process_;  // the shell, in an enclosure of its own
  int wake_fd_ = -1;
  std::shared_ptr<Link> link_;
  std::atomic<bool> aborted_{false};
  std::mutex in_mu_;
  std::string pending_;  // keystrokes not yet written
  bool ended_ = false;   // the output has ended (under in_mu_)
  std::thread io_;
};

void on_term_open(const LinkContext& ctx, const common::Json& payload);
void on_term_input(const LinkContext& ctx, const common::Json& payload);
void on_term_resize(const LinkContext& ctx, const common::Json& payload);
void on_term_close(const LinkContext& ctx, const common::Json& payload);
void on_term_attach(const LinkContext& ctx, const common::Json& payload);

/// Closes every terminal, as runner.term.close does each (the program's
/// exit): each shell ends with everything it started.
void close_all_terminals(RunnerState& state);

}  // namespace kestrove::desktop::runner
