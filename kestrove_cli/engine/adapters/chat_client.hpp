#pragma once
// A small client for OpenAI-compatible chat-completions endpoints (the
// maker's chat proxy and the offline model server): one streamed request
// decoded into JSON chunks, or one whole completion, with the client's own
// retry of a request that failed before any answer arrived.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrove_cli/engine/errors.hpp"

#include <nlohmann/json_fwd.hpp>

namespace kestrove::common {
class HttpTransport;
}

namespace kestrove::engine {

/// The answer stream broke the chat-completions protocol: a chunk that is
/// not JSON, or an error object sent inside the stream. Not a network error.
class ChatStreamError : public ProviderError {
 public:
  using ProviderError::ProviderError;
};

/// How one client reaches its endpoint.
struct ChatClientOptions {
  std::string base_url;  ///< requests go to base_url + "/chat/completions"
  std::string api_key;   ///< sent as a bearer key; never shown in errors
  std::chrono::milliseconds connect_timeout{15000};
  /// Longest silence between bytes of an answer (0: none).
  std::chrono::milliseconds idle_timeout{0};
  /// Automatic repeats of a request that failed before any answer byte
  /// arrived (connection failures, time-outs, HTTP 408, 409, 429, 5xx);
  /// never of one the server may have acted on (a cut).
  int max_retries = 0;
  /// Wait before the first repeat; doubled for each further one.
  std::chrono::milliseconds retry_delay{500};
  /// nullptr: common::default_transport().
  common::HttpTransport* transport = nullptr;
  /// Hears why, each time a request is sent again (may be empty).
  std::function<void(const std::string& why)> on_resend;
};

/// What callers (and tests) may change about the client an adapter builds;
/// unset fields keep the adapter's own values.
struct ClientOverrides {
  common::HttpTransport* transport = nullptr;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> retry_delay;
  std::optional<int> max_retries;

  /// Applies the set fields to options.
  void apply(ChatClientOptions& options) const;
};

/// One chat-completions endpoint. Holds no connection between calls, so a
/// client is cheap to rebuild. Calls block the calling thread; one client
/// may serve several threads at once.
class ChatClient {
 public:
  explicit ChatClient(ChatClientOptions options);

  const ChatClientOptions& options() const { return options_; }
  /// Sets who hears of a request sent again. Not while a call runs.
  void set_on_resend(std::function<void(const std::string& why)> on_resend) {
    options_.on_resend = std::move(on_resend);
  }

  /// POSTs body (which should ask for "stream": true) and hands every
  /// decoded chunk to on_chunk in order; "[DONE]" and empty events are
  /// skipped. should_cancel is polled between chunks and while the server
  /// is silent; a cancel ends the call with common::NetworkError of kind
  /// Cancelled. Errors pass out unchanged: common::HttpStatusError for a
  /// status of 400 or more (after the retries), common::NetworkError for a
  /// lost connection or a silence longer than idle_timeout, StreamCut (a
  /// NetworkError) for a stream that ends before a finish reason or
  /// "[DONE]", NotAModelAnswer for an answer without any chunk of the stream
  /// (an error page), ChatStreamError for a broken chunk, and whatever
  /// on_chunk or should_cancel throw. Lone surrogates in chunks read as
  /// U+FFFD.
  void stream(const nlohmann::ordered_json& body,
              const std::function<void(const nlohmann::ordered_json&)>& on_chunk,
              const std::function<bool()>& should_cancel) const;
  /// stream() of a body already serialised as JSON text (a caller that keeps
  /// parts of its requests serialised between calls).
  void stream_text(std::string body, const std::function<void(const nlohmann::ordered_json&)>& on_chunk,
                   const std::function<bool()>& should_cancel) const;

  /// POSTs body without streaming and returns the parsed completion. The
  /// same errors as stream(); an answer that is not a JSON object throws
  /// ChatStreamError. The calling thread's cancel test (ThreadCancelScope)
  /// ends the call with common::NetworkError of kind Cancelled.
  nlohmann::ordered_json complete(const nlohmann::ordered_json& body) const;

 private:
  ChatClientOptions options_;
};

}  // namespace kestrove::engine
