// The program's update flow in real windows, for the update window's test:
//   updater_driver <manifest url> <public key, Base64 of the key file>
// Runs the program's own start (set-up, the start-up check, the update
// window on the embedded update page, the app commands) with the update
// settings pointed at the test feed. The install folder is the prefix this
// program was started from, so the test runs a copy of it.
//   updater_driver page [<query>]
// Only the update page, in window "updater" at "updater.html?<query>",
// with stand-ins of its three commands driven from standard input:
// "emit <event> <json>" sends an update event, "reject <text>" rejects the
// waiting updater_begin; each call is printed as "command <name>". Window
// "main" shows the page inside a frame, where no bridge reaches it.
// In both modes log lines and run events go to standard output, and the
// update page's state is read through the command bridge every 100 ms and
// printed as "page <json>" (the framed page's as "frame <json>") whenever
// it changed.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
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
  const frame = document.querySelector('iframe');
  const doc = frame ? frame.contentDocument : document;
  const $ = (id) => doc && doc.getElementById(id);
  if (!$('headline') || !window.__KESTROVE__) return;
  const button = (id) => {
    const b = $(id), r = b.getBoundingClientRect();
    return {label: b.textContent, shown: !b.hidden && !$('actions').hidden,
            x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
  };
  const state = {
    framed: !!frame, title: doc.title, headline: $('headline').textContent, lede: $('lede').textContent,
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
  std::string last_frame;
};

const char* FRAME_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>frame</title></head>
<body><iframe src="updater.html?current=1.0.0&available=1.1.0" width="460" height="452"></iframe></body></html>)HTML";

class FramePages : public fw::PageSource {
 public:
  std::optional<fw::Page> fetch(std::string_view path) const override {
    if (path == "/__frame.html") return fw::Page{"text/html", FRAME_PAGE};
    return fixture_.fetch(path);
  }

 private:
  kestrove::desktop::config::TablePageSource fixture_{kestrove::desktop::pages::fixture_page_table()};
};

// The page mode's stand-ins of the three commands.
struct PageCommands {
  std::mutex mu;
  std::shared_ptr<fw::Responder> pending_begin;
};

void read_commands(fw::App& app, std::shared_ptr<PageCommands> commands) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("emit ", 0) == 0) {
      const auto sp = line.find(' ', 5);
      const std::string event = line.substr(5, sp - 5);
      const std::string payload = sp == std::string::npos ? "null" : line.substr(sp + 1);
      app.emit_to("updater", event, payload);
    } else if (line.rfind("reject ", 0) == 0) {
      std::shared_ptr<fw::Responder> r;
      {
        std::lock_guard l(commands->mu);
        r.swap(commands->pending_begin);
      }
      if (r) r->reject(line.substr(7));
    }
  }
}

void poll_page(fw::App& app, std::shared_ptr<Reader> reader) {
  if (auto w = app.window("updater")) w->eval(READ_STATE);
  if (auto w = app.window("main")) w->eval(READ_STATE);
  fw::App* a = &app;
  // A GLib timeout would do as well; the runtime keeps the driver simple.
  app.spawn([a, reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a->run_on_main([a, reader] { poll_page(*a, reader); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool page_mode = argc >= 2 && std::string(argv[1]) == "page";
  if (argc < 3 && !page_mode) {
    std::fprintf(stderr, "usage: updater_driver <manifest url> <public key> | page [<query>]\n");
    return 2;
  }
  fw::AppContext ctx = kestrove::desktop::config::build_app_configuration();
  ctx.pages = std::make_shared<FramePages>();
  if (page_mode) ctx.config.windows[0].url = "__frame.html";
  for (auto& [name, settings] : ctx.config.plugins) {
    if (name != "updater" || page_mode) continue;
    auto changed = std::make_shared<kestrove::common::Json>(*settings);
    (*changed)["endpoints"] = kestrove::common::Json::array({argv[1]});
    (*changed)["pubkey"] = argv[2];
    settings = changed;
  }
  auto authority = ctx.authority;
  ctx.authority = [authority](std::string_view key, std::string_view window, std::string_view webview,
                              std::string_view url) -> std::optional<std::string> {
    if (key == STATE_COMMAND && (window == "updater" || window == "main")) return std::nullopt;
    return authority(key, window, webview, url);
  };
  auto reader = std::make_shared<Reader>();
  fw::AppBuilder builder;
  builder.plugin(fw::log_plugin(fw::LogLevel::info, {{fw::LogPluginTarget::Kind::standard_output, ""}}));
  builder.manage(std::make_shared<kestrove::desktop::runner::RunnerState>());
  builder.manage(std::make_shared<kestrove::desktop::SidecarState>());
  auto commands = std::make_shared<PageCommands>();
  builder.invoke_handler([reader, commands, page_mode](fw::App& app, fw::Invocation& call) {
    if (page_mode && call.command.rfind("updater_", 0) == 0) {
      say("command " + call.command);
      if (call.command == "updater_begin") {
        std::lock_guard l(commands->mu);
        commands->pending_begin = call.responder;
        return true;
      }
      if (call.command == "updater_dismiss")
        if (auto w = app.window("updater")) w->close();
      call.responder->resolve("null");
      return true;
    }
    if (call.command != STATE_COMMAND) return kestrove::desktop::invoke_handler(app, call);
    const auto args = nlohmann::json::parse(call.args_json, nullptr, false);
    const std::string state = args.is_object() && args.contains("state") ? args["state"].dump() : "null";
    const bool framed = args.is_object() && args.contains("state") && args["state"].value("framed", false);
    std::string& last = framed ? reader->last_frame : reader->last;
    if (state != last) {
      last = state;
      say((framed ? "frame " : "page ") + state);
    }
    call.responder->resolve("null");
    return true;
  });
  const std::string query = argc >= 3 ? argv[2] : "";
  builder.setup([reader, commands, page_mode, query](fw::App& app) -> std::optional<std::string> {
    poll_page(app, reader);
    if (!page_mode) return kestrove::desktop::setup_app(app);
    kestrove::desktop::window_builder(app, "updater", "updater.html" + (query.empty() ? "" : "?" + query))
        .title("Kestrove update")
        .inner_size(460, 452)
        .build();
    fw::App* a = &app;
    std::thread([a, commands] { read_commands(*a, commands); }).detach();
    return std::nullopt;
  });
  try {
    auto app = builder.build(std::move(ctx));
    app->exit_on_signal(SIGTERM, 128 + SIGTERM);  // as the program does
    const int code = app->run([](fw::App& a, const fw::RunEvent& e) {
      if (e.kind == fw::RunEventKind::exit_requested) say("event exit-requested " + std::to_string(e.code));
      if (e.kind == fw::RunEventKind::window_destroyed) say("event destroyed " + e.window);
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
