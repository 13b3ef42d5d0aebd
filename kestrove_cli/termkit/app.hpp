#pragma once
// The application: one UI thread owns every widget; other threads reach it
// through call (blocking) and post (non-blocking). It keeps a stack of views
// (a base view and modal views with result callbacks), the focus, key
// bindings (priority bindings act before the focused widget sees a key), a
// command palette, timers, named workers, mouse text selection, and draws a
// frame into a cell screen whenever something changed, at most once per
// frame interval. Idle, it sleeps: no thread polls.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrove_cli/termkit/event_loop.hpp"
#include "kestrove_cli/termkit/renderer.hpp"
#include "kestrove_cli/termkit/screen.hpp"
#include "kestrove_cli/termkit/terminal.hpp"
#include "kestrove_cli/termkit/theme.hpp"
#include "kestrove_cli/termkit/widget.hpp"
#include "kestrove_cli/termkit/workers.hpp"

namespace kestrove::termkit {

/// Where an application draws and where its input comes from.
class Driver {
 public:
  virtual ~Driver() = default;
  /// The terminal's size. UI thread.
  virtual TermSize size() = 0;
  /// Writes bytes to the terminal. UI thread.
  virtual bool write(std::string_view bytes) = 0;
  /// Starts delivering input: sink gets decoded events (from any thread),
  /// hangup is called once when the terminal went away.
  virtual void start(std::function<void(std::vector<Event>)> sink, std::function<void()> hangup) = 0;
  /// Stops delivering input; no call to sink follows.
  virtual void stop() = 0;
  /// Switches mouse reporting; answers whether the terminal was told.
  virtual bool set_mouse(bool on) = 0;
  /// Where a termination signal that the driver takes over (SIGTERM,
  /// SIGHUP) is handed, with its number, from the driver's thread. Set
  /// before start. The default driver takes none.
  virtual void set_terminate_handler(std::function<void(int signal)> fn) { (void)fn; }
};

/// A driver on a real terminal: the terminal layer's modes and a thread that
/// blocks reading input (woken to stop, never polling).
class TerminalDriver : public Driver {
 public:
  /// Opens the terminal of options (mouse reporting as options.mouse says;
  /// it can be switched later). Null, with error set, when it cannot open.
  static std::unique_ptr<TerminalDriver> open(TerminalOptions options, std::string* error = nullptr);
  ~TerminalDriver() override;

  TermSize size() override;
  bool write(std::string_view bytes) override;
  void start(std::function<void(std::vector<Event>)> sink, std::function<void()> hangup) override;
  void stop() override;
  bool set_mouse(bool on) override;
  /// Taken over only when the terminal was opened with graceful_signals.
  void set_terminate_handler(std::function<void(int signal)> fn) override { terminate_ = std::move(fn); }
  Terminal& terminal() { return *term_; }

  /// How long after a handed-over signal the application has to leave
  /// before the signal takes its default course (the terminal restored).
  static constexpr int TERMINATE_GRACE_MS = 5000;

 private:
  TerminalDriver() = default;
  std::unique_ptr<Terminal> term_;
  std::function<void(int)> terminate_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  bool mouse_motion_ = false;
};

/// A driver without a terminal, for tests and headless drawing: a size set
/// by hand, the output kept, input injected through App::dispatch.
/// Thread-safe.
class MemoryDriver : public Driver {
 public:
  explicit MemoryDriver(int width = 80, int height = 24) : size_{width, height} {}
  TermSize size() override;
  bool write(std::string_view bytes) override;
  void start(std::function<void(std::vector<Event>)>, std::function<void()>) override {}
  void stop() override {}
  bool set_mouse(bool on) override;

  void set_size(int width, int height);
  /// Everything written so far.
  std::string output() const;
  void clear_output();
  bool mouse() const;

 private:
  mutable std::mutex mu_;
  TermSize size_;
  std::string out_;
  bool mouse_ = false;
};

/// A command of the command palette.
struct Command {
  std::string title;
  std::string help;
  std::function<void()> run;
};

template <class R>
class ModalView;

/// A kept reference to a view that stays safe after the view is gone: it
/// finds the very view it was made from, never another one that happens
/// to live at the same address later. Copyable; UI thread.
struct ViewHandle {
  std::uint64_t serial = 0;
  explicit operator bool() const { return serial != 0; }
};

/// The application. Members are for the UI thread unless said otherwise.
class App {
 public:
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- running ---

  /// Runs on driver until exit(); the calling thread becomes the UI thread.
  /// Answers the exit code. An application runs once.
  int run(Driver& driver);
  /// Opens the terminal and runs on it; answers the exit code, or 1 with
  /// error set when the terminal cannot be opened.
  int run_terminal(const TerminalOptions& options, std::string* error = nullptr);
  /// Leaves the application: on_unmount runs on the UI thread, then run()
  /// returns code. Thread-safe.
  void exit(int code = 0);
  /// True from the start of run() until on_unmount. Thread-safe.
  bool running() const { return running_.load(); }
  /// True once the application has mounted (UI thread).
  bool mounted() const { return mounted_; }

  // --- threads ---

  /// True on the UI thread. Thread-safe.
  bool is_ui_thread() const { return loop_->in_loop_thread(); }
  /// Queues fn for the UI thread (a frame follows). False when the
  /// application has stopped. Thread-safe.
  bool post(std::function<void()> fn);
  /// Runs fn on the UI thread and waits for it (directly when called there);
  /// answers its result, rethrows its exception, throws LoopClosed when the
  /// application stopped first. Thread-safe.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    return loop_->call([this, f = std::decay_t<F>(std::forward<F>(fn))]() mutable -> R {
      dirty_ = true;
      return f();
    });
  }
  /// A one-shot timer on the UI thread. Thread-safe.
  TimerId set_timer(std::chrono::milliseconds delay, std::function<void()> fn);
  /// A repeating timer on the UI thread. Thread-safe.
  TimerId set_interval(std::chrono::milliseconds period, std::function<void()> fn);
  /// set_interval for an animation (a spinner): the frame its changes need
  /// may wait up to slack for a frame drawn anyway (streamed text), so that
  /// it costs no frame of its own while other frames come.
  TimerId set_animation(std::chrono::milliseconds period, std::chrono::milliseconds slack,
                        std::function<void()> fn);
  /// Thread-safe.
  bool cancel_timer(TimerId id) { return loop_->cancel_timer(id); }
  /// Runs fn on the UI thread after the next frame has been drawn.
  void call_after_refresh(std::function<void()> fn);
  /// The loop itself (shared with the workers).
  const std::shared_ptr<EventLoop>& loop() const { return loop_; }

  // --- workers ---

  /// Starts a named worker thread; its state changes reach
  /// on_worker_state_changed on the UI thread. An exclusive worker cancels
  /// the running workers of its group first.
  WorkerPtr run_worker(std::string name, WorkerBody body, WorkerOptions options = {});
  Workers& workers() { return *workers_; }
  /// A worker changed state (running, success, error, cancelled).
  virtual void on_worker_state_changed(Worker& worker, WorkerState state);
  /// A worker's thread has returned (also a cancelled one's, which was
  /// reported as ended before).
  virtual void on_worker_returned(Worker& worker);
  /// How long leaving waits for the workers' threads (1 s by default).
  void set_shutdown_wait(std::chrono::milliseconds wait) { shutdown_wait_ = wait; }

  // --- views ---

  /// Makes view the base view (the bottom of the stack), replacing any.
  void set_view(std::unique_ptr<View> view);
  View* base_view() const { return views_.empty() ? nullptr : views_.front().get(); }
  View* top_view() const { return views_.empty() ? nullptr : views_.back().get(); }
  std::size_t view_count() const { return views_.size(); }
  /// Pushes a view on top of the stack.
  void push_view(std::unique_ptr<View> view);
  /// Pushes a modal view whose dismiss(result) hands the result to
  /// callback (nullopt for a dismissal without result).
  template <class V>
  void push_view(std::unique_ptr<V> view, std::function<void(std::optional<typename V::Result>)> callback) {
    static_cast<ModalView<typename V::Result>&>(*view).callback_ = std::move(callback);
    push_view(std::unique_ptr<View>(std::move(view)));
  }
  /// Removes view from the stack without calling any result callback
  /// (dismissal from outside). Its destruction waits until the event being
  /// handled is done. False when it is not on the stack or is the base view.
  bool pop_view(View& view);
  /// A handle of view (which must be on the stack or about to be pushed).
  ViewHandle handle_of(const View& view) const { return ViewHandle{view.serial()}; }
  /// The view of handle while it is on the stack, else null.
  View* find_view(ViewHandle handle) const;
  /// Closes the view of handle as View::close_from_outside does, only if
  /// that very view is still on the stack (and is not the base view);
  /// answers whether it was.
  bool close_view(ViewHandle handle);

  // --- focus ---

  /// The focused widget of the top view (null when none).
  Widget* focused() const;
  /// Focuses w (which must be shown in its view); null takes the focus away.
  void set_focus(Widget* w);
  /// Moves the focus to the next (previous) focusable widget of the top view.
  void focus_next();
  void focus_previous();

  // --- keys, mouse and commands ---

  /// An application binding (acts in every view).
  void bind(Binding binding);
  void bind(std::string key, std::function<void()> action, std::string description = {}, bool show = true,
            bool priority = false);
  const std::vector<Binding>& bindings() const { return bindings_; }
  /// The shown bindings in force now, for the footer: the application's,
  /// then the top view's, then those of the focused widget and its
  /// ancestors (a later one for the same key takes the earlier's place).
  std::vector<Binding> active_bindings() const;

  /// A key that no binding and no widget took.
  virtual bool on_key(const KeyEvent& key);
  /// A mouse event that no widget took (e.g. the wheel over an empty area).
  virtual bool on_mouse(const MouseEvent& event);
  /// Every mouse event, after the widgets and on_mouse had it.
  virtual void after_mouse(const MouseEvent& event);
  /// Pasted text that the focused widget did not take.
  virtual bool on_paste(const PasteEvent& paste);
  /// The terminal window gained or lost the focus.
  virtual void on_terminal_focus(bool gained);
  /// Called on the UI thread when the application starts (after the first
  /// layout is possible) and when it leaves. Before on_unmount every view
  /// above the base view is closed from outside, so pending result
  /// callbacks hear "no result" (a thread waiting on a dialog's answer is
  /// released).
  virtual void on_mount();
  virtual void on_unmount();
  /// Called on the thread that ran the application after its loop stopped
  /// and the workers' threads returned (or the shutdown wait ran out), before
  /// run() returns and the terminal is restored: calls onto the UI thread
  /// fail from now on (LoopClosed), so it is the place to close what workers
  /// used.
  virtual void on_stopped();
  /// The terminal changed size.
  virtual void on_resize(int width, int height);
  /// An exception escaped a handler; the application goes on.
  virtual void on_error(const std::string& message);

  /// The palette's commands: the framework's own ("Quit") first. Override to
  /// add yours after them.
  virtual std::vector<Command> get_system_commands();
  /// Opens the command palette over the top view.
  void open_command_palette();
  /// The key that opens the palette ("ctrl+p"; "" for none).
  void set_palette_key(std::string key);
  const std::string& palette_key() const { return palette_key_; }

  /// Feeds one input event as if the terminal had sent it.
  void dispatch(const Event& event);

  // --- look ---

  const Theme& theme() const { return theme_; }
  /// Adds (or replaces) a theme by name.
  void register_theme(Theme theme);
  /// Selects a registered theme; false when the name is unknown.
  bool set_theme(std::string_view name);
  /// Draws without colour (attributes only), whatever the theme: on when
  /// the environment's NO_COLOR is set and not empty at construction.
  void set_monochrome(bool on);
  bool monochrome() const { return theme_.monochrome; }
  void set_title(std::string title);
  const std::string& title() const { return title_; }
  void set_subtitle(std::string subtitle);
  const std::string& subtitle() const { return subtitle_; }

  // --- terminal effects ---

  /// Rings the terminal bell.
  void bell();
  /// Puts text on the system clipboard through the terminal (OSC 52).
  /// Answers whether the sequence was written.
  bool copy_to_clipboard(std::string_view text);
  /// Switches mouse reporting; answers whether the terminal was told.
  bool set_mouse_capture(bool on);

  // --- mouse text selection ---

  /// The text of the current mouse selection ("" when none).
  std::string selected_text() const;
  void clear_selection();
  /// Called when a drag selection ends with text selected; the default
  /// copies it to the clipboard with OSC 52 when it is not blank.
  virtual void on_selection(const std::string& text);
  /// While a drag selection nears the top or bottom of a scrolled view,
  /// within zone rows, the view scrolls by up to speed rows per second.
  void set_auto_scroll(int zone, int speed);
  int auto_scroll_zone() const { return auto_scroll_zone_; }
  int auto_scroll_speed() const { return auto_scroll_speed_; }

  // --- frames ---

  /// Asks for a frame.
  void refresh() { dirty_ = true; }
  /// Lays out and draws now, writing the changes to the terminal.
  void render_now();
  /// Shortest time between two frames (16 ms by default).
  void set_frame_interval(std::chrono::milliseconds interval) { frame_interval_ = interval; }
  /// The last frame.
  const Screen& screen() const { return screen_; }
  /// The last frame as text: rows joined by line breaks, trailing blanks
  /// of each row removed.
  std::string screen_text() const;
  /// Frames drawn so far.
  std::uint64_t frames() const { return frames_; }
  /// Frames that wrote anything to the terminal.
  std::uint64_t frames_written() const { return frames_written_; }

  // --- for widgets ---

  /// Keeps w alive until the event being handled is done.
  void discard(std::unique_ptr<Widget> w);
  /// A widget is being destroyed: forget every reference to it.
  void widget_gone(Widget* w);

 private:
  template <class R>
  friend class ModalView;

  struct Selection {
    Widget* widget = nullptr;
    Widget::SelectMode mode = Widget::SelectMode::none;
    Point anchor, head;  // screen cells (cells mode)
    bool dragged = false;
  };

  void on_idle();
  void mount();
  void show_top();
  void dispatch_key(const KeyEvent& key);
  void dispatch_mouse(const MouseEvent& m);
  void dispatch_paste(const PasteEvent& p);
  bool run_binding(const std::vector<Binding>& list, const KeyEvent& key, bool priority);
  std::vector<Widget*> focus_chain() const;
  std::vector<Widget*> focusables(View& view) const;
  MouseEvent to_local(const MouseEvent& m, const Widget& w) const;
  bool deliver_mouse(Widget* w, const MouseEvent& m, bool bubble);
  void highlight_selection();

  std::shared_ptr<EventLoop> loop_;
  std::unique_ptr<Workers> workers_;
  Driver* driver_ = nullptr;
  std::atomic<bool> running_{false};
  bool exiting_ = false;  // UI thread
  std::vector<std::unique_ptr<View>> views_;
  std::vector<std::unique_ptr<Widget>> graveyard_;
  std::vector<Binding> bindings_;
  std::string palette_key_ = "ctrl+p";
  std::vector<Theme> themes_;
  Theme theme_ = Theme::default_dark();
  std::string title_, subtitle_;
  Screen screen_{80, 24};
  Renderer renderer_;
  bool dirty_ = true;
  bool mounted_ = false;
  std::chrono::milliseconds frame_interval_{16};
  std::chrono::milliseconds shutdown_wait_{1000};
  std::chrono::steady_clock::time_point last_frame_{};
  TimerId frame_timer_ = 0;
  TimerId animation_due_ = 0;  // an animation's frame waits for this timer
  std::uint64_t frames_ = 0;
  std::uint64_t frames_written_ = 0;
  std::vector<std::function<void()>> after_refresh_;
  Widget* capture_ = nullptr;  // took the last press; gets drags and the release
  Selection selection_;
  int auto_scroll_zone_ = 2;
  int auto_scroll_speed_ = 60;
  bool mouse_capture_ = false;
};

/// A view that closes with a result of type R, handed to the callback given
/// to App::push_view.
template <class R>
class ModalView : public View {
 public:
  using Result = R;
  explicit ModalView(std::string id = {}) : View(std::move(id)) {}
  bool modal() const override { return true; }
  void close_from_outside() override { dismiss(std::nullopt); }

  /// Closes the view and hands result to the callback (once; later calls
  /// do nothing). UI thread.
  void dismiss(std::optional<R> result = std::nullopt) {
    if (dismissed_) return;
    dismissed_ = true;
    auto callback = std::move(callback_);
    if (App* a = app()) a->pop_view(*this);
    if (callback) callback(std::move(result));
  }
  bool dismissed() const { return dismissed_; }

 private:
  friend class App;
  std::function<void(std::optional<R>)> callback_;
  bool dismissed_ = false;
};

}  // namespace kestrove::termkit
