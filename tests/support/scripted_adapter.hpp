#pragma once
// A model adapter for unit tests of the agent loop: it replays scripted
// turns in the chat-completions shape and records every call made to it.
// Header-only so that kestrove_testing does not need the engine library;
// include it only from tests that link kestrove_engine.
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/adapters/base.hpp"

namespace kestrove::testing {

/// One scripted model turn.
struct ScriptedTurn {
  std::vector<std::string> pieces = {};    ///< answer text, streamed piece by piece
  std::vector<std::string> thinking = {};  ///< reasoning pieces, streamed before the text
  std::vector<engine::ToolCall> tool_calls = {};
  /// Stop reason; empty means "tool_use" when there are calls, else "end".
  std::string stop_reason = {};
  /// Thrown after the pieces were streamed, leaving the history untouched.
  std::exception_ptr error = {};
  /// Runs at the start of the turn (e.g. to set a cancel flag).
  std::function<void()> before = {};

  static ScriptedTurn text(std::string t) {
    ScriptedTurn s;
    s.pieces.push_back(std::move(t));
    return s;
  }
  static ScriptedTurn calls(std::vector<engine::ToolCall> c, std::string t = {}) {
    ScriptedTurn s;
    if (!t.empty()) s.pieces.push_back(std::move(t));
    s.tool_calls = std::move(c);
    return s;
  }
  template <class E>
  static ScriptedTurn fail(E e) {
    ScriptedTurn s;
    s.error = std::make_exception_ptr(std::move(e));
    return s;
  }
};

/// What one run_turn call received.
struct TurnCallRecord {
  std::vector<engine::Json> tools;  ///< the generic schemas offered
  bool had_cancel_check = false;
  bool had_thinking_callback = false;

  /// The names of the offered tools, in order.
  std::vector<std::string> tool_names() const {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.value("name", ""));
    return out;
  }
};

/// Replays ScriptedTurns; every public member is safe to call from any
/// thread (one lock guards the state; callbacks run outside it).
class ScriptedAdapter : public engine::Adapter {
 public:
  explicit ScriptedAdapter(std::string system = "system prompt") : Adapter(std::move(system)) {}

  // ---- scripting -------------------------------------------------------
  void push(ScriptedTurn turn) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(turn));
  }
  /// When the script runs out, replay the last turn again instead of failing.
  void set_repeat_last(bool on) {
    std::lock_guard lock(mu_);
    repeat_last_ = on;
  }
  /// Overrides estimate_tokens (none = the real character estimate).
  void set_estimate(std::optional<long> tokens) {
    std::lock_guard lock(mu_);
    estimate_ = tokens;
  }
  /// Results of successive maybe_compact calls (then none); a compaction
  /// lowers an overridden estimate to after_estimate when given.
  void push_compact_result(std::optional<int> removed, std::optional<long> after_estimate = {}) {
    std::lock_guard lock(mu_);
    compact_results_.push_back({removed, after_estimate});
  }
  /// Results of successive force_fit calls (then 0).
  /// cut_input: the cut took a message the user wrote.
  void push_force_fit_result(long removed, std::optional<long> after_estimate = {}, bool cut_input = false) {
    std::lock_guard lock(mu_);
    force_fit_results_.push_back({removed, after_estimate, cut_input});
  }
  void set_total_tokens(long n) {
    std::lock_guard lock(mu_);
    total_tokens_ = n;
  }

  // ---- records ---------------------------------------------------------
  /// Every operation called, in order ("add_user", "run_turn", ...).
  std::vector<std::string> calls() const { return locked(calls_); }
  std::vector<std::string> user_texts() const { return locked(user_texts_); }
  std::vector<std::vector<std::string>> user_images() const { return locked(user_images_); }
  std::vector<std::vector<engine::ToolOutcome>> tool_results() const { return locked(results_); }
  std::vector<TurnCallRecord> turns() const { return locked(turns_); }
  /// (limit, aggressive) of every maybe_compact call.
  std::vector<std::pair<long, bool>> compact_calls() const { return locked(compact_calls_); }
  std::vector<long> force_fit_calls() const { return locked(force_fit_calls_); }
  int close_count() const { return locked(closes_); }
  std::size_t turns_left() const { return locked(script_).size(); }

  // ---- Adapter ---------------------------------------------------------
  void close() override { note("close", [&] { ++closes_; }); }

  void add_user(const std::string& text) override {
    note("add_user", [&] {
      user_texts_.push_back(text);
      user_images_.emplace_back();
      messages_.push_back({{"role", "user"}, {"content", text}});
    });
  }

  void add_user_multimodal(const std::string& text,
                           const std::vector<std::string>& images) override {
    engine::Json content = engine::openai_multimodal_content(text, images);
    bool any_image = false;
    for (const auto& part : content) any_image = any_image || part.value("type", "") == "image_url";
    note("add_user_multimodal", [&] {
      user_texts_.push_back(text);
      user_images_.push_back(images);
      // Without a readable image the message stays plain text.
      if (any_image)
        messages_.push_back({{"role", "user"}, {"content", content}});
      else
        messages_.push_back({{"role", "user"}, {"content", text}});
    });
  }

  engine::TurnResult run_turn(const std::vector<engine::Json>& tools,
                              const engine::TextCallback& on_text,
                              const engine::CancelCheck& should_cancel = nullptr,
                              const engine::TextCallback& on_thinking = nullptr) override {
    ScriptedTurn turn;
    note("run_turn", [&] {
      turns_.push_back({tools, static_cast<bool>(should_cancel), static_cast<bool>(on_thinking)});
      if (script_.empty() && !(repeat_last_ && last_)) {
        turn.error = std::make_exception_ptr(
            std::logic_error("ScriptedAdapter: no scripted turn left"));
        return;
      }
      if (!script_.empty()) {
        last_ = script_.front();
        script_.pop_front();
      }
      turn = *last_;
    });
    if (turn.before) turn.before();
    if (on_thinking)
      for (const auto& t : turn.thinking) on_thinking(t);
    engine::TurnResult result;
    for (const auto& piece : turn.pieces) {
      // Like the streaming adapters: stop reading once cancelled.
      if (should_cancel && should_cancel()) break;
      if (on_text) on_text(piece);
      result.text += piece;
    }
    if (turn.error) std::rethrow_exception(turn.error);
    result.tool_calls = turn.tool_calls;
    result.stop_reason = !turn.stop_reason.empty() ? turn.stop_reason
                         : result.tool_calls.empty() ? "end"
                                                     : "tool_use";
    engine::Json msg = {{"role", "assistant"},
                        {"content", result.text.empty() ? engine::Json() : engine::Json(result.text)}};
    if (!result.tool_calls.empty()) {
      engine::Json tc = engine::Json::array();
      for (const auto& c : result.tool_calls)
        tc.push_back({{"id", c.id},
                      {"type", "function"},
                      {"function", {{"name", c.name}, {"arguments", c.input.dump()}}}});
      msg["tool_calls"] = tc;
    }
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(msg));
    return result;
  }

  void add_tool_results(const std::vector<engine::ToolOutcome>& results) override {
    note("add_tool_results", [&] {
      results_.push_back(results);
      for (const auto& r : results)
        messages_.push_back({{"role", "tool"},
                             {"tool_call_id", r.id},
                             {"name", tool_name_for(r.id)},
                             {"content", r.content}});
    });
  }

  std::vector<engine::Json> dump_messages() const override { return locked(messages_); }

  void restore_messages(const std::vector<engine::Json>& messages) override {
    note("restore_messages",
         [&] { messages_.insert(messages_.end(), messages.begin(), messages.end()); });
  }

  /// What compaction_failure answers from now on.
  void set_compaction_failure(std::string why) {
    std::lock_guard lock(mu_);
    compaction_failure_ = std::move(why);
  }
  std::string compaction_failure() const override { return locked(compaction_failure_); }

  std::optional<int> maybe_compact(long context_limit, bool aggressive = false) override {
    std::optional<int> out;
    note("maybe_compact", [&] {
      compact_calls_.emplace_back(context_limit, aggressive);
      if (compact_results_.empty()) return;
      auto [removed, after] = compact_results_.front();
      compact_results_.pop_front();
      if (after) estimate_ = after;
      out = removed;
    });
    return out;
  }

  long force_fit(long context_limit) override {
    long out = 0;
    note("force_fit", [&] {
      force_fit_calls_.push_back(context_limit);
      if (force_fit_results_.empty()) return;
      auto [removed, after, input] = force_fit_results_.front();
      force_fit_results_.pop_front();
      if (after) estimate_ = after;
      fit_cut_input_ = input;
      out = removed;
    });
    return out;
  }
  bool fit_cut_input() const override { return locked(fit_cut_input_); }

  long estimate_tokens() const override {
    {
      std::lock_guard lock(mu_);
      if (estimate_) return *estimate_;
    }
    return Adapter::estimate_tokens();
  }

  int rewind_to(long index) override {
    int removed = 0;
    note("rewind_to", [&] {
      if (index < 0 || index >= static_cast<long>(messages_.size())) return;
      removed = static_cast<int>(messages_.size() - static_cast<std::size_t>(index));
      messages_.resize(static_cast<std::size_t>(index));
    });
    return removed;
  }

  long total_tokens() const override { return locked(total_tokens_); }

 private:
  template <class F>
  void note(const char* name, F&& body) {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
    body();
  }
  template <class T>
  T locked(const T& value) const {
    std::lock_guard lock(mu_);
    return value;
  }
  // The tool's name from the newest assistant message that called id.
  std::string tool_name_for(const std::string& id) const {
    for (auto m = messages_.rbegin(); m != messages_.rend(); ++m) {
      auto tc = m->find("tool_calls");
      if (tc == m->end()) continue;
      for (const auto& c : *tc)
        if (c.value("id", "") == id)
          return c.value("function", engine::Json::object()).value("name", "tool");
    }
    return "tool";
  }

  mutable std::mutex mu_;
  std::deque<ScriptedTurn> script_;
  std::optional<ScriptedTurn> last_;
  bool repeat_last_ = false;
  std::optional<long> estimate_;
  std::deque<std::pair<std::optional<int>, std::optional<long>>> compact_results_;
  std::string compaction_failure_;
  std::deque<std::tuple<long, std::optional<long>, bool>> force_fit_results_;
  bool fit_cut_input_ = false;
  long total_tokens_ = 0;

  std::vector<engine::Json> messages_;
  std::vector<std::string> calls_;
  std::vector<std::string> user_texts_;
  std::vector<std::vector<std::string>> user_images_;
  std::vector<std::vector<engine::ToolOutcome>> results_;
  std::vector<TurnCallRecord> turns_;
  std::vector<std::pair<long, bool>> compact_calls_;
  std::vector<long> force_fit_calls_;
  int closes_ = 0;
};

}  // namespace kestrove::testing
