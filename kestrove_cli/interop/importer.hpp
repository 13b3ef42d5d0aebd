#pragma once
// The importer of chat exports (a Claude chat or a ChatGPT data export, as
// its conversations.json or the .zip that holds it): every conversation
// branch becomes one saved session, titled and dated after the conversation,
// saved through the session store (so it is mirrored like every save).
// Runs on the main thread; nothing is saved until the whole export parsed.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/style.hpp"
#include "kestrove_cli/interop/zip_member.hpp"

namespace kestrove::interop {

using Json = nlohmann::ordered_json;

/// One conversation branch ready to be saved.
struct ImportedConversation {
  /// The conversation's title; " (branch N)" added after the first branch.
  std::string title;
  /// Seconds since the epoch, the same for all branches of a conversation.
  std::optional<double> updated;
  /// {role "user" or "assistant", content: non-empty Markdown text}.
  std::vector<Json> messages;
};

/// A parsed export: its kind ("claude" or "chatgpt") and its branches in
/// export order, each conversation's in branch order.
struct ParsedExport {
  std::string kind;
  std::vector<ImportedConversation> conversations;
};

/// A failure whose text is shown alone (no label): no conversations.json in
/// the archive, a manifest, an unrecognised document, a JSON syntax or
/// encoding error.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What the bytes of an export may parse into. The conversations are read
/// one at a time: each may hold so many values taking so much memory while
/// it is read, and the branches kept from all of them so much memory.
struct ImportLimits {
  std::size_t conversation_values = 8'000'000;
  std::size_t conversation_bytes = std::size_t{512} << 20;
  std::size_t kept_bytes = std::size_t{1536} << 20;
};

/// Reads and parses an export, one conversation at a time. all_branches
/// false keeps each conversation's primary branch only. Throws ExportError
/// (also when a limit is passed), ArchiveError or another std::exception
/// (shown after a label).
ParsedExport parse_export(const std::filesystem::path& path, bool all_branches = true,
                          std::size_t max_member_bytes = MAX_MEMBER_BYTES, const ImportLimits& limits = {});

/// JSON bytes in UTF-8, UTF-16 or UTF-32 (found from the first bytes as
/// JSON's own rule does; a byte-order mark is honoured) as UTF-8 text.
/// Throws ExportError when the bytes are not valid in that encoding. Pure.
std::string decode_json_bytes(std::string_view bytes);

/// A time as seconds since the epoch: a number as it is; a text in ISO 8601
/// ("Z" for UTC, no zone for local time); none for anything else. Pure.
std::optional<double> iso_ts(const Json& value);

/// The `import` work for one path as the user typed it: parses, saves one
/// session per branch in the process's current folder, prints the outcome
/// on out. 0, or 1 when the path is missing or not a readable export.
/// Failures of the session store itself propagate.
int run_import(const std::string& path, bool all_branches, common::StyledWriter& out);

}  // namespace kestrove::interop
