// The glob tool, and the quoted form of a pattern that glob's answers show.
#include "kestrove_cli/tools/search.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/utf8.hpp"
#include "common/wildcard.hpp"
#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/tools/file_io.hpp"
#include "kestrove_cli/tools/tool_args.hpp"

namespace kestrove::tools {

using common::Json;

std::string quoted_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  char hex[16];
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::decode_cp(text, pos);
    if (cp == '\\') out += "\\\\";
    else if (cp == static_cast<char32_t>(quote)) (out += '\\') += quote;
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else {
      const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
      const bool printable =
          cp == ' ' || !(cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
                         cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO ||
                         cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZS ||
                         cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP);
      if (printable) {
        out.append(text.substr(start, pos - start));
      } else {
        const unsigned v = static_cast<unsigned>(cp);
        if (v < 0x100) std::snprintf(hex, sizeof hex, "\\x%02x", v);
        else if (v < 0x10000) std::snprintf(hex, sizeof hex, "\\u%04x", v);
        else std::snprintf(hex, sizeof hex, "\\U%08x", v);
        out += hex;
      }
    }
  }
  out += quote;
  return out;
}

std::string glob(const std::string& cwd, const Json& args) {
  try {
    ToolArgs a("glob", args, {"pattern"});
    const std::string pattern = a.required_string("pattern");
    if (!a.ok()) return a.error_text();
    const std::string root = tidy_path(cwd);
    std::string reason;
    const FileKind kind = file_kind(root, &reason);
    if (kind == FileKind::missing) return "ERROR: no such directory: " + root;
    if (kind != FileKind::directory) {
      if (!reason.empty()) return "ERROR: cannot search " + root + ": " + reason;
      return "ERROR: " + root + " is not a directory";
    }

    const common::Wildcard wildcard(pattern);
    const WalkFilter keep = [&wildcard](const std::string& rel, std::string_view name) {
      return wildcard.match(rel) || wildcard.match(name);
    };
    std::vector<std::string> matches;
    // Judged here, on the calling thread, which holds the call's rules.
    engine::DeniedFiles* denied = engine::DeniedFiles::current();
    std::size_t left_out = 0;
    walk_files_matching(root, keep, [&](const std::string& rel, std::string_view) {
      if (denied && denied->keeps_out(root + "/" + rel)) {
        ++left_out;
        return true;
      }
      matches.push_back(rel);
      return matches.size() < MAX_GLOB_RESULTS;
    });
    const std::string shown = quoted_literal(pattern);
    if (matches.empty()) return "No files match " + shown + " under " + root + left_out_note(left_out);
    std::sort(matches.begin(), matches.end());
    std::string out = std::to_string(matches.size()) + " match(es) for " + shown + ":";
    for (const auto& m : matches) (out += '\n') += m;
    if (matches.size() >= MAX_GLOB_RESULTS)
      out += "\n\xE2\x80\xA6 [capped at " + std::to_string(MAX_GLOB_RESULTS) + "]";
    return out + left_out_note(left_out);
  } catch (const std::exception& e) {
    return std::string("ERROR while running glob: ") + e.what();
  }
}

}  // namespace kestrove::tools
