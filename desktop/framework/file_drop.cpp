// Files dragged onto a window: the page hears the drag enter, move, drop
// and leave as app events, and the dropped paths are noted so that the
// program can tell a file the user dropped from one a page merely names.
#include <chrono>

#include <nlohmann/json.hpp>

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
}

// The view asks for the drag's data as the drag enters; a list of files
// arrives here, well before any drop.
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto& w = *static_cast<Window::Impl*>(user);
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
  if (!w.drag_entered) return FALSE;
  const auto now = std::chrono::steady_clock::now();
  auto& drops = w.owner->drops;
  std::erase_if(drops, [now](const auto& d) { return now - d.second > DROP_MEMORY; });
  for (const auto& p : w.drag_paths) drops[p] = now;
  const std::string payload = json{{"paths", w.drag_paths}, {"position", position(x, y)}}.dump();
  end_drag(w);
  deliver_event(w, std::string(DRAG_DROP_EVENT), payload);
  return FALSE;
}

}  // namespace

void connect_file_drop(Window::Impl& w) {
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
}

void disconnect_file_drop(Window::Impl& w) { end_drag(w); }

}  // namespace kestrove::desktop::framework
