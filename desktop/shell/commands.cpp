#include "desktop/shell/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/paths.hpp"
#include "common/url.hpp"
#include "desktop/config/access.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/shell/command_args.hpp"
#include "desktop/shell/core_sidecar.hpp"
#include "desktop/shell/page_load.hpp"
#include "desktop/shell/plugin_commands.hpp"
#include "desktop/shell/runner_commands.hpp"
#include "desktop/shell/updater_ui.hpp"

namespace kestrove::desktop {

namespace {

using framework::Invocation;
using nlohmann::json;

constexpr std::string_view OAUTH_WINDOW = "mcp-oauth";
// A dropped file stays readable by the page this long after the drop.
constexpr std::chrono::minutes DROP_WINDOW{1};

void read_dropped_file(framework::App& app, Invocation& call) {
  const auto path = text_arg(call, args_of(call), "path");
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

void open_oauth_url(framework::App&, Invocation& call) {
  const auto url = text_arg(call, args_of(call), "url");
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

void open_oauth_window(framework::App& app, Invocation& call) {
  const auto url = text_arg(call, args_of(call), "url");
  if (!url) return;
  if (!common::Url::parse(*url)) {
    call.responder->reject("bad url: relative URL without a base");
    return;
  }
  if (auto old = window_by_label(app, std::string(OAUTH_WINDOW))) old->close();
  try {
    framework::App* a = &app;
    window_builder(app, std::string(OAUTH_WINDOW), *url)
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

// The bodies that later parts of the program provide.
void not_available(framework::App&, Invocation& call) {
  call.responder->reject(call.command + " is not available in this build");
}

// The task runner reads a call's arguments at once and starts its own task
// for the work (runner_status only reads a flag).
void runner_command(framework::App& app, Invocation& call) {
  if (!invoke_runner_command(app, call)) not_available(app, call);
}

}  // namespace

const std::vector<AppCommand>& app_commands() {
  // start_local_agent and login_local_agent wait on another process and on
  // the network (a sign-in check): they run on the runtime so the window
  // never freezes, though the page awaits them like any other call. The
  // runner_ commands start their own tasks.
  static const std::vector<AppCommand> table = {
      {"cmd_local_relay", Runs::sync, [](framework::App&, Invocation& c) { answer_text(c, cmd_local_relay()); }},
      {"cmd_open_oauth_window", Runs::sync, open_oauth_window},
      {"cmd_read_dropped_file", Runs::sync, read_dropped_file},
      {"cmd_start_folder_host", Runs::sync, cmd_start_folder_host},
      {"cmd_target_url", Runs::sync, [](framework::App&, Invocation& c) { answer_text(c, cmd_target_url()); }},
      {"local_agent_status", Runs::sync, cmd_local_agent_status},
      {"login_local_agent", Runs::task, cmd_login_local_agent},
      {"open_oauth_url", Runs::sync, open_oauth_url},
      {"runner_approve", Runs::sync, runner_command},
      {"runner_connect", Runs::sync, runner_command},
      {"runner_disconnect", Runs::sync, runner_command},
      {"runner_get_mode", Runs::sync, runner_command},
      {"runner_get_root", Runs::sync, runner_command},
      {"runner_kill_task", Runs::sync, runner_command},
      {"runner_set_mode", Runs::sync, runner_command},
      {"runner_set_root", Runs::sync, runner_command},
      {"runner_status", Runs::sync, runner_command},
      {"start_local_agent", Runs::task, cmd_start_local_agent},
      {"stop_local_agent", Runs::sync, cmd_stop_local_agent},
      {"updater_begin", Runs::task, updater_begin},
      {"updater_dismiss", Runs::sync, updater_dismiss},
      {"updater_relaunch", Runs::sync, updater_relaunch},
  };
  return table;
}

bool dispatch(const std::vector<AppCommand>& table, framework::App& app, Invocation& call) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const AppCommand& c) { return c.name == call.command; });
  if (it == table.end()) return false;
  if (it->runs == Runs::sync) {
    it->body(app, call);
    return true;
  }
  framework::App* a = &app;
  auto responder = call.responder;
  if (!app.spawn([a, body = it->body, task = call]() mutable { body(*a, task); }))
    responder->reject(call.command + ": the application is closing");
  return true;
}

bool invoke_handler(framework::App& app, Invocation& call) {
  if (call.command.rfind("plugin:", 0) == 0)
    return plugin_command(&app, call, default_plugin_env(app));
  return dispatch(app_commands(), app, call);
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

std::shared_ptr<framework::Window> window_by_label(framework::App& app, const std::string& label) {
  return app.window(label);
}

framework::WindowBuilder window_builder(framework::App& app, const std::string& label, const std::string& url) {
  return framework::WindowBuilder(app, label, url);
}

bool on_oauth_navigation(framework::App& app, const std::string& url) {
  if (url.find("/mcp-oauth-callback") == std::string::npos) return true;
  app.emit("mcp-oauth-redirect", json(url).dump());
  close_oauth_window(app);
  return false;
}

void close_oauth_window(framework::App& app) {
  framework::App* a = &app;
  // Not at once: the window may be in the middle of deciding a navigation.
  app.run_on_main([a] {
    if (auto w = window_by_label(*a, std::string(OAUTH_WINDOW))) w->close();
  });
}

}  // namespace kestrove::desktop
