#pragma once
// A thin application framework on GTK 3 and WebKitGTK: an application with
// windows registered by label, each a web view on the embedded pages (served
// through our own URL scheme) or on a web address; plugins set up in the
// order they are registered; state objects managed for the program's life;
// hooks for set-up, page loads and run events; exit requests; and the
// command bridge: every top-level page finds `window.__KESTROVE__` with
// `core.invoke(command, args)` (a promise) and `event.listen(event,
// handler)`, each call checked by the context's command authority.
//
// Threads: the application, its windows and every hook live on the main
// thread (the one that built the application). exit(), run_on_main() and
// state() may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "desktop/framework/context.hpp"
#include "desktop/framework/log.hpp"

namespace kestrove::desktop::framework {

class App;
class Window;

enum class RunEventKind {
  ready,                 // windows created and set-up done
  exit_requested,         // last window closed, or exit() called; code in RunEvent
  exit,                  // the event loop has ended
  window_close_requested,  // the user asked to close a window
  window_destroyed,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::string window;  // label, for window events
  int code = 0;        // exit code, for exit_requested and exit
};

/// started: the view committed to a new page (its scripts may run now);
/// finished: the page and its parts have loaded.
enum class PageLoadEvent { started, finished };

using RunEventHook = std::function<void(App&, const RunEvent&)>;
/// Returns an error text to make the start fail.
using SetupHook = std::function<std::optional<std::string>(App&)>;
using PageLoadHook = std::function<void(Window&, const std::string& url, PageLoadEvent)>;
/// Returns false to keep the web view from navigating to url.
using NavigationHandler = std::function<bool(const std::string& url)>;

/// Sends the one answer of a command call back to the page's promise. Any
/// thread; the first answer counts, later ones are ignored. Dropped
/// unanswered, the call fails with "command ended without an answer".
class Responder {
 public:
  virtual ~Responder() = default;
  /// json: the value as JSON text ("null", "true", "\"text\"").
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string text) = 0;
};

/// A command call from a page that the command authority admitted. The
/// window, web view and page address come from the calling view itself,
/// never from the message.
struct Invocation {
  std::string command;
  std::string args_json;  // a JSON object
  std::string window;
  std::string webview;
  std::string url;
  std::shared_ptr<Responder> responder;
};

/// Returns false for a command it does not know (the page then gets
/// "command <name> not found").
using InvokeHandler = std::function<bool(App& app, Invocation& call)>;

struct Plugin {
  std::string name;
  /// Run while the application is built, in registration order. May throw
  /// to make the build fail.
  std::function<void(App&)> init;
};

struct LogPluginTarget {
  enum class Kind { standard_output, log_dir };
  Kind kind = Kind::standard_output;
  /// log_dir: the file name without ".log"; empty means the product name.
  std::string file_name;
};

/// The logging plugin: every line at level and above to every target. Log
/// files live in log_dir_for(identifier).
Plugin log_plugin(LogLevel level, std::vector<LogPluginTarget> targets);

/// A plugin with a name and nothing to set up.
Plugin named_plugin(std::string name);

/// The framework could not build the application (no display, bad context).
class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Creating a start window or the set-up hook failed; what() is the text to
/// print ("Failed to setup app: ...").
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One web-view window. Main thread only.
class Window {
 public:
  ~Window();
  const std::string& label() const;
  /// The web view's current address ("" before the first load); while a
  /// load is under way, the address being loaded.
  std::string url() const;
  /// Runs a script in the page; failures are ignored.
  void eval(const std::string& script);
  void set_title(const std::string& title);
  void show();
  void set_focus();
  /// Restores the window when it is minimised.
  void unminimize();
  /// Closes the window as if the user had (the window is then destroyed).
  void close();
  bool is_open() const;
  App& app();

  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  Impl* impl_for_bridge() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Builds one window with the framework's defaults. Main thread only.
class WindowBuilder {
 public:
  /// url: a page of the embedded pages ("updater.html?x=1") or an absolute
  /// address.
  WindowBuilder(App& app, std::string label, std::string url);
  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& max_inner_size(double width, double height);
  WindowBuilder& center();
  WindowBuilder& background_color(Color color);
  WindowBuilder& resizable(bool on);
  WindowBuilder& minimizable(bool on);
  WindowBuilder& maximizable(bool on);
  WindowBuilder& visible(bool on);
  WindowBuilder& focused(bool on);
  WindowBuilder& on_navigation(NavigationHandler handler);
  /// See WindowConfig::page_origins.
  WindowBuilder& page_origins(std::vector<std::string> origins);
  /// Creates and registers the window. Throws std::runtime_error when the
  /// label is taken.
  std::shared_ptr<Window> build();

 private:
  App& app_;
  WindowConfig config_;
  NavigationHandler navigation_;
};

/// The app events a window's page hears while files are dragged over it:
/// enter {paths, position {x, y}}, over {position}, drop {paths, position}
/// and leave (null). Positions are in the view's logical pixels.
inline constexpr std::string_view DRAG_ENTER_EVENT = "kestrove://drag-enter";
inline constexpr std::string_view DRAG_OVER_EVENT = "kestrove://drag-over";
inline constexpr std::string_view DRAG_DROP_EVENT = "kestrove://drag-drop";
inline constexpr std::string_view DRAG_LEAVE_EVENT = "kestrove://drag-leave";

/// A file or folder chooser.
struct FileDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  /// Where the chooser starts ("" for the toolkit's choice).
  std::string default_path;
  /// (name, extensions without the dot) for choosing files.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  /// The window the chooser belongs to ("" for none).
  std::string parent;
};
/// The chosen paths; nullopt when the user cancelled.
using FileDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

/// The installed program's resource folder: the library folder beside its
/// own folder ("<prefix>/bin/prog" -> "<prefix>/lib/kestrove-desktop"; the
/// relative part is a build setting). Empty when the running program's path
/// cannot be read.
std::filesystem::path default_resource_dir();

/// Execs the running program again with the arguments it was started with.
/// Returns only when that fails, with the error text.
std::string restart_process();

/// Opens an address with the system's default handler (a web address in
/// the default browser). nullopt on success, else the error text.
std::optional<std::string> open_external(const std::string& url);

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// The window with this label, or nullptr. Main thread only.
  std::shared_ptr<Window> window(std::string_view label) const;
  /// Labels of the open windows, sorted. Main thread only.
  std::vector<std::string> window_labels() const;
  const AppContext& context() const;
  /// Names of the registered plugins, in registration order.
  const std::vector<std::string>& plugin_names() const;
  /// The folder of the files installed with the program (the programs it
  /// runs beside itself): default_resource_dir() unless the builder set
  /// another. Any thread.
  const std::filesystem::path& resource_dir() const;

  /// Managed state of type T, or nullptr when none was registered. Any thread.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  /// Asks the application to exit with code: the run-event hook hears
  /// exit_requested, every window closes and the event loop ends. Any thread;
  /// the request is carried out on the main thread. Later requests are
  /// ignored.
  void exit(int code);
  /// Makes the signal sig an exit request with code (the run-event hook
  /// hears it as any other). Main thread, before run().
  void exit_on_signal(int sig, int code);
  /// Runs fn on the main thread soon. Any thread.
  void run_on_main(std::function<void()> fn);
  /// Runs job on the framework's asynchronous runtime (a worker thread that
  /// may block); false once the application is going away. Any thread.
  bool spawn(std::function<void()> job);
  /// Asks the application to exit and, once run() has returned, to be
  /// started again (see restart_requested()). Any thread.
  void restart();
  /// Whether the exit was asked for by restart().
  bool restart_requested() const;
  /// Shows a file or folder chooser without waiting for it; done runs on
  /// the main thread once the user chose or cancelled. Main thread.
  void open_file_dialog(const FileDialogOptions& options, FileDialogDone done);
  /// Delivers an app event to every page that listens to it (payload: JSON
  /// text). Any thread; failures are ignored.
  void emit(const std::string& event, const std::string& payload_json);
  /// Whether a drop onto one of the windows delivered this file path
  /// within the last `within`. Main thread.
  bool was_dropped(const std::string& path, std::chrono::milliseconds within) const;
  /// The same for the pages of one window.
  void emit_to(const std::string& label, const std::string& event, const std::string& payload_json);

  /// Runs the event loop until exit: creates the context's start windows,
  /// runs the set-up hook, then delivers run events to hook. Returns the
  /// exit code. Throws SetupError when a start window or the set-up fails.
  int run(RunEventHook hook);

  /// "kestrove-app://localhost": the origin of the embedded pages.
  static std::string local_origin();
  /// An address for a page of the embedded pages ("index.html" ->
  /// "kestrove-app://localhost/index.html"); absolute addresses unchanged.
  static std::string page_url(std::string_view url);

  struct Impl;

 private:
  friend class AppBuilder;
  friend class WindowBuilder;
  explicit App(std::unique_ptr<Impl> impl);
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::unique_ptr<Impl> impl_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder& plugin(Plugin plugin);
  /// Registers one state object per type; a second of the same type is
  /// ignored.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& setup(SetupHook hook);
  /// The program's commands, called once the authority admitted a call.
  AppBuilder& invoke_handler(InvokeHandler handler);
  /// Holds every answer of the embedded pages back by this long (tests use
  /// it to see a window before its page paints).
  AppBuilder& page_hold(std::chrono::milliseconds hold);
  /// Another resource folder than default_resource_dir() (test programs).
  AppBuilder& resource_dir(std::filesystem::path dir);
  /// Initialises the toolkit and the plugins. Throws BuildError. Main thread.
  std::unique_ptr<App> build(AppContext context);

 private:
  AppBuilder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  PageLoadHook page_load_;
  SetupHook setup_;
  InvokeHandler invoke_;
  std::chrono::milliseconds hold_{0};
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace kestrove::desktop::framework
