#pragma once
// The program's version, printed by --version and compared by the update
// check.

namespace kestrove::cli {

/// The version text of this build.
inline constexpr const char* VERSION = "0.9.53";
/// What --version prints.
inline constexpr const char* VERSION_LINE = "kestrove-cli 0.9.53";

}  // namespace kestrove::cli
