// The settings commands of the full-screen application: mouse capture, and
// browser control with the installed Chrome or a visible automation
// browser. Each persists its choice in the user's settings and applies it
// at once where it can.
#include "common/text.hpp"
#include "kestrove_cli/browser/browser_tools.hpp"
#include "kestrove_cli/browser/chrome_install.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/tools/mcp_client.hpp"
#include "kestrove_cli/tui/agent_slot.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"

namespace kestrove::tui {

using termkit::StyledText;

namespace {

constexpr std::string_view BROWSER_SERVER = "playwright";

void persist(std::string_view key, bool value) {
  try {
    engine::write_setting(key, value);
  } catch (...) {
    // A settings file that cannot be written keeps the change for this run.
  }
}

// The tool suite's MCP servers behind an agent's MCP seam (null for another).
tools::StdioMcpServers* stdio_mcp(engine::Agent& agent) {
  return dynamic_cast<tools::StdioMcpServers*>(agent.services().mcp.get());
}

// The automation browser's tools of the agent (0 when they cannot be told).
std::size_t browser_tool_count(engine::Agent& agent) {
  try {
    if (auto* m = stdio_mcp(agent)) return m->server_tools(std::string(BROWSER_SERVER)).size();
  } catch (...) {
  }
  return 0;
}

bool connect_browser(engine::Agent& agent, bool chrome, bool headless) {
  auto* m = stdio_mcp(agent);
  if (!m) return false;
  engine::Json defs = engine::Json::object();
  defs[std::string(BROWSER_SERVER)] = engine::playwright_server(chrome, headless);
  const auto up = m->connect(defs);
  // A browser server that failed to start is named now, not at the next turn.
  agent.report_mcp_changes();
  return !up.empty();
}

StyledText dim_line(const std::string& text) { return StyledText(text, fg(colors::DIM)); }

}  // namespace

void KestroveApp::_handle_mouse(const std::string& args) {
  bool on = !config_.snapshot().mouse;
  if (!common::to_lower(common::trim_view(args)).empty()) {
    const auto v = engine::as_bool(args);
    if (!v) {
      notify("Usage: /mouse on | off  (no arg toggles)", {}, "warning");
      return;
    }
    on = *v;
  }
  config_.update([&](engine::Config& c) { c.mouse = on; });
  persist("mouse", on);
  const bool applied = set_mouse_capture(on);
  std::string msg = on ? "🖱  Mouse ON — click/scroll/drag-select in-app. (Native Cmd+C copy is off in this mode.)"
                       : "⌨  Mouse OFF — select with the mouse and copy with Cmd+C / Ctrl+C, like Claude Code.";
  if (!applied) msg += "  Restart Kestrove for it to fully take effect.";
  add_status(msg);
}

void KestroveApp::_handle_chrome(const std::string& args) {
  const std::string a = common::to_lower(common::trim_view(args));
  engine::Agent& agent = slot_->agent();
  const std::size_t tools_now = browser_tool_count(agent);
  if (a == "on" || a == "enable" || a == "true" || a == "yes") {
    persist("chrome", true);
    config_.update([](engine::Config& c) { c.chrome = true; });
    auto slot = slot_;
    bool extension = false;
    try {
      extension = browser::extension_installed();
    } catch (...) {
    }
    if (extension) {
      add_line(dim_line("Connecting to your Chrome via the Kestrove extension…"), LineClass::status);
      start_worker("chrome_connect", [this, slot](termkit::Worker&) {
        bool ok = false;
        std::string failure;
        try {
          ok = slot->agent().start_chrome_bridge(6.0);
          if (!ok) failure = slot->agent().chrome_start_error();
        } catch (...) {
        }
        post([this, ok, failure] {
          StyledText t;
          if (ok) {
            t.append("🌐 Chrome control on", fg(colors::GREEN_ANSI));
            t.append(" · extension connected · browser_* tools ready", fg(colors::DIM));
          } else if (!failure.empty()) {
            // The extension could never reach this session: say why.
            t.append("Chrome bridge couldn't start:", fg(colors::YELLOW));
            t.append(" " + console::printable(failure), fg(colors::DIM));
          } else {
            t.append("Chrome extension not connected yet.", fg(colors::YELLOW));
            t.append(" Make sure Chrome is open with the Kestrove extension loaded; it reconnects within a few "
                     "seconds, then try an action.",
                     fg(colors::DIM));
          }
          add_line(t, LineClass::status);
        });
        return std::any();
      });
    } else if (tools_now == 0) {
      agent.add_pending_context(browser::BROWSER_SAFETY());
      const bool headless = !config_.snapshot().headed;
      add_line(dim_line("Connecting to Chrome (needs Node/npx)… or install the extension (kestrove chrome install) "
                        "for attach-to-your-open-Chrome."),
               LineClass::status);
      start_worker("chrome_connect", [this, slot, headless](termkit::Worker&) {
        try {
          connect_browser(slot->agent(), true, headless);
        } catch (...) {
        }
        const std::size_t n = browser_tool_count(slot->agent());
        post([this, n] {
          StyledText t;
          t.append("🌐 Chrome control on", fg(colors::GREEN_ANSI));
          t.append(" · " + std::to_string(n) + " browser tools · real Chrome, persistent profile", fg(colors::DIM));
          add_line(t, LineClass::status);
        });
        return std::any();
      });
    } else {
      add_line(dim_line("Chrome control already active."), LineClass::status);
    }
    return;
  }
  if (a == "off" || a == "disable" || a == "false" || a == "no") {
    persist("chrome", false);
    config_.update([](engine::Config& c) { c.chrome = false; });
    add_line(dim_line("Chrome control disabled (persisted). Fully off next launch."), LineClass::status);
    return;
  }
  StyledText t;
  t.append("Chrome control", fg({}, termkit::ATTR_BOLD));
  t.append(": ");
  t.append(tools_now > 0 || config_.snapshot().chrome ? "on" : "off");
  if (tools_now > 0) t.append(" · " + std::to_string(tools_now) + " browser tools", fg(colors::DIM));
  t.append("\n");
  t.append("Drives your installed Chrome with a persistent profile at " + engine::chrome_profile_dir().string() +
               " (your logins persist here; never touches your main Chrome). Requires Node/npx.",
           fg(colors::DIM));
  t.append("\n");
  t.append("/chrome on to enable (persists) · /chrome off to disable · or launch with --chrome. Ask me to 'open "
           "<site> and …' and I'll drive the browser.",
           fg(colors::DIM));
  add_line(t, LineClass::status);
}

void KestroveApp::_handle_headed(const std::string& args) {
  const std::string a = common::to_lower(common::trim_view(args));
  if (a.empty() || a == "status") {
    StyledText t;
    t.append("Headed browser", fg({}, termkit::ATTR_BOLD));
    t.append(": ");
    t.append(config_.snapshot().headed ? "on (window visible)" : "off (headless)");
    t.append("\n");
    t.append("Headless (default) lets the agent sign in / verify in the background. Turn on to watch or to do a "
             "one-time interactive sign-in / 2FA yourself.",
             fg(colors::DIM));
    t.append("\n");
    t.append("/headed on · /headed off · or launch with --headed.", fg(colors::DIM));
    add_line(t, LineClass::status);
    return;
  }
  const auto v = engine::as_bool(a);
  if (!v) {
    notify("Usage: /headed on | off  (no arg shows status)", {}, "warning");
    return;
  }
  const bool on = *v;
  config_.update([&](engine::Config& c) { c.headed = on; });
  persist("browser_headed", on);
  engine::Agent& agent = slot_->agent();
  bool bridge = false;
  try {
    bridge = agent.services().browser && agent.services().browser->connected();
  } catch (...) {
  }
  if (browser_tool_count(agent) > 0 && !bridge) {
    add_line(dim_line("Relaunching the browser…"), LineClass::status);
    auto slot = slot_;
    const bool chrome = config_.snapshot().chrome;
    start_worker("headed_reconnect", [this, slot, chrome, on](termkit::Worker&) {
      bool ok = false;
      try {
        if (auto* m = stdio_mcp(slot->agent())) {
          m->disconnect(std::string(BROWSER_SERVER));
          ok = connect_browser(slot->agent(), chrome, !on);
        }
      } catch (...) {
      }
      const std::size_t n = ok ? browser_tool_count(slot->agent()) : 0;
      post([this, ok, on, n] {
        StyledText t;
        if (ok) {
          t.append("Browser now ");
          t.append(on ? "headed (window visible)" : "headless", fg(colors::GREEN_ANSI));
          t.append(" · " + std::to_string(n) + " browser tools", fg(colors::DIM));
        } else {
          t.append("Preference saved", fg(colors::YELLOW));
          t.append(" · couldn't relaunch the browser live; takes effect on the next browser action / launch.",
                   fg(colors::DIM));
        }
        add_line(t, LineClass::status);
      });
      return std::any();
    });
    return;
  }
  StyledText t;
  t.append("Headed browser ");
  t.append(on ? "on" : "off", fg(colors::GREEN_ANSI));
  t.append(" (persisted). Applies the next time the browser launches.", fg(colors::DIM));
  add_line(t, LineClass::status);
}

}  // namespace kestrove::tui
