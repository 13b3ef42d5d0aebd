#include "kestrove_cli/tui/bridge.hpp"


#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/termkit/event_loop.hpp"
#include "kestrove_cli/termkit/markdown.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/question_screen.hpp"
#include "kestrove_cli/tui/transcript_items.hpp"

namespace kestrove::tui {

using termkit::StyledText;

namespace {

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
  const long seq = text_seq_++;
  ui([&] {
    // An answer ends the reasoning block: reasoning after it opens a new one.
    app_._close_thinking();
    app_._note_text();
    ConversationLog& log = app_.log();
    if (!cur_ || !log.contains(*cur_)) {
      buf_.clear();
      cur_ = log.add_line(StyledText(), LineClass::assistant);
    }
    buf_ += text;
    log.append_text(*cur_, text);
    app_.scroll_log();
    app_._code_send([text, seq](link::CodeSession& s) { s.activity("text", Json{{"text", text}, {"seq", seq}}); });
  });
}

void TuiUI::agent_text_end() {
  pass_cancel();
  ui([&] {
    ConversationLog& log = app_.log();
    // The finished answer is drawn again as Markdown in its place.
    if (cur_ && !common::is_blank(buf_) && log.contains(*cur_)) {
      try {
        log.replace(*cur_, std::make_unique<termkit::MarkdownItem>(buf_, markdown_palette(),
                                                                  line_look(LineClass::assistant)));
        app_.scroll_log();
      } catch (...) {
      }
      app_._mount_copy_of(*cur_, buf_, "⧉ copy response");
    }
    if (!common::is_blank(buf_))
      app_._code_send([answer = buf_](link::CodeSession& s) { s.message("assistant", answer, Json()); });
    cur_.reset();
    buf_.clear();
  });
}

void TuiUI::thinking(const std::string& text) {
  pass_cancel();
  ui([&] { app_._append_thinking(text); });
}

void TuiUI::tool_call(const std::string& name, const std::string& detail) {
  pass_cancel();
  app_.set_busy_action("running " + name);
  ui([&] {
    app_._close_thinking();
    app_.add_line(tool_line(name, detail), LineClass::tool);
    app_._code_send(
        [name, detail](link::CodeSession& s) { s.activity("tool_call", Json{{"name", name}, {"detail", detail}}); });
  });
}

void TuiUI::tool_result(const std::string& summary, int extra_lines, bool is_error,
                        const std::optional<std::string>& full) {
  ui([&] {
    app_._add_tool_result(summary, full.value_or(std::string()), is_error, extra_lines);
    // The surfaces get the summary, never the full output.
    app_._code_send([summary, extra_lines, is_error](link::CodeSession& s) {
      s.activity("tool_result", Json{{"summary", summary}, {"extra_lines", extra_lines}, {"is_error", is_error}});
    });
  });
}

void TuiUI::file_diff(const std::string& path, const std::string& diff) {
  const DiffCounts counts = count_diff(diff);
  ui([&] {
    app_._add_file_diff(path, diff);
    const std::string summary = "Updated " + path + " (+" + std::to_string(counts.additions) + " -" +
                                std::to_string(counts.removals) + ")";
    app_._code_send([summary](link::CodeSession& s) {
      s.activity("tool_result", Json{{"summary", summary}, {"extra_lines", 0}, {"is_error", false}});
    });
  });
}

void TuiUI::status(const std::string& msg, const std::string& style) {
  pass_cancel();
  ui([&] {
    app_.add_status(msg, style);
    app_._code_send([msg](link::CodeSession& s) { s.activity("status", Json{{"msg", msg}}); });
  });
}

RaceResult TuiUI::race(const engine::Json& request, std::function<termkit::ViewHandle(LocalAnswer)> open) {
  DialogOps ops;
  ops.show = [&](LocalAnswer answer) { return app_.call([&] { return open(std::move(answer)); }); };
  ops.close = [&](termkit::ViewHandle h) {
    try {
      app_.call([&] { app_.close_view(h); });
    } catch (const termkit::LoopClosed&) {
    }
  };
  return race_approval(app_.approval_link(), request, ops);
}

namespace {

// The first line of text, cut to a transcript line's worth.
std::string short_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (common::cp_count(line) > 80) line = common::cp_prefix(line, 79) + "…";
  return line;
}

}  // namespace

bool TuiUI::confirm(const std::string& action, const std::string& detail) {
  pass_cancel();
  engine::Json req = {{"kind", "confirm"}, {"action", action},  {"detail", detail},
                      {"notify", true},    {"summary", "Approve: " + action}};
  // Whether the user said no here (not a stop or a surface's answer).
  auto refused_here = std::make_shared<std::atomic<bool>>(false);
  const bool approved = race(req, [&](LocalAnswer answer) {
                          return app_.open_agent_dialog(std::make_unique<ConfirmScreen>(action, detail),
                                                        [answer, refused_here](std::optional<bool> r) {
                                                          if (r && !*r) refused_here->store(true);
                                                          answer(r.value_or(false), nullptr);
                                                        });
                        }).approved;
  if (!approved && refused_here->load())
    ui([&] { app_.add_status("Denied: " + console::revealed(action) + " — " + console::revealed(short_line(detail))); });
  return approved;
}

bool TuiUI::confirm_diff(const std::string& title, const std::string& diff) {
  pass_cancel();
  const std::string action = "apply change";
  engine::Json req = {{"kind", "confirm"}, {"action", action},  {"detail", title},
                      {"notify", true},    {"summary", "Approve: " + action}};
  auto refused_here = std::make_shared<std::atomic<bool>>(false);
  const bool approved = race(req, [&](LocalAnswer answer) {
                          return app_.open_agent_dialog(std::make_unique<DiffScreen>(title, diff),
                                                        [answer, refused_here](std::optional<bool> r) {
                                                          if (r && !*r) refused_here->store(true);
                                                          answer(r.value_or(false), nullptr);
                                                        });
                        }).approved;
  if (!approved && refused_here->load())
    ui([&] { app_.add_status("Rejected the change to " + console::revealed(short_line(title))); });
  return approved;
}

std::vector<engine::AskAnswer> TuiUI::ask(const engine::Json& questions) {
  pass_cancel();
  const std::vector<engine::Json> list = engine::ask_question_list(questions);
  if (list.empty()) return {};
  std::string summary = engine::ask_question_text(list.front());
  if (summary.empty()) summary = "Input needed";
  engine::Json req = {{"kind", "choice"}, {"questions", questions}, {"notify", true}, {"summary", summary}};
  const RaceResult r = race(req, [&](LocalAnswer answer) {
    return app_.open_agent_dialog(std::make_unique<QuestionScreen>(questions),
                                  [answer](std::optional<std::vector<engine::AskAnswer>> got) {
                                    if (!got) return answer(false, nullptr);
                                    const engine::Json records = engine::ask_answers_to_json(*got);
                                    answer(true, &records);
                                  });
  });
  // A cancel, or a surface's answer without answers, is an empty list.
  if (!r.answers || !r.answers->is_array() || r.answers->empty()) return {};
  return engine::ask_answers_from_json(*r.answers);
}

void TuiUI::artifact(const engine::Json& meta) {
  ui([&] {
    app_.add_line(artifact_card(meta), LineClass::status);
    Json payload = Json::object();
    for (const char* key : {"artifact_id", "type", "title", "version", "url"})
      payload[key] = meta.is_object() && meta.contains(key) ? meta[key] : Json();
    app_._code_send([payload](link::CodeSession& s) { s.activity("artifact", payload); });
  });
}

void TuiUI::todos(const engine::Json& items) {
  const std::vector<PlanItem> list = plan_items(items);
  ui([&] {
    app_.set_todos(list);
    app_._add_todos_inline(list);
  });
}

void TuiUI::replay(const std::vector<engine::Json>& messages) {
  ui([&] { app_._replay(messages); });
}

void TuiUI::replay_newest(const std::vector<engine::Json>& newest, std::size_t older, std::size_t older_bytes) {
  ui([&] { app_._replay_newest(newest, older, older_bytes); });
}

void TuiUI::finish(bool ok, const std::optional<std::string>& note) {
  if (note) status(*note, "yellow");
  ui([&] {
    if (ok) app_.finalize_todos();
    if (ok) app_.add_line(StyledText("✓ done", fg(colors::GREEN)), LineClass::done);
    else app_.add_line(StyledText("stopped", fg(colors::YELLOW)), LineClass::done);
    const Json done{{"ok", ok}, {"note", note ? Json(*note) : Json()}};
    app_._code_send([done](link::CodeSession& s) { s.activity("done", done); });
    app_._code_mark_finished();
  });
}

}  // namespace kestrove::tui
