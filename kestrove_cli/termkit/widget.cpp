#include "kestrove_cli/termkit/widget.hpp"

#include <algorithm>
#include <atomic>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/layout.hpp"

namespace kestrove::termkit {

Widget::~Widget() {
  // Children go first, so that each tells the application it is gone.
  children_.clear();
  if (app_) app_->widget_gone(this);
}

void Widget::add_class(std::string_view name) {
  if (!has_class(name)) classes_.emplace_back(name);
  refresh();
}

void Widget::remove_class(std::string_view name) {
  classes_.erase(std::remove(classes_.begin(), classes_.end(), name), classes_.end());
  refresh();
}

bool Widget::has_class(std::string_view name) const {
  return std::find(classes_.begin(), classes_.end(), name) != classes_.end();
}

Widget& Widget::add(std::unique_ptr<Widget> child) { return insert(children_.size(), std::move(child)); }

Widget& Widget::insert(std::size_t index, std::unique_ptr<Widget> child) {
  Widget& c = *child;
  c.parent_ = this;
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(std::min(index, children_.size())),
                   std::move(child));
  if (app_) c.attach(app_);
  refresh();
  return c;
}

std::unique_ptr<Widget> Widget::detach(Widget& child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& p) { return p.get() == &child; });
  if (it == children_.end()) return nullptr;
  std::unique_ptr<Widget> out = std::move(*it);
  children_.erase(it);
  out->parent_ = nullptr;
  if (app_) {
    // Focus, capture and selection must not point into a detached subtree.
    out->detach_app();
  }
  refresh();
  return out;
}

void Widget::remove(Widget& child) {
  App* a = app_;
  auto out = detach(child);
  if (out && a) a->discard(std::move(out));
}

void Widget::remove_children() {
  while (!children_.empty()) remove(*children_.back());
}

Widget* Widget::find(std::string_view id) {
  if (id_ == id) return this;
  for (auto& c : children_)
    if (Widget* f = c->find(id)) return f;
  return nullptr;
}

View* Widget::view() {
  Widget* w = this;
  while (w->parent_) w = w->parent_;
  return dynamic_cast<View*>(w);
}

void Widget::set_visible(bool on) {
  if (visible_ == on) return;
  visible_ = on;
  if (!on && app_) {
    // A hidden widget cannot keep the focus.
    Widget* f = app_->focused();
    for (Widget* w = f; w; w = w->parent_)
      if (w == this) {
        app_->set_focus(nullptr);
        break;
      }
  }
  refresh();
}

bool Widget::shown() const {
  for (const Widget* w = this; w; w = w->parent_)
    if (!w->visible_) return false;
  return true;
}

int Widget::content_height(int width) { return LayoutEngine::children_height(*this, width); }

int Widget::content_width() { return LayoutEngine::children_width(*this); }

void Widget::render(Canvas&) {}

void Widget::refresh() {
  if (app_) app_->refresh();
}

const Theme& Widget::theme() const {
  static const Theme fallback = Theme::default_dark();
  return app_ ? app_->theme() : fallback;
}

bool Widget::has_focus() const { return app_ && app_->focused() == this; }

void Widget::focus() {
  if (app_) app_->set_focus(this);
}

bool Widget::on_key(const KeyEvent&) { return false; }
bool Widget::on_mouse(const MouseEvent&) { return false; }
bool Widget::on_paste(const PasteEvent&) { return false; }
void Widget::on_focus_changed(bool) {}

void Widget::bind(Binding binding) { bindings_.push_back(std::move(binding)); }

void Widget::bind(std::string key, std::function<void()> action, std::string description, bool show, bool priority) {
  bind(Binding{std::move(key), std::move(action), std::move(description), show, priority, {}, {}});
}

void Widget::attach(App* app) {
  const bool fresh = app_ != app;
  app_ = app;
  for (auto& c : children_) c->attach(app);
  if (fresh) on_mount();
}

void Widget::detach_app() {
  for (auto& c : children_) c->detach_app();
  if (!app_) return;
  App* a = app_;
  on_unmount();
  a->widget_gone(this);
  app_ = nullptr;
}

Container::Container(Axis axis, std::string id) : Widget(std::move(id)) {
  props().axis = axis;
  props().height = Size::fr(1);
}

namespace {
std::atomic<std::uint64_t> g_view_serial{0};
}  // namespace

View::View(std::string id) : Widget(std::move(id)), serial_(++g_view_serial) {
  props().height = Size::fr(1);
}

bool View::in_key_grace() const {
  if (key_grace_.count() <= 0) return false;
  return !drawn_since_shown_ || std::chrono::steady_clock::now() - shown_at_ < key_grace_;
}

void View::close_from_outside() {
  if (App* a = app()) a->pop_view(*this);
}

}  // namespace kestrove::termkit
