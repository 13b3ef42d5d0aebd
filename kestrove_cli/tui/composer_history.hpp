#pragma once
// The composer's prompt history in memory: loaded from the history file,
// grown by submissions and by the earlier turns of a resumed session, and
// browsed with Up and Down while the text being written waits as a draft.
#include <optional>
#include <string>
#include <vector>

namespace kestrove::tui {

/// UI thread.
class ComposerHistory {
 public:
  ComposerHistory() = default;
  explicit ComposerHistory(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  const std::vector<std::string>& entries() const { return entries_; }
  bool browsing() const { return index_.has_value(); }

  /// Appends text when it is not empty and differs from the newest entry;
  /// answers whether it did.
  bool push(const std::string& text);
  /// Appends each trimmed, non-empty turn that differs from the newest
  /// entry (nothing is written to the history file).
  void seed(std::vector<std::string> turns);
  /// One step back (-1, Up) or forward (+1, Down) from current, the
  /// composer's text: the text to show, or none when nothing changes.
  /// Stepping past the newest entry ends browsing and gives the draft back.
  std::optional<std::string> recall(int step, const std::string& current);
  /// Ends browsing (after a submission).
  void leave() { index_.reset(); }

 private:
  std::vector<std::string> entries_;
  std::optional<long> index_;
  std::string draft_;
};

}  // namespace kestrove::tui
