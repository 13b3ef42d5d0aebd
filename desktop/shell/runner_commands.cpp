#include "desktop/shell/runner_commands.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/runner/exec_ops.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/task_frame.hpp"

namespace kestrove::desktop {

namespace {

using common::Json;
using framework::Invocation;
using runner::Answer;

void reject_arg(Invocation& call, const char* key) {
  call.responder->reject("invalid args `" + std::string(key) + "` for command `" + call.command + "`: command " +
                         call.command + " missing required key " + key);
}

// A required text argument; nullopt (after answering) when missing or not text.
std::optional<std::string> required_text(Invocation& call, const Json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    reject_arg(call, key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An optional text argument: absent or null is nullopt; another type fails.
bool optional_text(Invocation& call, const Json& args, const char* key, std::optional<std::string>& out) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || it->is_null()) return true;
  if (!it->is_string()) {
    reject_arg(call, key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

void answer(const std::shared_ptr<framework::Responder>& r, const Answer& a) {
  if (a.ok)
    r->resolve(runner::json_text(a.value));
  else
    r->reject(a.error);
}

// The body runs off the main thread: the window never waits on the relay.
void run_async(Invocation& call, std::function<Answer()> body) {
  std::thread([responder = call.responder, body = std::move(body)] { answer(responder, body()); }).detach();
}

}  // namespace

bool invoke_runner_command(framework::App& app, Invocation& call) {
  const std::string& name = call.command;
  static const char* const built[] = {"runner_status",   "runner_connect",  "runner_disconnect",
                                      "runner_get_mode", "runner_set_mode", "runner_get_root",
                                      "runner_set_root", "runner_approve",  "runner_kill_task"};
  if (std::find_if(std::begin(built), std::end(built), [&](const char* n) { return name == n; }) == std::end(built))
    return false;
  const auto state = app.state<runner::RunnerState>();
  if (!state) {
    // An application without the runner's state has no link.
    if (name == "runner_status")
      call.responder->resolve("false");
    else
      call.responder->reject("the task runner is not available");
    return true;
  }
  // The page's arguments: bounded in depth, and read in time linear in
  // their size however many keys they hold. Text that is not JSON leaves
  // them null.
  Json args;
  common::try_parse(call.args_json, args);
  framework::App* a = &app;
  runner::AppEvents events = [a](const std::string& event, const Json& payload) {
    a->emit(event, runner::json_text(payload));
  };

  if (name == "runner_status") {
    call.responder->resolve(runner::runner_status(*state) ? "true" : "false");
  } else if (name == "runner_connect") {
    runner::ConnectArgs c;
    const auto url = required_text(call, args, "url");
    if (!url) return true;
    const auto token = required_text(call, args, "token");
    if (!token) return true;
    const auto user = required_text(call, args, "userId");
    if (!user) return true;
    if (!optional_text(call, args, "runnerName", c.runner_name)) return true;
    c.url = *url;
    c.token = *token;
    c.user_id = *user;
    run_async(call, [state, events, c] { return runner::runner_connect(state, events, c); });
  } else if (name == "runner_disconnect") {
    run_async(call, [state, events] { return runner::runner_disconnect(state, events); });
  } else if (name == "runner_get_mode") {
    run_async(call, [state] { return runner::runner_get_mode(*state); });
  } else if (name == "runner_set_mode") {
    const auto mode = required_text(call, args, "mode");
    if (!mode) return true;
    run_async(call, [state, m = *mode] { return runner::runner_set_mode(*state, m); });
  } else if (name == "runner_get_root") {
    run_async(call, [state] { return runner::runner_get_root(*state); });
  } else if (name == "runner_set_root") {
    std::optional<std::string> path;
    if (!optional_text(call, args, "path", path)) return true;
    run_async(call, [state, path] { return runner::runner_set_root(*state, path); });
  } else if (name == "runner_approve") {
    const auto task = required_text(call, args, "taskId");
    if (!task) return true;
    const auto it = args.find("approved");
    if (it == args.end() || !it->is_boolean()) {
      reject_arg(call, "approved");
      return true;
    }
    run_async(call, [state, t = *task, ok = it->get<bool>()] { return runner::runner_approve(*state, t, ok); });
  } else if (name == "runner_kill_task") {
    const auto task = required_text(call, args, "taskId");
    if (!task) return true;
    run_async(call, [state, t = *task] {
      runner::kill_task(*state, t);
      return Answer::of(nullptr);
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrove::desktop
