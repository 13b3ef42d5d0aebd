#include "kestrove_cli/engine/adapters/chat_client.hpp"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/retry.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/adapters/stream_end.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"

namespace kestrove::engine {

using Json = nlohmann::ordered_json;

namespace {

// A whole (non-streamed) completion larger than this is not an answer.
constexpr std::size_t MAX_COMPLETION_BYTES = 16u << 20;

void with_retries(const ChatClientOptions& options, const std::function<bool()>& should_cancel,
                  const std::function<void(bool& delivered)>& attempt) {
  common::run_with_retries({options.max_retries, options.retry_delay}, common::system_clock(), should_cancel,
                           attempt, options.on_resend);
}

std::string error_text(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return m->get<std::string>();
  }
  return common::dump_compact(error);
}

}  // namespace

void ClientOverrides::apply(ChatClientOptions& options) const {
  if (transport) options.transport = transport;
  if (idle_timeout) options.idle_timeout = *idle_timeout;
  if (retry_delay) options.retry_delay = *retry_delay;
  if (max_retries) options.max_retries = *max_retries;
}

ChatClient::ChatClient(ChatClientOptions options) : options_(std::move(options)) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

namespace {

common::HttpRequest make_request(const ChatClientOptions& o, std::string body, bool streaming) {
  common::HttpRequest request;
  request.method = "POST";
  request.url = o.base_url + "/chat/completions";
  request.headers = {
      {"Authorization", "Bearer " + o.api_key},
      {"Content-Type", "application/json"},
      {"Accept", streaming ? "text/event-stream" : "application/json"},
  };
  request.body = std::move(body);
  request.connect_timeout = o.connect_timeout;
  request.idle_timeout = o.idle_timeout;
  return request;
}

}  // namespace

void ChatClient::stream(const Json& body, const std::function<void(const Json&)>& on_chunk,
                        const std::function<bool()>& should_cancel) const {
  stream_text(common::dump_compact(body), on_chunk, should_cancel);
}

void ChatClient::stream_text(std::string body, const std::function<void(const Json&)>& on_chunk,
                             const std::function<bool()>& should_cancel) const {
  common::HttpRequest request = make_request(options_, std::move(body), true);
  common::HttpTransport& transport = options_.transport ? *options_.transport : common::default_transport();
  AnswerHead head;
  head.watch(request);
  // Whether the answer held a chunk of the stream at all, and whether it
  // said it was finished (a finish reason, or "[DONE]").
  bool shaped = false;
  bool finished = false;
  // "[DONE]" makes the answer whole, whatever the framing still promises.
  AnswerEnd end;

  auto on_event = [&](const common::SseEvent& event) {
    if (end.seen()) return;
    const std::string_view data = common::trim_view(event.data);
    if (data.empty()) return;
    if (data == "[DONE]") {
      finished = true;
      end.mark();
      return;
    }
    Json chunk;
    if (!common::parse_outside_json(data, chunk))
      throw ChatStreamError("the model's answer stream held a chunk that is not JSON: " +
                            common::lossy_utf8(common::cp_prefix(data, 200)));
    if (!chunk.is_object()) return;
    if (auto error = chunk.find("error"); error != chunk.end() && !error->is_null())
      throw ChatStreamError("the model provider reported an error: " + error_text(*error));
    auto choices = chunk.find("choices");
    if (choices != chunk.end() && choices->is_array()) {
      shaped = true;
      for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        auto reason = choice.find("finish_reason");
        if (reason != choice.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
          finished = true;
      }
    } else if (chunk.contains("usage")) {
      shaped = true;
    }
    on_chunk(chunk);
  };

  with_retries(options_, should_cancel, [&](bool& delivered) {
    head = AnswerHead{};
    shaped = finished = false;
    end = AnswerEnd{};
    read_answer_stream(transport, request, should_cancel, end, head, on_event, delivered);
    // "[DONE]" alone is no answer: a model answer holds at least one chunk.
    if (!shaped) throw not_a_model_answer(head);
    if (!finished) throw StreamCut("connection dropped: the model's answer stream ended before it was finished");
  });
}

Json ChatClient::complete(const Json& body) const {
  common::HttpRequest request = make_request(options_, common::dump_compact(body), false);
  request.max_body = MAX_COMPLETION_BYTES;
  common::HttpTransport& transport = options_.transport ? *options_.transport : common::default_transport();
  std::string text;
  // Read as a stream so that the idle time-out bounds the silences the way
  // it does for streamed turns, without an overall deadline. A stop of the
  // work on this thread (a summary the user interrupted) ends the request.
  const std::function<bool()> stopped = [] { return thread_cancel_requested(); };
  with_retries(options_, stopped, [&](bool& delivered) {
    text.clear();
    transport.stream(
        request,
        [&](std::string_view bytes) {
          delivered = true;
          text.append(bytes);
        },
        stopped);
  });
  Json answer;
  if (!common::parse_outside_json(text, answer) || !answer.is_object())
    throw ChatStreamError("the model's answer was not a JSON object");
  if (auto error = answer.find("error"); error != answer.end() && !error->is_null())
    throw ChatStreamError("the model provider reported an error: " + error_text(*error));
  return answer;
}

}  // namespace kestrove::engine
