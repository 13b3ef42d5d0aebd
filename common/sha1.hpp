#pragma once
// SHA-1, for names derived from content (name-based UUIDs, cache keys),
// never for security: small enough that computing one does not load and
// initialise a crypto library.
#include <array>
#include <cstdint>
#include <string_view>

namespace kestrove::common {

class Sha1 {
 public:
  Sha1();
  void update(std::string_view data);
  /// The digest; the object is spent afterwards.
  std::array<unsigned char, 20> finish();

 private:
  void block(const unsigned char* p);
  std::uint32_t h_[5];
  unsigned char buf_[64];
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

/// The SHA-1 digest of data.
std::array<unsigned char, 20> sha1(std::string_view data);

}  // namespace kestrove::common
