#pragma once
// Shell wildcards over a folder tree, one path component at a time, with
// "**" for any number of folder levels.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrove::desktop::runner {

inline constexpr std::size_t MAX_GLOB_MATCHES = 500;

/// The paths matching full_pattern that lie inside project (compared by
/// whole components after lexical normalisation), written relative to it,
/// at most MAX_GLOB_MATCHES, sorted by bytes. An invalid pattern yields
/// nothing. Folders reached again through links are not walked twice.
/// Blocks; thread-safe.
std::vector<std::string> glob_walk(const std::string& full_pattern, const std::filesystem::path& project);

/// Whether name matches one wildcard component ("?", "*", "[...]",
/// "[!...]"); false for an invalid component.
bool glob_component_match(const std::string& component, const std::string& name);

}  // namespace kestrove::desktop::runner
