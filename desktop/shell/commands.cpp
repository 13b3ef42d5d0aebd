#include "desktop/shell/commands.hpp"

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/paths.hpp"
#include "common/url.hpp"
#include "desktop/config/access.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/shell/plugin_commands.hpp"
#include "desktop/shell/runner_commands.hpp"

namespace kestrove::desktop {

namespace {

using framework::Invocation;
using nlohmann::json;

constexpr std::string_view OAUTH_WINDOW = "mcp-oauth";
// A dropped file stays readable by the page this long after the drop.
constexpr std::chrono::minutes DROP_WINDOW{1};

// Argument `key` as text: nullopt and an error answer when it is missing or
// not text (absent_ok: a missing key or null gives "").
std::optional<std::string> text_arg(Invocation& call, const json& args, const char* key, bool absent_ok = false) {
  const auto it = args.find(key);
  if ((it == args.end() || it->is_null()) && absent_ok) return std::string();
  if (it == args.end() || !it->is_string()) {
    call.responder->reject("invalid args `" + std::string(key) + "` for command `" + call.command +
                           "`: command " + call.command + " missing required key " + key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

void answer_text(Invocation& call, const std::string& text) { call.responder->resolve(json(text).dump()); }

void read_dropped_file(framework::App& app, Invocation& call, const json& args) {
  const auto path = text_arg(call, args, "path");
  if (!path) return;
  // Only what the user dropped onto the window: a page must not be able to
  // read any file of the user by naming it.
  if (!app.was_dropped(*path, DROP_WINDOW)) {
    call.responder->reject("read " + *path + ": not a file dropped onto the window");
    return;
  }
  std::string bytes;
  if (!common::read_file(*path, bytes)) {
    call.responder->reject("read " + *path + ": " + std::strerror(errno) + " (os error " + std::to_string(errno) + ")");
    return;
  }
  answer_text(call, common::base64_encode(bytes));
}

void open_oauth_url(Invocation& call, const json& args) {
  const auto url = text_arg(call, args, "url");
  if (!url) return;
  const auto parsed = common::Url::parse(*url);
  // Only web addresses: a page must not start local programs through
  // other schemes.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    call.responder->reject("could not open browser: only http and https addresses are opened");
    return;
  }
  if (auto error = framework::open_external(*url)) {
    call.responder->reject("could not open browser: " + *error);
    return;
  }
  call.responder->resolve("null");
}

void open_oauth_window(framework::App& app, Invocation& call, const json& args) {
  const auto url = text_arg(call, args, "url");
  if (!url) return;
  if (!common::Url::parse(*url)) {
    call.responder->reject("bad url: relative URL without a base");
    return;
  }
  if (auto old = app.window(OAUTH_WINDOW)) old->close();
  try {
    framework::App* a = &app;
    framework::WindowBuilder(app, std::string(OAUTH_WINDOW), *url)
        .title("Sign in")
        .inner_size(520, 720)
        .center()
        .on_navigation([a](const std::string& to) { return on_oauth_navigation(*a, to); })
        .build();
  } catch (const std::exception& e) {
    call.responder->reject(std::string("failed to open sign-in window: ") + e.what());
    return;
  }
  call.responder->resolve("null");
}

}  // namespace

std::optional<int> read_code_host_port() {
  std::string text;
  if (!common::read_file(common::state_dir() / "code-host.port", text)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

std::string cmd_local_relay() {
  const auto port = read_code_host_port();
  return port ? "http://127.0.0.1:" + std::to_string(*port) : "";
}

std::string cmd_target_url() {
  const char* env = std::getenv("KESTROVE_TARGET_URL");
  std::string base = env ? env : config::built_in_constants().web_origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat?platform=linux";
}

bool on_oauth_navigation(framework::App& app, const std::string& url) {
  if (url.find("/mcp-oauth-callback") == std::string::npos) return true;
  app.emit("mcp-oauth-redirect", json(url).dump());
  framework::App* a = &app;
  app.run_on_main([a] {
    if (auto w = a->window(OAUTH_WINDOW)) w->close();
  });
  return false;
}

bool invoke_handler(framework::App& app, Invocation& call) {
  const std::string& name = call.command;
  if (name.rfind("plugin:", 0) == 0)
    return plugin_command(&app, call, PluginEnv{framework::open_external, download_dir()});
  const auto& names = config::app_command_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  if (invoke_runner_command(app, call)) return true;
  const json args = json::parse(call.args_json, nullptr, false);
  if (name == "cmd_local_relay") {
    answer_text(call, cmd_local_relay());
  } else if (name == "cmd_target_url") {
    answer_text(call, cmd_target_url());
  } else if (name == "cmd_read_dropped_file") {
    read_dropped_file(app, call, args);
  } else if (name == "open_oauth_url") {
    open_oauth_url(call, args);
  } else if (name == "cmd_open_oauth_window") {
    open_oauth_window(app, call, args);
  } else {
    call.responder->reject(name + " is not available in this build");
  }
  return true;
}

}  // namespace kestrove::desktop
