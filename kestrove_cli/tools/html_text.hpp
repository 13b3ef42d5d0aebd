#pragma once
// Readable text from an HTML page, for the web fetch tool.
#include <string>
#include <string_view>

namespace kestrove::tools {

/// The text of an HTML document (UTF-8): parsed with a real HTML tokenizer
/// that decodes character references; text inside script, style, noscript,
/// svg and head (counted by nesting) is dropped; every other text run is
/// trimmed of surrounding white space and kept when not empty; runs are
/// joined with LF and three or more LF in a row become two. Falls back to
/// strip_tags when the parser cannot run. Thread-safe.
std::string html_to_text(std::string_view html);

/// html with every tag (from "<" to the next ">", at least one character
/// between them) replaced by one blank. Thread-safe.
std::string strip_tags(std::string_view html);

}  // namespace kestrove::tools
