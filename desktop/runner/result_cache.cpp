#include "desktop/runner/result_cache.hpp"

namespace kestrove::desktop::runner {

void ResultCache::put(const std::string& id, common::Json result) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    order_.erase(it->second.first);
    entries_.erase(it);
  }
  const std::uint64_t seq = next_++;
  entries_.emplace(id, std::make_pair(seq, std::move(result)));
  order_.emplace(seq, id);
  if (entries_.size() > LIMIT) {
    const auto oldest = order_.begin();
    entries_.erase(oldest->second);
    order_.erase(oldest);
  }
}

bool ResultCache::remove(const std::string& id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  order_.erase(it->second.first);
  entries_.erase(it);
  return true;
}

void ResultCache::clear() {
  entries_.clear();
  order_.clear();
}

std::vector<std::pair<std::string, common::Json>> ResultCache::snapshot() const {
  std::vector<std::pair<std::string, common::Json>> out;
  out.reserve(order_.size());
  for (const auto& [seq, id] : order_) out.emplace_back(id, entries_.at(id).second);
  return out;
}

}  // namespace kestrove::desktop::runner
