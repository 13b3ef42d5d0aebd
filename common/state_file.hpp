#pragma once
// What the program does with one of its state files that exists but cannot
// be used (something else in its place, a file far too large, text that is
// not the record): say so in words that name the file, and keep the file
// aside rather than write over it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrove::common {

/// Why read_file_capped refused path, as the words that follow the file's
/// name in a notice: "it is not a regular file", "it is larger than 1 MiB"
/// (max_bytes written in MiB, KiB or bytes), "it cannot be read: <cause>".
/// error is read_file_capped's error text for path. Pure.
std::string read_failure_words(const std::filesystem::path& path, const std::string& error,
                               std::size_t max_bytes);

/// Moves file (a link as itself, whatever it points to) to
/// "<file>.broken-<YYYYmmdd-HHMMSS>" in its folder, "-<n>" added when that
/// name is taken. Returns the new path; nullopt with error set when the
/// rename failed (the file is then where it was). Call with the file's lock
/// held. Thread-safe.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace kestrove::common
