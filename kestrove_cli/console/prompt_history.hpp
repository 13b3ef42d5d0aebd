#pragma once
// The prompt history file that lets Up and Down recall prompts across
// launches: ~/.kestrove/prompt_history, one entry per line, each written
// as a JSON string with every non-ASCII character escaped so that a
// multi-line prompt stays on one line. The file only grows; readers bound
// what they hold. Lines that are not JSON (another editor's entries) load
// as they stand.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrove::console {

/// The most entries load answers by default.
inline constexpr std::size_t MAX_HISTORY_ENTRIES = 1000;

/// ~/.kestrove/prompt_history (HOME read at each call). Thread-safe.
std::filesystem::path history_file();

/// The newest limit prompts, oldest first; empty when the file is missing,
/// unreadable or not UTF-8. Never throws. Thread-safe.
std::vector<std::string> load_history(std::size_t limit = MAX_HISTORY_ENTRIES);

/// Adds prompt (trimmed; an empty one is ignored) unless it equals the
/// newest entry. Reads only the file's last entry, not the whole file.
/// Failures are ignored. Never throws. Thread-safe; safe across processes
/// (each entry is one appended line).
void append_history(const std::string& prompt);

/// The entry a history line holds: a non-empty JSON string's text, a line
/// that is not JSON as it stands (trimmed), and "" (no entry) for blank
/// lines and other JSON values. Thread-safe.
std::string history_entry_of_line(const std::string& line);

}  // namespace kestrove::console
