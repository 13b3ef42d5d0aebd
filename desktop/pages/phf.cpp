#include "desktop/pages/phf.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

namespace kestrove::desktop::pages {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

PhfHashes phf_hash(std::uint64_t key, std::string_view text) {
  std::uint64_t h = 0xCBF29CE484222325ull ^ splitmix64(key);
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
  const std::uint64_t a = splitmix64(h ^ key);
  const std::uint64_t b = splitmix64(a ^ 0xD6E8FEB86659FD93ull);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

std::uint32_t phf_slot(const PhfHashes& h, Displacement d, std::uint32_t len) {
  const std::uint64_t v = std::uint64_t{h.f1} + std::uint64_t{d.d1} * h.f2 + d.d2;
  return static_cast<std::uint32_t>(v % len);
}

std::uint32_t phf_lookup(std::uint64_t key, const Displacement* disps, std::size_t disps_len,
                         std::string_view text, std::uint32_t len) {
  const PhfHashes h = phf_hash(key, text);
  return phf_slot(h, disps[h.g % disps_len], len);
}

PhfLayout build_phf(const std::vector<std::string>& keys) {
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& k : keys)
      if (!seen.insert(k).second) throw std::invalid_argument("repeated key: " + k);
  }
  PhfLayout out;
  const std::size_t n = keys.size();
  if (n == 0) return out;
  const std::size_t nbuckets = (n + PHF_BUCKET_SIZE - 1) / PHF_BUCKET_SIZE;
  const auto len = static_cast<std::uint32_t>(n);
  std::uint64_t seed = 0x6B657374726F7665ull;  // fixed, so builds are reproducible

  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t key = splitmix64(seed + static_cast<std::uint64_t>(attempt));
    std::vector<PhfHashes> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(nbuckets);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = phf_hash(key, keys[i]);
      buckets[hashes[i].g % nbuckets].push_back(i);
    }
    std::vector<std::size_t> by_size(nbuckets);
    std::iota(by_size.begin(), by_size.end(), 0);
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
      return buckets[a].size() > buckets[b].size();
    });

    std::vector<Displacement> disps(nbuckets);
    std::vector<std::size_t> slot_owner(n, SIZE_MAX);
    // Slots tried for the current bucket carry its generation, so a failed
    // attempt needs no clearing.
    std::vector<std::uint64_t> tried(n, 0);
    std::uint64_t generation = 0;
    bool ok = true;
    for (std::size_t b : by_size) {
      const auto& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < len && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < len && !placed; ++d2) {
          ++generation;
          bool fits = true;
          for (std::size_t i : members) {
            const std::uint32_t s = phf_slot(hashes[i], {d1, d2}, len);
            if (slot_owner[s] != SIZE_MAX || tried[s] == generation) {
              fits = false;
              break;
            }
            tried[s] = generation;
          }
          if (!fits) continue;
          for (std::size_t i : members) slot_owner[phf_slot(hashes[i], {d1, d2}, len)] = i;
          disps[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    out.key = key;
    out.disps = std::move(disps);
    out.order = std::move(slot_owner);
    return out;
  }
  throw std::runtime_error("no perfect hash found for the page table");
}

}  // namespace kestrove::desktop::pages
