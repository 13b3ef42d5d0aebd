#pragma once
// What the agent uses of browser control: the browser tools it offers while
// the user's browser is connected through its extension, the guidance texts
// for the system prompt, and the one extension bridge per agent. The bridge
// itself belongs to the browser-control subsystem; until it is installed the
// agent runs with NullBrowser, which is never connected.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/engine/adapters/base.hpp"

namespace kestrove::engine {

class AgentUI;
struct TaskContext;

/// The 13 browser tools, in the order they are offered.
inline constexpr std::array<std::string_view, 13> BROWSER_TOOL_NAMES{
    "browser_navigate", "browser_read",    "browser_screenshot", "browser_click",
    "browser_type",     "browser_fill_form", "browser_scroll",   "browser_tabs",
    "browser_console",  "browser_network", "browser_upload",     "browser_eval",
    "browser_record_gif"};

/// The result of a browser call without a connected bridge.
inline constexpr std::string_view BROWSER_NOT_CONNECTED =
    "ERROR: Chrome control isn't connected. Run /chrome on (and load the extension).";

/// One agent's browser control: its extension bridge (none until started),
/// the origins consented or refused during the session, and the dispatch of
/// `browser_*` calls.
///
/// Threads: connected() and tool_schemas() may be called from any thread;
/// dispatch and start run on the agent's task thread.
class BrowserServices {
 public:
  virtual ~BrowserServices() = default;

  /// The 13 browser tool schemas {name, description, input_schema}, in
  /// BROWSER_TOOL_NAMES order.
  virtual std::vector<Json> tool_schemas() const = 0;
  /// Whether a bridge exists and reports its extension connected. The loop
  /// reads it once per iteration.
  virtual bool connected() const = 0;
  /// Runs one `browser_*` call for the task of ctx (its front end, working
  /// folder, permission mode): shows `tool_call` (the call's name; detail:
  /// the first non-empty of the input's url, selector, action, mode) and
  /// exactly one `tool_result`. A screenshot small enough for the model
  /// appends its image path to screenshots. Never throws.
  virtual ToolOutcome dispatch(const ToolCall& call, const TaskContext& ctx,
                               std::vector<std::string>& screenshots) = 0;
  /// Starts the bridge when none was started yet and waits up to
  /// timeout_seconds for the extension; whether it is connected.
  virtual bool start(double timeout_seconds = 5.0) = 0;
  /// Why the last start could not set the bridge up (its socket could not
  /// be bound, ...); empty when it could, or before any start.
  virtual std::string start_error() const { return {}; }
  /// The browser guidance for the system prompt: the variant for the user's
  /// own Chrome when chrome is true, else the one for the dedicated
  /// automation browser.
  virtual std::string safety_text(bool chrome) const = 0;
};

/// The `tool_call` detail of a browser call: the first of the input's `url`,
/// `selector`, `action`, `mode` that is present and not empty (as text),
/// else "". Pure.
std::string browser_call_detail(const Json& input);

/// Browser control that is never connected: no bridge can start, every call
/// answers BROWSER_NOT_CONNECTED as an error result, and the guidance texts
/// are empty. Stateless and thread-safe.
class NullBrowser : public BrowserServices {
 public:
  std::vector<Json> tool_schemas() const override { return {}; }
  bool connected() const override { return false; }
  ToolOutcome dispatch(const ToolCall& call, const TaskContext& ctx,
                       std::vector<std::string>& screenshots) override;
  bool start(double timeout_seconds = 5.0) override {
    (void)timeout_seconds;
    return false;
  }
  std::string safety_text(bool chrome) const override {
    (void)chrome;
    return {};
  }
};

}  // namespace kestrove::engine
