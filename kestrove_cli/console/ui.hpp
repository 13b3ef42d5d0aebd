#pragma once
// The plain console front end: styled lines on standard output, answers read
// from standard input. Used by headless runs and as the base of the inline
// front end.
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/style.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"

namespace kestrove::console {

/// Display labels of the built-in tools, shared by every front end that
/// shows tool lines.
struct ToolDisplay {
  std::string_view tool;
  std::string_view label;
};
extern const ToolDisplay TOOL_DISPLAY[20];

/// The display label of a tool name; an unknown name is its own label. Pure.
std::string tool_display_label(std::string_view name);

/// Makes outside text safe to print on a terminal: control characters other
/// than tab and line break (escape sequences among them) become visible
/// caret forms ("^["), carriage returns are dropped. Pure.
std::string printable(std::string_view text);

/// printable, and also shows what a terminal would draw as nothing or use
/// to reorder the text around it: direction controls, zero-width and other
/// format characters, line and paragraph separators and blank fillers
/// become "<U+202E>"-style marks; invalid UTF-8 becomes U+FFFD. For text a
/// person must judge before approving it (a command, a path). Pure.
std::string revealed(std::string_view text);

/// Ends, from another thread, the terminal question that a thread asks
/// while a QuestionBreakScope over this breaker is alive on it: the read
/// stops unanswered, as if the user gave no answer. Used when a question
/// can also be answered elsewhere. Thread-safe.
class QuestionBreaker {
 public:
  QuestionBreaker();
  ~QuestionBreaker();
  QuestionBreaker(const QuestionBreaker&) = delete;
  QuestionBreaker& operator=(const QuestionBreaker&) = delete;

  /// Ends the question under way, and any later one under this breaker.
  void trip();
  bool tripped() const;
  /// Readable once tripped (for poll).
  int fd() const { return pipe_[0]; }

 private:
  std::atomic<bool> tripped_{false};
  int pipe_[2] = {-1, -1};
};

/// While alive, the questions ConsoleUI asks on the creating thread end
/// when breaker trips. One per thread at a time; create and destroy on the
/// asking thread.
class QuestionBreakScope {
 public:
  explicit QuestionBreakScope(QuestionBreaker& breaker);
  ~QuestionBreakScope();
  QuestionBreakScope(const QuestionBreakScope&) = delete;
  QuestionBreakScope& operator=(const QuestionBreakScope&) = delete;

 private:
  QuestionBreaker* previous_;
};

/// The AgentUI of the plain console. It has neither `thinking` nor
/// `file_diff`. Lines are written one at a time through a StyledWriter, so
/// `status` from other threads is safe; the streaming flag belongs to the
/// task's thread. Blocking questions read the input on the calling thread.
class ConsoleUI : public engine::AgentUI {
 public:
  /// Standard output and input; styling and questions depend on whether
  /// each is a terminal.
  ConsoleUI();
  /// Injected streams (tests, hosts). Styling is on exactly when out_is_tty;
  /// questions are asked only when in_is_tty.
  ConsoleUI(std::FILE* out, std::FILE* in, bool out_is_tty, bool in_is_tty);

  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override;
  void agent_text(const std::string& text) override;
  void agent_text_end() override;
  void tool_call(const std::string& name, const std::string& detail) override;
  void tool_result(const std::string& summary, int extra_lines, bool is_error,
                   const std::optional<std::string>& full = std::nullopt) override;
  void status(const std::string& msg, const std::string& style = "dim") override;
  bool confirm(const std::string& action, const std::string& detail) override;
  bool confirm_diff(const std::string& title, const std::string& diff) override;
  void approval_reason(const std::string& reason) override { approval_reason_ = reason; }
  std::vector<engine::AskAnswer> ask(const engine::Json& questions) override;
  void artifact(const engine::Json& meta) override;
  void todos(const engine::Json& items) override;
  void replay(const std::vector<engine::Json>& messages) override;
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override;

 protected:
  common::StyledWriter& writer() { return out_; }
  bool in_is_tty() const { return in_is_tty_; }
  std::FILE* input_stream() const { return in_; }
 public:
  /// Whether questions are asked on the input (it is a terminal).
  bool can_ask() const { return in_is_tty_; }
  bool can_approve() const override { return in_is_tty_; }

 protected:
  /// Shows prompt and reads one line (without its line break); none on end
  /// of input or an interrupt. A front end whose input has another reader
  /// takes the line from that reader instead.
  virtual std::optional<std::string> read_answer(const std::string& prompt);
  /// The line reading of read_answer, with show putting the question on
  /// screen once an interrupt refuses it (and no longer ends the run).
  std::optional<std::string> read_line_shown(const std::function<void()>& show);
  /// The y/N question shared by confirm and confirm_diff.
  bool ask_yes_no(const std::string& prompt);

  bool streaming_ = false;

 private:
  common::StyledWriter out_;
  std::FILE* in_;
  bool in_is_tty_;
  /// Whether the last answer read was ended by end of input, not a line
  /// break (the terminal's cursor is still on the question's line).
  bool unterminated_ = false;
  /// Why the next approval is asked for ("" when the mode asks anyway).
  std::string approval_reason_;
  /// What a refusal without a terminal says: the reason, or the way out.
  std::string no_tty_hint();
};

}  // namespace kestrove::console
