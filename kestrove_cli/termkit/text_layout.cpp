#include "kestrove_cli/termkit/text_layout.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace kestrove::termkit {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

struct LinkTable {
  std::mutex mu;
  std::deque<std::string> targets;  // id - 1 -> url; a deque keeps references stable
  std::unordered_map<std::string, std::uint32_t> ids;
};

LinkTable& links() {
  static LinkTable table;
  return table;
}

const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

}  // namespace

Cluster next_cluster(std::string_view text, std::size_t pos) {
  Cluster c;
  c.begin = pos;
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte >= 0x20 && byte < 0x7F &&
      (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
    // Printable ASCII followed by ASCII (or nothing) is a cluster of its own:
    // no grapheme rule joins two ASCII characters but CR LF.
    c.end = pos + 1;
    c.width = 1;
    c.space = byte == ' ';
    return c;
  }
  const char32_t first = common::decode_cp(text, pos);
  if (is_control(first)) {
    // Grapheme rules split around controls, so a control stands alone.
    c.end = pos;
    c.width = 1;
    c.space = first == U'\t';
    return c;
  }
  char32_t prev = first;
  utf8proc_int32_t state = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t cp = common::decode_cp(text, next);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(cp), &state))
      break;
    prev = cp;
    pos = next;
  }
  c.end = pos;
  c.width = std::min(common::cp_width(first), 2);
  c.space = first == U' ' && c.end == c.begin + 1;
  return c;
}

std::vector<Cluster> clusters(std::string_view text) {
  std::vector<Cluster> out;
  for (std::size_t pos = 0; pos < text.size();) {
    out.push_back(next_cluster(text, pos));
    pos = out.back().end;
  }
  return out;
}

int text_width(std::string_view text) {
  int w = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Cluster c = next_cluster(text, pos);
    w += c.width;
    pos = c.end;
  }
  return w;
}

std::size_t fit_prefix(std::string_view text, int max_width) {
  int w = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Cluster c = next_cluster(text, pos);
    if (w + c.width > max_width) break;
    w += c.width;
    pos = c.end;
  }
  return pos;
}

std::string truncate(std::string_view text, int max_width) {
  if (max_width <= 0) return {};
  if (text_width(text) <= max_width) return std::string(text);
  std::string out(text.substr(0, fit_prefix(text, max_width - 1)));
  out += "…";
  return out;
}

RowSpan next_row(std::string_view text, std::size_t start, int width, bool wrap) {
  width = std::max(width, 1);
  std::size_t pos = start;
  int x = 0;
  std::size_t brk = std::string_view::npos;  // where the next row could start
  while (pos < text.size()) {
    if (text[pos] == '\n') return {start, pos, pos + 1, true};
    Cluster c = next_cluster(text, pos);
    if (!wrap) {
      pos = c.end;
      continue;
    }
    if (c.space) {
      // Blanks never push a row over: they stay on it and mark a break.
      x += c.width;
      pos = c.end;
      brk = pos;
      continue;
    }
    if (x + c.width > width && pos > start) {
      if (brk != std::string_view::npos && brk > start && brk <= pos) return {start, brk, brk, false};
      return {start, pos, pos, false};
    }
    x += c.width;
    pos = c.end;
  }
  return {start, pos, pos, true};
}

std::vector<RowSpan> wrap_rows(std::string_view text, int width, bool wrap) {
  std::vector<RowSpan> rows;
  std::size_t pos = 0;
  for (;;) {
    RowSpan r = next_row(text, pos, width, wrap);
    rows.push_back(r);
    if (r.next >= text.size()) {
      // A text that ends in a line break has one more, empty row.
      if (r.end < text.size()) rows.push_back({text.size(), text.size(), text.size(), true});
      break;
    }
    pos = r.next;
  }
  return rows;
}

int count_rows(std::string_view text, int width, bool wrap) {
  int n = 0;
  std::size_t pos = 0;
  for (;;) {
    RowSpan r = next_row(text, pos, width, wrap);
    ++n;
    if (r.next >= text.size()) return r.end < text.size() ? n + 1 : n;
    pos = r.next;
  }
}

std::uint32_t intern_link(std::string_view url) {
  if (url.empty()) return 0;
  LinkTable& t = links();
  std::lock_guard lock(t.mu);
  std::string key(url);
  auto it = t.ids.find(key);
  if (it != t.ids.end()) return it->second;
  t.targets.push_back(key);
  auto id = static_cast<std::uint32_t>(t.targets.size());
  t.ids.emplace(std::move(key), id);
  return id;
}

std::string link_target(std::uint32_t id) { return StyledText::link_target_ref(id); }

const std::string& StyledText::link_target_ref(std::uint32_t id) {
  if (id == 0) return empty_string();
  LinkTable& t = links();
  std::lock_guard lock(t.mu);
  if (id > t.targets.size()) return empty_string();
  return t.targets[id - 1];
}

StyledText::StyledText(std::string text, const Style& style, std::string_view link) {
  if (text.empty()) return;
  text_ = std::move(text);
  runs_.push_back({0, style, intern_link(link)});
}

StyledText& StyledText::append(std::string_view text, const Style& style, std::string_view link) {
  if (text.empty()) return *this;
  const std::uint32_t link_id = intern_link(link);
  if (runs_.empty() || !(runs_.back().style == style) || runs_.back().link != link_id)
    runs_.push_back({static_cast<std::uint32_t>(text_.size()), style, link_id});
  text_.append(text);
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  for (std::size_t i = 0; i < other.runs_.size(); ++i) {
    const auto& r = other.runs_[i];
    std::size_t end = i + 1 < other.runs_.size() ? other.runs_[i + 1].begin : other.text_.size();
    std::string_view piece = std::string_view(other.text_).substr(r.begin, end - r.begin);
    if (piece.empty()) continue;
    if (runs_.empty() || !(runs_.back().style == r.style) || runs_.back().link != r.link)
      runs_.push_back({static_cast<std::uint32_t>(text_.size()), r.style, r.link});
    text_.append(piece);
  }
  return *this;
}

void StyledText::clear() {
  text_.clear();
  runs_.clear();
}

std::size_t StyledText::run_index(std::size_t byte) const {
  // The last run that starts at or before byte.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), byte,
                             [](std::size_t b, const Run& r) { return b < r.begin; });
  return it == runs_.begin() ? 0 : static_cast<std::size_t>(it - runs_.begin() - 1);
}

Style StyledText::merge(const Style& a, const Style& b) {
  Style s = a;
  if (b.fg.kind != Color::Kind::none) s.fg = b.fg;
  if (b.bg.kind != Color::Kind::none) s.bg = b.bg;
  s.attrs = static_cast<std::uint8_t>(a.attrs | b.attrs);
  return s;
}

}  // namespace kestrove::termkit
