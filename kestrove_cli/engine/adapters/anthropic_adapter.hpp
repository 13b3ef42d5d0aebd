#pragma once
// The adapter for Claude models over the Anthropic messages interface, with
// the user's own key (ANTHROPIC_API_KEY). The conversation is kept in the
// messages-interface block shape; assistant messages hold the reply's
// content blocks exactly as they streamed in, thinking blocks and their
// signatures included, because the provider checks them when they are sent
// back.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrove_cli/engine/adapters/anthropic_client.hpp"
#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/engine/adapters/chat_client.hpp"
#include "kestrove_cli/engine/adapters/stream_end.hpp"

namespace kestrove::engine {

/// Effort level and output limit when none is given.
inline constexpr const char* ANTHROPIC_DEFAULT_EFFORT = "xhigh";
inline constexpr int ANTHROPIC_DEFAULT_MAX_TOKENS = 32000;

/// Threads: one worker thread drives the adapter; estimate_tokens and
/// dump_messages may also be called from other threads (the history is
/// behind a lock).
class AnthropicAdapter : public Adapter {
 public:
  /// Reads ANTHROPIC_API_KEY (throws AuthError when it is unset or empty)
  /// and ANTHROPIC_BASE_URL (the provider's own address when unset). effort
  /// is sent unchecked. overrides: the transport, time-outs and repeats of
  /// the client, for tests.
  AnthropicAdapter(std::string system, std::string model, std::string effort = ANTHROPIC_DEFAULT_EFFORT,
                   int max_tokens = ANTHROPIC_DEFAULT_MAX_TOKENS, ClientOverrides overrides = {});
  ~AnthropicAdapter() override;

  /// Releases the client; a later turn builds a new one.
  void close() override;
  /// Appends {role "user", content text}.
  void add_user(const std::string& text) override;
  /// Appends a user message of image blocks (the readable PNG, JPEG, GIF
  /// and WebP files, as base64) followed by a text block; the plain text
  /// when no image is usable.
  void add_user_multimodal(const std::string& text, const std::vector<std::string>& images) override;
  /// One streamed turn with adaptive thinking and the effort level; when
  /// the provider refuses those fields (HTTP 400 naming "thinking",
  /// "effort" or "output_config") the turn is sent once more without them.
  /// A started stream runs to its end: should_cancel and on_thinking are
  /// not used. Any error passes out with nothing appended.
  TurnResult run_turn(const std::vector<Json>& tools, const TextCallback& on_text,
                      const CancelCheck& should_cancel = nullptr,
                      const TextCallback& on_thinking = nullptr) override;
  /// One user message of tool_result blocks, in the order given.
  void add_tool_results(const std::vector<ToolOutcome>& results) override;
  /// Every message as {role, content}; content blocks unchanged.
  std::vector<Json> dump_messages() const override;
  /// Appends the messages; those of the chat-completions shape are turned
  /// into the block shape first, block-shaped ones are kept as they are.
  void restore_messages(const std::vector<Json>& messages) override;
  void restore_messages(std::vector<Json>&& messages) override;
  /// The chat adapters' compaction in the block shape: unless aggressive,
  /// nothing below 75 % of the limit; the older part (up to the first user
  /// prompt from 60 % of the list on, or, aggressive, what does not fit
  /// half the limit) is summarised by one request to the same model (no
  /// tools, 1500 tokens) and replaced by the summary note. The number of
  /// messages summarised, or none (also when the summary cannot be had, or
  /// the calling thread's cancel test said stop before it was used).
  std::optional<int> maybe_compact(long context_limit, bool aggressive = false) override;
  /// Cuts the longest texts (text blocks, tool results) until the estimate
  /// is at most 60 % of the limit; the characters removed.
  long force_fit(long context_limit) override;
  bool fit_cut_input() const override;
  /// System prompt, text blocks, tool_use inputs and tool results, in
  /// characters, divided by 4.
  long estimate_tokens() const override;
  /// Drops the message at index and everything after; the number removed
  /// (0 for an index outside the list).
  int rewind_to(long index) override;

  const std::string& model() const { return model_; }
  const std::string& effort() const { return effort_; }
  int max_tokens() const { return max_tokens_; }
  /// Where requests go: base_url() + "/v1/messages".
  const std::string& base_url() const { return options_.base_url; }

  /// The request of one turn: model, max_tokens, system (when not empty),
  /// the messages and the tools as given; full adds `thinking` {type
  /// "adaptive"} and `output_config` {effort}. Exposed for tests.
  Json turn_request(const std::vector<Json>& tools, bool full) const;

 private:
  void append(Json message);

  std::string model_;
  std::string effort_;
  int max_tokens_;
  MessagesClientOptions options_;
  std::unique_ptr<MessagesClient> client_;
  CutStreamCount cut_streams_;

  mutable std::mutex mutex_;  // guards messages_
  bool fit_cut_input_ = false;  // guarded by mutex_
  std::vector<Json> messages_;
};

/// Installs the builder of AnthropicAdapter in build_adapter. Called once
/// at program start; safe to call again. Thread-safe.
void register_anthropic_adapter();

}  // namespace kestrove::engine
