// termkit_app_demo: a small application on the toolkit's framework, for the
// tmux tests and for trying it by hand. A docked header and footer, a
// scrolling transcript, a status line and a composer; Ctrl+D opens a
// centred dialog, Ctrl+S streams an answer from a worker thread, Enter
// sends the composer's text, PageUp/PageDown scroll, Ctrl+Q leaves.
//
//   termkit_app_demo [--lines N] [--mouse]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/text_area.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

using namespace kestrove::termkit;

namespace {

class Confirm : public ModalView<bool> {
 public:
  explicit Confirm(std::string question) : ModalView<bool>("confirm") {
    props().align_h = AlignH::center;
    props().align_v = AlignV::middle;
    auto& box = emplace<Container>(Axis::vertical, "confirm-box");
    box.props().width = Size::cells(40);
    box.props().height = Size::automatic();
    box.props().border.kind = BorderKind::heavy;
    box.props().padding = Edges::xy(1, 2);
    Style bold;
    bold.attrs = ATTR_BOLD;
    box.emplace<Static>(StyledText(std::move(question), bold));
    auto& row = box.emplace<Container>(Axis::horizontal);
    row.props().height = Size::cells(1);
    row.props().margin = {1, 0, 0, 0};
    row.props().align_h = AlignH::center;
    auto& yes = row.emplace<Button>("Yes  (y)", Button::Variant::success);
    yes.props().margin = {0, 2, 0, 0};
    yes.on_press = [this] { dismiss(true); };
    auto& no = row.emplace<Button>("No  (n)", Button::Variant::error);
    no.on_press = [this] { dismiss(false); };
    bind("y", [this] { dismiss(true); }, "Yes");
    bind("n", [this] { dismiss(false); }, "No");
    bind("escape", [this] { dismiss(false); }, "Cancel");
  }
  void on_show() override {
    if (Widget* box = find("confirm-box")) box->props().style.bg = theme().surface;
  }
};

class Composer : public TextArea {
 public:
  std::function<void(std::string)> on_send;
  Composer() : TextArea("prompt") {}
  bool on_key(const KeyEvent& key) override {
    if (key.key == "enter") {
      std::string text = this->text();
      set_text("");
      if (on_send && !text.empty()) on_send(std::move(text));
      return true;
    }
    if (key.key == "shift+enter" || key.key == "ctrl+j") {
      insert("\n");
      return true;
    }
    return TextArea::on_key(key);
  }
};

class DemoApp : public App {
 public:
  explicit DemoApp(int lines) : lines_(lines) {
    set_title("termkit app demo");
    set_subtitle("a docked header and footer");
    bind("ctrl+q", [this] { exit(0); }, "Quit");
    bind("ctrl+d", [this] { ask(); }, "Dialog");
    bind("ctrl+s", [this] { stream(); }, "Stream");
    bind("ctrl+end", [this] { log_->scroll_end(); }, "Bottom");
    bind("pageup", [this] { log_->scroll_page(-1); }, "Scroll up", false, true);
    bind("pagedown", [this] { log_->scroll_page(1); }, "Scroll down", false, true);
  }

  void on_mount() override {
    auto v = std::make_unique<View>("main");
    v->emplace<Header>();
    v->emplace<Footer>();
    auto& composer = v->emplace<Composer>();
    composer.props().dock = Dock::bottom;
    composer.props().max_height = Size::cells(6);
    composer.props().border.kind = BorderKind::round;
    composer.props().border.color = darken(theme().primary, 0.4);
    composer.props().border.focus_color = theme().primary;
    composer.set_placeholder(StyledText("Type and press Enter · ctrl+d dialog · ctrl+s stream"));
    composer.on_send = [this](std::string text) { say("> " + text); };
    status_ = &v->emplace<Static>(StyledText("ready"), "status");
    status_->props().dock = Dock::bottom;
    status_->props().margin = Edges::xy(0, 1);
    status_->set_selectable(true);
    log_ = &v->emplace<LogView>("log");
    log_->props().padding = Edges::xy(0, 1);
    for (int i = 1; i <= lines_; ++i) log_->add_text(StyledText("line " + std::to_string(i)));
    v->set_auto_focus(&composer);
    set_view(std::move(v));
  }

  void on_worker_state_changed(Worker& w, WorkerState s) override {
    if (w.name() != "stream") return;
    if (s == WorkerState::success) status_->update(StyledText("stream done"));
    if (s == WorkerState::cancelled) status_->update(StyledText("stream cancelled"));
  }

 private:
  void say(const std::string& text) { log_->add_text(StyledText(text)); }

  void ask() {
    push_view(std::make_unique<Confirm>("Proceed with the demo?"), [this](std::optional<bool> r) {
      say(std::string("dialog answered: ") + (r && *r ? "yes" : "no"));
    });
  }

  void stream() {
    status_->update(StyledText("streaming…"));
    const auto id = log_->add_text(StyledText(""));
    run_worker(
        "stream",
        [this, id](Worker& w) {
          for (int i = 1; i <= 20 && !w.is_cancelled(); ++i) {
            // A chunk crosses to the UI thread and waits until it is shown.
            call([&, i] { log_->append_text(id, "chunk " + std::to_string(i) + " "); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return std::any();
        },
        {"default", true});
  }

  int lines_;
  LogView* log_ = nullptr;
  Static* status_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int lines = 200;
  TerminalOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc) lines = std::atoi(argv[++i]);
    else if (a == "--mouse") options.mouse = true;
    else {
      std::fprintf(stderr, "usage: termkit_app_demo [--lines N] [--mouse]\n");
      return 2;
    }
  }
  DemoApp app(lines);
  std::string error;
  const int code = app.run_terminal(options, &error);
  if (!error.empty()) std::fprintf(stderr, "termkit_app_demo: %s\n", error.c_str());
  return code;
}
