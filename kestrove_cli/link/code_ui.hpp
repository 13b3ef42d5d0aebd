#pragma once
// An AgentUI that mirrors a run onto a Code session (the relay's, or one that
// offers the same operations offline) while the wrapped UI shows it as
// usual; approvals are asked on the Code surfaces instead of the wrapped UI.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/mirror_ui.hpp"

namespace kestrove::link {

/// Tools after whose result the diff counts are pushed.
inline constexpr std::array<std::string_view, 5> MUTATING_TOOLS{"edit_file", "multi_edit", "write_file",
                                                                "run_command", "notebook_edit"};

/// Threads: as the engine calls an AgentUI (the task's thread; `status`
/// from any thread). The session's operations are best effort and never
/// stop the run.
class CodeUI : public MirrorUI {
 public:
  CodeUI(engine::AgentUI& base, CodeSessionBase& session) : MirrorUI(base), session_(session) {}

  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override;
  void agent_text(const std::string& text) override;
  void agent_text_end() override;
  void tool_call(const std::string& name, const std::string& detail) override;
  void tool_result(const std::string& summary, int extra_lines, bool is_error,
                   const std::optional<std::string>& full = std::nullopt) override;
  void status(const std::string& msg, const std::string& style = "dim") override;
  void warning(const std::string& msg) override;
  void todos(const engine::Json& items) override;
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override;
  /// The approvals are asked on the Code surfaces only.
  bool confirm(const std::string& action, const std::string& detail) override;
  bool confirm_diff(const std::string& title, const std::string& diff) override;
  /// A failure of the wrapped UI's replay is let go.
  void replay(const std::vector<engine::Json>& messages) override;

 private:
  CodeSessionBase& session_;
  std::string buffer_;
  std::string last_tool_;
};

}  // namespace kestrove::link
