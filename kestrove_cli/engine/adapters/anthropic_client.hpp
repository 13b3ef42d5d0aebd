#pragma once
// A small client for the Anthropic messages interface: one streamed request
// whose events are assembled into the final message, with the client's own
// repeats of a request that failed before any answer arrived. The key
// travels only in its request header and is blotted out of every error.
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrove_cli/engine/errors.hpp"

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/adapters/stream_end.hpp"

namespace kestrove::common {
class HttpTransport;
}

namespace kestrove::engine {

/// The answer stream broke the messages protocol (an event that is not
/// JSON, a delta for a block that never started), or the provider sent an
/// error event inside the stream. Not a network error.
class MessagesStreamError : public ProviderError {
 public:
  using ProviderError::ProviderError;
};

/// The provider's address when ANTHROPIC_BASE_URL is not set.
inline constexpr const char* ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com";
/// Version header of the messages interface.
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

/// How one client reaches the provider.
struct MessagesClientOptions {
  std::string base_url = ANTHROPIC_DEFAULT_BASE_URL;  ///< requests go to base_url + "/v1/messages"
  std::string api_key;                                ///< sent as "x-api-key" only
  std::chrono::milliseconds connect_timeout{10000};
  /// Longest silence between bytes of an answer (0: none).
  std::chrono::milliseconds idle_timeout{600000};
  /// Repeats of a request that failed before any answer byte arrived
  /// (connection failures, time-outs, HTTP 408, 409, 429, 5xx); never of
  /// one the server may have acted on (a cut).
  int max_retries = 2;
  /// Wait before the first repeat; doubled for each further one.
  std::chrono::milliseconds retry_delay{500};
  /// nullptr: common::default_transport().
  common::HttpTransport* transport = nullptr;
  /// Hears why, each time a request is sent again (may be empty).
  std::function<void(const std::string& why)> on_resend;
};

/// Builds the final message from the events of one stream, the way the
/// provider documents them: message_start, then content_block_start /
/// content_block_delta / content_block_stop per block, message_delta and
/// message_stop. Text, thinking and signature deltas are appended to their
/// block; input_json_delta fragments are joined and read as the block's
/// input when the block stops. Unknown events and delta types are ignored.
/// One instance per stream; not thread-safe.
class MessageAccumulator {
 public:
  using TextSink = std::function<void(const std::string&)>;

  /// Applies one decoded event. Text deltas are handed to on_text (may be
  /// empty) as they arrive; whatever on_text throws passes out. Throws
  /// MessagesStreamError for an "error" event or a broken event, and
  /// AnswerTooLarge once the message passes the bounds of an answer.
  void apply(const nlohmann::ordered_json& event, const TextSink& on_text);
  /// Whether message_stop has arrived.
  bool complete() const { return complete_; }
  /// Whether message_start has arrived.
  bool started() const { return started_; }
  /// Indexes of the tool-use blocks whose input arrived cut (not one whole
  /// JSON object); their input reads as an empty object.
  const std::vector<std::size_t>& cut_inputs() const { return cut_inputs_; }
  /// The message so far; after message_stop the final message, its
  /// `content` the list of blocks as plain JSON objects.
  const nlohmann::ordered_json& message() const { return message_; }

 private:
  nlohmann::ordered_json& block_at(const nlohmann::ordered_json& event);
  void finish_block(std::size_t index);

  nlohmann::ordered_json message_ = nlohmann::ordered_json::object();
  std::map<std::size_t, std::string> partial_json_;  // tool input fragments per block
  std::vector<std::size_t> cut_inputs_;
  AnswerBound bound_;
  bool started_ = false;
  bool complete_ = false;
};

/// One messages-interface endpoint. Holds no connection between calls.
/// Calls block the calling thread; one client may serve several threads.
class MessagesClient {
 public:
  explicit MessagesClient(MessagesClientOptions options);

  const MessagesClientOptions& options() const { return options_; }
  /// Sets who hears of a request sent again. Not while a call runs.
  void set_on_resend(std::function<void(const std::string& why)> on_resend) {
    options_.on_resend = std::move(on_resend);
  }

  /// POSTs body (which should ask for "stream": true) and returns the final
  /// message; text deltas reach on_text in order. Errors: common::
  /// HttpStatusError for a status of 400 or more (after the repeats),
  /// common::NetworkError for a lost connection, a silence longer than
  /// idle_timeout, or a stream that ends before message_stop (StreamCut);
  /// NotAModelAnswer for an answer without any event of the stream;
  /// RateLimited for a rate-limit error event inside the stream;
  /// MessagesStreamError for other error events and broken events; and
  /// whatever on_text throws; AnswerTooLarge for an answer past its bounds.
  /// No error text holds the key. should_cancel (may be empty) is asked
  /// during the waits between repeats and while the stream is read: a
  /// cancel ends the call with common::NetworkError{Cancelled}, so a stop
  /// is not held up by an answer that never ends. message_stop ends the
  /// answer, whatever the connection still promises.
  /// cut_inputs (may be null) receives the indexes of the tool-use blocks
  /// whose input arrived cut.
  nlohmann::ordered_json stream(const nlohmann::ordered_json& body,
                                const std::function<void(const std::string&)>& on_text,
                                const std::function<bool()>& should_cancel = {},
                                std::vector<std::size_t>* cut_inputs = nullptr) const;

 private:
  MessagesClientOptions options_;
};

}  // namespace kestrove::engine
