#include "kestrove_cli/termkit/line_editor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "kestrove_cli/termkit/terminal.hpp"

namespace kestrove::termkit {

LineEditor::LineEditor(std::string device) : device_(std::move(device)) {
  // NO_COLOR (set and not empty) asks for no colour; the prompt, menus and
  // toolbar keep their bold and reverse.
  const char* no_color = std::getenv("NO_COLOR");
  renderer_.set_monochrome(no_color && *no_color);
}

LineEditor::~LineEditor() {
  std::lock_guard lock(mu_);
  accepting_ = false;
}

bool LineEditor::post_remote(std::string text) {
  std::lock_guard lock(mu_);
  if (!accepting_) return false;
  remote_.push_back(std::move(text));
  if (term_) term_->wake();
  return true;
}

void LineEditor::queue_remote(std::string text) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(text));
  if (term_) term_->wake();
}

std::size_t LineEditor::queued_remote() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

ReadOutcome LineEditor::read_plain() {
  // No terminal: a plain line from standard input, without editing.
  std::string line;
  for (;;) {
    errno = 0;
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin) && errno == EINTR) {
        clearerr(stdin);
        return {ReadEnd::interrupted, {}, 0};
      }
      clearerr(stdin);
      if (line.empty()) return {ReadEnd::eof, {}, 0};
      break;
    }
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {ReadEnd::line, line, 0};
}

void LineEditor::draw() {
  if (!term_) return;
  const TermSize size = term_->size();
  LineFrame f = input_.frame(size.width);
  term_->write(renderer_.render(f.rows, f.cursor_row, f.cursor_col, size.width, size.height));
}

void LineEditor::redraw() { draw(); }

void LineEditor::print_above(const std::string& text) {
  if (!term_) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  // Raw mode: a line feed does not return the carriage.
  std::string out = renderer_.erase();
  for (char c : text) {
    if (c == '\n') out += "\r\n"; else out += c;
  }
  out += "\r\n";
  term_->write(out);
  draw();
}

ReadOutcome LineEditor::read() {
  input_.reset();
  if (!preset_.empty()) {
    input_.set_text(preset_);
    preset_.clear();
  }
  {
    std::lock_guard lock(mu_);
    remote_.clear();
    // A text queued while nobody was reading is this read's answer.
    if (!queued_.empty()) {
      ReadOutcome out{ReadEnd::remote, std::move(queued_.front()), 0};
      queued_.pop_front();
      return out;
    }
    accepting_ = true;
  }
  // A terminal that cannot move its cursor (TERM=dumb) cannot show the
  // drawn entry: it reads the line itself, after the plain prompt. Text
  // the entry starts with is shown after the prompt and leads the line.
  if (const char* t = std::getenv("TERM"); t && std::string_view(t) == "dumb") {
    const std::string ahead = input_.text();
    std::fputs((input_.prompt().text() + ahead).c_str(), stdout);
    std::fflush(stdout);
    ReadOutcome out = read_plain();
    if (out.end == ReadEnd::line) out.text = ahead + out.text;
    else if (out.end == ReadEnd::eof && !ahead.empty()) out = {ReadEnd::line, ahead, 0};
    std::lock_guard lock(mu_);
    accepting_ = false;
    return out;
  }
  TerminalOptions options;
  options.device = device_;
  options.alt_screen = false;
  options.hide_cursor = false;
  options.mouse = false;
  options.bracketed_paste = true;
  options.graceful_signals = true;
  options.keep_typeahead = true;
  std::unique_ptr<Terminal> term = Terminal::open(options);
  if (!term) {
    ReadOutcome out = read_plain();
    std::lock_guard lock(mu_);
    accepting_ = false;
    return out;
  }
  {
    std::lock_guard lock(mu_);
    term_ = std::move(term);
  }
  renderer_.resized(term_->size().width);
  draw();

  ReadOutcome out;
  InputDecoder decoder;
  bool done = false;
  while (!done) {
    {
      std::lock_guard lock(mu_);
      std::deque<std::string>& from = !queued_.empty() ? queued_ : remote_;
      if (!from.empty()) {
        out = {ReadEnd::remote, std::move(from.front()), 0};
        from.pop_front();
        break;
      }
    }
    if (const int sig = term_->take_termination(); sig != 0) {
      out = {ReadEnd::terminated, {}, sig};
      break;
    }
    if (term_->hung_up()) {
      out = {ReadEnd::eof, {}, 0};
      break;
    }
    bool dirty = false;
    for (const Event& ev : term_->poll_events(decoder, 250)) {
      if (const auto* key = std::get_if<KeyEvent>(&ev)) {
        const LineInput::Action a = input_.handle(*key);
        dirty = true;
        if (a == LineInput::Action::submit) {
          out = {ReadEnd::line, input_.text(), 0};
          done = true;
        } else if (a == LineInput::Action::eof) {
          out = {ReadEnd::eof, {}, 0};
          done = true;
        } else if (a == LineInput::Action::interrupt) {
          out = {ReadEnd::interrupted, {}, 0};
          done = true;
        }
      } else if (const auto* paste = std::get_if<PasteEvent>(&ev)) {
        input_.paste(paste->text);
        dirty = true;
      } else if (const auto* resize = std::get_if<ResizeEvent>(&ev)) {
        renderer_.resized(resize->width);
        dirty = true;
      }
      if (done) break;
    }
    if (dirty && !done) draw();
  }
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  term_->write(renderer_.erase());
  std::unique_ptr<Terminal> closing;
  {
    std::lock_guard lock(mu_);
    closing = std::move(term_);
  }
  closing->restore();
  return out;
}

}  // namespace kestrove::termkit
