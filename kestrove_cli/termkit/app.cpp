#include "kestrove_cli/termkit/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "common/base64.hpp"
#include "kestrove_cli/termkit/command_palette.hpp"
#include "kestrove_cli/termkit/layout.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

namespace {

constexpr std::string_view MOUSE_ON = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
constexpr std::string_view MOUSE_MOTION_ON = "\x1b[?1003h";
constexpr std::string_view MOUSE_OFF = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";

bool before(Point a, Point b) { return a.y < b.y || (a.y == b.y && a.x <= b.x); }

}  // namespace

// ---------------------------------------------------------------- drivers

std::unique_ptr<TerminalDriver> TerminalDriver::open(TerminalOptions options, std::string* error) {
  const bool want_mouse = options.mouse;
  // Mouse reporting is always part of the modes the terminal layer restores,
  // so that switching it on later is undone on every way out too.
  options.mouse = true;
  std::unique_ptr<TerminalDriver> d(new TerminalDriver());
  d->term_ = Terminal::open(options, error);
  if (!d->term_) return nullptr;
  d->mouse_motion_ = options.mouse_motion;
  if (!want_mouse) d->term_->write(MOUSE_OFF);
  return d;
}

TerminalDriver::~TerminalDriver() {
  stop();
  if (term_) term_->restore();
}

TermSize TerminalDriver::size() { return term_->size(); }

bool TerminalDriver::write(std::string_view bytes) { return term_->write(bytes); }

void TerminalDriver::start(std::function<void(std::vector<Event>)> sink, std::function<void()> hangup) {
  stopping_ = false;
  reader_ = std::thread([this, sink = std::move(sink), hangup = std::move(hangup)] {
    InputDecoder decoder;
    // A flag beside a plain time rather than an optional: gcc's
    // maybe-uninitialized check misreads the optional in sanitizer builds.
    bool in_grace = false;
    std::chrono::steady_clock::time_point grace_end{};
    int grace_signal = 0;
    while (!stopping_.load()) {
      // Blocks until input, a resize or wake(); never a busy loop. After a
      // handed-over signal it also wakes when the grace period ends.
      int timeout = -1;
      if (in_grace) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // The application did not leave in time: the signal takes its
          // course, restoring the terminal on the way.
          Terminal::raise_again(grace_signal);
          in_grace = false;
          continue;
        }
        timeout = static_cast<int>(left.count());
      }
      std::vector<Event> events = term_->poll_events(decoder, timeout);
      if (stopping_.load()) break;
      if (int sig = term_->take_termination(); sig != 0 && !in_grace) {
        grace_signal = sig;
        in_grace = true;
        grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TERMINATE_GRACE_MS);
        if (terminate_) terminate_(sig);
        else Terminal::raise_again(sig);
      }
      if (term_->hung_up()) {
        if (hangup) hangup();
        break;
      }
      if (!events.empty()) sink(std::move(events));
    }
  });
}

void TerminalDriver::stop() {
  stopping_ = true;
  if (term_) term_->wake();
  if (reader_.joinable()) reader_.join();
}

bool TerminalDriver::set_mouse(bool on) {
  std::string seq(on ? MOUSE_ON : MOUSE_OFF);
  if (on && mouse_motion_) seq += MOUSE_MOTION_ON;
  return term_->write(seq);
}

TermSize MemoryDriver::size() {
  std::lock_guard lock(mu_);
  return size_;
}

bool MemoryDriver::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  out_.append(bytes);
  return true;
}

bool MemoryDriver::set_mouse(bool on) {
  std::lock_guard lock(mu_);
  mouse_ = on;
  return true;
}

void MemoryDriver::set_size(int width, int height) {
  std::lock_guard lock(mu_);
  size_ = {width, height};
}

std::string MemoryDriver::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void MemoryDriver::clear_output() {
  std::lock_guard lock(mu_);
  out_.clear();
}

bool MemoryDriver::mouse() const {
  std::lock_guard lock(mu_);
  return mouse_;
}

// ---------------------------------------------------------------- app

App::App() : loop_(std::make_shared<EventLoop>()) {
  workers_ = std::make_unique<Workers>(
      loop_,
      [this](Worker& w, WorkerState s) {
        dirty_ = true;
        on_worker_state_changed(w, s);
      },
      [this](Worker& w) {
        dirty_ = true;
        on_worker_returned(w);
      });
  themes_.push_back(theme_);
  const char* no_color = std::getenv("NO_COLOR");
  set_monochrome(no_color && *no_color);
}

void App::set_monochrome(bool on) {
  theme_.monochrome = on;
  renderer_.set_monochrome(on);
  dirty_ = true;
}

App::~App() {
  // Unmount every widget while the application's own state is intact.
  for (auto& v : views_) v->detach_app();
  views_.clear();
  graveyard_.clear();
  workers_.reset();
  loop_->close();
}

int App::run(Driver& driver) {
  if (running_.load() || loop_->closed()) return -1;
  driver_ = &driver;
  running_ = true;
  loop_->set_idle_handler([this] { on_idle(); });
  loop_->set_error_handler([this](const std::string& e) { on_error(e); });
  loop_->post([this] { mount(); });
  driver.set_terminate_handler([this](int sig) { exit(128 + sig); });
  driver.start(
      [loop = loop_, this](std::vector<Event> events) {
        loop->post([this, events = std::move(events)] {
          dirty_ = true;
          for (const Event& e : events) dispatch(e);
        });
      },
      [this] { exit(1); });
  const int code = loop_->run();
  // Calls onto the UI thread fail from here on, so workers blocked in one
  // are released and can return.
  workers_->shutdown(shutdown_wait_);
  try {
    on_stopped();
  } catch (...) {
    // Leaving must not fail.
  }
  driver.stop();
  running_ = false;
  driver_ = nullptr;
  return code;
}

int App::run_terminal(const TerminalOptions& options, std::string* error) {
  auto driver = TerminalDriver::open(options, error);
  if (!driver) return 1;
  mouse_capture_ = options.mouse;
  const int code = run(*driver);
  driver.reset();
  return code;
}

void App::exit(int code) {
  loop_->post([this, code] {
    if (exiting_) return;
    exiting_ = true;
    // Dialogs still open answer "no result", top first, so that whatever
    // waits on them is released before the application lets go.
    while (views_.size() > 1) {
      View& top = *views_.back();
      try {
        top.close_from_outside();
      } catch (...) {
      }
      if (!views_.empty() && views_.back().get() == &top) pop_view(top);
    }
    try {
      on_unmount();
    } catch (...) {
      // Leaving must not fail.
    }
    running_ = false;
    loop_->quit(code);
  });
}

bool App::post(std::function<void()> fn) {
  return loop_->post([this, fn = std::move(fn)] {
    dirty_ = true;
    fn();
  });
}

TimerId App::set_timer(std::chrono::milliseconds delay, std::function<void()> fn) {
  return loop_->add_timer(delay, [this, fn = std::move(fn)] {
    dirty_ = true;
    fn();
  });
}

TimerId App::set_interval(std::chrono::milliseconds period, std::function<void()> fn) {
  return loop_->add_timer(
      period,
      [this, fn = std::move(fn)] {
        dirty_ = true;
        fn();
      },
      period);
}

TimerId App::set_animation(std::chrono::milliseconds period, std::chrono::milliseconds slack,
                           std::function<void()> fn) {
  return loop_->add_timer(
      period,
      [this, slack, fn = std::move(fn)] {
        const bool wanted = dirty_;
        fn();
        if (wanted || !dirty_) return;
        // Only the animation asks for a frame: it rides with the next one,
        // or is drawn when slack runs out.
        dirty_ = false;
        if (!animation_due_)
          animation_due_ = loop_->add_timer(slack, [this] {
            animation_due_ = 0;
            dirty_ = true;
          });
      },
      period);
}

void App::call_after_refresh(std::function<void()> fn) {
  after_refresh_.push_back(std::move(fn));
  dirty_ = true;
}

WorkerPtr App::run_worker(std::string name, WorkerBody body, WorkerOptions options) {
  dirty_ = true;
  return workers_->run(std::move(name), std::move(body), std::move(options));
}

void App::on_worker_state_changed(Worker&, WorkerState) {}
void App::on_worker_returned(Worker&) {}
void App::on_stopped() {}

void App::mount() {
  mounted_ = true;
  const TermSize s = driver_->size();
  screen_.resize(s.width, s.height);
  renderer_.invalidate();
  try {
    on_mount();
  } catch (const std::exception& e) {
    on_error(e.what());
  }
  if (views_.empty()) set_view(std::make_unique<View>());
  show_top();
  render_now();
}

void App::on_idle() {
  graveyard_.clear();
  if (!dirty_ || !mounted_ || !driver_ || exiting_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto since = now - last_frame_;
  if (since >= frame_interval_) {
    if (frame_timer_) loop_->cancel_timer(frame_timer_);
    frame_timer_ = 0;
    render_now();
  } else if (!frame_timer_) {
    // Too soon for another frame: come back when one is due.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(frame_interval_ - since) +
                std::chrono::milliseconds(1);
    frame_timer_ = loop_->add_timer(wait, [this] { frame_timer_ = 0; });
  }
}

void App::render_now() {
  if (!driver_) return;
  dirty_ = false;
  if (animation_due_) loop_->cancel_timer(animation_due_);
  animation_due_ = 0;
  const TermSize s = driver_->size();
  if (s.width != screen_.width() || s.height != screen_.height()) {
    screen_.resize(s.width, s.height);
    renderer_.invalidate();
  }
  screen_.clear();
  Style root;
  root.fg = theme_.foreground;
  root.bg = theme_.background;
  Canvas(screen_).fill_all(root);
  const Rect full{0, 0, screen_.width(), screen_.height()};
  Widget* focus = focused();
  for (auto& v : views_) {
    LayoutEngine::place(*v, full);
    LayoutEngine::draw(*v, screen_, full, root, theme_, v.get() == top_view() ? focus : nullptr);
  }
  highlight_selection();
  if (focus && focus->shown()) {
    if (auto p = focus->cursor_position()) {
      const Rect& c = focus->content_region();
      if (c.contains(c.x + p->x, c.y + p->y)) screen_.set_cursor(c.x + p->x, c.y + p->y, true);
    }
  }
  const std::string bytes = renderer_.render(screen_);
  if (!bytes.empty()) {
    driver_->write(bytes);
    ++frames_written_;
  }
  ++frames_;
  last_frame_ = std::chrono::steady_clock::now();
  // A dialog's grace counts from when it could first be seen.
  if (View* top = top_view(); top && !top->drawn_since_shown_) {
    top->drawn_since_shown_ = true;
    top->shown_at_ = last_frame_;
  }
  auto after = std::move(after_refresh_);
  after_refresh_.clear();
  for (auto& fn : after) post(std::move(fn));
}

std::string App::screen_text() const {
  std::string out;
  for (int y = 0; y < screen_.height(); ++y) {
    std::string row = screen_.row_text(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (y) out += '\n';
    out += row;
  }
  return out;
}

// ---------------------------------------------------------------- views

void App::set_view(std::unique_ptr<View> view) {
  view->attach(this);
  if (views_.empty()) {
    views_.push_back(std::move(view));
  } else {
    auto old = std::move(views_.front());
    views_.front() = std::move(view);
    old->detach_app();
    graveyard_.push_back(std::move(old));
  }
  if (mounted_ && views_.size() == 1) show_top();
  dirty_ = true;
}

void App::push_view(std::unique_ptr<View> view) {
  if (View* old = top_view()) old->on_hide();
  view->attach(this);
  views_.push_back(std::move(view));
  clear_selection();
  capture_ = nullptr;
  if (mounted_) show_top();
  dirty_ = true;
}

bool App::pop_view(View& view) {
  for (std::size_t i = 1; i < views_.size(); ++i) {
    if (views_[i].get() != &view) continue;
    const bool was_top = i + 1 == views_.size();
    if (was_top) view.on_hide();
    auto gone = std::move(views_[i]);
    views_.erase(views_.begin() + static_cast<std::ptrdiff_t>(i));
    gone->detach_app();
    graveyard_.push_back(std::move(gone));
    if (was_top && mounted_) show_top();
    dirty_ = true;
    return true;
  }
  return false;
}

View* App::find_view(ViewHandle handle) const {
  if (!handle) return nullptr;
  for (const auto& v : views_)
    if (v && v->serial() == handle.serial) return v.get();
  return nullptr;
}

bool App::close_view(ViewHandle handle) {
  View* v = find_view(handle);
  if (!v || v == base_view()) return false;
  v->close_from_outside();
  return true;
}

void App::show_top() {
  View* top = top_view();
  if (!top) return;
  if (!top->focused_ || !top->focused_->shown()) {
    Widget* target = nullptr;
    if (top->auto_focus_ && top->auto_focus_->shown() && top->auto_focus_->can_focus()) target = top->auto_focus_;
    if (!target) {
      auto list = focusables(*top);
      if (!list.empty()) target = list.front();
    }
    top->focused_ = nullptr;
    if (target) set_focus(target);
  }
  top->shown_at_ = std::chrono::steady_clock::now();
  top->drawn_since_shown_ = false;
  top->on_show();
}

// ---------------------------------------------------------------- focus

Widget* App::focused() const {
  View* top = top_view();
  return top ? top->focused_ : nullptr;
}

void App::set_focus(Widget* w) {
  View* top = top_view();
  if (!top) return;
  View* target_view = top;
  if (w) {
    if (w->app_ != this) return;
    target_view = w->view();
    if (!target_view) return;
  }
  Widget* old = target_view->focused_;
  if (old == w) return;
  target_view->focused_ = w;
  dirty_ = true;
  if (target_view != top) return;
  if (old) old->on_focus_changed(false);
  if (w) w->on_focus_changed(true);
}

std::vector<Widget*> App::focusables(View& view) const {
  std::vector<Widget*> out;
  std::function<void(Widget&)> walk = [&](Widget& w) {
    if (!w.visible()) return;
    if (w.can_focus()) out.push_back(&w);
    for (auto& c : w.children()) walk(*c);
  };
  walk(view);
  return out;
}

void App::focus_next() {
  View* top = top_view();
  if (!top) return;
  auto list = focusables(*top);
  if (list.empty()) return;
  auto it = std::find(list.begin(), list.end(), top->focused_);
  set_focus(it == list.end() || it + 1 == list.end() ? list.front() : *(it + 1));
}

void App::focus_previous() {
  View* top = top_view();
  if (!top) return;
  auto list = focusables(*top);
  if (list.empty()) return;
  auto it = std::find(list.begin(), list.end(), top->focused_);
  set_focus(it == list.end() || it == list.begin() ? list.back() : *(it - 1));
}

std::vector<Widget*> App::focus_chain() const {
  std::vector<Widget*> chain;
  View* top = top_view();
  if (!top) return chain;
  for (Widget* w = top->focused_; w; w = w->parent()) chain.push_back(w);
  if (chain.empty() || chain.back() != top) chain.push_back(top);
  return chain;
}

void App::widget_gone(Widget* w) {
  for (auto& v : views_) {
    if (!v) continue;
    if (v->focused_ == w) v->focused_ = nullptr;
    if (v->auto_focus_ == w) v->auto_focus_ = nullptr;
  }
  if (capture_ == w) capture_ = nullptr;
  if (selection_.widget == w) selection_ = Selection{};
}

void App::discard(std::unique_ptr<Widget> w) { graveyard_.push_back(std::move(w)); }

// ---------------------------------------------------------------- input

void App::bind(Binding binding) { bindings_.push_back(std::move(binding)); }

void App::bind(std::string key, std::function<void()> action, std::string description, bool show, bool priority) {
  bind(Binding{std::move(key), std::move(action), std::move(description), show, priority, {}, {}});
}

std::vector<Binding> App::active_bindings() const {
  std::vector<Binding> out;
  auto add = [&](const std::vector<Binding>& list) {
    for (const Binding& b : list) {
      auto it = std::find_if(out.begin(), out.end(), [&](const Binding& o) { return o.key == b.key; });
      if (it != out.end()) *it = b;
      else out.push_back(b);
    }
  };
  add(bindings_);
  auto chain = focus_chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) add((*it)->bindings());
  out.erase(std::remove_if(out.begin(), out.end(), [](const Binding& b) { return !b.show; }), out.end());
  return out;
}

bool App::run_binding(const std::vector<Binding>& list, const KeyEvent& key, bool priority) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Binding& b = list[i];
    if (b.key != key.key || b.priority != priority || (!b.action && !b.handler)) continue;
    // The action may change the list it came from: copy it first.
    if (b.handler) {
      auto handler = b.handler;
      if (handler()) return true;
      continue;  // declined: a later binding of the key may take it
    }
    auto action = b.action;
    action();
    return true;
  }
  return false;
}

void App::dispatch(const Event& event) {
  dirty_ = true;
  if (auto* k = std::get_if<KeyEvent>(&event)) dispatch_key(*k);
  else if (auto* m = std::get_if<MouseEvent>(&event)) dispatch_mouse(*m);
  else if (auto* p = std::get_if<PasteEvent>(&event)) dispatch_paste(*p);
  else if (auto* f = std::get_if<FocusEvent>(&event)) on_terminal_focus(f->gained);
  else if (auto* r = std::get_if<ResizeEvent>(&event)) {
    renderer_.invalidate();
    on_resize(r->width, r->height);
  }
}

void App::dispatch_key(const KeyEvent& key) {
  if (key.ignored || key.kind == KeyKind::release) return;
  // 1. priority bindings: the application's, then the view's down to the
  //    focused widget's.
  if (run_binding(bindings_, key, true)) return;
  if (View* top = top_view(); top && top->in_key_grace()) {
    // Escape only ever refuses: it may reach the dialog at once.
    if (key.key != "escape" || !top->modal()) {
      top->shown_at_ = std::chrono::steady_clock::now();
      if (auto pass = top->grace_pass_) pass(key);
      return;
    }
  }
  auto chain = focus_chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (run_binding((*it)->bindings(), key, true)) return;
  // 2. the focused widget and its ancestors.
  for (Widget* w : chain)
    if (w->on_key(key)) return;
  // 3. their bindings, nearest first.
  for (Widget* w : focus_chain())
    if (run_binding(w->bindings(), key, false)) return;
  // 4. the application; under a modal view only its on_key (the dialog
  //    owns the keys: no second dialog from a binding, no palette).
  const bool modal_top = top_view() && top_view()->modal();
  if (!modal_top && !palette_key_.empty() && key.key == palette_key_) {
    open_command_palette();
    return;
  }
  if (on_key(key)) return;
  if (!modal_top && run_binding(bindings_, key, false)) return;
  if (key.key == "tab") focus_next();
  else if (key.key == "shift+tab") focus_previous();
}

MouseEvent App::to_local(const MouseEvent& m, const Widget& w) const {
  MouseEvent local = m;
  local.x = m.x - w.content_region().x;
  local.y = m.y - w.content_region().y;
  return local;
}

bool App::deliver_mouse(Widget* w, const MouseEvent& m, bool bubble) {
  for (Widget* cur = w; cur; cur = bubble ? cur->parent() : nullptr)
    if (cur->on_mouse(to_local(m, *cur))) return true;
  return false;
}

void App::dispatch_mouse(const MouseEvent& m) {
  View* top = top_view();
  if (!top) return;
  // A click, a wheel turn or a drag is consent as much as a key: within the
  // grace none reaches the view, and each starts the grace again. Only the
  // pointer moving with no button held is no act of the user's.
  if (top->in_key_grace()) {
    if (m.action == MouseAction::motion && m.button == MouseButton::none) return;
    top->shown_at_ = std::chrono::steady_clock::now();
    // A press kept from the view must not leave a drag behind for later.
    capture_ = nullptr;
    clear_selection();
    return;
  }
  Widget* target = LayoutEngine::hit(*top, m.x, m.y);
  if (!target) target = top;
  const bool wheel = m.button == MouseButton::wheel_up || m.button == MouseButton::wheel_down ||
                     m.button == MouseButton::wheel_left || m.button == MouseButton::wheel_right;
  bool consumed = false;
  if (wheel) {
    consumed = deliver_mouse(target, m, true);
  } else if (m.action == MouseAction::press) {
    clear_selection();
    if (m.button == MouseButton::left) {
      for (Widget* w = target; w; w = w->parent())
        if (w->can_focus() && w->shown()) {
          set_focus(w);
          break;
        }
    }
    capture_ = target;
    consumed = deliver_mouse(target, m, true);
    if (!consumed && m.button == MouseButton::left) {
      for (Widget* w = target; w; w = w->parent()) {
        const auto mode = w->select_mode();
        if (mode == Widget::SelectMode::none) continue;
        selection_ = Selection{w, mode, {m.x, m.y}, {m.x, m.y}, false};
        if (mode == Widget::SelectMode::custom) {
          MouseEvent local = to_local(m, *w);
          w->selection_start({local.x, local.y});
        }
        consumed = true;
        break;
      }
    }
  } else if (m.action == MouseAction::motion && m.button != MouseButton::none) {
    if (capture_) consumed = deliver_mouse(capture_, m, false);
    if (!consumed && selection_.widget) {
      Widget* w = selection_.widget;
      selection_.dragged = true;
      if (selection_.mode == Widget::SelectMode::custom) {
        MouseEvent local = to_local(m, *w);
        w->selection_update({local.x, local.y});
      } else {
        const Rect& r = w->region();
        selection_.head = {std::clamp(m.x, r.x, r.right() - 1), std::clamp(m.y, r.y, r.bottom() - 1)};
      }
      consumed = true;
    }
  } else if (m.action == MouseAction::release) {
    if (capture_) consumed = deliver_mouse(capture_, m, false);
    if (selection_.widget) {
      Widget* w = selection_.widget;
      if (selection_.dragged) {
        w->selection_end();
        std::string text = selected_text();
        if (!text.empty()) on_selection(text);
      } else {
        // A click without a drag selects nothing.
        clear_selection();
      }
      consumed = true;
    }
    capture_ = nullptr;
  } else {
    consumed = deliver_mouse(target, m, true);
  }
  if (!consumed) on_mouse(m);
  after_mouse(m);
}

void App::dispatch_paste(const PasteEvent& p) {
  if (View* top = top_view(); top && top->in_key_grace()) {
    top->shown_at_ = std::chrono::steady_clock::now();
    if (auto pass = top->grace_pass_) pass(p);
    return;
  }
  for (Widget* w : focus_chain())
    if (w->on_paste(p)) return;
  on_paste(p);
}

bool App::on_key(const KeyEvent&) { return false; }
bool App::on_mouse(const MouseEvent&) { return false; }
void App::after_mouse(const MouseEvent&) {}
bool App::on_paste(const PasteEvent&) { return false; }
void App::on_terminal_focus(bool) {}
void App::on_mount() {}
void App::on_unmount() {}
void App::on_resize(int, int) {}
void App::on_error(const std::string&) {}

// ---------------------------------------------------------------- palette

std::vector<Command> App::get_system_commands() {
  return {Command{"Quit", "Quit the application", [this] { exit(0); }}};
}

void App::open_command_palette() {
  // One palette at a time.
  for (auto& v : views_)
    if (dynamic_cast<CommandPalette*>(v.get())) return;
  push_view(std::make_unique<CommandPalette>(get_system_commands()));
}

void App::set_palette_key(std::string key) { palette_key_ = std::move(key); }

// ---------------------------------------------------------------- look

void App::register_theme(Theme theme) {
  for (auto& t : themes_)
    if (t.name == theme.name) {
      t = std::move(theme);
      return;
    }
  themes_.push_back(std::move(theme));
}

bool App::set_theme(std::string_view name) {
  for (auto& t : themes_)
    if (t.name == name) {
      const bool monochrome = theme_.monochrome;
      theme_ = t;
      theme_.monochrome = monochrome;
      renderer_.invalidate();
      dirty_ = true;
      return true;
    }
  return false;
}

void App::set_title(std::string title) {
  title_ = std::move(title);
  dirty_ = true;
}

void App::set_subtitle(std::string subtitle) {
  subtitle_ = std::move(subtitle);
  dirty_ = true;
}

// ---------------------------------------------------------------- terminal

void App::bell() {
  if (driver_) driver_->write("\a");
}

bool App::copy_to_clipboard(std::string_view text) {
  if (!driver_) return false;
  return driver_->write("\x1b]52;c;" + common::base64_encode(text) + "\x07");
}

bool App::set_mouse_capture(bool on) {
  if (!driver_) return false;
  mouse_capture_ = on;
  return driver_->set_mouse(on);
}

// ---------------------------------------------------------------- selection

std::string App::selected_text() const {
  const Selection& s = selection_;
  if (!s.widget || !s.dragged) return {};
  if (s.mode == Widget::SelectMode::custom) return s.widget->selection_text();
  Point a = s.anchor, b = s.head;
  if (!before(a, b)) std::swap(a, b);
  const Rect& r = s.widget->region();
  std::string out;
  for (int y = a.y; y <= b.y; ++y) {
    const int x0 = y == a.y ? a.x : r.x;
    const int x1 = y == b.y ? b.x + 1 : r.right();
    std::string row;
    for (int x = std::max(x0, 0); x < std::min(x1, screen_.width()); ++x) {
      const Cell& c = screen_.cell(x, y);
      if (c.width != 0) row += c.text;
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (y != a.y) out += '\n';
    out += row;
  }
  return out;
}

void App::clear_selection() {
  if (selection_.widget && selection_.mode == Widget::SelectMode::custom) selection_.widget->selection_clear();
  selection_ = Selection{};
  dirty_ = true;
}

void App::on_selection(const std::string& text) {
  bool blank = true;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\t') blank = false;
  if (!blank) copy_to_clipboard(text);
}

void App::set_auto_scroll(int zone, int speed) {
  auto_scroll_zone_ = std::max(zone, 0);
  auto_scroll_speed_ = std::max(speed, 0);
}

void App::highlight_selection() {
  const Selection& s = selection_;
  if (!s.widget || !s.dragged || s.mode != Widget::SelectMode::cells) return;
  Point a = s.anchor, b = s.head;
  if (!before(a, b)) std::swap(a, b);
  const Rect& r = s.widget->region();
  Canvas c(screen_, 0, 0, r);
  Style rev;
  rev.attrs = ATTR_REVERSE;
  for (int y = a.y; y <= b.y; ++y) {
    const int x0 = y == a.y ? a.x : r.x;
    const int x1 = y == b.y ? b.x + 1 : r.right();
    c.restyle(x0, y, x1 - x0, 1, rev);
  }
}

}  // namespace kestrove::termkit
