// Files dragged onto a window: the page hears the drag enter, move, drop
// and leave as app events, and the dropped paths are noted so that the
// program can tell a file the user dropped from one a page merely names.
//
// Addresses dragged onto a window are sifted before the view sees them: a
// view whose page does not take the drop opens the dropped address itself,
// and a "javascript:" address would run in the window's own page, with the
// command bridge, without any navigation the window could refuse.
#include <algorithm>
#include <vector>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/desktop_origin.hpp"
#include "desktop/framework/app_impl.hpp"

namespace kestrove::desktop::framework {

namespace {

using nlohmann::json;

// GTK sends a leave just before a drop; the leave is held back this long
// so that a drop is not reported as a leave first.
constexpr guint LEAVE_DELAY_MS = 100;
// Drops older than this are forgotten when the next one is noted.
constexpr std::chrono::minutes DROP_MEMORY{10};

json position(gint x, gint y) { return {{"x", x}, {"y", y}}; }

void cancel_leave(Window::Impl& w) {
  if (w.drag_leave_source) g_source_remove(w.drag_leave_source);
  w.drag_leave_source = 0;
}

void end_drag(Window::Impl& w) {
  cancel_leave(w);
  w.drag_paths.clear();
  w.drag_entered = false;
  w.drag_carries_address = false;
}

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a dropped address may reach the view; the other addresses go.
bool admitted(const Window::Impl& w, std::string_view uri) {
  const std::string scheme = uri_scheme(uri);
  return !scheme.empty() && drop_scheme_admitted(w, scheme);
}

void note_uri(Window::Impl& w, std::string_view uri) {
  if (uri_scheme(uri) == "file") return;  // a file: never opened in a window with page origins
  w.drag_carries_address = true;
}

// Blanks out, in place and before the view's own handler reads them, the
// addresses of the drag's data that may not reach the view: the lines of a
// text/uri-list, the whole of a _NETSCAPE_URL ("address\ntitle"). The bytes
// are overwritten with spaces, not replaced: the buffer belongs to GTK, which
// frees it after the signal (a blank line is no address to the view).
void sift_addresses(Window::Impl& w, GdkDragContext* context, GtkSelectionData* data) {
  if (context != w.drag_context) {  // another drag: what an earlier one carried is forgotten
    w.drag_context = context;
    w.drag_carries_address = false;
  }
  const GdkAtom target = gtk_selection_data_get_target(data);
  const bool uri_list = target == gdk_atom_intern_static_string("text/uri-list");
  const bool netscape = target == gdk_atom_intern_static_string("_NETSCAPE_URL");
  if (!uri_list && !netscape) return;
  const gint length = gtk_selection_data_get_length(data);
  auto* bytes = const_cast<guchar*>(gtk_selection_data_get_data(data));
  if (!bytes || length <= 0) return;
  char* text = reinterpret_cast<char*>(bytes);
  const std::string_view all(text, static_cast<std::size_t>(length));
  const auto blank = [&](std::size_t from, std::size_t to) { std::fill(text + from, text + to, ' '); };
  if (netscape) {
    const std::string_view address = all.substr(0, all.find('\n'));
    if (admitted(w, address))
      note_uri(w, address);
    else
      blank(0, all.size());
    return;
  }
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    const std::string_view line = trim_blanks(all.substr(start, nl - start));
    if (!line.empty() && line.front() != '#') {
      if (admitted(w, line))
        note_uri(w, line);
      else
        blank(start, nl);
    }
    start = nl + 1;
  }
}

// The view asks for the drag's data as the drag enters; a list of files
// arrives here, well before any drop.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto& w = *static_cast<Window::Impl*>(user);
  sift_addresses(w, context, data);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  w.drag_paths = std::move(paths);
  if (w.drag_entered) return;
  w.drag_entered = true;
  deliver_event(w, std::string(DRAG_ENTER_EVENT), json{{"paths", w.drag_paths}, {"position", position(x, y)}}.dump());
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto& w = *static_cast<Window::Impl*>(user);
  if (w.drag_entered) {
    cancel_leave(w);  // still over the view
    deliver_event(w, std::string(DRAG_OVER_EVENT), json{{"position", position(x, y)}}.dump());
  }
  return FALSE;  // the view handles the drag itself as well
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto& w = *static_cast<Window::Impl*>(user);
  if (!w.drag_entered) return;
  cancel_leave(w);
  w.drag_leave_source = g_timeout_add(LEAVE_DELAY_MS, [](gpointer p) -> gboolean {
    auto& win = *static_cast<Window::Impl*>(p);
    win.drag_leave_source = 0;
    win.drag_paths.clear();
    win.drag_entered = false;
    deliver_event(win, std::string(DRAG_LEAVE_EVENT), "null");
    return G_SOURCE_REMOVE;
  }, &w);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto& w = *static_cast<Window::Impl*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (w.drag_carries_address) w.address_dropped_at = now;
  w.drag_carries_address = false;
  if (!w.drag_entered) return FALSE;
  auto& drops = w.owner->drops;
  std::erase_if(drops, [now](const auto& d) { return now - d.second > DROP_MEMORY; });
  for (const auto& p : w.drag_paths) drops[p] = now;
  const std::string payload = json{{"paths", w.drag_paths}, {"position", position(x, y)}}.dump();
  end_drag(w);
  deliver_event(w, std::string(DRAG_DROP_EVENT), payload);
  return FALSE;
}

}  // namespace

std::string uri_scheme(std::string_view uri) {
  uri = trim_blanks(uri);
  std::string scheme;
  for (char c : uri) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // a web view skips these anywhere
    if (c == ':') return scheme.empty() ? "" : scheme;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(more && !scheme.empty())) return "";
    scheme.push_back(static_cast<char>(g_ascii_tolower(c)));
  }
  return "";
}

bool drop_scheme_admitted(const Window::Impl& w, std::string_view scheme) {
  if (scheme == "file") return true;
  if (!w.page_origins) return scheme == "http" || scheme == "https" || scheme == common::DESKTOP_PAGE_SCHEME;
  return std::any_of(w.page_origins->begin(), w.page_origins->end(),
                     [&](const std::string& origin) { return uri_scheme(origin) == scheme; });
}

void connect_file_drop(Window::Impl& w) {
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
}

void disconnect_file_drop(Window::Impl& w) { end_drag(w); }

}  // namespace kestrove::desktop::framework
