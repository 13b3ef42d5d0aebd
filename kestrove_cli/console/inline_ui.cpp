#include "kestrove_cli/console/inline_ui.hpp"

#include <cstdlib>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

#include "kestrove_cli/termkit/ansi_text.hpp"
#include "kestrove_cli/termkit/markdown.hpp"

namespace kestrove::console {

using common::Span;

int output_width(std::FILE* out) {
  struct winsize ws {};
  if (out && ::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    const int n = std::atoi(cols);
    if (n > 0) return n;
  }
  return 80;
}

InlineUI::InlineUI(std::string version)
    : ConsoleUI(), version_(std::move(version)), width_([] { return output_width(stdout); }) {}

InlineUI::InlineUI(std::string version, std::FILE* out, std::FILE* in, bool out_is_tty, bool in_is_tty,
                   std::function<int()> width)
    : ConsoleUI(out, in, out_is_tty, in_is_tty), version_(std::move(version)), width_(std::move(width)) {
  if (!width_) width_ = [out] { return output_width(out); };
}

void InlineUI::start(const std::string& model, const std::string& provider, const std::string& cwd,
                     const std::string& mode) {
  writer().line({{"Kestrove CLI", "bold green", ""},
                 {printable(" v" + version_), "dim", ""},
                 {" — ", "", ""},
                 {printable(model), "cyan", ""},
                 {printable(" (" + provider + ") · " + cwd + " · " + mode), "dim", ""}});
  // A terminal that says it is dumb (an editor's shell buffer, a pipe
  // viewer) has no mouse of its own to offer.
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb")
    writer().line({{"/help for commands · /quit to exit.", "dim", ""}});
  else
    writer().line({{"Native terminal: scroll with the mouse, drag-select + Cmd/Ctrl+C to copy. /help for "
                    "commands · /quit to exit.",
                    "dim", ""}});
  writer().line({});
}

void InlineUI::agent_text(const std::string& text) {
  std::lock_guard lock(buffer_mu_);
  buffer_ += text;
}

std::string InlineUI::render_markdown_text(const std::string& text) const {
  const int width = std::max(20, width_ ? width_() : 80);
  auto rows = termkit::render_markdown(text, width);
  return termkit::to_ansi_lines(rows, const_cast<InlineUI*>(this)->writer().ansi());
}

void InlineUI::agent_text_end() {
  std::string text;
  {
    std::lock_guard lock(buffer_mu_);
    text.swap(buffer_);
  }
  print_markdown(text);
}

void InlineUI::print_markdown(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
  std::string rendered;
  try {
    rendered = render_markdown_text(text);
  } catch (const std::exception&) {
    rendered = printable(text);
  }
  writer().raw(rendered + "\n");
}

void InlineUI::user_echo(const std::string& text) {
  writer().line({{"›", "bold", ""}, {" ", "", ""}, {printable(text), "", ""}});
}

void InlineUI::working(const std::string& text) {
  writer().line({{printable("· " + text + " (Ctrl+C to interrupt)"), "dim", ""}});
}

std::optional<std::string> InlineUI::read_answer(const std::string& prompt) {
  // Keys typed before the question, or while it appears, were meant for
  // the composer: none of them may answer it.
  TurnInput* turn = turn_input_.load();
  std::optional<TurnInput> own;
  if (!turn) turn = &own.emplace(::fileno(input_stream()));
  if (!turn->active()) return ConsoleUI::read_answer(prompt);
  TurnInput::Question question(*turn);
  return read_line_shown([&] {
    writer().raw(prompt);
    question.settle(grace_);
  });
}

}  // namespace kestrove::console
