// ChromeControl: one agent's browser tool calls, from consent to the text
// the model reads.
#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/json_forms.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/browser/browser_tools.hpp"
#include "kestrove_cli/browser/gif_frames.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::browser {

namespace fs = std::filesystem;
using engine::AgentUI;
using engine::TaskContext;
using engine::ToolCall;
using engine::ToolOutcome;

// The site an action would touch: its origin, and the address it came from.
// known is false when the active tab could not be asked.
struct ChromeControl::Target {
  std::string origin;
  std::string url;
  bool known = true;
};

namespace {

constexpr double STATUS_TIMEOUT = 10.0;

std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : common::dump_spaced(v);
}

std::string field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : text_of(*it);
}

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Image bytes sent as Base64, also when wrapped in a data: address.
std::optional<std::string> decode_image(const std::string& text) {
  std::string_view b64 = text;
  if (b64.starts_with("data:")) {
    auto comma = b64.find(',');
    b64 = comma == std::string_view::npos ? std::string_view() : b64.substr(comma + 1);
  }
  return common::base64_decode(b64);
}

void show_artifact(AgentUI& ui, const char* title, const char* type, const fs::path& path) {
  try {
    ui.artifact({{"title", title}, {"type", type}, {"local_path", path.string()}});
  } catch (...) {
  }
}

// A console entry that is not plain text: "[level] text" when it has those.
std::string console_line(const Json& m) {
  if (m.is_string()) return m.get<std::string>();
  if (m.is_object() && m.contains("text")) {
    std::string level = field(m, "level");
    return (level.empty() ? "" : "[" + level + "] ") + field(m, "text");
  }
  return common::dump_spaced(m);
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

ChromeControl::ChromeControl(BridgeFactory factory) : factory_(std::move(factory)) {
  if (!factory_) factory_ = [] { return std::make_shared<ChromeBridge>(); };
}

std::vector<Json> ChromeControl::tool_schemas() const { return browser_tool_schemas(); }

std::shared_ptr<ChromeBridge> ChromeControl::bridge() const {
  std::lock_guard lock(mu_);
  return bridge_;
}

bool ChromeControl::connected() const {
  auto b = bridge();
  return b && b->connected();
}

bool ChromeControl::start(double timeout_seconds) {
  std::shared_ptr<ChromeBridge> b;
  {
    std::lock_guard lock(mu_);
    start_error_.clear();
    if (!bridge_) {
      try {
        auto fresh = factory_();
        fresh->start();
        bridge_ = fresh;
      } catch (const std::exception& e) {
        start_error_ = e.what();
        return false;  // a later call tries again
      } catch (...) {
        start_error_ = "the bridge could not start";
        return false;
      }
    }
    b = bridge_;
  }
  // Another bridge (`chrome test`, a second session) may have taken the
  // socket path over since: new hosts must find this one again.
  try {
    b->ensure_listening();
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    start_error_ = e.what();
  }
  return b->wait_connected(timeout_seconds);
}

std::string ChromeControl::start_error() const {
  std::lock_guard lock(mu_);
  return start_error_;
}

ChromeControl::Target ChromeControl::current_target(ChromeBridge& b) {
  try {
    Json reply = b.call("status", Json::object(), STATUS_TIMEOUT);
    auto r = reply.find("result");
    if (reply.value("ok", false) && r != reply.end() && r->is_object() && r->contains("url") &&
        (*r)["url"].is_string()) {
      const std::string url = (*r)["url"].get<std::string>();
      return {origin_of(url), url, true};
    }
  } catch (...) {
  }
  return {"", "", false};
}

bool ChromeControl::consent(const Target& t, const TaskContext& ctx) {
  // Only pages that belong to no site go ahead unasked; an address the
  // extension could not report, or one without a site (file:, data:),
  // never does.
  if (!t.known) return false;
  if (t.origin == "newtab" || t.origin == "extensions") return true;
  if (t.origin.empty()) return t.url == "about:blank";

  const std::string rule = "browser(" + t.origin + ")";
  engine::PermissionLists lists;
  try {
    lists = engine::load_permission_rules(ctx.config.cwd);
  } catch (...) {
    lists = {};
  }
  auto holds = [&](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::find(a.begin(), a.end(), rule) != a.end() ||
           std::find(b.begin(), b.end(), rule) != b.end();
  };
  if (holds(lists.deny, ctx.rules.deny) || denied_.count(t.origin)) return false;
  if (holds(lists.allow, ctx.rules.allow) || allowed_.count(t.origin)) return true;

  const std::string& mode = ctx.config.permission_mode;
  // An unreadable settings file may hide a deny rule: ask instead.
  if ((mode == "auto" || mode == "bypassPermissions") && lists.problems.empty() &&
      ctx.rules.problems.empty()) {
    allowed_.insert(t.origin);
    try {
      ctx.ui.status("auto-approved browser control of " + t.origin);
    } catch (...) {
    }
    return true;
  }

  std::string choice = "Deny";
  try {
    // A question nobody can answer (no terminal) is a refusal.
    Json questions = Json::array({{{"question", "Allow Kestrove to control " + t.origin + " in your Chrome?"},
                                   {"options", Json::array({{{"label", "Allow once"}},
                                                            {{"label", "Always allow"}},
                                                            {{"label", "Deny"}}})},
                                   {engine::ASK_NEEDS_PERSON, true}}});
    auto answers = ctx.ui.ask(questions);
    if (!answers.empty() && !answers[0].answers.empty()) choice = answers[0].answers[0];
  } catch (...) {
    choice = "Deny";
  }
  if (choice.starts_with("Always")) {
    try {
      engine::write_permission_rule(rule, "allow", "user", ctx.config.cwd);
    } catch (...) {
    }
    allowed_.insert(t.origin);
    return true;
  }
  if (choice.starts_with("Allow")) {
    allowed_.insert(t.origin);
    return true;
  }
  denied_.insert(t.origin);
  return false;
}

ToolOutcome ChromeControl::dispatch(const ToolCall& call, const TaskContext& ctx,
                                    std::vector<std::string>& screenshots) {
  AgentUI& ui = ctx.ui;
  const std::string short_name = call.name.substr(std::min<std::size_t>(8, call.name.size()));
  Json input = call.input.is_object() ? call.input : Json::object();
  auto fail = [&](const std::string& text) -> ToolOutcome {
    try {
      ui.tool_result(text, 0, true, text);
    } catch (...) {
    }
    return {call.id, text, true};
  };
  try {
    ui.tool_call(call.name, engine::browser_call_detail(input));
  } catch (...) {
  }

  std::shared_ptr<ChromeBridge> b = bridge();
  if (!b || !b->connected()) return fail(std::string(engine::BROWSER_NOT_CONNECTED));

  if (short_name == "eval") {
    bool ok = false;
    try {
      ok = ui.confirm("run JavaScript in the browser", common::cp_prefix(field(input, "js"), 160));
    } catch (...) {
      ok = false;
    }
    if (!ok) return fail("Denied: JavaScript execution was not approved.");
  }

  if (short_name == "upload") {
    // Only files of the project leave the machine, and only when the user
    // says so each time.
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(ctx.config.cwd, ec);
    fs::path p = field(input, "path");
    if (!p.empty() && p.is_relative()) p = ctx.config.cwd / p;
    fs::path real = p.empty() ? fs::path() : fs::weakly_canonical(p, ec);
    if (p.empty() || ec || !fs::is_regular_file(real, ec) || !inside(real, root))
      return fail("Denied: browser_upload only sends files inside the working folder.");
    bool ok = false;
    try {
      ok = ui.confirm("upload a file to the browser", real.string());
    } catch (...) {
      ok = false;
    }
    if (!ok) return fail("Denied: the file upload was not approved.");
    input["path"] = real.string();
  }

  // The browser goes to web pages only: no file:, javascript: or data:.
  const std::string url = field(input, "url");
  const bool opens_url = short_name == "navigate" || (short_name == "tabs" && field(input, "action") == "open");
  if (opens_url && !url.empty() && !is_web_address(url))
    return fail("Denied: the browser may only open http and https addresses.");

  if (!is_readonly_browser_tool(short_name)) {
    // An action that loads an address needs consent for where it goes.
    Target t = opens_url && !url.empty() ? Target{origin_of(url), url, true} : current_target(*b);
    if (!consent(t, ctx)) {
      std::string label = !t.origin.empty() ? t.origin : !t.url.empty() ? t.url : "the active tab";
      return fail("Denied: not permitted to control " + label + " in Chrome.");
    }
  }

  ExtensionCall mapped = map_browser_tool(short_name, input);
  Json reply;
  try {
    reply = b->call(mapped.tool, mapped.args);
  } catch (const std::exception& e) {
    return fail("ERROR: browser " + short_name + " failed: " + e.what());
  }
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    std::string error = field(reply, "error");
    return fail("ERROR: " + (error.empty() ? std::string("browser error") : error));
  }
  Json result = reply.contains("result") && reply["result"].is_object() ? reply["result"] : Json::object();
  std::string text;
  try {
    text = format_result(short_name, result, ui, screenshots);
  } catch (const std::exception& e) {
    text = "ERROR: browser " + short_name + " failed: " + e.what();
    return fail(text);
  }
  try {
    const std::size_t nl = text.find('\n');
    ui.tool_result(text.substr(0, nl), static_cast<int>(std::count(text.begin(), text.end(), '\n')), false,
                   text);
  } catch (...) {
  }
  return {call.id, text, false};
}

std::string ChromeControl::format_result(const std::string& short_name, const Json& result, AgentUI& ui,
                                         std::vector<std::string>& screenshots) {
  if (short_name == "screenshot") {
    std::optional<std::string> bytes = decode_image(field(result, "image_base64"));
    if (!bytes) return "screenshot captured (save failed: the image is not valid Base64)";
    const fs::path path = screenshots_dir() / ("shot-" + local_stamp() + ".png");
    std::string error;
    if (!common::atomic_write(path, *bytes, std::nullopt, &error))
      return "screenshot captured (save failed: " + error + ")";
    show_artifact(ui, "Screenshot", "png", path);
    if (bytes->size() <= MAX_INLINE_SCREENSHOT) {
      screenshots.push_back(path.string());
      return "screenshot saved: " + path.string() + " (shown to you below)";
    }
    return "screenshot saved: " + path.string() + " (too large to view inline; read the page text instead)";
  }
  if (short_name == "navigate")
    return "navigated to " + field(result, "url") + " \u2014 " + field(result, "title");
  if (short_name == "read") {
    std::string text = field(result, "text");
    if (!text.empty()) return text;
    std::string html = field(result, "html");
    return html.empty() ? "(empty page)" : html;
  }
  if (short_name == "console") {
    auto m = result.find("messages");
    if (m == result.end() || !m->is_array() || m->empty()) return "console: (empty)";
    std::string out = "console:";
    const std::size_t from = m->size() > 50 ? m->size() - 50 : 0;
    for (std::size_t i = from; i < m->size(); ++i) out += "\n" + console_line((*m)[i]);
    return out;
  }
  if (short_name == "network") {
    auto r = result.find("requests");
    if (r == result.end() || !r->is_array() || r->empty()) return "network: (no requests captured)";
    std::string out = "network:";
    const std::size_t from = r->size() > 60 ? r->size() - 60 : 0;
    for (std::size_t i = from; i < r->size(); ++i) {
      const Json& q = (*r)[i];
      const Json obj = q.is_object() ? q : Json::object();
      std::string status = field(obj, "status"), method = field(obj, "method");
      out += "\n" + (status.empty() ? "?" : status) + " " + (method.empty() ? "?" : method) + " " +
             field(obj, "url");
    }
    return out;
  }
  if (short_name == "record_gif") return assemble_gif(result, ui);
  if (result.empty()) return "ok";
  return common::cp_prefix(common::dump_spaced(result), 2000);
}

std::string ChromeControl::assemble_gif(const Json& result, AgentUI& ui) {
  auto rec = result.find("recording");
  if (rec != result.end() && rec->is_boolean() && rec->get<bool>())
    return "recording\u2026 call browser_record_gif action=stop to finish.";
  auto frames = result.find("frames");
  if (frames == result.end() || !frames->is_array() || frames->empty()) return "gif: no frames captured.";
  try {
    std::vector<std::string> pngs;
    for (const Json& f : *frames) {
      std::optional<std::string> bytes = decode_image(f.is_string() ? f.get<std::string>() : "");
      if (!bytes) throw std::runtime_error("a frame is not valid Base64");
      pngs.push_back(std::move(*bytes));
    }
    const std::string gif = encode_gif(pngs);
    const fs::path path = screenshots_dir() / ("rec-" + local_stamp() + ".gif");
    std::string error;
    if (!common::atomic_write(path, gif, std::nullopt, &error)) throw std::runtime_error(error);
    show_artifact(ui, "Recording", "gif", path);
    return "gif saved: " + path.string() + " (" + std::to_string(pngs.size()) + " frames)";
  } catch (const std::exception& e) {
    return std::string("gif encode failed: ") + e.what();
  }
}

}  // namespace kestrove::browser
