#include "kestrove_cli/engine/browser.hpp"

#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::engine {

std::string browser_call_detail(const Json& input) {
  if (!input.is_object()) return {};
  for (const char* key : {"url", "selector", "action", "mode"}) {
    auto it = input.find(key);
    if (it == input.end() || it->is_null()) continue;
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (!text.empty()) return text;
  }
  return {};
}

ToolOutcome NullBrowser::dispatch(const ToolCall& call, const TaskContext& ctx,
                                  std::vector<std::string>& screenshots) {
  (void)screenshots;
  AgentUI& ui = ctx.ui;
  std::string text(BROWSER_NOT_CONNECTED);
  ui.tool_call(call.name, browser_call_detail(call.input));
  ui.tool_result(text, 0, true, text);
  return {call.id, text, true};
}

}  // namespace kestrove::engine
