#pragma once
// The framework's inside: the application's and the windows' private parts,
// shared by the framework's own GTK files (app.cpp, file_drop.cpp,
// dialogs.cpp) and by nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/framework/app.hpp"
#include "desktop/framework/runtime.hpp"

namespace kestrove::desktop::framework {

struct App::Impl {
  AppContext context;
  std::vector<std::string> plugin_names;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  PageLoadHook page_load;
  SetupHook setup;
  InvokeHandler invoke;
  std::chrono::milliseconds hold{0};
  std::filesystem::path resource_dir;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  RunEventHook hook;
  App* self = nullptr;
  bool running = false;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  std::optional<std::string> fatal;
  /// Paths dropped onto the windows, with when.
  std::map<std::string, std::chrono::steady_clock::time_point> drops;
  Runtime runtime;

  void emit(const RunEvent& e) {
    if (hook) hook(*self, e);
  }
  void request_exit(int code);
  void window_destroyed(const std::string& label);
};

struct Window::Impl {
  App* app = nullptr;
  App::Impl* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationHandler navigation;
  std::optional<std::vector<std::string>> page_origins;
  /// The page's smallest and largest sizes, as configured.
  std::optional<Size> min_inner, max_inner;
  bool open = true;
  /// The address of the document the view has committed to: command calls
  /// are judged by it, never by the address of a load still under way.
  std::string committed_url;
  /// Known only to the committed document's bridge (handed to the first
  /// question after the commit): a call from an earlier document lacks it.
  std::string document_token;
  bool token_asked = false;
  /// A load of a new page is under way (started, not yet committed or
  /// ended): no call is taken meanwhile.
  bool navigating = false;
  /// Known only to the bridge script of this view's top frame: a message
  /// without it (from a sub-frame) is refused.
  std::string secret;
  /// Events the current page listens to (admitted by the authority).
  std::set<std::string, std::less<>> listening;

  /// The drag over the view: its files (known once the view fetched the
  /// drag's data), whether the page heard it enter, and the pending leave.
  std::vector<std::string> drag_paths;
  bool drag_entered = false;
  guint drag_leave_source = 0;
  /// Whether the drag over the view carries an address (other than a file)
  /// that may reach the view; once dropped, when: the view may then open
  /// that address itself, and in a window with page_origins every top-level
  /// load the view starts on its own meanwhile is refused, whatever the
  /// address it names (the view's spelling of it is its own).
  bool drag_carries_address = false;
  std::optional<std::chrono::steady_clock::time_point> address_dropped_at;
  /// The drag drag_carries_address belongs to (compared only, never used).
  const void* drag_context = nullptr;
};

/// The scheme of an address as a web view reads it (lower case; leading and
/// trailing blanks and control characters skipped, tabs and line breaks
/// ignored), or "" when it has none or holds any other control character.
std::string uri_scheme(std::string_view uri);
/// Whether a drop onto window w may carry an address of this scheme: files,
/// and the schemes of the window's page origins (for a window without them,
/// http, https and the program's own).
bool drop_scheme_admitted(const Window::Impl& w, std::string_view scheme);

/// Makes the window taller by height (a bar above the page), with its size
/// limits, so the page keeps the sizes configured for it. Main thread.
void grow_window_by(Window::Impl& w, int height);

/// Sends an app event to the page of one window, when it listens. Main thread.
void deliver_event(Window::Impl& w, const std::string& event, const std::string& payload_json);

/// Connects the view's drag-and-drop signals: the drop events to the page
/// and the record of dropped files. Main thread.
void connect_file_drop(Window::Impl& w);
/// Forgets a pending drag of a window that goes away. Main thread.
void disconnect_file_drop(Window::Impl& w);

}  // namespace kestrove::desktop::framework
