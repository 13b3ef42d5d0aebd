#include "kestrove_cli/tools/file_text.hpp"

#include <algorithm>
#include <cstring>

#include "common/utf8.hpp"

namespace kestrove::tools {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at raw[pos], 0 when it is not one.
std::size_t valid_sequence(std::string_view raw, std::size_t pos) {
  std::size_t p = pos;
  const char32_t cp = common::decode_cp(raw, p);
  const std::size_t n = p - pos;
  if (cp != 0xFFFD) return n;
  // decode_cp also gives U+FFFD for a real, validly encoded U+FFFD.
  return raw.substr(pos, 3) == "\xEF\xBF\xBD" ? 3 : 0;
}


}  // namespace

std::string decode_text(std::string_view raw) {
  if (raw.find('\r') == std::string_view::npos) return common::lossy_utf8(raw);
  return std::string(TextView(raw).text());
}

std::vector<std::string_view> split_unicode_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    std::size_t end_len = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
      end_len = 1;
    } else if (c == '\r') {
      end_len = (pos + 1 < n && text[pos + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && pos + 1 < n && static_cast<unsigned char>(text[pos + 1]) == 0x85) {
      end_len = 2;  // NEL
    } else if (c == 0xE2 && pos + 2 < n && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[pos + 2]) == 0xA9)) {
      end_len = 3;  // LS, PS
    }
    if (end_len == 0) {
      ++pos;
      continue;
    }
    lines.push_back(text.substr(start, (keep_ends ? pos + end_len : pos) - start));
    pos += end_len;
    start = pos;
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

TextView::TextView(std::string_view raw) : raw_size_(raw.size()) {
  if (std::memchr(raw.data(), '\r', raw.size()) == nullptr && common::is_valid_utf8(raw)) {
    text_ = raw;
    verbatim_ = true;
    return;
  }
  owned_.reserve(raw.size());
  std::size_t lf = 0, crlf = 0, cr = 0;
  std::size_t pos = 0, copied = 0;
  // Bytes that read as themselves are copied in runs, not one at a time.
  auto flush = [&] {
    owned_.append(raw.substr(copied, pos - copied));
  };
  while (pos < raw.size()) {
    const char c = raw[pos];
    if (c == '\r') {
      flush();
      owned_ += '\n';
      if (pos + 1 < raw.size() && raw[pos + 1] == '\n') {
        ++crlf;
        pos += 2;
        anchors_.emplace_back(owned_.size(), pos);
      } else {
        ++cr;
        pos += 1;
      }
      copied = pos;
      continue;
    }
    if (c == '\n') ++lf;
    if (static_cast<unsigned char>(c) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = valid_sequence(raw, pos);
    if (n == 0) {
      flush();
      owned_ += "\xEF\xBF\xBD";
      pos += common::maximal_subpart(raw, pos);
      anchors_.emplace_back(owned_.size(), pos);
      copied = pos;
    } else {
      pos += n;
    }
  }
  flush();
  text_ = owned_;
  if (crlf > lf && crlf >= cr) line_end_ = "\r\n";
  else if (cr > lf && cr > crlf) line_end_ = "\r";
}

std::size_t TextView::raw_offset(std::size_t pos) const {
  auto it = std::upper_bound(anchors_.begin(), anchors_.end(), pos,
                             [](std::size_t p, const auto& a) { return p < a.first; });
  if (it == anchors_.begin()) return std::min(pos, raw_size_);
  --it;
  return std::min(it->second + (pos - it->first), raw_size_);
}

namespace {

// The change that rewrites text[begin, end) of view from `middle`, its LFs
// written as the view's line end.
RawEdit splice(const TextView& view, std::size_t begin, std::size_t end, std::string_view middle) {
  RawEdit edit;
  edit.begin = view.raw_offset(begin);
  edit.end = view.raw_offset(end);
  edit.bytes.reserve(middle.size() + 16);
  for (char c : middle) {
    if (c == '\n') edit.bytes.append(view.line_end());
    else edit.bytes += c;
  }
  return edit;
}

// True when the character at text offset pos (starting a character) is one
// whose raw bytes could fuse with new neighbours: a line end (a CR next to
// an LF reads differently) or a byte that did not decode (a lead byte next to
// continuation bytes can become a character).
bool fusible(std::string_view raw, const TextView& view, std::size_t pos, std::size_t len) {
  const std::string_view text = view.text();
  if (text[pos] == '\n') return true;
  return len == 3 && text.compare(pos, 3, "\xEF\xBF\xBD") == 0 &&
         raw.substr(view.raw_offset(pos), 3) != "\xEF\xBF\xBD";
}

std::size_t char_start_before(std::string_view text, std::size_t pos) {
  std::size_t p = pos - 1;
  while (p > 0 && is_continuation(text[p])) --p;
  return p;
}

std::size_t char_end_after(std::string_view text, std::size_t pos) {
  std::size_t p = pos + 1;
  while (p < text.size() && is_continuation(text[p])) ++p;
  return p;
}

}  // namespace

std::string apply_edit(std::string_view raw, const RawEdit& edit) {
  std::string out;
  out.reserve(raw.size() - (edit.end - edit.begin) + edit.bytes.size());
  out.append(raw.substr(0, edit.begin));
  out.append(edit.bytes);
  out.append(raw.substr(edit.end));
  return out;
}

RawEdit raw_difference(std::string_view old_raw, std::string_view new_raw) {
  const std::size_t most = std::min(old_raw.size(), new_raw.size());
  std::size_t head = 0;
  while (head < most && old_raw[head] == new_raw[head]) ++head;
  std::size_t tail = 0;
  while (tail < most - head && old_raw[old_raw.size() - 1 - tail] == new_raw[new_raw.size() - 1 - tail])
    ++tail;
  return RawEdit{head, old_raw.size() - tail, std::string(new_raw.substr(head, new_raw.size() - head - tail))};
}

RawEdit plan_replacement(std::string_view raw, const TextView& view, std::size_t begin,
                         std::size_t end, std::string_view replacement) {
  const std::string_view text = view.text();
  const std::string_view old_part = text.substr(begin, end - begin);

  // Leave the shared head and tail alone (on character boundaries).
  std::size_t head = 0;
  const std::size_t most = std::min(old_part.size(), replacement.size());
  while (head < most && old_part[head] == replacement[head]) ++head;
  while (head > 0 && head < old_part.size() && is_continuation(old_part[head])) --head;
  std::size_t tail = 0;
  while (tail < most - head &&
         old_part[old_part.size() - 1 - tail] == replacement[replacement.size() - 1 - tail])
    ++tail;
  while (tail > 0 && is_continuation(old_part[old_part.size() - tail])) --tail;
  std::size_t b = begin + head, e = end - tail;
  std::string middle(replacement.substr(head, replacement.size() - head - tail));

  // Bytes that read as themselves around new bytes that do too: nothing can
  // fuse, and the edit reads back as asked without checking.
  if (view.verbatim() && middle.find('\r') == std::string::npos && common::is_valid_utf8(middle))
    return splice(view, b, e, middle);

  std::string expected;
  expected.reserve(text.size() + replacement.size());
  expected.append(text, 0, begin);
  expected.append(replacement);
  expected.append(text, end, std::string::npos);
  auto reads_back = [&](const RawEdit& edit) { return decode_text(apply_edit(raw, edit)) == expected; };

  RawEdit edit = splice(view, b, e, middle);
  if (reads_back(edit)) return edit;

  // The new bytes fused with a neighbour (a lone CR and an inserted LF read
  // as one CR LF; a lead byte meets continuation bytes once what lay between
  // is gone). Rewrite the neighbouring line ends and undecodable bytes in
  // their decoded form too; everything beyond them keeps its bytes.
  while (b > 0) {
    const std::size_t s = char_start_before(text, b);
    if (!fusible(raw, view, s, b - s)) break;
    middle.insert(0, text.substr(s, b - s));
    b = s;
  }
  while (e < text.size()) {
    const std::size_t n = char_end_after(text, e);
    if (!fusible(raw, view, e, n - e)) break;
    middle.append(text.substr(e, n - e));
    e = n;
  }
  edit = splice(view, b, e, middle);
  if (reads_back(edit)) return edit;

  // Cannot happen with the above, but the edit must read back as asked.
  return splice(view, 0, text.size(), expected);
}

std::string replace_text(std::string_view raw, const TextView& view, std::size_t begin,
                         std::size_t end, std::string_view replacement) {
  return apply_edit(raw, plan_replacement(raw, view, begin, end, replacement));
}

std::size_t count_occurrences(std::string_view text, std::string_view needle, std::size_t* first) {
  if (needle.empty()) {
    if (first) *first = 0;
    return common::cp_count(text) + 1;
  }
  std::size_t count = 0, pos = 0;
  while (pos + needle.size() <= text.size()) {
    const void* hit = ::memmem(text.data() + pos, text.size() - pos, needle.data(), needle.size());
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (count++ == 0 && first) *first = at;
    pos = at + needle.size();
  }
  return count;
}

}  // namespace kestrove::tools
