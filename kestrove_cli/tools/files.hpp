#pragma once
// The file tools: read_file, list_dir, write_file, edit_file, multi_edit and
// the diff previews of the three writing tools. Every handler takes the run
// folder and the call's arguments by name, acts at once (permission is the
// agent loop's business), answers one text and never throws: failures come
// back as texts that begin with "ERROR". Paths: see resolve_tool_path.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"

namespace kestrove::tools {

/// Most bytes of a file read_file shows as text.
inline constexpr std::size_t MAX_READ_BYTES = 200000;
/// Most bytes of a notebook read_file shows cell by cell.
inline constexpr std::size_t MAX_NOTEBOOK_BYTES = 5000000;

/// `path`: the file's lines numbered from 1 (six columns, a tab, the line)
/// under "<p> (<n> lines shown):", at most MAX_READ_BYTES of it; a notebook
/// is shown cell by cell. Thread-safe.
std::string read_file(const std::string& cwd, const common::Json& args);

/// `path` (default "."): "<p>:" and the entries, folders first (with a
/// trailing "/"), each group by lower-cased name; "(empty)" for none.
/// Thread-safe.
std::string list_dir(const std::string& cwd, const common::Json& args);

/// `path`, `content`: writes the content as it is, creating folders.
/// Answers "Created|Overwrote <p> (<b> bytes, <l> lines)". Thread-safe.
std::string write_file(const std::string& cwd, const common::Json& args);

/// `path`, `old_string`, `new_string`: replaces the one occurrence of
/// old_string in the file's text. Only the changed bytes are rewritten: other
/// lines keep their bytes and line ends, and new lines take the file's own
/// line end (CR LF stays CR LF). Thread-safe.
std::string edit_file(const std::string& cwd, const common::Json& args);

/// `path`, `edits` ([{old_string, new_string}...]): applies the edits in
/// order in memory, each to a unique occurrence, and writes once; on any
/// failure nothing is written. Thread-safe.
std::string multi_edit(const std::string& cwd, const common::Json& args);

/// edit_file and multi_edit that also set *diff (when diff is not null) to
/// the call's preview, made from the very plan the call writes: the file is
/// read and the edit planned once. The preview is set only when the edit
/// can be made (diff_for_edit's none otherwise).
std::string edit_file_with_diff(const std::string& cwd, const common::Json& args,
                                std::optional<std::string>* diff);
std::string multi_edit_with_diff(const std::string& cwd, const common::Json& args,
                                 std::optional<std::string>* diff);

/// The unified diff ("--- a/<path>", "+++ b/<path>", hunks with three lines
/// of context) that write_file with these arguments would make, or nullopt
/// when it would fail or change nothing. Never writes. Thread-safe.
std::optional<std::string> diff_for_write(const std::string& cwd, const common::Json& args);
/// As diff_for_write, for edit_file: computed from the same edit the call
/// would write.
std::optional<std::string> diff_for_edit(const std::string& cwd, const common::Json& args);
/// As diff_for_write, for multi_edit.
std::optional<std::string> diff_for_multi_edit(const std::string& cwd, const common::Json& args);

}  // namespace kestrove::tools
