#pragma once
// The runner's results not yet acknowledged by the relay, oldest first.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"

namespace kestrove::desktop::runner {

/// Task id -> result, at most LIMIT entries. Not thread-safe: RunnerState
/// keeps it behind its lock.
class ResultCache {
 public:
  static constexpr std::size_t LIMIT = 256;

  /// Stores result under id, replacing an entry of the same id (which then
  /// counts as the newest). When that makes LIMIT + 1 entries, the oldest
  /// one goes, so one busy stretch without acknowledgements costs one
  /// result, not every result still waiting.
  void put(const std::string& id, common::Json result);
  /// Removes the entry of id; false when there was none.
  bool remove(const std::string& id);
  bool contains(const std::string& id) const { return entries_.count(id) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear();
  /// Copies of every entry, oldest first.
  std::vector<std::pair<std::string, common::Json>> snapshot() const;

 private:
  std::uint64_t next_ = 0;
  std::unordered_map<std::string, std::pair<std::uint64_t, common::Json>> entries_;
  std::map<std::uint64_t, std::string> order_;
};

}  // namespace kestrove::desktop::runner
