#include "desktop/shell/lib.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/descendants.hpp"
#include "common/process.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/deep_link.hpp"
#include "desktop/pages/page_table.hpp"
#include "desktop/runner/exec_ops.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/terminals.hpp"
#include "desktop/shell/auth_proxy.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/menus.hpp"
#include "desktop/shell/page_load.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/shell/core_sidecar.hpp"
#include "desktop/shell/updater_ui.hpp"

namespace kestrove::desktop {

namespace {

using framework::LogPluginTarget;

[[noreturn]] void stop(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(START_FAILURE_EXIT);
}

struct ConfigJob {
  bool broken = false;
  std::optional<framework::AppContext> context;
  std::string error;
};

void* build_configuration(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    config::ConfigConstants constants = config::built_in_constants();
    if (job->broken) constants.version = "0.3";
    job->context = config::generate_context(constants, pages::embedded_page_table());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Builds the configuration on a thread of its own with a fixed 8 MiB stack
// and waits for it.
framework::AppContext configuration_on_own_thread(bool broken) {
  ConfigJob job;
  job.broken = broken;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_configuration, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::string reason = job.error;
    for (char& c : reason)
      if (c == '\n' || c == '\r') c = ' ';
    stop("kestrove-desktop: the generated configuration failed during its creation: " + reason);
  }
  return std::move(*job.context);
}

}  // namespace

void run_app(const StartOptions& options) {
  common::note_inherited_processes();
  // Orphans of the commands and terminals the runner starts come to this
  // process instead of init, so the runner can still end them.
  common::become_child_subreaper();
  start_auth_proxy();
  framework::AppBuilder builder;
  builder
      .plugin(framework::log_plugin(framework::LogLevel::info,
                                    {{LogPluginTarget::Kind::standard_output, ""},
                                     {LogPluginTarget::Kind::log_dir, ""},
                                     {LogPluginTarget::Kind::log_dir, "kestrove-desktop"}}))
      .plugin(framework::named_plugin("shell"))
      .plugin(framework::named_plugin("opener"))
      .plugin(framework::named_plugin("fs"))
      .plugin(framework::named_plugin("os"))
      .plugin(framework::named_plugin("process"))
      .plugin(framework::named_plugin("notification"))
      .plugin(framework::deep_link_plugin())
      .plugin(framework::named_plugin("updater"))
      .plugin(framework::named_plugin("dialog"));
  builder.manage(std::make_shared<runner::RunnerState>());
  builder.manage(std::make_shared<SidecarState>());
  builder.invoke_handler(invoke_handler);
  builder.on_page_load(on_page_load);
  builder.setup(setup_app);
  if (options.page_hold.count() > 0) builder.page_hold(options.page_hold);

  framework::AppContext context = configuration_on_own_thread(options.break_configuration);

  std::unique_ptr<framework::App> app;
  try {
    app = builder.build(std::move(context));
  } catch (const std::exception& e) {
    stop(std::string("kestrove-desktop: error while building the application: ") + e.what());
  }
  // A polite stop from the system (a log-out, `kill`) is an exit request
  // like any other: the sidecars, commands and terminals end first.
  app->exit_on_signal(SIGTERM, 128 + SIGTERM);
  app->exit_on_signal(SIGINT, 128 + SIGINT);
  app->exit_on_signal(SIGHUP, 128 + SIGHUP);
  int code = 0;
  try {
    code = app->run(on_run_event);
  } catch (const framework::SetupError& e) {
    stop(e.what());
  }
  if (app->restart_requested()) stop(framework::restart_process());
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads started by the program may still run; end without unwinding
  // what they use (a download's partial package is removed first).
  updater::remove_partial_downloads();
  // Whatever the runner's commands left below this process (an orphan that
  // moved to another cgroup and wiped its environment, which no enclosure
  // finds) would outlive the program: the same sweep as the command line's.
  common::end_descendants();
  ::_exit(code);
}

std::optional<std::string> setup_app(framework::App& app) {
  if (auto error = install_menus(app)) return error;
  framework::on_deep_links(app, on_deep_link);
  // Not waited for: the check may take as long as the network does.
  framework::App* a = &app;
  app.spawn([a] { check_for_update_at_startup(*a); });
  try {
    start_sidecar_threads(app);
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
  return std::nullopt;
}

void on_run_event(framework::App& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::exit_requested) return;
  updater::remove_partial_downloads();
  stop_all_sidecars(app);
  if (auto runner = app.state<runner::RunnerState>()) {
    runner::kill_all_tasks(*runner);
    runner::close_all_terminals(*runner);
  }
}

}  // namespace kestrove::desktop
