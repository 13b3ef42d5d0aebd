#pragma once
// Files attached to a prompt on a Code surface, landed on disk for the
// agent: decoded from base64 (data URLs included) or downloaded from a
// short-lived https link, under ~/.kestrove/attachments/<session>/.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::link {

using common::Json;

/// Longest attachment file name kept, in characters.
inline constexpr std::size_t ATTACHMENT_NAME_MAX = 120;

/// The metadata of one landed attachment, mirrored on the user's message.
struct AttachmentEcho {
  std::string name;  ///< the landed name
  std::string mime, kind;
  /// Present when the attachment had them (b64 as received).
  std::optional<std::string> url, blob_name, b64;
  bool operator==(const AttachmentEcho&) const = default;
};

/// The landed attachments of one prompt.
struct Materialized {
  /// Absolute paths of images (also handed to the vision model).
  std::vector<std::string> images;
  /// Absolute paths of other files (the agent reads them with its tools).
  std::vector<std::string> files;
  std::vector<AttachmentEcho> echoes;
};

/// The echo entries as the message's `attachments` list: {name, mime, kind}
/// plus url, blob_name and b64 when present. Pure.
Json echoes_json(const std::vector<AttachmentEcho>& echoes);

/// ~/.kestrove/attachments/<session id> ("session" for an empty id),
/// created with its parents. An id that is not a plain file name (a
/// separator, "..", characters outside A-Z a-z 0-9 . _ -) has those
/// characters replaced by "_", so a surface cannot aim it elsewhere.
/// Thread-safe.
std::filesystem::path staging_dir(const std::string& session_id);

/// The file name an attachment lands under (before repeats are numbered):
/// characters outside A-Z a-z 0-9 . _ - become "_", cut to
/// ATTACHMENT_NAME_MAX characters; "file" when empty or only dots. Pure.
std::string attachment_name(const std::string& raw);

/// Lands every object of the list in order; an attachment that cannot be
/// decoded, fetched or written is left out of all three lists. Addresses
/// are fetched over https only (redirects too) behind the web tools'
/// address guard. Never throws. Thread-safe.
Materialized materialize(const std::string& session_id, const Json& attachments);

}  // namespace kestrove::link
