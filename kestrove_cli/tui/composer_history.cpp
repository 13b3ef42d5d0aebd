#include "kestrove_cli/tui/composer_history.hpp"

#include "common/text.hpp"

namespace kestrove::tui {

bool ComposerHistory::push(const std::string& text) {
  if (text.empty() || (!entries_.empty() && entries_.back() == text)) return false;
  entries_.push_back(text);
  return true;
}

void ComposerHistory::seed(std::vector<std::string> turns) {
  entries_.reserve(entries_.size() + turns.size());
  for (auto& t : turns) {
    const std::string_view v = common::trim_view(t);
    if (v.empty() || (!entries_.empty() && entries_.back() == v)) continue;
    // A trimmed turn (the usual one) is moved in, not copied.
    if (v.size() == t.size()) entries_.push_back(std::move(t));
    else entries_.emplace_back(v);
  }
}

std::optional<std::string> ComposerHistory::recall(int step, const std::string& current) {
  if (entries_.empty()) return std::nullopt;
  const long n = static_cast<long>(entries_.size());
  if (!index_) {
    draft_ = current;
    index_ = n;
  }
  long i = *index_ + step;
  if (i >= n) {
    index_.reset();
    return draft_;
  }
  if (i < 0) i = 0;
  index_ = i;
  return entries_[static_cast<std::size_t>(i)];
}

}  // namespace kestrove::tui
