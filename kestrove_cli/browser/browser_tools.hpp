#pragma once
// The thirteen browser tools the agent runs in the user's own browser
// through the extension bridge: their schemas, the guidance texts, the map
// to the extension's tools, consent per site, and the texts the model gets
// back (with screenshots and recordings saved as files).
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestrove_cli/browser/chrome_bridge.hpp"
#include "kestrove_cli/engine/browser.hpp"

namespace kestrove::engine {
class AgentUI;
}

namespace kestrove::browser {

/// The guidance for driving the user's own Chrome (also queued by
/// start_chrome_bridge).
const std::string& BROWSER_SAFETY();
/// The guidance text: the user's-own-Chrome variant when chrome is true,
/// else the dedicated automation browser's. Pure.
std::string browser_safety(bool chrome);

/// The 13 tool schemas {name, description, input_schema}, in offer order.
const std::vector<Json>& browser_tool_schemas();
/// The short names that need no consent: read, console, screenshot.
bool is_readonly_browser_tool(const std::string& short_name);

/// One extension request.
struct ExtensionCall {
  std::string tool;
  Json args;
};
/// The extension tool and arguments for a short name and the model's
/// arguments. Pure.
ExtensionCall map_browser_tool(const std::string& short_name, const Json& input);

/// The lower-cased authority of an address ("" for about:blank, a name
/// without a scheme, or anything unparsable). Pure; never throws.
std::string origin_of(const std::string& url);

/// Whether url is an http or https address (the only ones the agent may
/// navigate to). Pure.
bool is_web_address(const std::string& url);

/// ~/.kestrove/screenshots, where screenshots and recordings are saved.
std::filesystem::path screenshots_dir();

/// Largest screenshot, in bytes, handed to the model as an image.
inline constexpr std::size_t MAX_INLINE_SCREENSHOT = 2000000;

/// The agent's browser control over the extension bridge. One per agent:
/// it owns the agent's bridge (created by the first start and kept for the
/// rest of the process) and the origins allowed and denied in this agent's
/// life.
///
/// Threads: connected(), tool_schemas() and start() may be called from any
/// thread; dispatch runs on the agent's task thread.
class ChromeControl : public engine::BrowserServices {
 public:
  using BridgeFactory = std::function<std::shared_ptr<ChromeBridge>()>;
  /// factory makes the bridge at the first start (default: a ChromeBridge
  /// on the default socket).
  explicit ChromeControl(BridgeFactory factory = {});

  std::vector<Json> tool_schemas() const override;
  bool connected() const override;
  engine::ToolOutcome dispatch(const engine::ToolCall& call, const engine::TaskContext& ctx,
                               std::vector<std::string>& screenshots) override;
  bool start(double timeout_seconds = 5.0) override;
  std::string start_error() const override;
  std::string safety_text(bool chrome) const override { return browser_safety(chrome); }

  /// The origins allowed and denied so far (task thread).
  const std::set<std::string>& allowed() const { return allowed_; }
  const std::set<std::string>& denied() const { return denied_; }

 private:
  struct Target;
  std::shared_ptr<ChromeBridge> bridge() const;
  Target current_target(ChromeBridge& bridge);
  bool consent(const Target& target, const engine::TaskContext& ctx);
  std::string format_result(const std::string& short_name, const Json& result, engine::AgentUI& ui,
                            std::vector<std::string>& screenshots);
  std::string assemble_gif(const Json& result, engine::AgentUI& ui);

  BridgeFactory factory_;
  mutable std::mutex mu_;  // the bridge pointer and the start error
  std::shared_ptr<ChromeBridge> bridge_;
  std::string start_error_;
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
};

}  // namespace kestrove::browser
