// The program's command bridge and runner state in a window whose page
// drives the task runner as the web application would, for the runner's
// window test:
//   runner_driver <relay port> <report port>
// The page connects to the relay on 127.0.0.1:<relay port>, listens to
// runner-status and posts every status and command answer to
// http://127.0.0.1:<report port>.
#include <cstdio>
#include <memory>
#include <string>

#include "desktop/config/app_config.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/pages/page_table.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/shell/commands.hpp"

namespace fw = kestrove::desktop::framework;

namespace {

const char* RUNNER_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>runner</title></head><body>runner<script>
const q = new URLSearchParams(location.search);
const report = 'http://127.0.0.1:' + q.get('report');
const relay = 'http://127.0.0.1:' + q.get('relay');
const ks = window.__KESTROVE__;
const post = (path, body) => fetch(report + path, {method: 'POST', body: JSON.stringify(body)});
const call = (cmd, args) => ks.core.invoke(cmd, args).then((v) => ({ok: v}), (e) => ({err: e}));
(async () => {
  await ks.event.listen('runner-status', (e) => post('/status', e.payload));
  const r = {};
  r.before = await call('runner_status');
  r.insecure = await call('runner_connect', {url: 'http://relay.example.com', token: 't', userId: 'u'});
  r.missing = await call('runner_connect', {url: relay, token: 'tok-1'});
  r.connect = await call('runner_connect', {url: relay, token: 'tok-1', userId: 'u-1', runnerName: null});
  r.after = await call('runner_status');
  r.mode = await call('runner_set_mode', {mode: 'auto'});
  r.badMode = await call('runner_set_mode', {mode: 'Auto'});
  r.getMode = await call('runner_get_mode');
  r.badRoot = await call('runner_set_root', {path: '/etc/hostname'});
  r.root = await call('runner_get_root');
  r.approve = await call('runner_approve', {taskId: 'nobody', approved: true});
  await post('/report', r);
})();
</script></body></html>)HTML";

class RunnerPages : public fw::PageSource {
 public:
  std::optional<fw::Page> fetch(std::string_view path) const override {
    if (path == "/__runner.html") return fw::Page{"text/html", RUNNER_PAGE};
    return fixture_.fetch(path);
  }

 private:
  kestrove::desktop::config::TablePageSource fixture_{kestrove::desktop::pages::fixture_page_table()};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: runner_driver <relay port> <report port>\n");
    return 2;
  }
  fw::AppContext ctx = kestrove::desktop::config::build_app_configuration();
  ctx.pages = std::make_shared<RunnerPages>();
  ctx.config.windows[0].url = std::string("__runner.html?relay=") + argv[1] + "&report=" + argv[2];
  fw::AppBuilder builder;
  builder.manage(std::make_shared<kestrove::desktop::runner::RunnerState>());
  builder.invoke_handler(kestrove::desktop::invoke_handler);
  try {
    auto app = builder.build(std::move(ctx));
    return app->run([](fw::App&, const fw::RunEvent&) {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
}
