#pragma once
// Project memory: the standing instructions a developer keeps in KESTROVE.md
// files (and, while interop is on, in the other assistant's memory files),
// gathered for one folder with their "@" imports inlined. Also the "@" token
// grammar that prompt mentions share, and the other assistant's folder-name
// encoding.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::engine {

/// Cap of the gathered memory text, in characters (code points).
inline constexpr std::size_t MAX_CONTEXT_CHARS = 32000;
/// Nesting limit of imports: a file at this depth is inlined with its own
/// import tokens left as written.
inline constexpr int MAX_IMPORT_DEPTH = 4;

/// One memory file to read: the heading shown to the model and the file.
struct MemorySource {
  std::string label;
  std::filesystem::path file;
  /// A file of the project (its folder or repository root), written by
  /// whoever wrote the project; false for the user's own memory files.
  bool project = false;
};

/// Where the imports of a memory file may reach. A file of the project is
/// outside input (a cloned repository): its imports, and the imports of
/// files it imports, reach only files inside the project root and the
/// user's memory folders (~/.kestrove/, ~/.claude/), never the program's
/// secrets and records (the token file with its lock and temporary copies,
/// the code host's token file, sessions/, the audit log) nor the other
/// assistant's credentials file. The user's own memory files reach any path;
/// a project file they import is limited from there on.
struct ImportLimits {
  bool limited = false;
  /// The repository root of the run's folder, else the folder (resolved).
  std::filesystem::path project_root;
};

/// Whether a memory file of the project may read the file at resolved (a
/// canonical path) under limits. Always true when limits are off.
/// Thread-safe.
bool import_allowed(const std::filesystem::path& resolved, const ImportLimits& limits);

/// The memory text for folder (absolute; "~" is expanded and links are
/// resolved here too): every existing memory file in order, each as
/// "### <label>\n<text>" with imports expanded, joined by blank lines and
/// capped at MAX_CONTEXT_CHARS. Empty when there is none. Never throws;
/// missing or unreadable files contribute nothing. Reads the interop switch
/// at each call. Thread-safe.
std::string load_project_context(const std::filesystem::path& folder);

/// The memory files that exist for folder, in reading order (the other
/// assistant's first while interop is on, KESTROVE.md files last), before the
/// de-duplication of files that resolve to one another. Never throws.
/// Thread-safe.
std::vector<MemorySource> memory_sources(const std::filesystem::path& folder);

/// The nearest folder, starting with folder itself and going up, holding an
/// entry named ".git"; none at the top of the file system. Thread-safe.
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& folder);

/// The other assistant's folder name for folder: "~" expanded, absolute,
/// links resolved, every "/" and "." replaced by "-"
/// ("/Users/x/code/app" -> "-Users-x-code-app"). Thread-safe.
std::string encode_project_dir(const std::string& folder);

/// Expands the "@" imports of text (a file at depth `depth`, relative paths
/// taken from base_dir). seen holds the resolved files already imported for
/// the current source and grows with each import. An import that limits
/// refuses stays as written, as an unreadable one does. Never throws.
/// Thread-safe.
std::string expand_imports(const std::string& text, const std::filesystem::path& base_dir,
                           int depth, std::vector<std::filesystem::path>& seen,
                           const ImportLimits& limits = {});

// ---- "@" tokens, shared with prompt mentions ---------------------------------

/// One "@" token: "@" at the start of the text or right after white space,
/// followed by one or more characters that are not white space.
struct AtToken {
  std::size_t begin = 0;  ///< byte offset of the "@"
  std::size_t end = 0;    ///< byte offset just past the token
  std::string raw;        ///< the text after "@", as written
  std::string path;       ///< raw without its trailing run of ".,;:)"
};

/// Every "@" token of text, left to right, not overlapping ("@@x" is one
/// token whose raw text is "@x"). White space is Unicode white space. Pure.
std::vector<AtToken> find_at_tokens(std::string_view text);

/// True for the code points that count as white space (Unicode's set). Pure.
bool is_space_cp(char32_t cp);

/// text without white space (Unicode's set) at either end. Pure.
std::string trim_space(std::string_view text);

/// Reads at most max_bytes of a regular file (symbolic links followed) as
/// UTF-8, invalid bytes replaced. None when it is not a regular file or
/// cannot be read; truncated is set when the file held more. Never blocks on
/// a pipe or device. Thread-safe.
std::optional<std::string> read_text_prefix(const std::filesystem::path& path,
                                            std::size_t max_bytes, bool* truncated = nullptr);

}  // namespace kestrove::engine
