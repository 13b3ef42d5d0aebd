// Drives the framework layer for its tests, one scenario per run, printing
// what happens as lines on standard output:
//   framework_driver probe <port>   the fixture pages plus a probe page that
//                                   fetches paths and a 127.0.0.1 server and
//                                   posts what it saw there
//   framework_driver lifecycle      windows "main" and "second"; run events
//   framework_driver exit <code>    asks to exit with code once ready
//   framework_driver log            log lines at each level, then exit
//   framework_driver bridge <port> [page]
//                                   the program's configuration, authority
//                                   and app commands, with a page that calls
//                                   them and posts what it got (page: bridge,
//                                   drop, plugins, tasks, proxy, policy, dropzone, landed or
//                                   restart; tasks
//                                   gives start_local_agent a slow body that
//                                   tells which thread it ran on; restart
//                                   restarts once, noted in $HOME/restarted;
//                                   proxy starts the local API proxy;
//                                   sidecars calls the sidecar commands,
//                                   with the programs of the folder in
//                                   $KESTROVE_TEST_RESOURCE_DIR)
//   framework_driver bridge <port> menus <query> [address...]
//                                   the program's menu bar and deep links on
//                                   a page that posts its loads and the links
//                                   it hears, in "main" and in "other" (which
//                                   may not listen); log lines on stdout;
//                                   with "about" in the query, the About
//                                   item is chosen once main has loaded and
//                                   the dialog's logo is printed
//   framework_driver bridge <port> navrace <address>
//                                   window main opens the outside page at
//                                   address; 127.0.0.1:<port> is the origin
//                                   the access table admits; each admitted
//                                   call is printed, refusals come as debug
//                                   log lines
//   framework_driver bare            a plain web view (nothing of the
//                                   framework) in a window titled "bare view"
//   framework_driver bridge <port> sidecars <query>
//                                   the same, with more of the page's query
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/paths.hpp"

#include "desktop/config/access.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/app_impl.hpp"
#include "desktop/pages/page_table.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/shell/auth_proxy.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/core_sidecar.hpp"
#include "desktop/shell/menus.hpp"
#include "desktop/framework/deep_link.hpp"
#include "desktop/shell/page_load.hpp"

namespace fw = kestrove::desktop::framework;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char* kind_name(fw::RunEventKind k) {
  switch (k) {
    case fw::RunEventKind::ready: return "ready";
    case fw::RunEventKind::exit_requested: return "exit-requested";
    case fw::RunEventKind::exit: return "exit";
    case fw::RunEventKind::window_close_requested: return "close-requested";
    case fw::RunEventKind::window_destroyed: return "destroyed";
  }
  return "?";
}

void print_event(fw::App&, const fw::RunEvent& e) {
  std::string line = std::string("event ") + kind_name(e.kind);
  if (!e.window.empty()) line += " " + e.window;
  if (e.kind == fw::RunEventKind::exit_requested || e.kind == fw::RunEventKind::exit)
    line += " " + std::to_string(e.code);
  say(line);
}

const char* PROBE_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>probe<script>
const base = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
async function probe(path) {
  try {
    const r = await fetch(path);
    const t = await r.text();
    const m = t.match(/data-page="([^"]+)"/);
    return {path, status: r.status, type: r.headers.get('content-type'), page: m ? m[1] : null, length: t.length};
  } catch (e) { return {path, error: String(e)}; }
}
(async () => {
  const report = {origin: location.origin, secure: window.isSecureContext, pages: []};
  for (const p of ['/chat', '/offline', '/chat/abc', '/', '/index', '/index.txt', '/chat/index.txt',
                   '/_next/static/css/app.css', '/_next/static/chunks/app.js', '/kestrove-favicon.svg',
                   '/manifest.webmanifest', '/version.json', '/api/auth/session'])
    report.pages.push(await probe(p));
  try {
    const r = await fetch(base + '/cors', {method: 'POST', headers: {'content-type': 'application/json'}, body: '{"x":1}'});
    report.cors = {status: r.status, body: await r.text()};
  } catch (e) { report.cors = {error: String(e)}; }
  try {
    const r = await fetch(base + '/nocors');
    report.nocors = {status: r.status};
  } catch (e) { report.nocors = {error: String(e)}; }
  await fetch(base + '/report', {method: 'POST', headers: {'content-type': 'text/plain'}, body: JSON.stringify(report)});
  location.href = '/__done';
})();
</script></body></html>)HTML";

const char* BRIDGE_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge</title></head><body>bridge
<iframe src="/__frame.html"></iframe><script>
const base = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
const ks = window.__KESTROVE__;
const call = (cmd, args) => ks.core.invoke(cmd, args).then((v) => ({ok: v}), (e) => ({err: e}));
const frame = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
(async () => {
  const r = {global: typeof ks, calls: {}};
  for (const [cmd, args] of [['cmd_local_relay'], ['cmd_target_url'], ['runner_status'],
                             ['updater_begin'], ['plugin:window|set_title', {title: 'x'}], ['nope'],
                             ['cmd_read_dropped_file', {path: '/etc/hostname'}],
                             ['cmd_read_dropped_file', {}], ['open_oauth_url', {url: 'file:///etc/passwd'}],
                             ['cmd_open_oauth_window', {url: 'relative/path'}]])
    r.calls[cmd + (args ? ' ' + JSON.stringify(args) : '')] = await call(cmd, args);
  r.frame = await frame;
  const redirect = new Promise((resolve) => ks.event.listen('mcp-oauth-redirect', (e) => resolve(e.payload)));
  await ks.event.listen('mcp-oauth-redirect', () => {});
  r.open1 = await call('cmd_open_oauth_window', {url: base + '/signin'});
  r.open2 = await call('cmd_open_oauth_window', {url: base + '/signin'});
  await fetch(base + '/opened', {method: 'POST', body: '1'});
  r.redirect = await redirect;
  await fetch(base + '/report', {method: 'POST', headers: {'content-type': 'text/plain'}, body: JSON.stringify(r)});
  location.href = base + '/remote.html';
})();
</script></body></html>)HTML";

const char* FRAME_PAGE = R"HTML(<!DOCTYPE html><html><body>frame<script>
(async () => {
  const r = {global: typeof window.__KESTROVE__};
  try {
    await window.webkit.messageHandlers.__kestrove_ipc.postMessage({secret: 'guess', cmd: 'cmd_local_relay', args: '{}'});
    r.direct = 'answered';
  } catch (e) { r.direct = String(e && e.message !== undefined ? e.message : e); }
  parent.postMessage(r, '*');
})();
</script></body></html>)HTML";

// Hears the four drag events; on a leave it tries to read what was only
// dragged over, on a drop what was dropped, then reports.
const char* DROP_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>drop target</title></head>
<body style="margin:0;width:100vw;height:100vh">drop here<script>
const base = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
const ks = window.__KESTROVE__;
const read = (path) => ks.core.invoke('cmd_read_dropped_file', {path}).then((v) => ({ok: v}), (e) => ({err: e}));
const log = [];
let hovered = [];
// As a page that takes drops does: the web view does not open the file itself.
for (const type of ['dragover', 'drop']) window.addEventListener(type, (e) => e.preventDefault());
const post = (path, body) => fetch(base + path, {method: 'POST', body: JSON.stringify(body)});
(async () => {
  await ks.event.listen('kestrove://drag-enter', (e) => { hovered = e.payload.paths; log.push({enter: e.payload.paths}); });
  await ks.event.listen('kestrove://drag-over', (e) => {
    if (log.length && log[log.length - 1].over) return;  // one per run of moves
    log.push({over: typeof e.payload.position.x});
  });
  await ks.event.listen('kestrove://drag-leave', async () => {
    log.push({leave: await Promise.all(hovered.map(read))});
    await post('/left', log);
  });
  await ks.event.listen('kestrove://drag-drop', async (e) => {
    log.push({drop: e.payload.paths, read: await Promise.all(e.payload.paths.map(read))});
    await post('/report', log);
  });
  await post('/ready', {});
})();
</script></body></html>)HTML";

// The folder chooser twice (chosen, then cancelled) and a web notification.
const char* PLUGINS_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>plugins</title></head><body>plugins<script>
const base = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
const ks = window.__KESTROVE__;
const call = (cmd, args) => ks.core.invoke(cmd, args).then((v) => ({ok: v}), (e) => ({err: e}));
const post = (path, body) => fetch(base + path, {method: 'POST', body: JSON.stringify(body)});
(async () => {
  const r = {};
  r.permission = await Notification.requestPermission();
  r.shown = await new Promise((resolve) => {
    const n = new Notification('Task finished', {body: 'All 3 steps done'});
    n.onshow = () => resolve('show');
    n.onerror = () => resolve('error');
  });
  await post('/notified', r);
  r.chosen = await call('plugin:dialog|open', {options: {directory: true, title: 'Choose a folder to work in'}});
  r.cancelled = await call('plugin:dialog|open', {options: {directory: true, title: 'Choose the folder Kestrove can work in'}});
  await post('/report', r);
})();
</script></body></html>)HTML";

// A slow task command beside quick ones: the quick ones answer first.
const char* TASKS_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>tasks</title></head><body>tasks<script>
const base = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
const ks = window.__KESTROVE__;
const order = [];
const call = (cmd, args) => ks.core.invoke(cmd, args).then((v) => { order.push(cmd); return {ok: v}; },
                                                            (e) => { order.push(cmd); return {err: e}; });
(async () => {
  const slow = call('start_local_agent', {root: null});
  const quick = await call('cmd_target_url');
  const login = await call('login_local_agent');
  const runner = await call('runner_get_mode');
  const r = {quick, login, runner, slow: await slow, order};
  await fetch(base + '/report', {method: 'POST', body: JSON.stringify(r)});
})();
</script></body></html>)HTML";

// The sidecar commands in the order a page meets them: signed out, signed
// in through login, an agent started once, a folder host, bad arguments,
// the stop.
const char* SIDECARS_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>sidecars</title></head><body>sidecars<script>
const q = new URLSearchParams(location.search);
const ks = window.__KESTROVE__;
const call = (cmd, args) => ks.core.invoke(cmd, args).then((v) => ({ok: v}), (e) => ({err: e}));
(async () => {
  const r = {};
  r.status0 = await call('local_agent_status');
  r.signedOut = await call('start_local_agent', {root: null});
  r.login = await call('login_local_agent');
  r.start = await call('start_local_agent', {root: ''});
  r.again = await call('start_local_agent', {root: q.get('folder')});
  r.status1 = await call('local_agent_status');
  r.folderHost = await call('cmd_start_folder_host', {folder: q.get('folder')});
  r.badRoot = await call('start_local_agent', {root: 5});
  r.noFolder = await call('cmd_start_folder_host', {});
  r.stop = await call('stop_local_agent');
  r.status2 = await call('local_agent_status');
  r.stopAgain = await call('stop_local_agent');
  await fetch('http://127.0.0.1:' + q.get('port') + '/report', {method: 'POST', body: JSON.stringify(r)});
})();
</script></body></html>)HTML";

const char* MENUS_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>menus</title></head><body>menus<script>
const q = new URLSearchParams(location.search);
const post = (what) => fetch('http://127.0.0.1:' + q.get('port') + '/seen', {method: 'POST', body: JSON.stringify(what)});
const w = q.get('w') || 'main';
const size = () => [window.innerWidth, window.innerHeight];
window.addEventListener('resize', () => post({window: w, size: size()}));
window.__KESTROVE__.event.listen('kestrove://deep-link', (m) => post({window: w, payload: m.payload}))
  .catch(() => {}).then(() => post({window: w, loaded: location.href, size: size()}));
</script></body></html>)HTML";

// What the page-load hook gave the page: the proxy's base, the patched
// fetch (a text path and a Request), the local host's address and token;
// then the same look from an outside page in the sign-in window.
const char* PROXY_PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>proxy</title></head><body>proxy<script>
const port = new URLSearchParams(location.search).get('port');
const base = 'http://127.0.0.1:' + port;
const answer = async (p) => { try { const r = await p; return {status: r.status, body: await r.text()}; }
                              catch (e) { return {err: String(e)}; } };
(async () => {
  for (let i = 0; i < 100 && window.__KS_API_BASE__ === undefined; ++i) await new Promise((r) => setTimeout(r, 50));
  const r = {base: window.__KS_API_BASE__, relay: window.__KS_LOCAL_RELAY__, token: window.__KS_LOCAL_RELAY_TOKEN__};
  r.text = await answer(fetch('/api/echo?via=text'));
  r.get = await answer(fetch(new Request('/api/echo?via=get-request')));
  r.request = await answer(fetch(new Request('/api/echo?via=request', {method: 'POST', body: 'payload',
                                                                      headers: {'content-type': 'text/plain'}})));
  r.keyless = await answer(fetch(r.base + '/api/echo?via=keyless'));
  r.other = await answer(fetch('/chat'));
  await fetch(base + '/report', {method: 'POST', body: JSON.stringify(r)});
  await window.__KESTROVE__.core.invoke('cmd_open_oauth_window', {url: base + '/outside.html'});
})();
</script></body></html>)HTML";

// Keeps window main's own limit: an outside address and a file dropped onto
// the page (which takes no drops itself) are refused, so the page lives on
// and says so.
const char* POLICY_PAGE = R"HTML(<!DOCTYPE html><html><head><title>policy</title></head>
<body style="margin:0;width:100vw;height:100vh">policy<script>
const base = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
const post = (n, b) => fetch(base + '/' + n, {method: 'POST', body: JSON.stringify(b)});
const ticks = (n) => new Promise((r) => { let i = 0; const t = setInterval(() => { if (++i >= n) { clearInterval(t); r(); } }, 100); });
(async () => {
  await window.__KESTROVE__.event.listen('kestrove://drag-drop', async (e) => {
    await ticks(30);
    await post('survived_drop', {paths: e.payload.paths, href: location.href});
  });
  location.href = base + '/outside.html';
  await ticks(30);
  await post('ready', {href: location.href});
})();
</script></body></html>)HTML";

// Takes drops itself, in window main with its limit kept: reports what each
// drop carried.
const char* DROPZONE_PAGE = R"HTML(<!DOCTYPE html><html><head><title>dropzone</title></head>
<body style="margin:0;width:100vw;height:100vh">dropzone<script>
const base = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
const post = (n, b) => fetch(base + '/' + n, {method: 'POST', body: JSON.stringify(b)});
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => {
  e.preventDefault();
  post('dropped', {uris: e.dataTransfer.getData('text/uri-list').trim(), href: location.href});
});
post('ready', {href: location.href});
</script></body></html>)HTML";

// An admitted page that says it was shown, and at which address (served
// at any path ending in /__landed.html). It takes no drops.
const char* LANDED_PAGE = R"HTML(<!DOCTYPE html><html><head><title>landed</title></head>
<body style="margin:0;width:100vw;height:100vh">landed<script>
fetch('http://127.0.0.1:' + new URLSearchParams(location.search).get('port') + '/landed',
      {method: 'POST', body: JSON.stringify({href: location.href})});
</script></body></html>)HTML";

const char* RESTART_PAGE = R"HTML(<!DOCTYPE html><html><head><title>restart</title></head><body>restart<script>
window.__KESTROVE__.core.invoke('plugin:process|restart');
</script></body></html>)HTML";

// The fixture pages with the probe page laid over them.
class ProbePages : public fw::PageSource {
 public:
  std::optional<fw::Page> fetch(std::string_view path) const override {
    if (path == "/__probe.html") return fw::Page{"text/html", PROBE_PAGE};
    if (path == "/__bridge.html") return fw::Page{"text/html", BRIDGE_PAGE};
    if (path == "/__frame.html") return fw::Page{"text/html", FRAME_PAGE};
    if (path == "/__drop.html") return fw::Page{"text/html", DROP_PAGE};
    if (path == "/__plugins.html") return fw::Page{"text/html", PLUGINS_PAGE};
    if (path == "/__tasks.html") return fw::Page{"text/html", TASKS_PAGE};
    if (path == "/__restart.html") return fw::Page{"text/html", RESTART_PAGE};
    if (path == "/__proxy.html") return fw::Page{"text/html", PROXY_PAGE};
    if (path == "/__sidecars.html") return fw::Page{"text/html", SIDECARS_PAGE};
    if (path == "/__menus.html") return fw::Page{"text/html", MENUS_PAGE};
    if (path == "/__policy.html") return fw::Page{"text/html", POLICY_PAGE};
    if (path == "/__dropzone.html") return fw::Page{"text/html", DROPZONE_PAGE};
    if (path.ends_with("/__landed.html")) return fw::Page{"text/html", LANDED_PAGE};
    return fixture_.fetch(path);
  }

 private:
  kestrove::desktop::config::TablePageSource fixture_{kestrove::desktop::pages::fixture_page_table()};
};

fw::AppContext base_context(std::vector<fw::WindowConfig> windows) {
  fw::AppContext ctx;
  ctx.config.product_name = "Driver";
  ctx.config.identifier = "com.kestrove.desktop.driver";
  ctx.config.windows = std::move(windows);
  ctx.pages = std::make_shared<ProbePages>();
  ctx.default_window_icon = kestrove::desktop::config::default_window_icon();
  return ctx;
}

fw::WindowConfig window(std::string label, std::string url) {
  fw::WindowConfig w;
  w.label = label;
  w.title = "driver " + label;
  w.url = std::move(url);
  w.inner = {640, 480};
  return w;
}

}  // namespace

// Opens Kestrove > About from window main's menu bar, as a click would,
// and says what the dialog shows as its logo.
void open_about(fw::Window& w) {
  GtkWidget* window = w.impl_for_bridge()->window;
  auto* menubar = window ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "kestrove-menu")) : nullptr;
  if (!menubar) return say("about: no menu bar");
  GList* tops = gtk_container_get_children(GTK_CONTAINER(menubar));
  GtkWidget* menu = tops ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data)) : nullptr;
  g_list_free(tops);
  GList* items = menu ? gtk_container_get_children(GTK_CONTAINER(menu)) : nullptr;
  if (items) gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
  g_list_free(items);
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    if (!GTK_IS_ABOUT_DIALOG(l->data)) continue;
    auto* about = GTK_ABOUT_DIALOG(l->data);
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
    const char* name = gtk_about_dialog_get_logo_icon_name(about);
    say(logo ? "about: logo " + std::to_string(gdk_pixbuf_get_width(logo)) + "x" +
                   std::to_string(gdk_pixbuf_get_height(logo))
             : "about: icon " + std::string(name ? name : "none"));
  }
  g_list_free(windows);
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  fw::AppBuilder builder;
  fw::AppContext ctx;
  if (mode == "probe" && argc > 2) {
    ctx = base_context({});
    builder.on_page_load([](fw::Window& w, const std::string& url, fw::PageLoadEvent e) {
      say(std::string(e == fw::PageLoadEvent::started ? "load started " : "load finished ") + w.label() +
          " " + url);
    });
    const std::string url = std::string("__probe.html?port=") + argv[2];
    builder.setup([url](fw::App& app) -> std::optional<std::string> {
      // The probe ends by navigating to /__done: refusing that navigation is
      // the navigation handler's test, and the sign to exit.
      fw::App* a = &app;
      fw::WindowBuilder(app, "main", url)
          .title("driver probe")
          .inner_size(640, 480)
          .on_navigation([a](const std::string& to) {
            if (to.ends_with("/__done")) {
              say("navigation refused " + to);
              a->exit(0);
              return false;
            }
            return true;
          })
          .build();
      return std::nullopt;
    });
  } else if (mode == "lifecycle" || mode == "exit") {
    ctx = base_context({window("main", "index.html"), window("second", "chat")});
    builder.plugin(fw::named_plugin("first")).plugin(fw::named_plugin("second")).plugin(fw::named_plugin("third"));
    const int code = mode == "exit" && argc > 2 ? std::atoi(argv[2]) : -1;
    builder.setup([code](fw::App& app) -> std::optional<std::string> {
      std::string labels, plugins;
      for (const auto& l : app.window_labels()) labels += (labels.empty() ? "" : ",") + l;
      for (const auto& p : app.plugin_names()) plugins += (plugins.empty() ? "" : ",") + p;
      say("setup windows=" + labels + " plugins=" + plugins);
      if (code >= 0) {
        fw::App* a = &app;
        std::thread([a, code] { a->exit(code); }).detach();  // from another thread
      }
      return std::nullopt;
    });
  } else if (mode == "log") {
    ctx = base_context({window("main", "index.html")});
    builder.plugin(fw::log_plugin(fw::LogLevel::info, {{fw::LogPluginTarget::Kind::standard_output, ""},
                                                      {fw::LogPluginTarget::Kind::log_dir, ""},
                                                      {fw::LogPluginTarget::Kind::log_dir, "second"}}));
    builder.setup([](fw::App& app) -> std::optional<std::string> {
      fw::log_debug("driver::log", "a debug line");
      fw::log_info("driver::log", "an info line");
      fw::log_write(fw::LogLevel::trace, "driver::log", "a trace line");
      fw::log_warn("driver::log", "a warning line");
      app.exit(0);
      return std::nullopt;
    });
  } else if (mode == "bridge" && argc > 2) {
    std::string page = argc > 3 ? argv[3] : "bridge";
    say("started " + std::to_string(::getpid()));
    if (page == "restart") {
      const auto marker = kestrove::common::home_dir() / "restarted";
      if (std::filesystem::exists(marker)) {
        say("restarted");
        page = "bridge-idle";
        builder.setup([](fw::App& app) -> std::optional<std::string> {
          app.exit(0);
          return std::nullopt;
        });
      } else {
        std::ofstream(marker) << "1";
      }
    }
    builder.manage(std::make_shared<kestrove::desktop::runner::RunnerState>());
    builder.manage(std::make_shared<kestrove::desktop::SidecarState>());
    if (const char* dir = std::getenv("KESTROVE_TEST_RESOURCE_DIR")) builder.resource_dir(dir);
    if (page == "proxy") kestrove::desktop::start_auth_proxy();
    const bool about = page == "menus" && argc > 4 && std::string(argv[4]).find("about") != std::string::npos;
    builder.on_page_load([about](fw::Window& w, const std::string& url, fw::PageLoadEvent e) {
      if (e == fw::PageLoadEvent::started) say("load started " + w.label() + " " + url);
      kestrove::desktop::on_page_load(w, url, e);
      static bool opened = false;
      if (about && !opened && e == fw::PageLoadEvent::finished && w.label() == "main") {
        opened = true;
        open_about(w);
      }
    });
    ctx = kestrove::desktop::config::build_app_configuration();
    ctx.pages = std::make_shared<ProbePages>();
    // Pages of other origins are loaded into window main here, to test the
    // access check on its own; the page "policy" keeps the window's limit.
    if (page != "policy" && page != "dropzone") ctx.config.windows[0].page_origins.reset();
    if (page == "navrace") {
      // The outside page (argument 4) is the window's first page; the
      // admitted remote origin is the test's server.
      const std::string admitted = "http://127.0.0.1:" + std::string(argv[2]);
      auto access = std::make_shared<const kestrove::desktop::config::AccessTable>(
          kestrove::desktop::config::build_access_table({admitted}));
      ctx.authority = [access](std::string_view key, std::string_view window, std::string_view webview,
                               std::string_view url) -> std::optional<std::string> {
        if (access->admit(key, window, webview, url).empty()) return kestrove::desktop::config::refusal_text(key);
        say("admitted " + std::string(key) + " for " + std::string(url));
        return std::nullopt;
      };
      builder.plugin(fw::log_plugin(fw::LogLevel::debug, {{fw::LogPluginTarget::Kind::standard_output, ""}}));
      ctx.config.windows[0].url = argc > 4 ? argv[4] : "";
    } else {
      ctx.config.windows[0].url = "__" + page + ".html?port=" + argv[2] + (argc > 4 ? std::string("&") + argv[4] : "");
    }
    if (page == "menus") {
      builder.plugin(fw::log_plugin(fw::LogLevel::info, {{fw::LogPluginTarget::Kind::standard_output, ""}}));
      builder.plugin(fw::deep_link_plugin());
      const std::string other = "__menus.html?port=" + std::string(argv[2]) + "&w=other";
      builder.setup([other](fw::App& app) -> std::optional<std::string> {
        if (auto error = kestrove::desktop::install_menus(app)) return error;
        fw::on_deep_links(app, kestrove::desktop::on_deep_link);
        fw::WindowBuilder(app, "other", other).title("other").inner_size(400, 300).build();
        return std::nullopt;
      });
    }
    if (page == "tasks") {
      // start_local_agent made slow, answering where it ran.
      static std::vector<kestrove::desktop::AppCommand> table = kestrove::desktop::app_commands();
      static const std::thread::id main_thread = std::this_thread::get_id();
      for (auto& c : table)
        if (c.name == "start_local_agent")
          c.body = [](fw::App&, fw::Invocation& call) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            call.responder->resolve(std::this_thread::get_id() == main_thread ? "\"main thread\""
                                                                               : "\"runtime\"");
          };
      builder.invoke_handler([](fw::App& app, fw::Invocation& call) {
        return kestrove::desktop::dispatch(table, app, call) || kestrove::desktop::invoke_handler(app, call);
      });
    } else {
      builder.invoke_handler(kestrove::desktop::invoke_handler);
    }
  } else if (mode == "bare") {
    gtk_init(&argc, &argv);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "bare view");
    gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<html><body>bare</body></html>", nullptr);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(win);
    say("ready");
    gtk_main();
    return 0;
  } else if (mode == "setup-error") {
    ctx = base_context({window("main", "index.html")});
    builder.setup([](fw::App&) -> std::optional<std::string> { return std::string("menu failed"); });
  } else {
    std::fprintf(stderr, "usage: framework_driver probe <port> | lifecycle | exit <code> | log | setup-error\n");
    return 2;
  }
  try {
    auto app = builder.build(std::move(ctx));
    const int code = app->run(print_event);
    say("run returned " + std::to_string(code));
    if (app->restart_requested()) {
      say("restarting");
      const std::string error = fw::restart_process();
      std::fprintf(stderr, "%s\n", error.c_str());
      return 101;
    }
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
}
