#pragma once
// The plain console front end: styled lines on standard output, answers read
// from standard input. Used by headless runs and as the base of the inline
// front end.
#include <cstdio>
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
  std::vector<engine::AskAnswer> ask(const engine::Json& questions) override;
  void artifact(const engine::Json& meta) override;
  void todos(const engine::Json& items) override;
  void replay(const std::vector<engine::Json>& messages) override;
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override;

 protected:
  common::StyledWriter& writer() { return out_; }
  bool in_is_tty() const { return in_is_tty_; }
  /// Shows prompt and reads one line (without its line break); none on end
  /// of input or an interrupt. A front end whose input has another reader
  /// takes the line from that reader instead.
  virtual std::optional<std::string> read_answer(const std::string& prompt);
  /// The y/N question shared by confirm and confirm_diff.
  bool ask_yes_no(const std::string& prompt);

  bool streaming_ = false;

 private:
  common::StyledWriter out_;
  std::FILE* in_;
  bool in_is_tty_;
};

}  // namespace kestrove::console
