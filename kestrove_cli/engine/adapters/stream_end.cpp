#include "kestrove_cli/engine/adapters/stream_end.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrove::engine {

namespace {
constexpr std::size_t KEEP_START = 300;
}

void AnswerHead::saw(std::string_view bytes) {
  if (start.size() < KEEP_START) start.append(bytes.substr(0, KEEP_START - start.size()));
}

void AnswerHead::watch(common::HttpRequest& request) {
  request.on_head = [this](long s, const common::Headers& headers) {
    status = s;
    content_type.clear();
    start.clear();
    for (const auto& [name, value] : headers)
      if (common::to_lower(name) == "content-type") content_type = value;
  };
}

NotAModelAnswer not_a_model_answer(const AnswerHead& head) {
  std::string text = "the model service answered";
  if (head.status > 0) text += " HTTP " + std::to_string(head.status);
  text += head.content_type.empty() ? " without a content type"
                                    : " with " + common::lossy_utf8(common::cp_prefix(head.content_type, 100));
  text += ", but not with a model answer stream";
  std::string snippet = common::lossy_utf8(common::cp_prefix(head.start, 200));
  std::replace_if(snippet.begin(), snippet.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  const std::string_view shown = common::trim_view(snippet);
  text += shown.empty() ? std::string(" (an empty body)") : ": " + std::string(shown);
  return NotAModelAnswer(text);
}

void read_answer_stream(common::HttpTransport& transport, const common::HttpRequest& request,
                        const std::function<bool()>& should_cancel, const AnswerEnd& end, AnswerHead& head,
                        const std::function<void(const common::SseEvent&)>& on_event, bool& delivered) {
  bool user_stop = false;
  auto stop = [&] {
    if (should_cancel && should_cancel()) return user_stop = true;
    return end.grace_over();
  };
  common::SseParser parser;
  try {
    transport.stream(
        request,
        [&](std::string_view bytes) {
          delivered = true;
          head.saw(bytes);
          parser.feed(bytes, on_event);
        },
        stop);
    parser.finish(on_event);
  } catch (const common::NetworkError& e) {
    if (!end.seen() || user_stop) {
      if (e.kind() == common::NetworkError::Kind::cancelled) throw;
      rethrow_stream_failure(e, delivered);
    }
  }
}

void rethrow_stream_failure(const common::NetworkError& e, bool delivered) {
  using K = common::NetworkError::Kind;
  if (e.kind() == K::cut || (delivered && e.kind() == K::dropped)) throw StreamCut(e.what());
  if (delivered && e.kind() == K::timeout)
    throw StreamCut(std::string("the model's answer stream stalled: ") + e.what());
  throw;
}

namespace {
std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }
}  // namespace

void AnswerBound::text(std::size_t bytes) {
  text_ += bytes;
  all_ += bytes;
  if (text_ > MAX_ANSWER_TEXT)
    throw AnswerTooLarge("the model's answer is longer than " + mib(MAX_ANSWER_TEXT) +
                         " of text; the turn was ended");
  if (all_ > MAX_ANSWER_TOTAL)
    throw AnswerTooLarge("the model's answer is larger than " + mib(MAX_ANSWER_TOTAL) + "; the turn was ended");
}

void AnswerBound::arguments(std::size_t bytes, std::size_t total) {
  all_ += bytes;
  if (total > MAX_CALL_ARGUMENTS)
    throw AnswerTooLarge("a tool call's arguments in the model's answer are longer than " +
                         mib(MAX_CALL_ARGUMENTS) + "; the turn was ended");
  if (all_ > MAX_ANSWER_TOTAL)
    throw AnswerTooLarge("the model's answer is larger than " + mib(MAX_ANSWER_TOTAL) + "; the turn was ended");
}

}  // namespace kestrove::engine
