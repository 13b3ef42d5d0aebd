#pragma once
// The adapter family for OpenAI-compatible chat-completions providers: the
// message list, the streamed turn with tool-call assembly and reasoning
// pass-through, the tool-name back-fill, summary compaction, hard
// truncation, rewind, dump and restore. Subclasses only provide the client
// (KestroveAdapter: the maker's backend; LocalAdapter: the offline server).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/engine/adapters/chat_client.hpp"
#include "kestrove_cli/engine/adapters/stream_end.hpp"

namespace kestrove::engine {

/// Threads: one worker thread drives the adapter. estimate_tokens,
/// total_tokens and dump_messages may also be called from other threads
/// at any time (the history is behind a lock, the counter is atomic).
class FireworksAdapter : public Adapter {
 public:
  ~FireworksAdapter() override;

  void close() override;
  /// Appends {role "user", content text}.
  void add_user(const std::string& text) override;
  /// Appends a user message with the readable images as data URLs, or the
  /// plain text when no part results.
  void add_user_multimodal(const std::string& text, const std::vector<std::string>& images) override;
  /// One streamed turn. should_cancel is polled before each chunk (and
  /// while the server is silent): a cancel keeps what arrived and ends the
  /// turn normally. Any error passes out with nothing appended.
  TurnResult run_turn(const std::vector<Json>& tools, const TextCallback& on_text,
                      const CancelCheck& should_cancel = nullptr,
                      const TextCallback& on_thinking = nullptr) override;
  /// One tool message per outcome, named after the call it answers.
  void add_tool_results(const std::vector<ToolOutcome>& results) override;
  /// Every message but the system ones.
  std::vector<Json> dump_messages() const override;
  void lend_messages(const std::function<void(const std::vector<Json>&)>& fn) override;
  /// Appends the messages; messages of the messages-interface block shape
  /// are turned into the chat-completions shape first.
  void restore_messages(const std::vector<Json>& messages) override;
  void restore_messages(std::vector<Json>&& messages) override;
  /// Summarises the older part of the conversation (see compaction.hpp);
  /// the number of messages summarised, or none when nothing changed. The
  /// calling thread's cancel test (ThreadCancelScope) ends the summary
  /// request and leaves the conversation as it was.
  std::optional<int> maybe_compact(long context_limit, bool aggressive = false) override;
  std::string compaction_failure() const override { return compaction_failure_; }
  /// Hard-truncates the longest texts; the characters removed.
  long force_fit(long context_limit) override;
  bool fit_cut_input() const override;
  /// Characters of the whole message list divided by 4.
  long estimate_tokens() const override;
  /// Drops the dump's message at index and everything after it.
  int rewind_to(long index) override;
  /// Provider-reported usage of every streamed turn since construction.
  long total_tokens() const override { return total_tokens_.load(std::memory_order_relaxed); }

  /// The model name sent with each request.
  std::string model_path() const;
  int max_tokens() const { return max_tokens_; }

 protected:
  FireworksAdapter(std::string system, std::string model_path, int max_tokens);

  /// The client for the next request (a turn or a summary). Called on the
  /// worker thread right before the request; may rebuild the client.
  virtual ChatClient& client_for_request() = 0;
  /// Called at the start of every maybe_compact (before any test).
  virtual void before_compaction_check() {}
  /// The service refused the turn request's credentials (HTTP 401) before
  /// any answer: put a client with new credentials in client_ and say
  /// whether the request may be sent once more. Throws when new credentials
  /// cannot be had (the error says what the user must do).
  virtual bool renew_refused_credentials() { return false; }

  void set_model_path(std::string name);

  Json sampling_ = Json::object();    ///< extra sampling fields of turn requests
  Json extra_body_ = Json::object();  ///< extra fields of turn requests
  std::unique_ptr<ChatClient> client_;

 private:
  Json turn_request(const std::vector<Json>& tools) const;
  Json turn_body(const std::vector<Json>& tools, bool with_tools) const;
  /// turn_request serialised, with the tool table's text kept from the last
  /// turn when the tools are the same (it is most of a short request).
  std::string turn_request_text(const std::vector<Json>& tools) const;
  void append(Json message);

  CutStreamCount cut_streams_;
  mutable std::mutex mutex_;  // guards messages_, model_path_ and the two below
  bool fit_cut_input_ = false;  // guarded by mutex_
  mutable std::vector<Json> cached_tools_;
  mutable std::string cached_tools_text_;
  std::vector<Json> messages_;
  std::string model_path_;
  int max_tokens_;
  std::atomic<long> total_tokens_{0};
  std::string compaction_failure_;  // the driving thread's, like the turn
};

}  // namespace kestrove::engine
