#pragma once
// An AgentUI for unit tests: records every call as an event (name and JSON
// arguments) and answers the blocking questions from a script.
// Header-only so that kestrove_testing does not need the engine library.
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/agent_ui.hpp"

namespace kestrove::testing {

/// One recorded call: the operation's name and its arguments by name. The
/// blocking operations also record their answer under "answer".
struct UIEvent {
  std::string name;
  engine::Json args;
};

/// Records every call; every member is thread-safe. Scripted answers are
/// used in order; when a queue is empty, confirm and confirm_diff give the
/// default answer (false unless set) and ask gives an empty list.
class RecordingUI : public engine::AgentUI {
 public:
  // ---- scripting -------------------------------------------------------
  void push_confirm(bool answer) { with_lock([&] { confirms_.push_back(answer); }); }
  void push_confirm_diff(bool answer) { with_lock([&] { confirm_diffs_.push_back(answer); }); }
  void set_default_confirm(bool answer) { with_lock([&] { default_confirm_ = answer; }); }
  void push_ask(std::vector<engine::AskAnswer> answers) {
    with_lock([&] { asks_.emplace_back(std::move(answers)); });
  }
  /// The next ask throws e.
  template <class E>
  void push_ask_error(E e) {
    with_lock([&] { asks_.emplace_back(std::make_exception_ptr(std::move(e))); });
  }
  void set_has_thinking(bool on) { has_thinking_ = on; }
  void set_has_file_diff(bool on) { has_file_diff_ = on; }
  /// Called after each event is recorded (outside the lock), on the
  /// calling thread; lets a test react, e.g. cancel during a question.
  void set_on_event(std::function<void(const UIEvent&)> hook) {
    with_lock([&] { on_event_ = std::move(hook); });
  }

  // ---- records ---------------------------------------------------------
  std::vector<UIEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  /// The names of all events, in order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  /// The arguments of every event of one name, in order.
  std::vector<engine::Json> named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<engine::Json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.args);
    return out;
  }
  std::size_t count(const std::string& name) const { return named(name).size(); }
  /// All agent_text chunks joined.
  std::string streamed_text() const {
    std::string out;
    for (const auto& a : named("agent_text")) out += a["text"].get<std::string>();
    return out;
  }
  void clear() {
    with_lock([&] { events_.clear(); });
  }

  // ---- AgentUI ---------------------------------------------------------
  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override {
    record("start", {{"model", model}, {"provider", provider}, {"cwd", cwd}, {"mode", mode}});
  }
  void agent_text(const std::string& text) override { record("agent_text", {{"text", text}}); }
  void agent_text_end() override { record("agent_text_end", engine::Json::object()); }
  void tool_call(const std::string& name, const std::string& detail) override {
    record("tool_call", {{"name", name}, {"detail", detail}});
  }
  void tool_result(const std::string& summary, int extra_lines, bool is_error,
                   const std::optional<std::string>& full = std::nullopt) override {
    record("tool_result", {{"summary", summary},
                           {"extra_lines", extra_lines},
                           {"is_error", is_error},
                           {"full", full ? engine::Json(*full) : engine::Json()}});
  }
  void status(const std::string& msg, const std::string& style = "dim") override {
    record("status", {{"msg", msg}, {"style", style}});
  }
  bool confirm(const std::string& action, const std::string& detail) override {
    bool answer = next_bool(confirms_);
    record("confirm", {{"action", action}, {"detail", detail}, {"answer", answer}});
    return answer;
  }
  bool confirm_diff(const std::string& title, const std::string& diff) override {
    bool answer = next_bool(confirm_diffs_);
    record("confirm_diff", {{"title", title}, {"diff", diff}, {"answer", answer}});
    return answer;
  }
  std::vector<engine::AskAnswer> ask(const engine::Json& questions) override {
    AskScript next = std::vector<engine::AskAnswer>{};
    with_lock([&] {
      if (asks_.empty()) return;
      next = std::move(asks_.front());
      asks_.pop_front();
    });
    if (auto* err = std::get_if<std::exception_ptr>(&next)) {
      record("ask", {{"questions", questions}, {"answer", nullptr}});
      std::rethrow_exception(*err);
    }
    auto answers = std::get<std::vector<engine::AskAnswer>>(next);
    record("ask", {{"questions", questions}, {"answer", engine::ask_answers_to_json(answers)}});
    return answers;
  }
  void artifact(const engine::Json& meta) override { record("artifact", {{"meta", meta}}); }
  void todos(const engine::Json& items) override { record("todos", {{"items", items}}); }
  void replay(const std::vector<engine::Json>& messages) override {
    record("replay", {{"messages", messages}});
  }
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override {
    record("finish", {{"ok", ok}, {"note", note ? engine::Json(*note) : engine::Json()}});
  }
  bool has_thinking() const override { return has_thinking_; }
  void thinking(const std::string& text) override { record("thinking", {{"text", text}}); }
  bool has_file_diff() const override { return has_file_diff_; }
  void file_diff(const std::string& path, const std::string& diff) override {
    record("file_diff", {{"path", path}, {"diff", diff}});
  }

 private:
  using AskScript = std::variant<std::vector<engine::AskAnswer>, std::exception_ptr>;

  template <class F>
  void with_lock(F&& f) {
    std::lock_guard lock(mu_);
    f();
  }
  bool next_bool(std::deque<bool>& queue) {
    std::lock_guard lock(mu_);
    if (queue.empty()) return default_confirm_;
    bool b = queue.front();
    queue.pop_front();
    return b;
  }
  void record(const char* name, engine::Json args) {
    UIEvent ev{name, std::move(args)};
    std::function<void(const UIEvent&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      hook = on_event_;
    }
    if (hook) hook(ev);
  }

  mutable std::mutex mu_;
  std::vector<UIEvent> events_;
  std::deque<bool> confirms_;
  std::deque<bool> confirm_diffs_;
  bool default_confirm_ = false;
  std::deque<AskScript> asks_;
  std::atomic<bool> has_thinking_{false};
  std::atomic<bool> has_file_diff_{false};
  std::function<void(const UIEvent&)> on_event_;
};

}  // namespace kestrove::testing
