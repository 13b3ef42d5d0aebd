#include "kestrove_cli/tools/unified_diff.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/utf8.hpp"
#include "kestrove_cli/tools/file_text.hpp"

namespace kestrove::tools {

namespace {

using Index = std::int64_t;

// Shortest edit script by Myers' bisection ("An O(ND) Difference Algorithm
// and Its Variations", section 4b): search forward from the top left and
// backward from the bottom right at once, split at the middle snake and
// recurse. Above a cost limit the best partial snake is taken instead, so a
// huge rewrite cannot take quadratic time.
class MyersDiff {
 public:
  MyersDiff(const std::vector<int>& xv, const std::vector<int>& yv, std::vector<char>& xchanged,
            std::vector<char>& ychanged)
      : xv_(xv), yv_(yv), xchanged_(xchanged), ychanged_(ychanged) {
    const Index diags = static_cast<Index>(xv.size() + yv.size()) + 3;
    fd_.assign(static_cast<std::size_t>(2 * diags), 0);
    bd_.assign(static_cast<std::size_t>(2 * diags), 0);
    offset_ = static_cast<Index>(yv.size()) + 1;
    // Roughly the square root of the input size, never below 4096.
    too_expensive_ = 1;
    for (Index d = diags; d != 0; d >>= 2) too_expensive_ <<= 1;
    too_expensive_ = std::max<Index>(4096, too_expensive_);
  }

  void run() { compare(0, static_cast<Index>(xv_.size()), 0, static_cast<Index>(yv_.size()), false); }

 private:
  struct Split {
    Index xmid = 0, ymid = 0;
    bool lo_minimal = true, hi_minimal = true;
  };

  Index& fd(Index d) { return fd_[static_cast<std::size_t>(d + offset_)]; }
  Index& bd(Index d) { return bd_[static_cast<std::size_t>(d + offset_)]; }
  bool same(Index x, Index y) const {
    return xv_[static_cast<std::size_t>(x)] == yv_[static_cast<std::size_t>(y)];
  }

  void compare(Index xoff, Index xlim, Index yoff, Index ylim, bool find_minimal) {
    while (xoff < xlim && yoff < ylim && same(xoff, yoff)) ++xoff, ++yoff;
    while (xoff < xlim && yoff < ylim && same(xlim - 1, ylim - 1)) --xlim, --ylim;
    if (xoff == xlim) {
      for (; yoff < ylim; ++yoff) ychanged_[static_cast<std::size_t>(yoff)] = 1;
    } else if (yoff == ylim) {
      for (; xoff < xlim; ++xoff) xchanged_[static_cast<std::size_t>(xoff)] = 1;
    } else {
      Split s = middle_snake(xoff, xlim, yoff, ylim, find_minimal);
      compare(xoff, s.xmid, yoff, s.ymid, s.lo_minimal);
      compare(s.xmid, xlim, s.ymid, ylim, s.hi_minimal);
    }
  }

  Split middle_snake(Index xoff, Index xlim, Index yoff, Index ylim, bool find_minimal) {
    const Index dmin = xoff - ylim, dmax = xlim - yoff;
    const Index fmid = xoff - yoff, bmid = xlim - ylim;
    Index fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    fd(fmid) = xoff;
    bd(bmid) = xlim;

    for (Index cost = 1;; ++cost) {
      // One more edit step forward on every active diagonal.
      if (fmin > dmin) fd(--fmin - 1) = -1; else ++fmin;
      if (fmax < dmax) fd(++fmax + 1) = -1; else --fmax;
      for (Index d = fmax; d >= fmin; d -= 2) {
        const Index lo = fd(d - 1), hi = fd(d + 1);
        Index x = lo < hi ? hi : lo + 1;
        Index y = x - d;
        while (x < xlim && y < ylim && same(x, y)) ++x, ++y;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) return Split{x, y, true, true};
      }
      // And one step backward.
      if (bmin > dmin) bd(--bmin - 1) = INT64_MAX; else ++bmin;
      if (bmax < dmax) bd(++bmax + 1) = INT64_MAX; else --bmax;
      for (Index d = bmax; d >= bmin; d -= 2) {
        const Index lo = bd(d - 1), hi = bd(d + 1);
        Index x = lo < hi ? lo : hi - 1;
        Index y = x - d;
        while (xoff < x && yoff < y && same(x - 1, y - 1)) --x, --y;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return Split{x, y, true, true};
      }
      if (find_minimal || cost < too_expensive_) continue;

      // Too costly: settle for the furthest-reaching diagonal of either search.
      Index fxy_best = -1, fx_best = 0;
      for (Index d = fmax; d >= fmin; d -= 2) {
        Index x = std::min(fd(d), xlim), y = x - d;
        if (ylim < y) x = ylim + d, y = ylim;
        if (fxy_best < x + y) fxy_best = x + y, fx_best = x;
      }
      Index bxy_best = INT64_MAX, bx_best = 0;
      for (Index d = bmax; d >= bmin; d -= 2) {
        Index x = std::max(xoff, bd(d)), y = x - d;
        if (y < yoff) x = yoff + d, y = yoff;
        if (x + y < bxy_best) bxy_best = x + y, bx_best = x;
      }
      if ((xlim + ylim) - bxy_best < fxy_best - (xoff + yoff))
        return Split{fx_best, fxy_best - fx_best, true, false};
      return Split{bx_best, bxy_best - bx_best, false, true};
    }
  }

  const std::vector<int>& xv_;
  const std::vector<int>& yv_;
  std::vector<char>& xchanged_;
  std::vector<char>& ychanged_;
  std::vector<Index> fd_, bd_;
  Index offset_ = 0;
  Index too_expensive_ = 4096;
};

// Marks (in discards) the lines that cannot take part in a match and may be
// set aside before the search: lines with no partner at all (1), and lines
// with very many partners (2, provisional) when they sit inside a run of the
// former. Setting them aside keeps the search fast and its result readable.
void mark_discards(const std::vector<int>& cls, const std::vector<Index>& other_counts,
                   std::vector<char>& discards) {
  const Index end = static_cast<Index>(cls.size());
  discards.assign(cls.size(), 0);
  Index many = 5;
  for (Index t = end / 64; (t >>= 2) > 0;) many *= 2;
  for (Index i = 0; i < end; ++i) {
    Index partners = other_counts[static_cast<std::size_t>(cls[static_cast<std::size_t>(i)])];
    if (partners == 0) discards[static_cast<std::size_t>(i)] = 1;
    else if (partners > many) discards[static_cast<std::size_t>(i)] = 2;
  }
  auto at = [&](Index k) -> char& { return discards[static_cast<std::size_t>(k)]; };

  for (Index i = 0; i < end; ++i) {
    if (at(i) == 2) {
      at(i) = 0;  // a provisional line only goes inside a run of sure ones
      continue;
    }
    if (at(i) == 0) continue;
    Index j = i, provisional = 0;
    for (; j < end && at(j) != 0; ++j)
      if (at(j) == 2) ++provisional;
    while (j > i && at(j - 1) == 2) at(--j) = 0, --provisional;
    const Index length = j - i;
    if (provisional * 4 > length) {
      while (j > i)
        if (at(--j) == 2) at(j) = 0;
    } else {
      Index minimum = 1;
      for (Index t = length >> 2; (t >>= 2) > 0;) minimum <<= 1;
      ++minimum;
      // Long stretches of provisional lines stay in.
      for (Index k = 0, consec = 0; k < length; ++k) {
        if (at(i + k) != 2) consec = 0;
        else if (minimum == ++consec) k -= consec;
        else if (minimum < consec) at(i + k) = 0;
      }
      // Near either end of the run, provisional lines stay in until three
      // sure ones in a row (or one eight lines in) are met.
      for (Index k = 0, consec = 0; k < length; ++k) {
        if (k >= 8 && at(i + k) == 1) break;
        if (at(i + k) == 2) consec = 0, at(i + k) = 0;
        else if (at(i + k) == 0) consec = 0;
        else ++consec;
        if (consec == 3) break;
      }
      i += length - 1;
      for (Index k = 0, consec = 0; k < length; ++k) {
        if (k >= 8 && at(i - k) == 1) break;
        if (at(i - k) == 2) consec = 0, at(i - k) = 0;
        else if (at(i - k) == 0) consec = 0;
        else ++consec;
        if (consec == 3) break;
      }
    }
  }
}

// Slides each run of changed lines to its canonical place: merged with
// neighbouring runs where equal lines allow, then as far down as possible,
// unless it can line up with a run of changes in the other text.
// changed and other_changed hold one sentinel 0 at each end.
void shift_boundaries(const std::vector<int>& cls, std::vector<char>& changed_s,
                      const std::vector<char>& other_changed_s) {
  char* changed = changed_s.data() + 1;
  const char* other = other_changed_s.data() + 1;
  const Index end = static_cast<Index>(cls.size());
  auto eq = [&](Index a, Index b) {
    return cls[static_cast<std::size_t>(a)] == cls[static_cast<std::size_t>(b)];
  };
  Index i = 0, j = 0;
  for (;;) {
    while (i < end && !changed[i]) {
      while (other[j++]) {
      }
      ++i;
    }
    if (i == end) break;
    Index start = i;
    while (changed[++i]) {
    }
    while (other[j]) ++j;

    Index run_length = 0, corresponding = end;
    do {
      run_length = i - start;
      while (start != 0 && eq(start - 1, i - 1)) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (changed[start - 1]) --start;
        while (other[--j]) {
        }
      }
      corresponding = other[j - 1] ? i : end;
      while (i != end && eq(start, i)) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (changed[i]) ++i;
        while (other[++j]) corresponding = i;
      }
    } while (run_length != i - start);

    while (corresponding < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      while (other[--j]) {
      }
    }
  }
}

std::string range_text(std::size_t first, std::size_t count) {
  // first is 0-based; an empty range names the line it follows.
  if (count == 0) return std::to_string(first) + ",0";
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(first + 1) + "," + std::to_string(count);
}

void emit_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out.append(line);
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::vector<std::string_view> split_lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::vector<DiffChange> diff_lines(const std::vector<std::string_view>& a,
                                   const std::vector<std::string_view>& b,
                                   std::size_t context) {
  const std::size_t n0 = a.size(), n1 = b.size();
  // The common head and tail are settled at once; a few of their lines stay
  // in the analysed window so that changes can slide into them.
  std::size_t prefix = 0;
  while (prefix < n0 && prefix < n1 && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < n0 - prefix && suffix < n1 - prefix &&
         a[n0 - 1 - suffix] == b[n1 - 1 - suffix])
    ++suffix;
  if (prefix == n0 && prefix == n1) return {};
  const std::size_t lo = prefix - std::min(prefix, context);
  const std::size_t tail = suffix - std::min(suffix, context);
  const std::size_t len0 = n0 - tail - lo, len1 = n1 - tail - lo;

  // Equivalence classes of the window's lines.
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> cls0(len0), cls1(len1);
  auto id_of = [&](std::string_view line) {
    auto [it, fresh] = ids.try_emplace(line, static_cast<int>(ids.size()));
    (void)fresh;
    return it->second;
  };
  for (std::size_t i = 0; i < len0; ++i) cls0[i] = id_of(a[lo + i]);
  for (std::size_t i = 0; i < len1; ++i) cls1[i] = id_of(b[lo + i]);
  std::vector<Index> count0(ids.size(), 0), count1(ids.size(), 0);
  for (int c : cls0) ++count0[static_cast<std::size_t>(c)];
  for (int c : cls1) ++count1[static_cast<std::size_t>(c)];

  std::vector<char> disc0, disc1;
  mark_discards(cls0, count1, disc0);
  mark_discards(cls1, count0, disc1);

  // changed arrays carry a sentinel at each end.
  std::vector<char> changed0(len0 + 2, 0), changed1(len1 + 2, 0);
  std::vector<int> kept0, kept1;
  std::vector<std::size_t> real0, real1;
  for (std::size_t i = 0; i < len0; ++i) {
    if (disc0[i]) changed0[i + 1] = 1;
    else kept0.push_back(cls0[i]), real0.push_back(i);
  }
  for (std::size_t i = 0; i < len1; ++i) {
    if (disc1[i]) changed1[i + 1] = 1;
    else kept1.push_back(cls1[i]), real1.push_back(i);
  }
  std::vector<char> kchanged0(kept0.size(), 0), kchanged1(kept1.size(), 0);
  MyersDiff(kept0, kept1, kchanged0, kchanged1).run();
  for (std::size_t k = 0; k < kept0.size(); ++k)
    if (kchanged0[k]) changed0[real0[k] + 1] = 1;
  for (std::size_t k = 0; k < kept1.size(); ++k)
    if (kchanged1[k]) changed1[real1[k] + 1] = 1;

  shift_boundaries(cls0, changed0, changed1);
  shift_boundaries(cls1, changed1, changed0);

  std::vector<DiffChange> changes;
  std::size_t i0 = 0, i1 = 0;
  while (i0 < len0 || i1 < len1) {
    if (changed0[i0 + 1] || changed1[i1 + 1]) {
      DiffChange c{lo + i0, lo + i1, 0, 0};
      while (i0 < len0 && changed0[i0 + 1]) ++i0, ++c.deleted;
      while (i1 < len1 && changed1[i1 + 1]) ++i1, ++c.inserted;
      changes.push_back(c);
    } else {
      ++i0, ++i1;
    }
  }
  return changes;
}

namespace {

// The unified diff of two texts whose first lines are line first_line + 1 of
// the files they come from.
std::string diff_from_line(std::string_view old_text, std::string_view new_text,
                           std::string_view old_label, std::string_view new_label, std::size_t context,
                           std::size_t first_line) {
  if (old_text == new_text) return "";
  const auto a = split_lf_lines(old_text);
  const auto b = split_lf_lines(new_text);
  const auto changes = diff_lines(a, b, context);
  if (changes.empty()) return "";

  std::string out;
  out += "--- ";
  out.append(old_label);
  out += "\n+++ ";
  out.append(new_label);
  out += "\n";

  std::size_t k = 0;
  while (k < changes.size()) {
    // Changes closer than twice the context share one hunk.
    std::size_t last = k;
    while (last + 1 < changes.size() &&
           changes[last + 1].old_start - (changes[last].old_start + changes[last].deleted) <=
               2 * context)
      ++last;
    const DiffChange& first = changes[k];
    const DiffChange& final = changes[last];
    const std::size_t from0 = first.old_start - std::min(first.old_start, context);
    const std::size_t from1 = first.new_start - (first.old_start - from0);
    const std::size_t to0 = std::min(a.size(), final.old_start + final.deleted + context);
    const std::size_t to1 = final.new_start + final.inserted + (to0 - (final.old_start + final.deleted));

    out += "@@ -" + range_text(first_line + from0, to0 - from0) + " +" +
           range_text(first_line + from1, to1 - from1) + " @@\n";
    std::size_t p0 = from0;
    for (std::size_t c = k; c <= last; ++c) {
      for (; p0 < changes[c].old_start; ++p0) emit_line(out, ' ', a[p0]);
      for (std::size_t d = 0; d < changes[c].deleted; ++d) emit_line(out, '-', a[p0 + d]);
      for (std::size_t n = 0; n < changes[c].inserted; ++n)
        emit_line(out, '+', b[changes[c].new_start + n]);
      p0 += changes[c].deleted;
    }
    for (; p0 < to0; ++p0) emit_line(out, ' ', a[p0]);
    k = last + 1;
  }
  return out;
}

// Line ends in raw[0, end) as the decoded text counts them: LF, CR LF and a
// lone CR; with lossy, only LF.
std::size_t line_ends_before(std::string_view raw, std::size_t end, bool lossy) {
  const char* p = raw.data();
  std::size_t n = 0;
  for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', end - (q - p)))); ++q) ++n;
  if (lossy) return n;
  for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\r', end - (q - p)))); ++q)
    if (static_cast<std::size_t>(q - p) + 1 >= end || q[1] != '\n') ++n;
  return n;
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_label, std::string_view new_label,
                         std::size_t context) {
  return diff_from_line(old_text, new_text, old_label, new_label, context, 0);
}

std::string edit_diff(std::string_view old_raw, const RawEdit& edit, std::string_view old_label,
                      std::string_view new_label, bool lossy, std::size_t context) {
  return *edit_diff_in(old_raw, edit, old_label, new_label, lossy, context, {true, true, 0});
}

std::optional<std::string> edit_diff_in(std::string_view old_raw, const RawEdit& edit, std::string_view old_label,
                                        std::string_view new_label, bool lossy, std::size_t context,
                                        const RawPlace& place) {
  auto decode = [&](std::string_view raw) { return lossy ? common::lossy_utf8(raw) : decode_text(raw); };
  // The window runs from just after one LF to just after another, so the
  // texts decode there as the whole files do; it grows until the diff of
  // the whole texts is sure to look no further: a line that differs inside
  // it, and twice the context of common lines at each end that is not the
  // file's own end (diff_lines keeps the context of the common head and
  // tail in its analysis and prints the context of what it finds).
  for (std::size_t lines = 2 * context + 2;; lines *= 4) {
    std::size_t start = edit.begin, found = 0;
    while (found < lines && start > 0) {
      const std::size_t lf = old_raw.rfind('\n', start - 1);
      if (lf == std::string_view::npos) {
        start = 0;
        break;
      }
      start = lf;
      ++found;
    }
    if (found == lines) ++start;
    std::size_t stop = edit.end;
    for (found = 0; found < lines; ++found) {
      const std::size_t lf = old_raw.find('\n', stop);
      if (lf == std::string_view::npos) {
        stop = old_raw.size();
        break;
      }
      stop = lf + 1;
    }
    const bool top = start == 0 && place.starts_file, bottom = stop == old_raw.size() && place.ends_file;

    const std::string old_text = decode(old_raw.substr(start, stop - start));
    std::string new_raw;
    new_raw.reserve(stop - start + edit.bytes.size());
    new_raw.append(old_raw.substr(start, edit.begin - start));
    new_raw.append(edit.bytes);
    new_raw.append(old_raw.substr(edit.end, stop - edit.end));
    const std::string new_text = decode(new_raw);
    // Outside the window the texts are the same, and they part only there.
    if (old_text == new_text) return "";

    if (!(top && bottom)) {
      const auto a = split_lf_lines(old_text), b = split_lf_lines(new_text);
      const std::size_t shorter = std::min(a.size(), b.size());
      std::size_t head = 0;
      while (head < shorter && a[head] == b[head]) ++head;
      std::size_t tail = 0;
      while (tail < shorter - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
      const bool settled = (head < shorter || bottom) && (head >= 2 * context || top) &&
                           (tail >= 2 * context || bottom);
      // The bytes given end before the window could grow far enough.
      if (!settled && start == 0 && stop == old_raw.size()) return std::nullopt;
      if (!settled) continue;
    }
    return diff_from_line(old_text, new_text, old_label, new_label, context,
                          place.lines_before + line_ends_before(old_raw, start, lossy));
  }
}

}  // namespace kestrove::tools
