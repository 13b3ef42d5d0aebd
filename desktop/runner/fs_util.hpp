#pragma once
// File calls of the runner's operations, with the error texts the relay
// sees: the system's description and " (os error N)".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::desktop::runner {

/// "<description> (os error <n>)".
std::string os_error_text(int err);

/// Reads a whole file; on failure nullopt and the error text in *error.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::string* error);
/// Writes bytes as the whole file (created, or its content replaced; links
/// followed, mode kept). nullopt on success, else the error text.
std::optional<std::string> write_whole(const std::filesystem::path& path, std::string_view bytes);
/// Creates the folder with its missing ancestors; nullopt or the error text.
std::optional<std::string> make_folders(const std::filesystem::path& dir);

/// The real path of target (links resolved as far as it exists, the rest
/// taken as written) when it lies inside real_root, itself a real path;
/// nullopt when links lead it out (or it cannot be resolved).
std::optional<std::filesystem::path> real_path_inside(const std::filesystem::path& real_root,
                                                      const std::filesystem::path& target);

/// Writes bytes as the whole file at real_target, a real path inside
/// real_root (see real_path_inside), creating its missing folders when
/// make_parents. Every folder on the way and the file itself are opened
/// from real_root without following links, so a link put in place after
/// the check fails the write instead of leading it out. nullopt on
/// success, else the error text.
std::optional<std::string> write_beneath(const std::filesystem::path& real_root,
                                         const std::filesystem::path& real_target, std::string_view bytes,
                                         bool make_parents);
/// Creates the folder real_dir (a real path inside real_root) with its
/// missing ancestors, the same way. nullopt or the error text.
std::optional<std::string> make_folders_beneath(const std::filesystem::path& real_root,
                                                const std::filesystem::path& real_dir);

/// Whether writing to path would change a git repository's own files: a
/// component named ".git" (any case) in the path as given or as it resolves.
bool inside_git_folder(const std::filesystem::path& path);

/// Lines of text split at "\n", each without a "\r" right before it; no
/// empty line after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    start = nl + 1;
  }
}

/// Whether one of the first 8000 bytes is NUL.
bool looks_binary(std::string_view bytes);

}  // namespace kestrove::desktop::runner
