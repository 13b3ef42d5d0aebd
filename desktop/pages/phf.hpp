#pragma once
// Perfect hashing for tables fixed at build time (hash, displace and
// compress): a lookup costs one hash and one key comparison, and the table
// needs no work at start.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::desktop::pages {

/// Keys per displacement pair.
inline constexpr std::size_t PHF_BUCKET_SIZE = 5;

struct PhfHashes {
  std::uint32_t g = 0;   // picks the bucket
  std::uint32_t f1 = 0;  // first slot candidate
  std::uint32_t f2 = 0;  // step of the displacement
};

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

/// The three hashes of text under the table's 64-bit key.
PhfHashes phf_hash(std::uint64_t key, std::string_view text);

/// The slot of a key in a table of len entries.
std::uint32_t phf_slot(const PhfHashes& h, Displacement d, std::uint32_t len);

/// The slot of text, given the table's key and displacements (len > 0).
std::uint32_t phf_lookup(std::uint64_t key, const Displacement* disps, std::size_t disps_len,
                         std::string_view text, std::uint32_t len);

struct PhfLayout {
  std::uint64_t key = 0;
  /// One pair per PHF_BUCKET_SIZE keys, rounded up.
  std::vector<Displacement> disps;
  /// slot -> index of the key in the input.
  std::vector<std::size_t> order;
};

/// Builds the layout of distinct keys. Deterministic: the same keys give the
/// same layout. Throws std::invalid_argument on a repeated key.
PhfLayout build_phf(const std::vector<std::string>& keys);

}  // namespace kestrove::desktop::pages
