// The application, its windows and the command bridge on GTK and WebKitGTK.
#include "desktop/framework/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "common/desktop_origin.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/url.hpp"
#include "desktop/framework/app_impl.hpp"

namespace kestrove::desktop::framework {

namespace {

std::filesystem::path xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v && std::filesystem::path(v).is_absolute()) return v;
  return common::home_dir() / fallback;
}

GdkRGBA to_rgba(Color c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// Runs a heap-held function once on the main loop.
gboolean run_closure(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void delete_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// ---- embedded pages -------------------------------------------------------

namespace {

struct HeldRequest {
  WebKitURISchemeRequest* request;
  std::optional<Page> page;
};

void finish_request(WebKitURISchemeRequest* request, const std::optional<Page>& page) {
  const bool found = page.has_value();
  const std::string mime = found ? page->mime : "text/plain";
  GBytes* bytes = found ? g_bytes_new(page->bytes.data(), page->bytes.size()) : g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const bool text = mime.starts_with("text/") || mime == "application/json" ||
                    mime == "application/manifest+json" || mime == "image/svg+xml";
  soup_message_headers_replace(headers, "Content-Type",
                               (text ? mime + "; charset=utf-8" : mime).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  std::optional<Page> page;
  const auto url = common::Url::parse(webkit_uri_scheme_request_get_uri(request));
  // Only the one host is ours; any other host under the scheme is a stranger.
  if (url && url->host == common::DESKTOP_PAGE_HOST && impl->context.pages)
    page = impl->context.pages->fetch(common::url_decode(url->path));
  if (impl->hold.count() > 0) {
    auto* held = new HeldRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(page)};
    g_timeout_add(static_cast<guint>(impl->hold.count()), [](gpointer p) -> gboolean {
      auto* h = static_cast<HeldRequest*>(p);
      finish_request(h->request, h->page);
      g_object_unref(h->request);
      delete h;
      return G_SOURCE_REMOVE;
    }, held);
    return;
  }
  finish_request(request, page);
}

// ---- window signals ---------------------------------------------------------

bool origin_allowed(const std::vector<std::string>& origins, const char* uri) {
  const auto url = common::Url::parse(uri ? uri : "");
  if (!url) return false;
  const std::string origin = url->origin();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// How long after a drop the view's load of a dropped address is expected.
constexpr std::chrono::seconds DROPPED_LOAD_WINDOW{10};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only here does the view tell the window's own page from a frame in it.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!w->page_origins || !webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    if (origin_allowed(*w->page_origins, uri)) return FALSE;
    const auto url = common::Url::parse(uri ? uri : "");
    log_info("kestrove_desktop_lib::framework",
             "refused to show " + (url ? url->origin() : std::string("an address")) + " in window " + w->label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Script never comes in by way of an address (a drop sifts them out too).
  if (uri && uri_scheme(uri) == "javascript") {
    log_info("kestrove_desktop_lib::framework", "refused a javascript: address in window " + w->label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // An address dropped onto a page that does not take the drop itself is
  // opened by the view: never in a window limited to its own pages. The
  // view names the load in its own spelling of the address, so no address
  // is compared: every load the view starts on its own after the drop is
  // refused (a page's links, forms and history are its own doing).
  if (w->page_origins && w->address_dropped_at && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER &&
      std::chrono::steady_clock::now() - *w->address_dropped_at < DROPPED_LOAD_WINDOW) {
    log_info("kestrove_desktop_lib::framework", "refused to open a dropped address in window " + w->label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A file dropped onto the view (or named by a link) is never opened in it.
  if (w->page_origins && uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    log_info("kestrove_desktop_lib::framework", "refused to open a file in window " + w->label);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!w->navigation) return FALSE;
  if (!w->navigation(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<Window::Impl*>(data)->navigating = false;  // the committed page stays
  return FALSE;
}

std::string random_secret();
void hand_document_token(Window::Impl& w);

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->navigating = true;
  if (event == WEBKIT_LOAD_FINISHED) w->navigating = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->navigating = false;
    const char* committed = webkit_web_view_get_uri(view);
    w->committed_url = committed ? committed : "";
    w->address_dropped_at.reset();
    w->listening.clear();  // a new page listens afresh
    hand_document_token(*w);
  }
  // A page starts once the view committed to it: scripts run in it from then on.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!w->owner->page_load) return;
  auto window = w->owner->self->window(w->label);
  if (!window) return;
  const char* uri = webkit_web_view_get_uri(view);
  w->owner->page_load(*window, uri ? uri : "",
                      event == WEBKIT_LOAD_COMMITTED ? PageLoadEvent::started : PageLoadEvent::finished);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->owner->emit({RunEventKind::window_close_requested, w->label, 0});
  return FALSE;  // let it close
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (!w->open) return;
  w->open = false;
  disconnect_file_drop(*w);
  w->window = nullptr;
  w->view = nullptr;
  w->owner->window_destroyed(w->label);
}


// ---- command bridge -------------------------------------------------------------

constexpr const char* IPC_NAME = "__kestrove_ipc";

// The page side, injected at document start into top frames only.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  if (window.__KESTROVE__) return;
  const secret = '@SECRET@';
  const ipc = window.webkit.messageHandlers.__kestrove_ipc;
  const post = ipc.postMessage.bind(ipc);
  // The document asks for its own token as it starts (the first to ask
  // after the view committed to a page gets it); calls wait for it.
  let doc = '';
  const docKnown = post({secret, cmd: '__document', args: '{}'}).then((t) => { doc = JSON.parse(t); }, () => {});
  const handlers = new Map();
  let next = 1;
  const invoke = (cmd, args) => docKnown
    .then(() => post({secret, doc, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args)}))
    .then((text) => JSON.parse(text),
          (err) => { throw (err && err.message !== undefined) ? err.message : String(err); });
  const listen = async (event, handler) => {
    event = String(event);
    await invoke('plugin:event|listen', {event});
    const id = next++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    return () => {
      const m = handlers.get(event);
      if (!m || !m.delete(id) || m.size) return;
      handlers.delete(event);
      invoke('plugin:event|unlisten', {event}).catch(() => {});
    };
  };
  const dispatch = (event, payload) => {
    const m = handlers.get(event);
    if (!m) return;
    for (const h of [...m.values()]) { try { h({event, payload}); } catch (e) { console.error(e); } }
  };
  Object.defineProperty(window, '__KESTROVE__', {
    value: Object.freeze({core: Object.freeze({invoke}), event: Object.freeze({listen}), __dispatch: dispatch}),
    enumerable: false, configurable: false, writable: false});
  // Web notifications become the notification commands, so they reach the
  // desktop's notification service and pass the same access check.
  let permission = 'default';
  const fire = (target, type) => {
    const e = new Event(type);
    target.dispatchEvent(e);
    const h = target['on' + type];
    if (typeof h === 'function') { try { h.call(target, e); } catch (err) { console.error(err); } }
  };
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      options = options || {};
      this.title = String(title);
      this.body = options.body === undefined ? '' : String(options.body);
      this.icon = options.icon === undefined ? '' : String(options.icon);
      this.tag = options.tag === undefined ? '' : String(options.tag);
      this.data = options.data === undefined ? null : options.data;
      this.onclick = this.onshow = this.onerror = this.onclose = null;
      invoke('plugin:notification|notify', {options: {title: this.title, body: this.body, icon: this.icon}})
        .then(() => fire(this, 'show'), () => fire(this, 'error'));
    }
    close() {}
    static get permission() { return permission; }
    static async requestPermission(callback) {
      let answer = 'denied';
      try {
        answer = (await invoke('plugin:notification|is_permission_granted'))
          ? 'granted' : await invoke('plugin:notification|request_permission');
      } catch (e) {}
      permission = answer;
      if (typeof callback === 'function') callback(answer);
      return answer;
    }
  }
  Object.defineProperty(window, 'Notification', {value: Notification, configurable: true, writable: true});
  invoke('plugin:notification|is_permission_granted').then((g) => { if (g) permission = 'granted'; }, () => {});
})();)JS";

void hand_document_token(Window::Impl& w) {
  w.document_token = random_secret();
  w.token_asked = false;
}

std::string random_secret() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char bytes[16] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

class ReplyResponder : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyResponder() override { finish(false, "command ended without an answer"); }
  void resolve(std::string json) override { finish(true, std::move(json)); }
  void reject(std::string text) override { finish(false, std::move(text)); }

 private:
  void finish(bool ok, std::string text) {
    if (done_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto* fn = new std::function<void()>([reply, context, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, fn, delete_closure);
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

std::string property_text(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return "";
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text ? text : "";
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

std::string origin_of(const std::string& address) {
  if (const auto url = common::Url::parse(address)) return url->origin();
  const auto colon = address.find(':');
  return colon == std::string::npos ? std::string("no page") : address.substr(0, colon + 1) + " page";
}

// Refusals are logged at debug level: a page may call as often as it likes.
void refuse(const Window::Impl& w, const std::shared_ptr<ReplyResponder>& responder, const std::string& command,
            const std::string& why, const std::string& text) {
  log_debug("kestrove_desktop_lib::framework", "refused " + command + " in window " + w.label + " (" +
                                                   origin_of(w.committed_url) + "): " + why);
  responder->reject(text);
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(message));
  const std::string command = property_text(message, "cmd");
  if (!w->open || property_text(message, "secret") != w->secret) {
    refuse(*w, responder, command, "not the top frame", "the command bridge is not available in this frame");
    return TRUE;
  }
  if (command == "__document") {
    // The committed document starts after the view reports the commit and
    // asks before any script of its own runs: the first question after a
    // commit is its.
    if (w->navigating || w->token_asked || w->document_token.empty()) {
      refuse(*w, responder, command, "the token is not to be had now",
             "the command bridge is not available to this document");
    } else {
      w->token_asked = true;
      responder->resolve(nlohmann::json(w->document_token).dump());
    }
    return TRUE;
  }
  const std::string acl_refusal = "Command " + command + " not allowed by ACL";
  // No call is taken while another page loads, nor from a document the
  // view no longer shows: a page that starts a load of an admitted address
  // is not that address.
  if (w->navigating) {
    refuse(*w, responder, command, "another page is loading", acl_refusal);
    return TRUE;
  }
  if (w->document_token.empty() || property_text(message, "doc") != w->document_token) {
    refuse(*w, responder, command, "not the window's current document", acl_refusal);
    return TRUE;
  }
  Invocation call;
  call.command = command;
  call.args_json = property_text(message, "args");
  call.window = w->label;
  call.webview = w->label;
  // The page is the one the view has committed to, never the address of a
  // load under way.
  call.url = w->committed_url;
  call.responder = responder;
  App::Impl& app = *w->owner;
  const auto refusal = app.context.authority
                           ? app.context.authority(call.command, call.window, call.webview, call.url)
                           : std::optional<std::string>(acl_refusal);
  if (refusal) {
    refuse(*w, responder, command, "not admitted for this page", *refusal);
    return TRUE;
  }
  const auto args = nlohmann::json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) {
    responder->reject("invalid args for command " + call.command + ": not an object");
    return TRUE;
  }
  if (call.command == "plugin:event|listen" || call.command == "plugin:event|unlisten") {
    const auto it = args.find("event");
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) {
      responder->reject("invalid args `event` for command " + call.command);
      return TRUE;
    }
    if (call.command == "plugin:event|listen")
      w->listening.insert(it->get<std::string>());
    else
      w->listening.erase(it->get<std::string>());
    responder->resolve("null");
    return TRUE;
  }
  if (!app.invoke || !app.invoke(*app.self, call)) responder->reject("command " + call.command + " not found");
  return TRUE;
}

}  // namespace

void deliver_event(Window::Impl& w, const std::string& event, const std::string& payload_json) {
  if (!w.view || !w.listening.count(event)) return;
  const std::string script = "window.__KESTROVE__&&window.__KESTROVE__.__dispatch(" +
                             nlohmann::json(event).dump() + "," + payload_json + ");";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void grow_window_by(Window::Impl& w, int height) {
  if (!w.window || height <= 0) return;
  GdkGeometry geometry{};
  int hints = 0;
  if (w.min_inner) {
    geometry.min_width = static_cast<gint>(w.min_inner->width);
    geometry.min_height = static_cast<gint>(w.min_inner->height) + height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (w.max_inner) {
    geometry.max_width = static_cast<gint>(w.max_inner->width);
    geometry.max_height = static_cast<gint>(w.max_inner->height) + height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints)
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gint width = 0, current = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &current);
  gtk_window_resize(GTK_WINDOW(w.window), width, current + height);
}

// ---- App::Impl ------------------------------------------------------------------

void App::Impl::request_exit(int code) {
  if (exiting || !running) return;
  exiting = true;
  exit_code = code;
  emit({RunEventKind::exit_requested, "", code});
  // Copy first: each destruction removes its window from the registry.
  std::vector<std::shared_ptr<Window>> open;
  for (auto& [label, w] : windows) open.push_back(w);
  for (auto& w : open) w->close();
  gtk_main_quit();
}

void App::Impl::window_destroyed(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  const std::shared_ptr<Window> keep = it->second;  // alive until the hooks are done
  windows.erase(it);
  emit({RunEventKind::window_destroyed, label, 0});
  if (windows.empty() && !exiting) request_exit(0);
}

// ---- Window -------------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() {
  if (impl_->open && impl_->window) {
    impl_->open = false;
    gtk_widget_destroy(impl_->window);
  }
}
const std::string& Window::label() const { return impl_->label; }
std::string Window::url() const {
  if (!impl_->view) return "";
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}
void Window::eval(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}
void Window::set_title(const std::string& title) {
  if (impl_->window) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}
void Window::show() {
  if (impl_->window) gtk_widget_show_all(impl_->window);
}
void Window::set_focus() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}
void Window::unminimize() {
  if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}
void Window::close() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}
bool Window::is_open() const { return impl_->open; }
App& Window::app() { return *impl_->app; }

// ---- WindowBuilder ----------------------------------------------------------------

WindowBuilder::WindowBuilder(App& app, std::string label, std::string url) : app_(app) {
  config_.label = std::move(label);
  config_.url = std::move(url);
}
WindowBuilder& WindowBuilder::title(std::string t) { config_.title = std::move(t); return *this; }
WindowBuilder& WindowBuilder::inner_size(double w, double h) { config_.inner = {w, h}; return *this; }
WindowBuilder& WindowBuilder::min_inner_size(double w, double h) { config_.min_inner = Size{w, h}; return *this; }
WindowBuilder& WindowBuilder::max_inner_size(double w, double h) { config_.max_inner = Size{w, h}; return *this; }
WindowBuilder& WindowBuilder::center() { config_.center = true; return *this; }
WindowBuilder& WindowBuilder::background_color(Color c) { config_.background = c; return *this; }
WindowBuilder& WindowBuilder::resizable(bool on) { config_.resizable = on; return *this; }
WindowBuilder& WindowBuilder::minimizable(bool on) { config_.minimizable = on; return *this; }
WindowBuilder& WindowBuilder::maximizable(bool on) { config_.maximizable = on; return *this; }
WindowBuilder& WindowBuilder::visible(bool on) { config_.visible = on; return *this; }
WindowBuilder& WindowBuilder::focused(bool on) { config_.focus = on; return *this; }
WindowBuilder& WindowBuilder::on_navigation(NavigationHandler h) { navigation_ = std::move(h); return *this; }
WindowBuilder& WindowBuilder::page_origins(std::vector<std::string> origins) {
  config_.page_origins = std::move(origins);
  return *this;
}

std::shared_ptr<Window> WindowBuilder::build() {
  App::Impl& app = *app_.impl_;
  if (app.windows.count(config_.label))
    throw std::runtime_error("a window labelled \"" + config_.label + "\" already exists");
  // A window opens on a page found at an address: one of another scheme
  // (javascript:, data:, blob:...) would run or show what it carries.
  const std::string url = App::page_url(config_.url);
  const std::string scheme = uri_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "file" && scheme != common::DESKTOP_PAGE_SCHEME)
    throw std::runtime_error("refused to open an address of scheme \"" + scheme + "\"");
  const WindowConfig& c = config_;

  auto wi = std::make_unique<Window::Impl>();
  wi->app = &app_;
  wi->owner = &app;
  wi->label = c.label;
  wi->navigation = navigation_;
  wi->page_origins = config_.page_origins;
  wi->min_inner = config_.min_inner;
  wi->max_inner = config_.max_inner;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<gint>(c.inner.width),
                              static_cast<gint>(c.inner.height));
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
  GdkGeometry geometry{};
  int hints = 0;
  if (c.min_inner) {
    geometry.min_width = static_cast<gint>(c.min_inner->width);
    geometry.min_height = static_cast<gint>(c.min_inner->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_inner) {
    geometry.max_width = static_cast<gint>(c.max_inner->width);
    geometry.max_height = static_cast<gint>(c.max_inner->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (c.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (!c.minimizable || !c.maximizable) {
    // The window manager reads the functions it offers from the window's
    // hints, which exist once the window is realised.
    gtk_widget_realize(win);
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (c.resizable) functions |= GDK_FUNC_RESIZE;
    if (c.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (c.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gtk_widget_get_window(win), static_cast<GdkWMFunction>(functions));
  }
  const Icon& icon = app.context.default_window_icon;
  if (icon.rgba && icon.width && icon.height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
    g_object_unref(pixbuf);
  }

  wi->secret = random_secret();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = BRIDGE_SCRIPT;
  bridge.replace(bridge.find("@SECRET@"), 8, wi->secret);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, IPC_NAME, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  // A page restored from the back-forward cache would not start again, so
  // it could never ask for its document token: pages always load afresh.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
  if (c.background) {
    // Both the window and the view: the window shows before the view has
    // drawn anything, the view until the page paints and behind it.
    const GdkRGBA rgba = to_rgba(*c.background);
    webkit_web_view_set_background_color(view, &rgba);
    char css[128];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                  c.background->r, c.background->g, c.background->b, c.background->a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  wi->window = win;
  wi->view = view;

  Window::Impl* raw = wi.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(webkit_web_view_get_user_content_manager(view),
                   (std::string("script-message-with-reply-received::") + IPC_NAME).c_str(),
                   G_CALLBACK(on_ipc_message), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  connect_file_drop(*raw);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);

  auto window = std::make_shared<Window>(std::move(wi));
  app.windows.emplace(c.label, window);
  if (c.visible) {
    gtk_widget_show_all(win);
    if (c.focus) gtk_window_present(GTK_WINDOW(win));
  }
  webkit_web_view_load_uri(view, url.c_str());
  return window;
}

// ---- App --------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

App::~App() {
  // Tasks may still use the application: they end first.
  impl_->runtime.shutdown();
  impl_->windows.clear();
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

const AppContext& App::context() const { return impl_->context; }
const std::vector<std::string>& App::plugin_names() const { return impl_->plugin_names; }

std::shared_ptr<void> App::find_state(std::type_index type) const {
  for (const auto& [t, s] : impl_->states)
    if (t == type) return s;
  return nullptr;
}

void App::run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)),
                  delete_closure);
}

bool App::spawn(std::function<void()> job) { return impl_->runtime.spawn(std::move(job)); }

void App::restart() {
  Impl* impl = impl_.get();
  run_on_main([impl] {
    if (impl->exiting) return;
    impl->restart = true;
    impl->request_exit(0);
  });
}

bool App::restart_requested() const { return impl_->restart; }

std::string restart_process() {
  // The arguments as the kernel keeps them: NUL-separated.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) return "cannot read the program's arguments";
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv("/proc/self/exe", argv.data());
  return std::string("cannot start the program again: ") + std::strerror(errno);
}

bool App::was_dropped(const std::string& path, std::chrono::milliseconds within) const {
  const auto it = impl_->drops.find(path);
  return it != impl_->drops.end() && std::chrono::steady_clock::now() - it->second <= within;
}

std::optional<std::string> open_external(const std::string& url) {
  GError* error = nullptr;
  // The application opened (a browser the user goes on using) stays when
  // this program ends: the exit's sweep spares it and what it starts.
  GAppLaunchContext* launch = g_app_launch_context_new();
  g_signal_connect(launch, "launched", G_CALLBACK(+[](GAppLaunchContext*, GAppInfo*, GVariant* data, gpointer) {
                     gint32 pid = 0;
                     if (data && g_variant_lookup(data, "pid", "i", &pid)) common::keep_beyond_exit(pid);
                   }),
                   nullptr);
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
  g_object_unref(launch);
  if (launched) return std::nullopt;
  std::string text = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return text;
}

void App::emit(const std::string& event, const std::string& payload_json) {
  Impl* impl = impl_.get();
  run_on_main([impl, event, payload_json] {
    for (auto& [label, w] : impl->windows) deliver_event(*w->impl_for_bridge(), event, payload_json);
  });
}

void App::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  Impl* impl = impl_.get();
  run_on_main([impl, label, event, payload_json] {
    auto it = impl->windows.find(label);
    if (it != impl->windows.end()) deliver_event(*it->second->impl_for_bridge(), event, payload_json);
  });
}

void App::exit_on_signal(int sig, int code) {
  struct Request {
    Impl* impl;
    int code;
  };
  g_unix_signal_add_full(G_PRIORITY_HIGH, sig, [](gpointer p) -> gboolean {
    const auto* r = static_cast<Request*>(p);
    r->impl->request_exit(r->code);
    return G_SOURCE_CONTINUE;
  }, new Request{impl_.get(), code}, [](gpointer p) { delete static_cast<Request*>(p); });
}

void App::exit(int code) {
  Impl* impl = impl_.get();
  run_on_main([impl, code] { impl->request_exit(code); });
}

int App::run(RunEventHook hook) {
  Impl& impl = *impl_;
  impl.hook = std::move(hook);
  impl.running = true;
  run_on_main([this, &impl] {
    for (const WindowConfig& c : impl.context.config.windows) {
      if (!c.create) continue;
      try {
        WindowBuilder b(*this, c.label, c.url);
        b.title(c.title).inner_size(c.inner.width, c.inner.height).resizable(c.resizable)
            .minimizable(c.minimizable).maximizable(c.maximizable).visible(c.visible).focused(c.focus);
        if (c.min_inner) b.min_inner_size(c.min_inner->width, c.min_inner->height);
        if (c.max_inner) b.max_inner_size(c.max_inner->width, c.max_inner->height);
        if (c.center) b.center();
        if (c.background) b.background_color(*c.background);
        if (c.page_origins) b.page_origins(*c.page_origins);
        b.build();
      } catch (const std::exception& e) {
        impl.fatal = std::string("Failed to setup app: ") + e.what();
        gtk_main_quit();
        return;
      }
    }
    if (impl.setup) {
      std::optional<std::string> error;
      try {
        error = impl.setup(*this);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (error) {
        impl.fatal = "Failed to setup app: error encountered during setup hook: " + *error;
        gtk_main_quit();
        return;
      }
    }
    impl.emit({RunEventKind::ready, "", 0});
  });
  gtk_main();
  impl.running = false;
  if (impl.fatal) throw SetupError(*impl.fatal);
  impl.emit({RunEventKind::exit, "", impl.exit_code});
  return impl.exit_code;
}

const std::filesystem::path& App::resource_dir() const { return impl_->resource_dir; }

std::string App::local_origin() { return std::string(common::DESKTOP_PAGE_ORIGIN); }

std::string App::page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return local_origin() + "/" + std::string(url);
}

// ---- AppBuilder ---------------------------------------------------------------------------

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;
AppBuilder& AppBuilder::plugin(Plugin p) { plugins_.push_back(std::move(p)); return *this; }
AppBuilder& AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  for (const auto& [t, s] : states_)
    if (t == type) return *this;
  states_.emplace_back(type, std::move(state));
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) { page_load_ = std::move(hook); return *this; }
AppBuilder& AppBuilder::setup(SetupHook hook) { setup_ = std::move(hook); return *this; }
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); return *this; }
AppBuilder& AppBuilder::page_hold(std::chrono::milliseconds hold) { hold_ = hold; return *this; }
AppBuilder& AppBuilder::resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); return *this; }

std::unique_ptr<App> AppBuilder::build(AppContext context) {
  if (context.config.identifier.empty()) throw BuildError("the application has no identifier");
  if (!gtk_init_check(nullptr, nullptr)) throw BuildError("cannot open the display");
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());

  auto impl = std::make_unique<App::Impl>();
  impl->page_load = std::move(page_load_);
  impl->setup = std::move(setup_);
  impl->invoke = std::move(invoke_);
  impl->hold = hold_;
  impl->resource_dir = resource_dir_ ? *resource_dir_ : default_resource_dir();
  impl->states = std::move(states_);
  const std::string id = context.config.identifier;
  impl->context = std::move(context);

  // Per-user data and cache folders named by the identifier.
  const std::string data_dir = (xdg_dir("XDG_DATA_HOME", ".local/share") / id).string();
  const std::string cache_dir = (xdg_dir("XDG_CACHE_HOME", ".cache") / id).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(common::DESKTOP_PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), on_page_request,
                                         impl.get(), nullptr);
  // Secure, so the pages get what needs a secure context (audio worklets,
  // the microphone, crypto); CORS-enabled, so they may fetch their own
  // origin and answer cross-origin checks like http pages.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  std::unique_ptr<App> app(new App(std::move(impl)));
  for (Plugin& p : plugins_) {
    app->impl_->plugin_names.push_back(p.name);
    if (p.init) {
      try {
        p.init(*app);
      } catch (const std::exception& e) {
        throw BuildError("plugin " + p.name + ": " + e.what());
      }
    }
  }
  return app;
}

// ---- plugins ------------------------------------------------------------------------------

Plugin log_plugin(LogLevel level, std::vector<LogPluginTarget> targets) {
  return {"log", [level, targets](App& app) {
            LogConfig config;
            config.level = level;
            const auto& cfg = app.context().config;
            for (const auto& t : targets) {
              if (t.kind == LogPluginTarget::Kind::standard_output) {
                config.targets.push_back({LogTarget::Kind::standard_output, {}});
              } else {
                const std::string name = t.file_name.empty() ? cfg.product_name : t.file_name;
                config.targets.push_back({LogTarget::Kind::file, log_dir_for(cfg.identifier) / (name + ".log")});
              }
            }
            log_configure(std::move(config));
          }};
}

Plugin named_plugin(std::string name) { return {std::move(name), nullptr}; }

}  // namespace kestrove::desktop::framework
