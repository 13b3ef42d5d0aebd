#pragma once
// The event contract between the agent engine and every front end. The
// engine never writes to a terminal or window itself: everything it shows and
// every question it puts to the user goes through an AgentUI.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::engine {

using Json = nlohmann::ordered_json;

/// One answer of an `ask` interview: the question text and the chosen
/// labels or custom texts typed by the user (empty when skipped).
struct AskAnswer {
  std::string question;
  std::vector<std::string> answers;

  bool operator==(const AskAnswer&) const = default;
};

/// One option of a question, normalised from the model's form (a plain
/// label text, or an object with `label`, `description`, `recommended`).
struct AskOption {
  std::string label;
  std::string description;
  bool recommended = false;

  bool operator==(const AskOption&) const = default;
};

/// The question text of one question record ("" when missing). Pure.
std::string ask_question_text(const Json& question);
/// Whether a question record allows several choices (`multiSelect`). Pure.
bool ask_multi_select(const Json& question);
/// The key of a question record that only a person may answer (a consent):
/// a front end that cannot ask leaves it unanswered instead of taking the
/// recommended or first option.
inline constexpr const char* ASK_NEEDS_PERSON = "needs_person";
/// Whether a question record carries ASK_NEEDS_PERSON true. Pure.
bool ask_needs_person(const Json& question);
/// The normalised options of one question record (empty when it has none). Pure.
std::vector<AskOption> ask_options(const Json& question);
/// The elements of an `ask` questions value: a list stays as it is, anything
/// else (missing, null, not a list) counts as empty. Pure.
std::vector<Json> ask_question_list(const Json& questions);

/// Answer records as JSON ({"question", "answers"} per record) and back; a
/// malformed element reads as a record with empty fields. Pure.
Json ask_answers_to_json(const std::vector<AskAnswer>& answers);
std::vector<AskAnswer> ask_answers_from_json(const Json& value);

/// The front-end contract. Thirteen required operations in slot order, and
/// two optional ones (`thinking`, `file_diff`) whose presence a UI reports
/// through has_thinking()/has_file_diff(); the engine calls an optional
/// operation only when the UI has it. A wrapper that mirrors events forwards
/// the presence answers of the UI it wraps.
///
/// Threads: the engine calls every operation on the thread running the task,
/// except `status`, which sub-agent and workflow threads may call at any
/// time; an implementation must make `status` safe against the others.
/// `confirm`, `confirm_diff` and `ask` block the calling thread until
/// answered.
///
/// Overrides should repeat the default arguments below: C++ binds defaults
/// by the static type of the call.
class AgentUI {
 public:
  virtual ~AgentUI() = default;

  /// 1. A session opened; called once, before anything else of the session.
  /// mode is the permission mode's name.
  virtual void start(const std::string& model, const std::string& provider, const std::string& cwd,
                     const std::string& mode) = 0;
  /// 2. One streamed chunk of the model's answer.
  virtual void agent_text(const std::string& text) = 0;
  /// 3. The answer of one model turn is complete; also called after a turn
  /// that streamed no text.
  virtual void agent_text_end() = 0;
  /// 4. A tool is about to run; detail is a one-line summary (may be empty).
  virtual void tool_call(const std::string& name, const std::string& detail) = 0;
  /// 5. A tool's outcome: the first line of its output, the number of line
  /// breaks in the whole output, whether it is an error result, and the
  /// whole output when the caller has it.
  virtual void tool_result(const std::string& summary, int extra_lines, bool is_error,
                           const std::optional<std::string>& full = std::nullopt) = 0;
  /// 6. One line of progress; style is "dim", "yellow", "green", "cyan" or
  /// "red". May be called from any thread.
  virtual void status(const std::string& msg, const std::string& style = "dim") = 0;
  /// 7. Blocking yes/no approval of one action; true = allowed.
  virtual bool confirm(const std::string& action, const std::string& detail) = 0;
  /// 8. Blocking approval of a file change shown as a unified diff; true = apply.
  virtual bool confirm_diff(const std::string& title, const std::string& diff) = 0;
  /// 9. Blocking multiple-choice interview. questions is the list of question
  /// records as the model sent it (any other value counts as empty); the
  /// result has one record per question in order, or is empty when the user
  /// cancelled. May throw; the engine then treats the interview as skipped.
  virtual std::vector<AskAnswer> ask(const Json& questions) = 0;
  /// 10. An artifact was created or updated. meta holds `title`, `type`,
  /// `version`, `url`, `local_path`, `filename`, `key`, `ext`, `artifact_id`,
  /// any of them possibly missing.
  virtual void artifact(const Json& meta) = 0;
  /// 11. The to-do list was replaced: a list of {`content`, `status`} with
  /// status "pending", "in_progress" or "completed".
  virtual void todos(const Json& items) = 0;
  /// 12. A restored conversation, exactly as the adapter dumped it.
  virtual void replay(const std::vector<Json>& messages) = 0;
  /// 12a. The newest messages of a restored conversation whose older
  /// messages (older of them, older_bytes of the stored text) are still
  /// being read; the agent has them all before its next task. Default:
  /// replay of the newest ones alone.
  virtual void replay_newest(const std::vector<Json>& newest, std::size_t older, std::size_t older_bytes) {
    (void)older;
    (void)older_bytes;
    replay(newest);
  }
  /// 13. The task ended: ok false when it was stopped; note a short reason.
  /// Called at most once per task, never for a task that ends in an error.
  virtual void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) = 0;

  /// A warning the user must see even in a run whose output is read by a
  /// script (an unusable settings file). Default: a "yellow" status line.
  virtual void warning(const std::string& msg) { status(msg, "yellow"); }

  /// Optional: why the next approval is needed although the permission mode
  /// alone would have let the call run (a settings file that cannot be
  /// read, a dangerous command, a program a rule may cover). Called on the
  /// task's thread right before that confirm or confirm_diff; a front end
  /// that cannot ask names it in its refusal. Default: nothing.
  virtual void approval_reason(const std::string& reason) { (void)reason; }

  /// Whether confirm and confirm_diff can reach someone who answers (false
  /// for a front end with no terminal to ask on): a refusal then is not a
  /// person's answer, and the model is told so. Default: true.
  virtual bool can_approve() const { return true; }

  /// Whether this UI has the optional `thinking` operation.
  virtual bool has_thinking() const { return false; }
  /// Optional: one streamed chunk of the model's reasoning.
  virtual void thinking(const std::string& text) { (void)text; }
  /// Whether this UI has the optional `file_diff` operation.
  virtual bool has_file_diff() const { return false; }
  /// Optional: an edit of path was applied; diff was computed before it.
  virtual void file_diff(const std::string& path, const std::string& diff) {
    (void)path;
    (void)diff;
  }
};

}  // namespace kestrove::engine
