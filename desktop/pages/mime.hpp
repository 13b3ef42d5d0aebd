#pragma once
// MIME types of the embedded pages' files, by file name extension.
#include <string_view>

namespace kestrove::desktop::pages {

/// The MIME type for a file path ("/chat/index.html" -> "text/html");
/// "application/octet-stream" for an unknown or missing extension.
std::string_view mime_type_for(std::string_view path);

/// True for types whose bytes are text (served with a UTF-8 charset).
bool mime_is_text(std::string_view mime);

}  // namespace kestrove::desktop::pages
