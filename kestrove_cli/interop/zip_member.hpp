#pragma once
// One member of a zip archive read into memory, never onto disk, with a cap
// on its uncompressed size that holds while inflating (a member's declared
// size may lie), so a small archive cannot blow up memory.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrove::interop {

/// Uncompressed bytes read of one archive member at most.
inline constexpr std::size_t MAX_MEMBER_BYTES = 512u << 20;

/// The archive cannot be read, is damaged, or the member is over the cap.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The bytes of the first member, in the archive's order, whose last name
/// component (after the last "/") equals name without regard to ASCII case;
/// none when there is no such member. Throws ArchiveError. Thread-safe.
std::optional<std::string> read_zip_member(const std::filesystem::path& archive,
                                           std::string_view name,
                                           std::size_t max_bytes = MAX_MEMBER_BYTES);

}  // namespace kestrove::interop
