// The program's update flow in real windows, for the update window's test:
//   updater_driver <manifest url> <public key, Base64 of the key file>
// Runs the program's own start (set-up, the start-up check, the update
// window on the embedded update page, the app commands) with the update
// settings pointed at the test feed. Log lines and run events go to
// standard output; while the update window is open its page state is
// read through the command bridge every 100 ms and printed as
// "page <json>" whenever it changed. The install folder is the folder this
// program was started from, so the test runs a copy of it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/config/app_config.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/pages/page_table.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/core_sidecar.hpp"
#include "desktop/shell/lib.hpp"

namespace fw = kestrove::desktop::framework;

namespace {

// Only this test build's page reader may call it, from the update window.
constexpr const char* STATE_COMMAND = "test_page_state";

// Reads what a person sees on the update page, and where the buttons are.
constexpr const char* READ_STATE = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  if (!$('headline') || !window.__KESTROVE__) return;
  const button = (id) => {
    const b = $(id), r = b.getBoundingClientRect();
    return {label: b.textContent, shown: !b.hidden && !$('actions').hidden,
            x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
  };
  const state = {
    title: document.title, headline: $('headline').textContent, lede: $('lede').textContent,
    from: $('v-from').textContent, to: $('v-to').textContent,
    status: $('status-text').textContent, pct: $('status-pct').textContent,
    error: $('status').classList.contains('error'),
    indeterminate: $('track').classList.contains('indeterminate'), fill: $('fill').style.width,
    primary: button('btn-primary'), ghost: button('btn-ghost'),
  };
  window.__KESTROVE__.core.invoke('test_page_state', {state}).catch(() => {});
})())JS";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Reader {
  std::string last;
};

void poll_page(fw::App& app, std::shared_ptr<Reader> reader) {
  if (auto w = app.window("updater")) w->eval(READ_STATE);
  fw::App* a = &app;
  // A GLib timeout would do as well; the runtime keeps the driver simple.
  app.spawn([a, reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a->run_on_main([a, reader] { poll_page(*a, reader); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: updater_driver <manifest url> <public key>\n");
    return 2;
  }
  fw::AppContext ctx = kestrove::desktop::config::build_app_configuration();
  ctx.pages = std::make_shared<kestrove::desktop::config::TablePageSource>(
      kestrove::desktop::pages::fixture_page_table());
  for (auto& [name, settings] : ctx.config.plugins) {
    if (name != "updater") continue;
    auto changed = std::make_shared<kestrove::common::Json>(*settings);
    (*changed)["endpoints"] = kestrove::common::Json::array({argv[1]});
    (*changed)["pubkey"] = argv[2];
    settings = changed;
  }
  auto authority = ctx.authority;
  ctx.authority = [authority](std::string_view key, std::string_view window, std::string_view webview,
                              std::string_view url) -> std::optional<std::string> {
    if (key == STATE_COMMAND && window == "updater") return std::nullopt;
    return authority(key, window, webview, url);
  };
  auto reader = std::make_shared<Reader>();
  fw::AppBuilder builder;
  builder.plugin(fw::log_plugin(fw::LogLevel::Info, {{fw::LogPluginTarget::Kind::Stdout, ""}}));
  builder.manage(std::make_shared<kestrove::desktop::runner::RunnerState>());
  builder.manage(std::make_shared<kestrove::desktop::SidecarState>());
  builder.invoke_handler([reader](fw::App& app, fw::Invocation& call) {
    if (call.command != STATE_COMMAND) return kestrove::desktop::invoke_handler(app, call);
    const auto args = nlohmann::json::parse(call.args_json, nullptr, false);
    const std::string state = args.is_object() && args.contains("state") ? args["state"].dump() : "null";
    if (state != reader->last) {
      reader->last = state;
      say("page " + state);
    }
    call.responder->resolve("null");
    return true;
  });
  builder.setup([reader](fw::App& app) {
    poll_page(app, reader);
    return kestrove::desktop::setup_app(app);
  });
  try {
    auto app = builder.build(std::move(ctx));
    const int code = app->run([](fw::App& a, const fw::RunEvent& e) {
      if (e.kind == fw::RunEventKind::ExitRequested) say("event exit-requested " + std::to_string(e.code));
      if (e.kind == fw::RunEventKind::WindowDestroyed) say("event destroyed " + e.window);
      kestrove::desktop::on_run_event(a, e);
    });
    say("exit " + std::to_string(code));
    std::fflush(stdout);
    ::_exit(code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
}
