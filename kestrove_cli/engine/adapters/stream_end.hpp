#pragma once
// How a model's answer stream may end short of an answer, for both stream
// forms: the connection closed before the event that finishes the answer, at
// any layer (a network failure, waited out and repeated like one, a few
// times in a row at most), or the service
// answered with something that is no answer stream at all (a proxy's error
// page: an error of the service). Thread-safe pure helpers and types.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::engine {

/// The answer stream ended before its finishing event. A network failure of
/// kind cut: the agent loop repeats the turn as it does for a lost
/// connection, MAX_CUT_STREAMS times in a row at most (CutStreamCount).
class StreamCut : public common::NetworkError {
 public:
  explicit StreamCut(const std::string& message) : NetworkError(Kind::cut, message) {}
};

/// Inside a catch of the transport's failure of a stream: a cut (kind cut:
/// the server had the request, as an answer had begun at any layer or a kept
/// connection closed after the request went out on it) is a cut stream, and
/// so is a connection lost or silent past the idle time-out once body bytes
/// had come (delivered); these throw StreamCut, which the client does not
/// repeat. Anything else is rethrown as it is: a connection that died or
/// stayed silent before any answer is a network loss to wait out. Call
/// inside the catch.
[[noreturn]] void rethrow_stream_failure(const common::NetworkError& e, bool delivered);

/// Once an answer said it is whole ("[DONE]", message_stop), the rest of its
/// framing gets this long to arrive, so that the connection can serve the
/// next turn; a connection whose framing promises more and stalls, or
/// streams on, is left then, and the answer stands.
inline constexpr std::chrono::milliseconds ANSWER_END_GRACE{1000};

/// When an answer said it is whole. Not thread-safe.
class AnswerEnd {
 public:
  void mark() {
    if (!at_) at_ = std::chrono::steady_clock::now();
  }
  bool seen() const { return at_.has_value(); }
  bool grace_over() const { return at_ && std::chrono::steady_clock::now() - *at_ >= ANSWER_END_GRACE; }

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
};

/// Largest text of one answer, and largest arguments of one tool call: far
/// above any real answer, so an endless stream ends the turn with
/// AnswerTooLarge instead of taking all memory.
inline constexpr std::size_t MAX_ANSWER_TEXT = 32u << 20;
inline constexpr std::size_t MAX_CALL_ARGUMENTS = 32u << 20;
/// Largest sum of the text and every call's arguments of one answer.
inline constexpr std::size_t MAX_ANSWER_TOTAL = 64u << 20;

/// An answer past one of the bounds above; ends the turn (not repeated).
class AnswerTooLarge : public ProviderError {
 public:
  using ProviderError::ProviderError;
};

/// Counts what one answer holds and throws AnswerTooLarge past a bound. Not
/// thread-safe.
class AnswerBound {
 public:
  /// More answer text arrived.
  void text(std::size_t bytes);
  /// More arguments of a call arrived, now holding total bytes.
  void arguments(std::size_t bytes, std::size_t total);

 private:
  std::size_t text_ = 0;
  std::size_t all_ = 0;
};

/// A successful status whose body holds no event of the expected stream.
class NotAModelAnswer : public ProviderError {
 public:
  using ProviderError::ProviderError;
};

/// Cut streams one after another, of one adapter, before the turn fails for
/// good instead of being repeated once more.
inline constexpr int MAX_CUT_STREAMS = 3;

/// What a streamed answer showed of itself: its status and content type (as
/// the transport reported them; 0 and "" when it did not) and its first bytes.
struct AnswerHead {
  long status = 0;
  std::string content_type;
  std::string start;  ///< at most the first 300 bytes of the body

  /// Remembers the start of the body.
  void saw(std::string_view bytes);
  /// Sets request.on_head so that status and content type land here.
  void watch(common::HttpRequest& request);
};

/// One attempt at reading an answer stream, the same for both forms: the
/// body's bytes go to head and, as server-sent events, to on_event (a last
/// event without its blank line too); delivered is set once a byte came.
/// The transfer stops when should_cancel (may be empty) says so, which
/// passes out as NetworkError{cancelled}, and once ANSWER_END_GRACE has
/// passed since end was marked. A transport failure after end was marked
/// leaves the answer standing, unless the user stopped it; any other goes
/// through rethrow_stream_failure. Exceptions of on_event pass out as they
/// are.
void read_answer_stream(common::HttpTransport& transport, const common::HttpRequest& request,
                        const std::function<bool()>& should_cancel, const AnswerEnd& end, AnswerHead& head,
                        const std::function<void(const common::SseEvent&)>& on_event, bool& delivered);

/// The NotAModelAnswer for an answer that held no event of the stream.
NotAModelAnswer not_a_model_answer(const AnswerHead& head);

/// Counts the cut streams of an adapter's turns in a row. Not thread-safe
/// (one thread drives an adapter).
class CutStreamCount {
 public:
  /// Runs turn; a StreamCut passes out as it is until MAX_CUT_STREAMS of
  /// them came in a row, which ends with a ProviderError naming it. A turn
  /// that returns resets the count.
  template <class Turn>
  auto run(Turn&& turn) {
    try {
      auto result = turn();
      count_ = 0;
      return result;
    } catch (const StreamCut& e) {
      if (++count_ < MAX_CUT_STREAMS) throw;
      count_ = 0;
      throw ProviderError(std::string(e.what()) + " (" + std::to_string(MAX_CUT_STREAMS) + " times in a row)");
    }
  }

 private:
  int count_ = 0;
};

}  // namespace kestrove::engine
