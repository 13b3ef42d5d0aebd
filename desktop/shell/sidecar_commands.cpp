// The app commands of the command-line sidecars.
#include "desktop/framework/app.hpp"
#include "desktop/shell/command_args.hpp"
#include "desktop/shell/core_sidecar.hpp"

#include <nlohmann/json.hpp>

namespace kestrove::desktop {

namespace {

void answer(framework::Invocation& call, const SidecarAnswer& a) {
  if (a.error)
    call.responder->reject(*a.error);
  else
    answer_text(call, a.value);
}

}  // namespace

void cmd_start_local_agent(framework::App& app, framework::Invocation& call) {
  const auto root = text_arg(call, args_of(call), "root", true);
  if (root) answer(call, start_local_agent(sidecars_of(app), *root));
}

void cmd_stop_local_agent(framework::App& app, framework::Invocation& call) {
  stop_local_agent(sidecars_of(app));
  call.responder->resolve("null");
}

void cmd_local_agent_status(framework::App& app, framework::Invocation& call) {
  call.responder->resolve(local_agent_status(sidecars_of(app)) ? "true" : "false");
}

void cmd_login_local_agent(framework::App& app, framework::Invocation& call) {
  answer(call, login_local_agent(sidecars_of(app)));
}

void cmd_start_folder_host(framework::App& app, framework::Invocation& call) {
  const auto folder = text_arg(call, args_of(call), "folder");
  if (folder) answer_text(call, start_folder_host(sidecars_of(app), *folder));
}

}  // namespace kestrove::desktop
