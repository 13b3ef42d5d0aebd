#pragma once
// The line editor on the terminal: while an entry is read, the terminal is
// in raw mode (no alternate screen, no mouse capture) and the entry, its
// completion menu and a toolbar are drawn at the bottom of the scroll-back
// by the inline renderer; between reads the terminal is the program's
// plain output, so whatever runs then (an agent's turn, a shell command)
// writes to it directly and stays in the scroll-back.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrove_cli/termkit/inline_renderer.hpp"
#include "kestrove_cli/termkit/line_input.hpp"

namespace kestrove::termkit {

class Terminal;

/// How a read ended.
enum class ReadEnd {
  line,         ///< the user sent the entry (text)
  eof,          ///< Ctrl+D on an empty entry, or the input ended
  interrupted,  ///< Ctrl+C: the entry was discarded
  remote,       ///< text handed over by post_remote
  terminated,   ///< SIGTERM or SIGHUP arrived (signal)
};

struct ReadOutcome {
  ReadEnd end = ReadEnd::eof;
  std::string text;
  int signal = 0;
};

/// The editor. Reads, key handlers and redraws belong to one thread (the
/// reading thread); post_remote may be called from any thread.
class LineEditor {
 public:
  /// device: the terminal the keys come from and the frames go to.
  explicit LineEditor(std::string device = "/dev/tty");
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  /// The entry's state and settings (prompt, completer, toolbar, keys, vi
  /// mode, history).
  LineInput& input() { return input_; }

  /// Reads one entry. Without a terminal (the device cannot be opened) a
  /// plain line is read from standard input instead. The block is erased
  /// before it returns, the terminal put back in its ordinary mode.
  ReadOutcome read();
  /// The next read starts with text in the entry (the cursor at its end),
  /// as if it had been typed. Reading thread.
  void preset(std::string text) { preset_ = std::move(text); }

  /// Hands text to the read under way as its result (ReadEnd::remote).
  /// Answers false, dropping the text, when no read is under way. Any
  /// thread.
  bool post_remote(std::string text);
  /// Queues text for the read under way or, when none is, for the next
  /// read, which then answers it at once (ReadEnd::remote). Queued texts
  /// are taken one per read, oldest first, before posted ones; nothing is
  /// dropped. Any thread.
  void queue_remote(std::string text);
  /// Texts queued and not yet taken. Any thread.
  std::size_t queued_remote() const;

  /// From a key handler during a read: draws the block again.
  void redraw();
  /// From a key handler during a read: prints text (plain or with escape
  /// sequences; "\n" separates lines) above the block.
  void print_above(const std::string& text);
  /// Whether a read is under way (reading thread).
  bool reading() const { return term_ != nullptr; }

 private:
  ReadOutcome read_plain();
  void draw();

  std::string device_;
  LineInput input_;
  InlineRenderer renderer_;
  std::unique_ptr<Terminal> term_;
  std::string preset_;

  mutable std::mutex mu_;  // guards remote_, queued_, accepting_ and term_'s wake
  std::deque<std::string> remote_;
  std::deque<std::string> queued_;
  bool accepting_ = false;
};

}  // namespace kestrove::termkit
