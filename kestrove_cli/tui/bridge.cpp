#include "kestrove_cli/tui/bridge.hpp"

#include <future>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/termkit/event_loop.hpp"
#include "kestrove_cli/termkit/markdown.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"

namespace kestrove::tui {

using termkit::StyledText;

namespace {

bool blank(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
  return true;
}

}  // namespace

TuiUI::TuiUI(KestroveApp& app) : app_(app) {}

void TuiUI::pass_cancel() {
  const termkit::Worker* w = run_worker_.load();
  if (w && w->is_cancelled() && agent_) agent_->request_cancel();
}

template <class F>
void TuiUI::ui(F&& fn) {
  try {
    app_.call(std::forward<F>(fn));
  } catch (const termkit::LoopClosed&) {
    // The application is leaving; the run is being cancelled.
  }
}

void TuiUI::start(const std::string&, const std::string&, const std::string&, const std::string&) {}

void TuiUI::agent_text(const std::string& text) {
  pass_cancel();
  app_.set_busy_action("");
  ++text_seq_;
  ui([&] {
    ConversationLog& log = app_.log();
    if (!cur_ || !log.contains(*cur_)) {
      buf_.clear();
      cur_ = log.add_line(StyledText(), LineClass::assistant);
    }
    buf_ += text;
    log.append_text(*cur_, text);
  });
}

void TuiUI::agent_text_end() {
  pass_cancel();
  ui([&] {
    ConversationLog& log = app_.log();
    // The finished answer is shown again as Markdown; only the last entry
    // is replaced, so lines that came after it keep their place.
    if (cur_ && !blank(buf_) && log.contains(*cur_) && log.size() > 0 && log.is_last(*cur_)) {
      log.remove(*cur_);
      log.emplace<termkit::MarkdownItem>(buf_, markdown_palette(), line_look(LineClass::assistant));
    }
    cur_.reset();
    buf_.clear();
  });
}

void TuiUI::tool_call(const std::string& name, const std::string& detail) {
  pass_cancel();
  app_.set_busy_action("running " + name);
  ui([&] {
    std::string line = "● " + name;
    if (!detail.empty()) line += "(" + detail + ")";
    app_.add_line(StyledText(line), LineClass::tool);
  });
}

void TuiUI::tool_result(const std::string& summary, int extra_lines, bool is_error,
                        const std::optional<std::string>&) {
  ui([&] {
    std::string line = "  ⎿ " + summary;
    if (extra_lines > 0) line += " (+" + std::to_string(extra_lines) + " lines)";
    app_.add_line(StyledText(line, is_error ? fg(colors::RED) : fg(colors::DIM)), LineClass::result);
  });
}

void TuiUI::status(const std::string& msg, const std::string& style) {
  pass_cancel();
  ui([&] { app_.add_status(msg, style); });
}

bool TuiUI::approve(const std::string& action, const std::string& detail) {
  pass_cancel();
  // A one-shot answer: the first of the dialog's answer or its closing.
  auto answer = std::make_shared<std::promise<bool>>();
  auto set = std::make_shared<std::once_flag>();
  auto future = answer->get_future();
  try {
    app_.call([&] {
      app_.open_approval(std::make_unique<ConfirmScreen>(action, detail), [answer, set](bool yes) {
        std::call_once(*set, [&] { answer->set_value(yes); });
      });
    });
  } catch (const termkit::LoopClosed&) {
    return false;
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;
  }
}

bool TuiUI::confirm(const std::string& action, const std::string& detail) { return approve(action, detail); }

bool TuiUI::confirm_diff(const std::string& title, const std::string& diff) {
  return approve("apply change", title + (diff.empty() ? "" : "\n\n" + diff));
}

std::vector<engine::AskAnswer> TuiUI::ask(const engine::Json& questions) {
  // The question dialog joins with the dialogs; until then an interview is
  // skipped (an empty answer), which the engine treats as cancelled.
  if (engine::ask_question_list(questions).empty()) return {};
  status("questions are not available in this build; skipped", "yellow");
  return {};
}

void TuiUI::artifact(const engine::Json& meta) {
  std::string name = meta.value("filename", std::string());
  if (name.empty()) name = meta.value("key", std::string("artifact")) + "." + meta.value("ext", std::string("txt"));
  ui([&] {
    StyledText line;
    line.append("● ", fg(colors::GREEN));
    line.append("Artifact(", fg({}, termkit::ATTR_BOLD));
    line.append("\"" + name + "\"", fg(colors::GREEN, termkit::ATTR_BOLD));
    line.append(")", fg({}, termkit::ATTR_BOLD));
    app_.add_line(line, LineClass::status);
  });
}

void TuiUI::todos(const engine::Json&) {}

void TuiUI::replay(const std::vector<engine::Json>& messages) {
  ui([&] {
    for (const auto& m : messages) {
      if (!m.is_object()) continue;
      const std::string role = m.value("role", std::string());
      if (role != "user" && role != "assistant") continue;
      std::string text = engine::Adapter::content_to_text(m.contains("content") ? m["content"] : engine::Json());
      if (blank(text)) continue;
      app_.add_line(StyledText(text), role == "user" ? LineClass::user : LineClass::assistant);
    }
  });
}

void TuiUI::finish(bool ok, const std::optional<std::string>& note) {
  if (note) status(*note, "yellow");
  ui([&] {
    if (ok) app_.add_line(StyledText("✓ done", fg(colors::GREEN)), LineClass::done);
    else app_.add_line(StyledText("stopped", fg(colors::YELLOW)), LineClass::done);
  });
}

}  // namespace kestrove::tui
