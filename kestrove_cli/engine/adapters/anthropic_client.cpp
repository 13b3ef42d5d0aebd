#include "kestrove_cli/engine/adapters/anthropic_client.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/http.hpp"
#include "common/retry.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/adapters/stream_end.hpp"

namespace kestrove::engine {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view REDACTED = "[redacted]";

std::string string_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto v = object.find(key);
  return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Appends piece to the string field key of block (created when missing).
void append_to(Json& block, const char* key, const std::string& piece) {
  auto v = block.find(key);
  if (v == block.end() || !v->is_string()) {
    block[key] = piece;
  } else {
    v->get_ref<std::string&>() += piece;
  }
}

// A proxy or a misconfigured server may echo request headers back; the key
// must not reach a log or the screen through an error text.
std::string redact(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + REDACTED.size()))
    text.replace(at, key.size(), REDACTED);
  return text;
}

// The block index of an event, when it has a usable one.
std::optional<std::size_t> index_of(const Json& event) {
  auto i = event.find("index");
  if (i == event.end() || !i->is_number_integer() || i->get<long long>() < 0) return std::nullopt;
  return i->get<std::size_t>();
}

std::string error_event_text(const Json& error) {
  if (!error.is_object()) return common::dump_compact(error);
  const std::string type = string_field(error, "type");
  const std::string message = string_field(error, "message");
  if (type.empty()) return message.empty() ? common::dump_compact(error) : message;
  return message.empty() ? type : type + ": " + message;
}

}  // namespace

// ---- the accumulator -------------------------------------------------------------

Json& MessageAccumulator::block_at(const Json& event) {
  const auto index = index_of(event);
  if (!started_ || !index)
    throw MessagesStreamError("the model's answer stream held a block event out of order");
  Json& content = message_["content"];
  if (*index >= content.size() || !content[*index].is_object())
    throw MessagesStreamError("the model's answer stream held a delta for a block that never started");
  return content[*index];
}

void MessageAccumulator::finish_block(std::size_t index) {
  auto fragments = partial_json_.find(index);
  if (fragments == partial_json_.end()) return;
  Json& block = message_["content"][index];
  Json input;
  if (common::trim_view(fragments->second).empty()) {
    // No input arrived: the block keeps the input it started with.
  } else if (common::parse_outside_json(fragments->second, input) && input.is_object()) {
    block["input"] = std::move(input);
  } else {
    // Input cut mid-JSON (the output limit): an empty input keeps the block
    // acceptable to the provider when it is sent back; the call never runs.
    block["input"] = Json::object();
    cut_inputs_.push_back(index);
  }
  partial_json_.erase(fragments);
}

void MessageAccumulator::apply(const Json& event, const TextSink& on_text) {
  if (!event.is_object()) return;
  const std::string type = string_field(event, "type");

  if (type == "message_start") {
    auto m = event.find("message");
    message_ = m != event.end() && m->is_object() ? *m : Json::object();
    if (auto c = message_.find("content"); c == message_.end() || !c->is_array())
      message_["content"] = Json::array();
    partial_json_.clear();
    started_ = true;
    return;
  }
  if (type == "error") {
    auto e = event.find("error");
    const Json error = e != event.end() ? *e : Json();
    if (string_field(error, "type") == "rate_limit_error") throw RateLimited(error_event_text(error));
    throw MessagesStreamError("the model provider reported an error: " + error_event_text(error));
  }
  if (type == "content_block_start") {
    if (!started_) throw MessagesStreamError("the model's answer stream held a block event out of order");
    const auto index = index_of(event);
    auto b = event.find("content_block");
    if (!index || b == event.end() || !b->is_object())
      throw MessagesStreamError("the model's answer stream held a malformed content_block_start");
    Json& content = message_["content"];
    // Blocks arrive in index order; a gap would leave a hole in the list.
    if (*index != content.size())
      throw MessagesStreamError("the model's answer stream started content blocks out of order");
    bound_.arguments(common::dump_compact(*b).size(), 0);
    content.push_back(*b);
    return;
  }
  if (type == "content_block_delta") {
    Json& block = block_at(event);
    auto d = event.find("delta");
    if (d == event.end() || !d->is_object()) return;
    const Json& delta = *d;
    const std::string kind = string_field(delta, "type");
    if (kind == "text_delta") {
      const std::string piece = string_field(delta, "text");
      bound_.text(piece.size());
      append_to(block, "text", piece);
      if (on_text && !piece.empty()) on_text(piece);
    } else if (kind == "thinking_delta") {
      const std::string piece = string_field(delta, "thinking");
      bound_.text(piece.size());
      append_to(block, "thinking", piece);
    } else if (kind == "signature_delta") {
      const std::string piece = string_field(delta, "signature");
      bound_.text(piece.size());
      append_to(block, "signature", piece);
    } else if (kind == "input_json_delta") {
      std::string& input = partial_json_[*index_of(event)];
      const std::string piece = string_field(delta, "partial_json");
      input += piece;
      bound_.arguments(piece.size(), input.size());
    } else if (kind == "citations_delta") {
      auto c = delta.find("citation");
      if (c != delta.end()) {
        bound_.arguments(common::dump_compact(*c).size(), 0);
        auto list = block.find("citations");
        if (list == block.end() || !list->is_array()) block["citations"] = Json::array();
        block["citations"].push_back(*c);
      }
    }
    return;
  }
  if (type == "content_block_stop") {
    block_at(event);
    finish_block(*index_of(event));
    return;
  }
  if (type == "message_delta") {
    if (!started_) return;
    if (auto d = event.find("delta"); d != event.end() && d->is_object())
      for (const auto& [key, value] : d->items()) message_[key] = value;
    if (auto u = event.find("usage"); u != event.end() && u->is_object()) {
      if (auto have = message_.find("usage"); have == message_.end() || !have->is_object())
        message_["usage"] = Json::object();
      for (const auto& [key, value] : u->items())
        if (!value.is_null()) message_["usage"][key] = value;
    }
    return;
  }
  if (type == "message_stop") {
    if (!started_) throw MessagesStreamError("the model's answer stream ended a message it never started");
    // A block whose stop event never came still gets its input read.
    while (!partial_json_.empty()) finish_block(partial_json_.begin()->first);
    complete_ = true;
  }
  // ping and event types added later are ignored.
}

// ---- the client -------------------------------------------------------------------

MessagesClient::MessagesClient(MessagesClientOptions options) : options_(std::move(options)) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

Json MessagesClient::stream(const Json& body, const std::function<void(const std::string&)>& on_text,
                            const std::function<bool()>& should_cancel, std::vector<std::size_t>* cut_inputs) const {
  common::HttpRequest request;
  request.method = "POST";
  request.url = options_.base_url + "/v1/messages";
  request.headers = {
      {"x-api-key", options_.api_key},
      {"anthropic-version", ANTHROPIC_VERSION},
      {"content-type", "application/json"},
      {"accept", "text/event-stream"},
  };
  request.body = common::dump_compact(body);
  request.connect_timeout = options_.connect_timeout;
  request.idle_timeout = options_.idle_timeout;
  common::HttpTransport& transport = options_.transport ? *options_.transport : common::default_transport();
  const std::string& key = options_.api_key;

  AnswerHead head;
  head.watch(request);
  Json message;
  // message_stop makes the answer whole, whatever the framing still promises.
  AnswerEnd end;
  try {
    common::run_with_retries(
        {options_.max_retries, options_.retry_delay}, common::system_clock(), should_cancel, [&](bool& delivered) {
          MessageAccumulator accumulator;
          auto on_event = [&](const common::SseEvent& event) {
            if (end.seen()) return;
            const std::string_view data = common::trim_view(event.data);
            if (data.empty()) return;
            Json decoded;
            if (!common::parse_outside_json(data, decoded))
              throw MessagesStreamError("the model's answer stream held an event that is not JSON: " +
                                        common::lossy_utf8(common::cp_prefix(data, 200)));
            accumulator.apply(decoded, on_text);
            if (accumulator.complete()) end.mark();
          };
          head = AnswerHead{};
          end = AnswerEnd{};
          read_answer_stream(transport, request, should_cancel, end, head, on_event, delivered);
          if (!accumulator.started()) throw not_a_model_answer(head);
          if (!accumulator.complete())
            throw StreamCut("connection dropped: the answer stream ended before the message was complete");
          message = accumulator.message();
          if (cut_inputs) *cut_inputs = accumulator.cut_inputs();
        },
        options_.on_resend);
  } catch (const common::HttpStatusError& e) {
    throw common::HttpStatusError(e.status(), redact(e.body(), key), redact(e.what(), key));
  } catch (const StreamCut& e) {
    throw StreamCut(redact(e.what(), key));
  } catch (const common::NetworkError& e) {
    throw common::NetworkError(e.kind(), redact(e.what(), key));
  } catch (const RateLimited& e) {
    throw RateLimited(redact(e.what(), key));
  } catch (const MessagesStreamError& e) {
    throw MessagesStreamError(redact(e.what(), key));
  } catch (const AnswerTooLarge& e) {
    throw AnswerTooLarge(redact(e.what(), key));
  } catch (const NotAModelAnswer& e) {
    throw NotAModelAnswer(redact(e.what(), key));
  }
  return message;
}

}  // namespace kestrove::engine
