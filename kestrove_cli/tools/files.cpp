#include "kestrove_cli/tools/files.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utf8proc.h>

#include "common/utf8.hpp"
#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/tools/file_io.hpp"
#include "kestrove_cli/tools/file_text.hpp"
#include "kestrove_cli/tools/notebook.hpp"
#include "kestrove_cli/tools/tool_args.hpp"
#include "kestrove_cli/tools/unified_diff.hpp"

namespace kestrove::tools {

namespace {

using common::Json;

const char* const kNotFound =
    "ERROR: old_string not found in file. Read the file and match it exactly (including whitespace).";
const char* const kEditsShape = "edits must be a non-empty list of {old_string, new_string}";
const char* const kMultiEditAdvice =
    ". Match each old_string exactly & uniquely; edits apply in order (no partial write).";

// The suffix as a path object gives it: from the last dot of the last
// component, not counting a leading dot or a trailing one.
std::string suffix_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::string lower(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = common::decode_cp(s, pos);
    common::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// The outcome of an edit computed in memory: what the file holds now and
// the one change of its bytes that the edit makes. The write and the preview
// both come from here, so the preview shows exactly what will be written;
// the file's new bytes are never held whole.
struct EditPlan {
  std::string p;
  std::string label;  // the path argument as given
  std::string old_raw;
  RawEdit change;
  std::size_t edits = 0;
  bool regular = false;  // the path names a regular file (previews need one)
  std::string error;     // the whole answer when the edit cannot be made

  bool changes_nothing() const {
    return change.end - change.begin == change.bytes.size() &&
           std::string_view(old_raw).substr(change.begin, change.end - change.begin) == change.bytes;
  }
};

// The checks of the path before anything is read; false with plan.error.
bool check_for_edit(const std::string& cwd, const std::string& path, bool regular_only, EditPlan& plan) {
  plan.p = resolve_tool_path(cwd, path);
  plan.label = path;
  std::string reason;
  const FileKind kind = file_kind(plan.p, &reason);
  if (kind == FileKind::missing || (regular_only && kind != FileKind::regular && reason.empty())) {
    plan.error = "ERROR: no such file: " + plan.p;
    return false;
  }
  if (kind == FileKind::directory) {
    plan.error = "ERROR: " + plan.p + " is a directory";
    return false;
  }
  plan.regular = kind == FileKind::regular;
  return true;
}

bool load_for_edit(const std::string& cwd, const std::string& path, bool regular_only,
                   EditPlan& plan) {
  if (!check_for_edit(cwd, path, regular_only, plan)) return false;
  std::string reason;
  if (!read_bytes(plan.p, 0, plan.old_raw, reason)) {
    plan.error = "ERROR: cannot read " + plan.p + ": " + reason;
    return false;
  }
  return true;
}

EditPlan plan_edit(const std::string& cwd, const Json& args) {
  EditPlan plan;
  ToolArgs a("edit_file", args, {"path", "old_string", "new_string"});
  const std::string path = a.required_string("path");
  const std::string old_string = a.required_string("old_string");
  const std::string new_string = a.required_string("new_string");
  if (!a.ok()) {
    plan.error = a.error_text();
    return plan;
  }
  if (!load_for_edit(cwd, path, false, plan)) return plan;
  const TextView view(plan.old_raw);
  std::size_t at = 0;
  const std::size_t count = count_occurrences(view.text(), old_string, &at);
  if (count == 0) {
    plan.error = kNotFound;
    return plan;
  }
  if (count > 1) {
    plan.error = "ERROR: old_string is not unique (" + std::to_string(count) +
                 " matches). Add surrounding context so it matches exactly once.";
    return plan;
  }
  plan.change = plan_replacement(plan.old_raw, view, at, at + old_string.size(), new_string);
  plan.edits = 1;
  return plan;
}

EditPlan plan_multi_edit(const std::string& cwd, const Json& args) {
  EditPlan plan;
  ToolArgs a("multi_edit", args, {"path", "edits"});
  const std::string path = a.required_string("path");
  // Like every other required argument, a missing list is a bad call;
  // only its shape is multi_edit's own business.
  if (a.ok() && a.get("edits") == nullptr) a.fail("missing argument 'edits'");
  if (!a.ok()) {
    plan.error = a.error_text();
    return plan;
  }
  if (!load_for_edit(cwd, path, true, plan)) return plan;

  auto fail = [&](const std::string& reason) {
    plan.error = "ERROR: " + reason + kMultiEditAdvice;
    return plan;
  };
  const Json* edits = a.get("edits");
  if (edits == nullptr || !edits->is_array() || edits->empty()) return fail(kEditsShape);

  std::string raw = plan.old_raw;
  std::size_t i = 0;
  for (const Json& e : *edits) {
    ++i;
    const std::string tag = "edit #" + std::to_string(i) + ": ";
    if (!e.is_object() || !e.contains("old_string") || !e.contains("new_string") ||
        !e["old_string"].is_string() || !e["new_string"].is_string())
      return fail(tag + "each edit needs old_string and new_string");
    const std::string old_string = e["old_string"].get<std::string>();
    const TextView view(raw);
    std::size_t at = 0;
    const std::size_t count = count_occurrences(view.text(), old_string, &at);
    if (count == 0) return fail(tag + "old_string not found");
    if (count > 1) return fail(tag + "old_string not unique (" + std::to_string(count) + " matches)");
    raw = replace_text(raw, view, at, at + old_string.size(), e["new_string"].get<std::string>());
  }
  plan.change = raw_difference(plan.old_raw, raw);
  plan.edits = i;
  return plan;
}

std::optional<std::string> preview(const std::string& label, const std::string& old_raw,
                                   const std::string& new_raw) {
  if (old_raw == new_raw) return std::nullopt;
  std::string d = unified_diff(decode_text(old_raw), decode_text(new_raw), "a/" + label, "b/" + label);
  // Only the line ends differ: show them rather than an empty preview.
  if (d.empty())
    d = unified_diff(common::lossy_utf8(old_raw), common::lossy_utf8(new_raw), "a/" + label,
                     "b/" + label);
  if (d.empty()) return std::nullopt;
  return d;
}

// The preview of a plan: the diff of the lines around the change only, which
// is the diff of the whole texts (see edit_diff).
std::optional<std::string> preview(const EditPlan& plan) {
  if (plan.changes_nothing()) return std::nullopt;
  const std::string a = "a/" + plan.label, b = "b/" + plan.label;
  std::string d = edit_diff(plan.old_raw, plan.change, a, b, false);
  // Only the line ends differ: show them rather than an empty preview.
  if (d.empty()) d = edit_diff(plan.old_raw, plan.change, a, b, true);
  if (d.empty()) return std::nullopt;
  return d;
}

// ---- large files -------------------------------------------------------------
//
// A large file of valid UTF-8 whose line ends are all LF or all CR LF (nearly
// every file) is edited without being held: one pass through a small buffer
// checks its bytes, counts the occurrences and the lines before the first,
// and the write copies the bytes around the change from the file itself (the
// kernel copies them). With CR LF line ends the text's LFs are CR LF in the
// bytes, so old_string and new_string are looked for and written that way,
// which is what the edit planned in memory writes there, byte for byte. The
// preview is made from the lines around the change, read again. Anything
// else (lone CRs, mixed line ends, bytes that do not decode) is planned in
// memory.

constexpr std::size_t kStreamFrom = std::size_t{4} << 20;
constexpr std::size_t kStreamChunk = std::size_t{1} << 20;
constexpr std::size_t kPreviewReach = std::size_t{256} << 10;

// The length of buf without an incomplete UTF-8 sequence at its end.
std::size_t whole_characters(std::string_view buf) {
  for (std::size_t k = 1; k <= 3 && k <= buf.size(); ++k) {
    const auto c = static_cast<unsigned char>(buf[buf.size() - k]);
    if (c < 0x80) break;
    if (c >= 0xC0) {
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return need > k ? buf.size() - k : buf.size();
    }
  }
  return buf.size();
}

// The LFs in s, eight bytes at a time: the lines before a change deep in a
// large file are counted for its preview's line numbers.
std::size_t count_lfs(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr std::uint64_t kEven = 0x00FF00FF00FF00FFull;
  const char* p = s.data();
  const std::size_t words = s.size() / 8;
  std::size_t total = 0, i = 0;
  while (i < words) {
    // Per byte lane, at most 255 words before the lanes are summed.
    std::uint64_t lanes = 0;
    for (const std::size_t stop = std::min(words, i + 255); i < stop; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + i * 8, 8);
      w ^= kOnes * '\n';
      // The top bit of every byte that is zero now (no carry crosses lanes).
      lanes += (~(((w & kLow7) + kLow7) | w) & ~kLow7) >> 7;
    }
    const std::uint64_t pairs = (lanes & kEven) + ((lanes >> 8) & kEven);
    total += static_cast<std::size_t>((pairs * 0x0001000100010001ull) >> 48);
  }
  for (std::size_t k = words * 8; k < s.size(); ++k) total += p[k] == '\n';
  return total;
}

// The top bit of every byte of w that equals the byte of `all` (eight
// copies of one byte); exact, no carry crosses a byte.
std::uint64_t bytes_equal(std::uint64_t w, std::uint64_t all) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  w ^= all;
  return ~(((w & kLow7) + kLow7) | w) & ~kLow7;
}

// True when in s every CR is followed by an LF and every LF follows a CR;
// cr_before says whether the byte before s was a CR, and is set for the
// bytes after s.
bool crlf_only(std::string_view s, bool& cr_before) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const char* p = s.data();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Little or big end first: the byte after a CR is the next one in
    // memory, one lane up (little) or down (big).
    const std::uint64_t cr = bytes_equal(w, kOnes * '\r'), lf = bytes_equal(w, kOnes * '\n');
    if constexpr (std::endian::native == std::endian::little) {
      if (((cr << 8) | (cr_before ? 0x80u : 0u)) != lf) return false;
      cr_before = (cr >> 63) != 0;
    } else {
      if (((cr >> 8) | (cr_before ? std::uint64_t{0x80} << 56 : 0u)) != lf) return false;
      cr_before = (cr & 0x80) != 0;
    }
  }
  for (; i < s.size(); ++i) {
    if ((p[i] == '\n') != cr_before) return false;
    cr_before = p[i] == '\r';
  }
  return true;
}

// What one pass over a large file found of old_string.
struct LargeScan {
  bool crlf = false;      // the line ends are CR LF (else LF, or none)
  std::size_t size = 0;   // the bytes read
  std::size_t count = 0;  // non-overlapping occurrences
  std::size_t first = 0;  // where the first one starts
  std::size_t lines = 0;  // the LFs before it
};

// text with every LF written as CR LF.
std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A large file opened for one edit and scanned once: the edit's write and
// its preview both come from here.
struct LargeEdit {
  std::string p, label, old_string, new_string;
  // old_string and new_string as the file's bytes hold them.
  std::string old_raw, new_raw;
  int fd = -1;
  LargeScan scan;

  LargeEdit() = default;
  LargeEdit(const LargeEdit&) = delete;
  LargeEdit& operator=(const LargeEdit&) = delete;
  ~LargeEdit() {
    if (fd >= 0) ::close(fd);
  }
};

// One pass from the start of fd through a buffer of about a megabyte for
// text (without CR), as it is or, in a file of CR LF line ends, as
// with_crlf(text); none when the line ends are neither all LF nor all CR LF,
// the bytes do not decode, or the file cannot be read.
std::optional<LargeScan> scan_large(int fd, std::string_view text) {
  std::string crlf_needle;
  std::string_view needle = text;
  std::size_t n = needle.size();
  // What is kept from one piece for the next is at most n - 1 bytes (where
  // an occurrence may begin) or 3 (an unfinished character).
  const std::size_t cap = kStreamChunk + std::max<std::size_t>(2 * n, 4);
  const std::unique_ptr<char[]> mem = std::make_unique_for_overwrite<char[]>(cap);
  char* const buf = mem.get();
  LargeScan scan;
  bool cr_before = false;
  std::size_t have = 0;         // bytes in buf
  std::size_t buf_start = 0;    // file offset of buf[0]
  std::size_t checked = 0;      // file offset: the bytes before it are valid UTF-8
  std::size_t search_from = 0;  // file offset where the next occurrence may start
  for (;;) {
    ssize_t got = ::read(fd, buf + have, kStreamChunk);
    while (got < 0 && errno == EINTR) got = ::read(fd, buf + have, kStreamChunk);
    if (got < 0) return std::nullopt;
    const std::string_view fresh(buf + have, static_cast<std::size_t>(got));
    if (buf_start == 0 && have == 0) {
      // The first line end tells the file's kind.
      const std::size_t lf = fresh.find('\n');
      if (lf != std::string_view::npos && lf > 0 && fresh[lf - 1] == '\r') {
        scan.crlf = true;
        crlf_needle = with_crlf(text);
        needle = crlf_needle;
        n = needle.size();
      }
    }
    if (scan.crlf ? !crlf_only(fresh, cr_before)
                  : std::memchr(fresh.data(), '\r', fresh.size()) != nullptr)
      return std::nullopt;
    have += static_cast<std::size_t>(got);
    const bool eof = got == 0;
    const std::string_view data(buf, have);
    const std::size_t end = buf_start + have;
    const std::size_t whole = eof ? have : whole_characters(data);
    if (!common::is_valid_utf8(data.substr(checked - buf_start, whole - (checked - buf_start))))
      return std::nullopt;
    checked = buf_start + whole;
    search_from = std::max(search_from, buf_start);
    for (std::size_t from = search_from - buf_start; from + n <= have;) {
      const void* hit = ::memmem(buf + from, have - from, needle.data(), n);
      if (hit == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - buf);
      // Until the first occurrence every LF before buf_start is counted.
      if (scan.count++ == 0) {
        scan.first = buf_start + at;
        scan.lines += count_lfs(data.substr(0, at));
      }
      from = at + n;
      search_from = buf_start + from;
    }
    if (eof) {
      // A CR at the very end stands alone.
      if (cr_before) return std::nullopt;
      scan.size = end;
      return scan;
    }
    // The next piece needs the bytes not yet checked, and the last n - 1
    // bytes, where an occurrence may begin.
    const std::size_t keep = std::min(checked, std::max(search_from, end - std::min(end, n - 1)));
    if (scan.count == 0) scan.lines += count_lfs(data.substr(0, keep - buf_start));
    std::memmove(buf, buf + (keep - buf_start), end - keep);
    have = end - keep;
    buf_start = keep;
  }
}

// Opens and scans the file of an edit_file call when it is large and reads
// as itself; false when the call is to be planned in memory instead (which
// also gives every failure of the arguments or the path its answer).
bool scan_large_edit(const std::string& cwd, const Json& args, LargeEdit& e) {
  ToolArgs a("edit_file", args, {"path", "old_string", "new_string"});
  e.label = a.required_string("path");
  e.old_string = a.required_string("old_string");
  e.new_string = a.required_string("new_string");
  if (!a.ok() || e.old_string.empty() || e.old_string.find('\r') != std::string::npos ||
      e.new_string.find('\r') != std::string::npos || !common::is_valid_utf8(e.old_string) ||
      !common::is_valid_utf8(e.new_string))
    return false;
  EditPlan plan;
  if (!check_for_edit(cwd, e.label, false, plan) || !plan.regular) return false;
  e.p = std::move(plan.p);
  e.fd = ::open(e.p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (e.fd < 0) return false;
  struct stat st {};
  if (::fstat(e.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < kStreamFrom)
    return false;
  // The kernel reads ahead further for a file read once from start to end.
  ::posix_fadvise(e.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto scan = scan_large(e.fd, e.old_string);
  if (!scan) return false;
  e.scan = *scan;
  e.old_raw = e.scan.crlf ? with_crlf(e.old_string) : e.old_string;
  e.new_raw = e.scan.crlf ? with_crlf(e.new_string) : e.new_string;
  return true;
}

// The answer of a scanned edit that cannot be made, or none.
std::optional<std::string> large_failure(const LargeScan& scan) {
  if (scan.count == 0) return std::string(kNotFound);
  if (scan.count > 1)
    return "ERROR: old_string is not unique (" + std::to_string(scan.count) +
           " matches). Add surrounding context so it matches exactly once.";
  return std::nullopt;
}

// Sets diff to the preview of a scanned edit of one occurrence (none when it
// changes nothing), from the lines around the change; false when they are
// too long to tell it from there.
bool large_preview(const LargeEdit& e, std::optional<std::string>& diff) {
  diff.reset();
  if (e.old_string == e.new_string) return true;
  const std::size_t first = e.scan.first, n = e.old_raw.size(), size = e.scan.size;
  // The lines around the change, from just after an LF to just after one.
  const std::size_t from = first - std::min(first, kPreviewReach);
  const std::size_t to = std::min(size, first + n + kPreviewReach);
  std::string near(to - from, '\0');
  std::size_t have = 0;
  while (have < near.size()) {
    const ssize_t r = ::pread(e.fd, near.data() + have, near.size() - have, static_cast<off_t>(from + have));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    have += static_cast<std::size_t>(r);
  }
  std::size_t cut_front = 0, cut_back = near.size();
  if (from > 0) {
    const std::size_t lf = near.find('\n');
    if (lf == std::string::npos || lf >= first - from) return false;
    cut_front = lf + 1;
  }
  if (to < size) {
    const std::size_t lf = near.rfind('\n');
    if (lf == std::string::npos || lf < first + n - from) return false;
    cut_back = lf + 1;
  }
  const std::string_view part = std::string_view(near).substr(cut_front, cut_back - cut_front);
  const std::size_t at = first - from - cut_front;
  RawPlace place;
  place.starts_file = from + cut_front == 0;
  place.ends_file = from + cut_back == size;
  place.lines_before = e.scan.lines - count_lfs(std::string_view(near).substr(cut_front, at));
  auto d = edit_diff_in(part, RawEdit{at, at + n, e.new_raw}, "a/" + e.label, "b/" + e.label, false, 3, place);
  if (!d) return false;
  if (!d->empty()) diff = std::move(*d);
  return true;
}

// The answer of edit_file for a large file, or none when the file is to be
// planned in memory instead.
std::optional<std::string> edit_in_place(const std::string& cwd, const Json& args, std::optional<std::string>* diff) {
  LargeEdit e;
  if (!scan_large_edit(cwd, args, e)) return std::nullopt;
  if (auto failed = large_failure(e.scan)) return failed;
  if (diff && !large_preview(e, *diff)) return std::nullopt;
  const std::size_t first = e.scan.first, n = e.old_raw.size(), size = e.scan.size;
  const common::WritePart parts[] = {
      {{}, e.fd, 0, first}, {e.new_raw}, {{}, e.fd, static_cast<off_t>(first + n), size - first - n}};
  std::string reason;
  if (!write_bytes(e.p, parts, reason)) return "ERROR: cannot write " + e.p + ": " + reason;
  return "Edited " + e.p + " (1 replacement)";
}

std::string write_plan(const EditPlan& plan, const std::string& done) {
  std::string reason;
  const std::string_view old_raw = plan.old_raw;
  const common::WritePart parts[] = {{old_raw.substr(0, plan.change.begin)},
                                     {plan.change.bytes},
                                     {old_raw.substr(plan.change.end)}};
  if (!write_bytes(plan.p, parts, reason)) return "ERROR: cannot write " + plan.p + ": " + reason;
  return done;
}

}  // namespace

std::string read_file(const std::string& cwd, const Json& args) {
  try {
    ToolArgs a("read_file", args, {"path"});
    const std::string path = a.required_string("path");
    if (!a.ok()) return a.error_text();
    const std::string p = resolve_tool_path(cwd, path);
    std::string reason;
    const FileKind kind = file_kind(p, &reason);
    if (kind == FileKind::missing) return "ERROR: no such file: " + p;
    if (kind == FileKind::directory) return "ERROR: " + p + " is a directory (use list_dir)";

    const bool notebook = suffix_of(p) == ".ipynb";
    const std::size_t limit = notebook ? MAX_NOTEBOOK_BYTES : MAX_READ_BYTES;
    std::string bytes;
    if (!read_bytes(p, limit + 1, bytes, reason)) return "ERROR: cannot read " + p + ": " + reason;
    if (notebook && bytes.size() <= MAX_NOTEBOOK_BYTES) {
      if (auto shown = render_notebook(p, bytes)) return *shown;
    }

    const bool truncated = bytes.size() > MAX_READ_BYTES;
    if (truncated) bytes.resize(MAX_READ_BYTES);
    const std::string text = common::lossy_utf8(bytes);
    const auto lines = split_unicode_lines(text, false);
    std::string out = p + " (" + std::to_string(lines.size()) + " lines shown):\n";
    out.reserve(out.size() + text.size() + lines.size() * 8 + 64);
    char number[32];
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      std::snprintf(number, sizeof number, "%6zu\t", i + 1);
      out += number;
      out.append(lines[i]);
    }
    if (truncated) out += "\n\xE2\x80\xA6 [truncated at " + std::to_string(MAX_READ_BYTES) + " bytes]";
    return out;
  } catch (const std::exception& e) {
    return std::string("ERROR while running read_file: ") + e.what();
  }
}

std::string list_dir(const std::string& cwd, const Json& args) {
  try {
    ToolArgs a("list_dir", args, {"path"});
    const std::string path = a.optional_string("path", ".");
    if (!a.ok()) return a.error_text();
    const std::string p = resolve_tool_path(cwd, path);
    std::string reason;
    const FileKind kind = file_kind(p, &reason);
    if (kind == FileKind::missing) return "ERROR: no such directory: " + p;
    if (kind != FileKind::directory) {
      if (!reason.empty()) return "ERROR: cannot list " + p + ": " + reason;
      return "ERROR: " + p + " is not a directory";
    }
    DIR* dir = ::opendir(p.c_str());
    if (dir == nullptr) return "ERROR: cannot list " + p + ": " + std::strerror(errno);

    struct Entry {
      bool is_dir;
      std::string key, name;
    };
    std::vector<Entry> entries;
    engine::DeniedFiles* denied = engine::DeniedFiles::current();
    std::size_t left_out = 0;
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      if (denied && denied->keeps_out(p + "/" + name)) {
        ++left_out;
        continue;
      }
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
        // A link to a folder counts as a folder.
        struct stat st {};
        is_dir = ::stat((p + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({is_dir, lower(name), name});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      if (x.is_dir != y.is_dir) return x.is_dir;
      if (x.key != y.key) return x.key < y.key;
      return x.name < y.name;
    });
    std::string out = p + ":\n";
    if (entries.empty()) out += "(empty)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) out += '\n';
      out += entries[i].name;
      if (entries[i].is_dir) out += '/';
    }
    return out + left_out_note(left_out);
  } catch (const std::exception& e) {
    return std::string("ERROR while running list_dir: ") + e.what();
  }
}

std::string write_file(const std::string& cwd, const Json& args) {
  try {
    ToolArgs a("write_file", args, {"path", "content"});
    const std::string path = a.required_string("path");
    const std::string content = a.required_string("content");
    if (!a.ok()) return a.error_text();
    const std::string p = resolve_tool_path(cwd, path);
    const bool existed = file_kind(p) != FileKind::missing;
    std::string reason;
    if (!write_bytes(p, content, reason)) return "ERROR: cannot write " + p + ": " + reason;
    const std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
    return std::string(existed ? "Overwrote " : "Created ") + p + " (" +
           std::to_string(content.size()) + " bytes, " + std::to_string(lines) + " lines)";
  } catch (const std::exception& e) {
    return std::string("ERROR while running write_file: ") + e.what();
  }
}

namespace {

// Writes a plan (none when it failed) and, when diff is given, sets it to the
// plan's preview first.
std::string run_plan(const EditPlan& plan, const std::string& done, std::optional<std::string>* diff) {
  if (diff) diff->reset();
  if (!plan.error.empty()) return plan.error;
  if (diff) *diff = plan.regular ? preview(plan) : std::nullopt;
  return write_plan(plan, done);
}

}  // namespace

std::string edit_file_with_diff(const std::string& cwd, const Json& args, std::optional<std::string>* diff) {
  try {
    if (diff) diff->reset();
    if (auto answer = edit_in_place(cwd, args, diff)) return *answer;
    if (diff) diff->reset();
    const EditPlan plan = plan_edit(cwd, args);
    return run_plan(plan, "Edited " + plan.p + " (1 replacement)", diff);
  } catch (const std::exception& e) {
    return std::string("ERROR while running edit_file: ") + e.what();
  }
}

std::string multi_edit_with_diff(const std::string& cwd, const Json& args, std::optional<std::string>* diff) {
  try {
    const EditPlan plan = plan_multi_edit(cwd, args);
    return run_plan(plan, "Edited " + plan.p + " (" + std::to_string(plan.edits) + " edits applied)",
                    diff);
  } catch (const std::exception& e) {
    return std::string("ERROR while running multi_edit: ") + e.what();
  }
}

std::string edit_file(const std::string& cwd, const Json& args) { return edit_file_with_diff(cwd, args, nullptr); }

std::string multi_edit(const std::string& cwd, const Json& args) { return multi_edit_with_diff(cwd, args, nullptr); }

std::optional<std::string> diff_for_write(const std::string& cwd, const Json& args) {
  try {
    ToolArgs a("write_file", args, {"path", "content"});
    const std::string path = a.required_string("path");
    const std::string content = a.required_string("content");
    if (!a.ok()) return std::nullopt;
    const std::string p = resolve_tool_path(cwd, path);
    std::string old_raw, reason;
    const FileKind kind = file_kind(p);
    if (kind == FileKind::regular) {
      if (!read_bytes(p, 0, old_raw, reason)) return std::nullopt;
    } else if (kind != FileKind::missing) {
      return std::nullopt;  // the write would fail
    }
    return preview(path, old_raw, content);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> diff_for_edit(const std::string& cwd, const Json& args) {
  try {
    {
      // A large file is previewed from the one pass its edit would make.
      LargeEdit e;
      std::optional<std::string> d;
      if (scan_large_edit(cwd, args, e) && (large_failure(e.scan) || large_preview(e, d))) return d;
    }
    const EditPlan plan = plan_edit(cwd, args);
    if (!plan.error.empty() || !plan.regular) return std::nullopt;
    return preview(plan);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> diff_for_multi_edit(const std::string& cwd, const Json& args) {
  try {
    const EditPlan plan = plan_multi_edit(cwd, args);
    if (!plan.error.empty()) return std::nullopt;
    return preview(plan);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrove::tools
