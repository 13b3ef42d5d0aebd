// termkit_demo: a small full-screen program that shows the toolkit's layers
// at work (terminal modes, input decoding, cell screen and diff renderer).
// It lists the events it decodes; "q" or Ctrl+C leaves.
//
//   termkit_demo [--inline] [--mouse] [--focus] [--kitty] [--key-release]
//                [--abort-on KEY] [--throw-on KEY] [--exit-on KEY]
//
// The last three leave by abort(), an uncaught exception or exit(3) when KEY
// is pressed, to show that the terminal is restored on those ways out too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <variant>

#include "kestrove_cli/termkit/kitty_keys.hpp"
#include "kestrove_cli/termkit/renderer.hpp"
#include "kestrove_cli/termkit/screen.hpp"
#include "kestrove_cli/termkit/terminal.hpp"

using namespace kestrove::termkit;

namespace {

std::string describe(const Event& ev) {
  if (auto* k = std::get_if<KeyEvent>(&ev)) {
    std::string s = "key " + k->key;
    if (k->kind == KeyKind::repeat) s += " (repeat)";
    if (k->kind == KeyKind::release) s += " (release)";
    return s;
  }
  if (auto* m = std::get_if<MouseEvent>(&ev)) {
    static const char* actions[] = {"press", "release", "motion"};
    return "mouse " + std::string(actions[static_cast<int>(m->action)]) + " button " +
           std::to_string(static_cast<int>(m->button)) + " at " + std::to_string(m->x) + "," +
           std::to_string(m->y);
  }
  if (auto* p = std::get_if<PasteEvent>(&ev)) return "paste " + std::to_string(p->text.size()) + " bytes: " + p->text;
  if (auto* f = std::get_if<FocusEvent>(&ev)) return f->gained ? "focus in" : "focus out";
  if (auto* r = std::get_if<ResizeEvent>(&ev))
    return "resize " + std::to_string(r->width) + "x" + std::to_string(r->height);
  return "?";
}

void draw(Screen& s, const std::deque<std::string>& log) {
  s.clear();
  Style title;
  title.attrs = ATTR_BOLD;
  title.fg = Color::hex("#d97757");
  s.put_text(0, 0, "termkit demo", title);
  s.put_text(0, 1, "wide: 中文字 · emoji: 🙂 · accents: e\u0301te\u0301");
  int x = s.put_text(0, 2, "colours: ");
  for (int i = 0; i < 16; ++i) {
    Style sw;
    sw.bg = Color::rgb_of(static_cast<std::uint8_t>(i * 16), 80, static_cast<std::uint8_t>(255 - i * 16));
    x = s.put_text(x, 2, " ", sw);
  }
  Style link;
  link.attrs = ATTR_UNDERLINE;
  s.put_text(0, 3, "a hyperlink", link, "https://example.com/termkit");
  Style dim;
  dim.attrs = ATTR_DIM;
  s.put_text(0, 4, "q quits · keys, mouse and pastes are listed below", dim);
  int y = 6;
  for (const auto& line : log) {
    if (y >= s.height()) break;
    s.put_text(0, y++, line);
  }
  s.set_cursor(0, s.height() - 1, false);
}

}  // namespace

int main(int argc, char** argv) {
  TerminalOptions options;
  std::string abort_on, throw_on, exit_on;
  bool key_release = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--inline") options.alt_screen = false;
    else if (a == "--mouse") options.mouse = true;
    else if (a == "--focus") options.focus_events = true;
    else if (a == "--kitty") options.kitty_keyboard = true;
    else if (a == "--key-release") key_release = true;
    else if (a == "--abort-on" && i + 1 < argc) abort_on = argv[++i];
    else if (a == "--throw-on" && i + 1 < argc) throw_on = argv[++i];
    else if (a == "--exit-on" && i + 1 < argc) exit_on = argv[++i];
    else {
      std::fprintf(stderr, "usage: termkit_demo [--inline] [--mouse] [--focus] [--kitty] [--key-release] [--abort-on KEY] [--throw-on KEY] [--exit-on KEY]\n");
      return 2;
    }
  }
  if (key_release) {
    options.kitty_keyboard = true;
    install();
  }
  std::string error;
  auto term = Terminal::open(options, &error);
  if (!term) {
    std::fprintf(stderr, "termkit_demo: %s\n", error.c_str());
    return 1;
  }
  TermSize size = term->size();
  Screen screen(size.width, size.height);
  Renderer renderer;
  InputDecoder decoder;
  std::deque<std::string> log;
  draw(screen, log);
  term->write(renderer.render(screen));

  bool done = false;
  while (!done && !term->hung_up()) {
    for (const Event& ev : term->poll_events(decoder, -1)) {
      if (auto* k = std::get_if<KeyEvent>(&ev)) {
        if (k->kind != KeyKind::release && (k->key == "q" || k->key == "ctrl+c")) done = true;
        if (!abort_on.empty() && k->key == abort_on) std::abort();
        if (!throw_on.empty() && k->key == throw_on) throw std::runtime_error("demo failure");
        if (!exit_on.empty() && k->key == exit_on) std::exit(3);
      }
      if (auto* r = std::get_if<ResizeEvent>(&ev)) {
        screen.resize(r->width, r->height);
        renderer.invalidate();
      }
      log.push_front(describe(ev));
      if (log.size() > 50) log.pop_back();
    }
    draw(screen, log);
    term->write(renderer.render(screen));
  }
  term->restore();
  return 0;
}
