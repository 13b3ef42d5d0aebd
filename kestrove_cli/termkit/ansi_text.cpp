#include "kestrove_cli/termkit/ansi_text.hpp"

#include "common/utf8.hpp"
#include "kestrove_cli/termkit/renderer.hpp"

namespace kestrove::termkit {

namespace {

// The text with every control character shown harmlessly.
void append_literal(std::string& out, std::string_view piece) {
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::decode_cp(piece, pos);
    if (pos == start) ++pos;
    if (cp == U'\t') {
      out += ' ';
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xfffd) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(piece.substr(start, pos - start));
    }
  }
}

// A hyperlink target may hold no control bytes: they could end the link
// sequence early and start one of their own.
bool safe_link(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string to_ansi(const StyledText& row, bool ansi) {
  std::string out;
  if (!ansi) {
    append_literal(out, row.text());
    return out;
  }
  Style pen;
  std::string link;
  row.for_each_piece(0, row.size(), [&](std::string_view piece, const Style& style, std::uint32_t id) {
    std::string target = id ? StyledText::link_target_ref(id) : std::string();
    if (!safe_link(target)) target.clear();
    if (target != link) {
      out += "\x1b]8;;" + target + "\x1b\\";
      link = target;
    }
    out += sgr_transition(pen, style);
    pen = style;
    append_literal(out, piece);
  });
  if (!link.empty()) out += "\x1b]8;;\x1b\\";
  out += sgr_transition(pen, Style{});
  return out;
}

std::string to_ansi_lines(const std::vector<StyledText>& rows, bool ansi) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    out += to_ansi(rows[i], ansi);
  }
  return out;
}

}  // namespace kestrove::termkit
