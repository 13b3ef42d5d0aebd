#pragma once
// How a model's answer stream may end short of an answer, for both stream
// forms: the connection closed before the event that finishes the answer
// (a network failure, waited out and repeated like one), or the service
// answered with something that is no answer stream at all (a proxy's error
// page: an error of the service). Thread-safe pure helpers and types.
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::engine {

/// The answer stream ended before its finishing event. A network failure of
/// kind dropped: the agent loop repeats the turn as it does for a lost
/// connection.
class StreamCut : public common::NetworkError {
 public:
  explicit StreamCut(const std::string& message) : NetworkError(Kind::dropped, message) {}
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
