#include "kestrove_cli/console/ui.hpp"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/signals.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrove::console {

using common::Span;
using engine::Json;

const ToolDisplay TOOL_DISPLAY[20] = {
    {"read_file", "Read"},         {"write_file", "Write"},     {"edit_file", "Update"},
    {"multi_edit", "Update"},      {"notebook_edit", "Update"}, {"list_dir", "List"},
    {"glob", "Search"},            {"grep", "Search"},          {"run_command", "Bash"},
    {"ask_user", "Ask"},           {"bash_output", "Bash"},     {"kill_shell", "Kill"},
    {"web_fetch", "Fetch"},        {"web_search", "Search"},    {"todo_write", "Update Todos"},
    {"task", "Task"},              {"skill", "Skill"},          {"workflow", "Workflow"},
    {"diagnostics", "Diagnostics"}, {"artifact", "Artifact"},
};

std::string tool_display_label(std::string_view name) {
  for (const auto& row : TOOL_DISPLAY)
    if (row.tool == name) return std::string(row.label);
  return std::string(name);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') continue;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      out += '^';
      out += c == 0x7f ? '?' : static_cast<char>(c + 64);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F) include a one-byte CSI some terminals honour.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string revealed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::decode_cp(text, pos);
    if (cp == '\r') {
      out += "^M";  // a carriage return could draw over what came before
      continue;
    }
    if (cp < 0xA0) {
      out += printable(text.substr(start, pos - start));
      continue;
    }
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    const bool hidden = category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL ||
                        category == UTF8PROC_CATEGORY_ZP || category == UTF8PROC_CATEGORY_CN ||
                        cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0;
    if (hidden) {
      char mark[16];
      std::snprintf(mark, sizeof mark, "<U+%04X>", static_cast<unsigned>(cp));
      out += mark;
    } else {
      common::append_utf8(out, cp);
    }
  }
  return out;
}

namespace {

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A hyperlink target may not carry control bytes: they could end the
// terminal's link sequence early and inject one of their own.
std::string safe_link(std::string_view url) {
  std::string out;
  for (char c : url)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

// --- Reading an answer that an interrupt can break -------------------------
// A Ctrl+C while a question waits denies it: the prompt takes the signal
// (common::PromptScope), so it neither ends the program nor stops the task.

std::mutex g_read_mu;

// The breaker of the questions asked on this thread (QuestionBreakScope).
thread_local QuestionBreaker* t_breaker = nullptr;

// Whether the stream holds read-ahead bytes that poll cannot see (glibc's
// buffer pointers, as gnulib's freadahead reads them).
bool input_buffered(std::FILE* in) { return in->_IO_read_ptr < in->_IO_read_end; }

// Waits until the input has bytes, the breaker trips or a signal breaks the
// prompt; false unless the input has bytes (the caller's loop decides what
// follows). The prompt's wake descriptor is in the wait, so a signal that
// lands between the caller's check and this wait still ends it.
bool wait_input(std::FILE* in, const QuestionBreaker* breaker, const common::PromptScope& prompt) {
  if (breaker && breaker->tripped()) return false;
  if (input_buffered(in)) return true;
  // A stream with no descriptor (text in memory) never waits.
  if (::fileno(in) < 0) return true;
  pollfd p[3] = {{::fileno(in), POLLIN, 0}, {prompt.wake_fd(), POLLIN, 0}, {breaker ? breaker->fd() : -1, POLLIN, 0}};
  if (::poll(p, 3, -1) < 0) return false;
  if (prompt.interrupted() || (breaker && breaker->tripped())) return false;
  if (p[1].revents != 0) {
    // A byte with no break behind it is a late one of an earlier prompt's
    // (the flag is always set before the byte is written): drop it so the
    // wait does not spin.
    char drain[64];
    while (::read(p[1].fd, drain, sizeof drain) > 0) {
    }
  }
  return p[0].revents != 0;
}

// One line without its line break; none on end of input (with nothing read)
// or an interrupt. ask shows the question once the prompt takes the signal,
// so a Ctrl+C typed as soon as the question appears refuses it instead of
// stopping the run while the read then waits for ever.
std::optional<std::string> read_line(std::FILE* in, const std::function<void()>& ask, bool& unterminated) {
  unterminated = false;
  std::lock_guard lock(g_read_mu);
  common::PromptScope prompt;
  ask();
  std::string line;
  for (;;) {
    if (prompt.interrupted()) {
      clearerr(in);
      return std::nullopt;
    }
    if (t_breaker && t_breaker->tripped()) {
      // Answered elsewhere: what was half typed here must not become the
      // answer of the next question.
      if (::isatty(::fileno(in))) ::tcflush(::fileno(in), TCIFLUSH);
      clearerr(in);
      return std::nullopt;
    }
    if (!wait_input(in, t_breaker, prompt)) continue;
    errno = 0;
    int c = std::fgetc(in);
    if (c == EOF) {
      const bool failed = std::ferror(in);
      const bool eintr = failed && errno == EINTR;
      clearerr(in);
      // Another signal (a resize, a wake-up meant for the prompt) only
      // interrupted the read: the loop's check decides.
      if (eintr) continue;
      if (failed || line.empty()) return std::nullopt;
      // Ended by end of input (Ctrl+D after some text): no line break was
      // echoed after it.
      unterminated = true;
      return line;
    }
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The option number a piece stands for (1-based), or 0 when it is none.
std::size_t option_number(const std::string& piece, std::size_t count) {
  if (!all_digits(piece)) return 0;
  std::size_t start = piece.find_first_not_of('0');
  if (start == std::string::npos) return 0;
  if (piece.size() - start > 9) return 0;  // larger than any option list
  std::size_t n = std::stoul(piece.substr(start));
  return n >= 1 && n <= count ? n : 0;
}

std::string diff_line_style(std::string_view line) {
  auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
  if (starts("+++") || starts("---") || starts("diff ") || starts("index ")) return "bold";
  if (starts("@@")) return "cyan";
  if (starts("+")) return "green";
  if (starts("-")) return "red";
  return "";
}

}  // namespace

// --- QuestionBreaker ---------------------------------------------------------

QuestionBreaker::QuestionBreaker() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

QuestionBreaker::~QuestionBreaker() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void QuestionBreaker::trip() {
  if (tripped_.exchange(true)) return;
  if (pipe_[1] >= 0) (void)!::write(pipe_[1], "x", 1);
}

bool QuestionBreaker::tripped() const { return tripped_.load(); }

QuestionBreakScope::QuestionBreakScope(QuestionBreaker& breaker) : previous_(t_breaker) { t_breaker = &breaker; }
QuestionBreakScope::~QuestionBreakScope() { t_breaker = previous_; }

// --- ConsoleUI --------------------------------------------------------------

ConsoleUI::ConsoleUI() : out_(stdout), in_(stdin), in_is_tty_(::isatty(STDIN_FILENO) != 0) {}

ConsoleUI::ConsoleUI(std::FILE* out, std::FILE* in, bool out_is_tty, bool in_is_tty)
    : out_(out, out_is_tty ? 1 : 0), in_(in), in_is_tty_(in_is_tty) {}

void ConsoleUI::start(const std::string& model, const std::string& provider,
                      const std::string& cwd, const std::string& mode) {
  out_.line({{"Kestrove", "bold green", ""},
             {printable(" · " + model + " (" + provider + ") · " + cwd + " · mode=" + mode), "dim",
              ""}});
  out_.line({});
}

void ConsoleUI::agent_text(const std::string& text) {
  streaming_ = true;
  out_.raw(printable(text));
}

void ConsoleUI::agent_text_end() {
  if (!streaming_) return;
  out_.raw("\n");
  streaming_ = false;
}

void ConsoleUI::tool_call(const std::string& name, const std::string& detail) {
  std::vector<Span> spans = {{"⏺", "#d97757", ""},
                             {" ", "", ""},
                             {printable(tool_display_label(name)), "bold #e9e4dd", ""}};
  if (!detail.empty()) {
    spans.push_back({"(", "#8f877d", ""});
    spans.push_back({revealed(printable(detail)), "#d4a27f", ""});
    spans.push_back({")", "#8f877d", ""});
  }
  out_.line(spans);
}

void ConsoleUI::tool_result(const std::string& summary, int extra_lines, bool is_error,
                            const std::optional<std::string>& full) {
  (void)full;
  std::vector<Span> spans = {{"  ", "", ""},
                             {"⎿", "#6b645c", ""},
                             {"  ", "", ""},
                             {printable(common::cp_prefix(summary, 200)),
                              is_error ? "#d6625f" : "#8f877d", ""}};
  if (extra_lines != 0)
    spans.push_back({" (+" + std::to_string(extra_lines) + " lines)", "#6b645c", ""});
  out_.line(spans);
}

void ConsoleUI::status(const std::string& msg, const std::string& style) {
  out_.line({{printable("· " + msg), style, ""}});
}

std::optional<std::string> ConsoleUI::read_answer(const std::string& prompt) {
  return read_line(in_, [&] { out_.raw(prompt); }, unterminated_);
}

std::optional<std::string> ConsoleUI::read_line_shown(const std::function<void()>& show) {
  return read_line(in_, show, unterminated_);
}

bool ConsoleUI::ask_yes_no(const std::string& prompt) {
  auto line = read_answer(prompt);
  if (!line) {
    if (t_breaker && t_breaker->tripped() && out_.ansi()) {
      // Answered elsewhere: the question goes away.
      out_.raw("\r\033[2K");
    } else {
      // Keep the terminal's next output off the prompt's line.
      out_.raw("\n");
    }
    return false;
  }
  // An answer ended by end of input left the terminal on the question's
  // line: what follows starts on a line of its own.
  if (unterminated_) out_.raw("\n");
  std::string answer = common::to_lower(common::trim(*line));
  return answer == "y" || answer == "yes";
}

std::string ConsoleUI::no_tty_hint() {
  std::string hint = approval_reason_.empty() ? std::string("re-run with --auto") : approval_reason_;
  approval_reason_.clear();
  return hint;
}

bool ConsoleUI::confirm(const std::string& action, const std::string& detail) {
  if (!in_is_tty_) {
    out_.line({{printable("· skipped (no TTY to confirm): " + action + " " + detail + " — " +
                          no_tty_hint()),
                "yellow", ""}});
    return false;
  }
  approval_reason_.clear();
  return ask_yes_no("  Allow " + revealed(action) + " — " + revealed(detail) + "? [y/N] ");
}

bool ConsoleUI::confirm_diff(const std::string& title, const std::string& diff) {
  out_.line({{"Proposed change", "bold yellow", ""},
             {" — ", "", ""},
             {revealed(title), "cyan", ""}});
  std::size_t pos = 0;
  while (pos < diff.size()) {
    std::size_t end = diff.find('\n', pos);
    if (end == std::string::npos) end = diff.size();
    std::string_view line(diff.data() + pos, end - pos);
    out_.line({{revealed(line), out_.ansi() ? diff_line_style(line) : "", ""}});
    pos = end + 1;
  }
  if (!in_is_tty_) {
    out_.line({{printable("· skipped (no TTY to confirm) — " + no_tty_hint()), "yellow", ""}});
    return false;
  }
  approval_reason_.clear();
  return ask_yes_no("  Apply this change? [y/N] ");
}

std::vector<engine::AskAnswer> ConsoleUI::ask(const Json& questions) {
  std::vector<engine::AskAnswer> result;
  for (const Json& q : engine::ask_question_list(questions)) {
    std::string text = engine::ask_question_text(q);
    std::vector<engine::AskOption> options = engine::ask_options(q);
    bool multi = engine::ask_multi_select(q);

    out_.line({{printable(text), "bold", ""}});
    for (std::size_t i = 0; i < options.size(); ++i) {
      std::vector<Span> spans = {
          {"  " + std::to_string(i + 1) + ". " + printable(options[i].label), "", ""}};
      if (options[i].recommended) spans.push_back({" (Recommended)", "yellow", ""});
      if (!options[i].description.empty())
        spans.push_back({printable(" — " + options[i].description), "dim", ""});
      out_.line(spans);
    }

    engine::AskAnswer answer{text, {}};
    if (!in_is_tty_) {
      // Nobody can answer: a best guess stands in, except where only a
      // person may decide.
      if (!options.empty() && !engine::ask_needs_person(q)) {
        const engine::AskOption* pick = &options.front();
        for (const auto& o : options)
          if (o.recommended) {
            pick = &o;
            break;
          }
        answer.answers.push_back(pick->label);
      }
      result.push_back(std::move(answer));
      continue;
    }

    auto line = read_answer(multi ? "  Choose numbers separated by commas (or type a custom answer): "
                                  : "  Choose a number (or type a custom answer): ");
    if (!line || unterminated_) out_.raw("\n");
    std::string trimmed = line ? common::trim(*line) : std::string();
    if (!trimmed.empty()) {
      std::vector<std::string> pieces;
      if (multi) {
        std::size_t pos = 0;
        for (;;) {
          std::size_t comma = trimmed.find(',', pos);
          pieces.push_back(common::trim(std::string_view(trimmed).substr(
              pos, comma == std::string::npos ? std::string::npos : comma - pos)));
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
      } else {
        pieces.push_back(trimmed);
      }
      for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        std::size_t n = option_number(piece, options.size());
        answer.answers.push_back(n ? options[n - 1].label : piece);
      }
    }
    result.push_back(std::move(answer));
  }
  return result;
}

void ConsoleUI::artifact(const Json& meta) {
  std::string title = text_of(meta, "title");
  if (title.empty()) title = "Untitled";
  std::string type = text_of(meta, "type");
  std::string version = text_of(meta, "version");
  std::string version_part = version.empty() ? "" : " v" + version;
  std::string url = text_of(meta, "url");
  if (!url.empty()) {
    out_.line({{"◈", "#ffa62b", ""},
               {" ", "", ""},
               {printable(title), "bold", safe_link(url)},
               {printable(" · " + type + version_part + " · ↗ click to open"), "dim", ""}});
    return;
  }
  out_.line({{"◈ Artifact", "#ffa62b", ""},
             {" ", "", ""},
             {printable(title), "bold", ""},
             {printable(" · " + type + version_part), "dim", ""}});
  if (!text_of(meta, "local_path").empty())
    out_.line({{"  saved locally · sign in with `kestrove login` to get a shareable link", "dim",
                ""}});
}

void ConsoleUI::todos(const Json& items) {
  if (!items.is_array() || items.empty()) return;
  out_.line({{"Todos", "bold", ""}});
  for (const Json& item : items) {
    std::string status = text_of(item, "status");
    Span mark{"[ ]", "", ""};
    if (status == "completed") mark = {"[x]", "green", ""};
    else if (status == "in_progress") mark = {"[~]", "yellow", ""};
    else if (status == "pending") mark = {"[ ]", "dim", ""};
    std::string content = item.is_string() ? item.get<std::string>() : text_of(item, "content");
    out_.line({{"  ", "", ""}, mark, {" " + printable(content), "", ""}});
  }
}

void ConsoleUI::replay(const std::vector<Json>& messages) {
  if (messages.empty()) return;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string()) continue;
    std::string text = common::trim(content->get_ref<const std::string&>());
    if (text.empty()) continue;
    text = printable(common::cp_prefix(text, 200));
    std::string role = text_of(m, "role");
    if (role == "user")
      out_.line({{"you", "bold", ""}, {" " + text, "", ""}});
    else if (role == "assistant")
      out_.line({{text, "dim", ""}});
  }
  out_.line({{"— resumed —", "dim", ""}});
  out_.line({});
}

void ConsoleUI::finish(bool ok, const std::optional<std::string>& note) {
  if (note && !note->empty()) out_.line({{printable("· " + *note), "yellow", ""}});
  out_.line({});
  if (ok)
    out_.line({{"✓ done", "green", ""}});
  else
    out_.line({{"stopped", "yellow", ""}});
}

}  // namespace kestrove::console
