#pragma once
// The marker a self-update leaves for the next launch: the version of a
// binary that was swapped in and takes effect when the program starts
// again (~/.kestrove/.update_staged).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::cli {

/// A version text as the integers of its first three runs of decimal
/// digits ("v1.10.2-beta" gives 1, 10, 2); a text without digits gives {0}.
/// Pure.
std::vector<long> version_tuple(std::string_view version);
/// Whether remote is newer than local (element by element; a prefix is the
/// smaller). Pure.
bool is_newer(std::string_view remote, std::string_view local);

/// The staged version when it is newer than the running VERSION; otherwise
/// the marker is deleted (errors ignored) and none is answered, so the
/// marker goes away once the new version runs. None when it cannot be read.
/// Reads HOME at each call.
std::optional<std::string> staged_version();

}  // namespace kestrove::cli
