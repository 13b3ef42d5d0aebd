#pragma once
// The interface through which the agent loop talks to every model provider,
// and the records that pass between the loop, the adapters and the tools.
//
// The records carry JSON values, so this header needs the full JSON type.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrove::engine {

using Json = nlohmann::ordered_json;

/// One tool call the model asked for.
struct ToolCall {
  std::string id;    ///< the provider's id; the matching ToolOutcome carries it back
  std::string name;  ///< built-in, "mcp__<server>__<tool>" or "browser_<action>"
  Json input = Json::object();  ///< the parsed arguments
  /// The arguments arrived cut (not one whole JSON object): the call must
  /// not run; the model is told instead.
  bool input_cut = false;
};

/// The result given for a call whose arguments arrived cut.
inline constexpr const char* CUT_CALL_RESULT =
    "ERROR: the arguments of this call were cut off before they were complete, so it was not run. "
    "Send the call again with complete arguments (split very large content into several calls).";

/// The outcome of one model turn.
struct TurnResult {
  std::string text;                 ///< all answer text of the turn, in order
  std::vector<ToolCall> tool_calls; ///< in the model's order
  /// "tool_use" when a tool call is present; else "max_tokens"; else "end".
  std::string stop_reason = "end";
};

/// One tool result going back to the model.
struct ToolOutcome {
  std::string id;
  std::string content;  ///< a text beginning "ERROR" is an error result
  bool is_error = false;
};

/// Callbacks of one streamed turn.
using TextCallback = std::function<void(const std::string&)>;
using CancelCheck = std::function<bool()>;

/// One provider-shaped conversation. Driven by one thread at a time (the
/// agent's worker); estimate_tokens and total_tokens may be read from other
/// threads, where a stale value is harmless.
class Adapter {
 public:
  explicit Adapter(std::string system) : system_(std::move(system)) {}
  virtual ~Adapter() = default;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  /// Releases the provider client; errors ignored; safe to call twice.
  virtual void close() {}
  /// Appends a plain user message.
  virtual void add_user(const std::string& text) = 0;
  /// Appends a user message with images; default drops the images.
  virtual void add_user_multimodal(const std::string& text, const std::vector<std::string>& images) {
    (void)images;
    add_user(text);
  }
  /// One streamed model call. Appends the assistant message to the history
  /// before it returns; provider errors pass through unchanged.
  virtual TurnResult run_turn(const std::vector<Json>& tools, const TextCallback& on_text,
                              const CancelCheck& should_cancel = nullptr,
                              const TextCallback& on_thinking = nullptr) = 0;
  /// Appends the results of the last turn's calls.
  virtual void add_tool_results(const std::vector<ToolOutcome>& results) = 0;
  /// The conversation without the system prompt, in the stored shape.
  virtual std::vector<Json> dump_messages() const = 0;
  /// Calls fn with the conversation as dump_messages() gives it. An adapter
  /// may lend its own messages rather than copy them (a resumed session's
  /// replay); its lock may then be held during fn, so fn must neither call
  /// this adapter nor wait for a thread that does.
  virtual void lend_messages(const std::function<void(const std::vector<Json>&)>& fn) {
    fn(dump_messages());
  }
  /// Appends previously dumped messages unchanged.
  virtual void restore_messages(const std::vector<Json>& messages) = 0;
  /// The same, taking over the messages (a loaded session's, which nothing
  /// else needs): an adapter may move them instead of copying.
  virtual void restore_messages(std::vector<Json>&& messages) {
    restore_messages(static_cast<const std::vector<Json>&>(messages));
  }
  /// Summarises older messages near the limit; the number compacted, or none.
  virtual std::optional<int> maybe_compact(long context_limit, bool aggressive = false) {
    (void)context_limit;
    (void)aggressive;
    return std::nullopt;
  }
  /// Why the last maybe_compact changed nothing when it tried and failed
  /// (its summary request failed or came back empty); empty otherwise.
  virtual std::string compaction_failure() const { return {}; }
  /// Hard-truncates message texts until the conversation fits; characters removed.
  virtual long force_fit(long context_limit) {
    (void)context_limit;
    return 0;
  }
  /// Whether the last force_fit cut a message the user wrote, rather than
  /// only tool output.
  virtual bool fit_cut_input() const { return false; }
  /// Rough token count: characters of the system prompt and of every
  /// message's content text and tool-call arguments, divided by 4.
  virtual long estimate_tokens() const;
  /// Drops the message at index and everything after; the number removed.
  virtual int rewind_to(long index) {
    (void)index;
    return 0;
  }
  /// Running sum of provider-reported token usage (0 where not counted).
  virtual long total_tokens() const { return 0; }

  const std::string& system() const { return system_; }
  void set_system(std::string system) { system_ = std::move(system); }

  /// Who hears, with its reason, that a turn's request is being sent again
  /// by the client's own repeats (may be empty). Set between turns.
  void set_resend_notice(std::function<void(const std::string& why)> notice) { resend_notice_ = std::move(notice); }

  /// The text of a message content: a text is itself; a list gives its text
  /// parts and "[image]" for image parts, joined with blanks.
  static std::string content_to_text(const Json& content);

 protected:
  std::string system_;
  std::function<void(const std::string& why)> resend_notice_;
};

/// A data URL for an image file, or none when it cannot be read.
std::optional<std::string> image_data_url(const std::string& path);

/// A chat-completions content list: a text part (when text is not empty),
/// then one image part per readable image.
Json openai_multimodal_content(const std::string& text, const std::vector<std::string>& images);

}  // namespace kestrove::engine
