#include "desktop/runner/search_ops.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/utf8.hpp"
#include "desktop/runner/approval.hpp"
#include "desktop/runner/fs_util.hpp"
#include "desktop/runner/glob_walk.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/task_frame.hpp"

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::array<std::string_view, 12> SKIPPED_FOLDERS = {
    ".git", "venv", "dist", ".venv", "build", ".next", ".idea", "target", "__pycache__", ".mypy_cache",
    "node_modules", ".pytest_cache"};
constexpr int MAX_NESTING = 250;
constexpr int64_t MAX_PROGRAM_BYTES = 10 * 1024 * 1024;

Json lines_result(const std::string& task_id, const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  Json r = Json::object();
  r["exit_code"] = 0;
  r["files"] = Json::array();
  r["stderr"] = "";
  r["stdout"] = out;
  r["task_id"] = task_id;
  return r;
}

struct Frame {
  std::string task_id;
  std::string path;
  fs::path resolved;
  fs::path project;
};

// Steps 1 to 5 shared by the three tasks; nullopt when answered or ignored.
std::optional<Frame> frame(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return std::nullopt;
  apply_payload_root(*ctx.state, payload);
  Frame f;
  f.task_id = task_id_of(payload);
  f.path = text_field(payload, "path").value_or(".");
  const auto root = ctx.state->root.with([](const auto& r) { return r; });
  const auto r = resolve_in_root(root, f.path);
  if (const auto* msg = std::get_if<std::string>(&r)) {
    send_result(*ctx.state, ctx.link.get(), error_result(f.task_id, *msg));
    return std::nullopt;
  }
  f.resolved = std::get<Resolved>(r).first;
  f.project = std::get<Resolved>(r).second;
  return f;
}

bool skipped_folder(const std::string& name) {
  return std::find(SKIPPED_FOLDERS.begin(), SKIPPED_FOLDERS.end(), name) != SKIPPED_FOLDERS.end();
}

std::string relative_to(const fs::path& p, const fs::path& project) {
  const std::string n = normalize_path(p).string();
  const std::string base = normalize_path(project).string();
  if (n.size() >= base.size() && n.compare(0, base.size(), base) == 0) {
    std::string rel = n.substr(base.size());
    if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel;
  }
  return n;
}

struct Grep {
  const fs::path& project;
  const re2::RE2& re;
  std::vector<std::string> lines;

  bool full() const { return lines.size() >= MAX_GREP_LINES; }

  void file(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec || size > GREP_MAX_FILE_BYTES) return;
    const auto bytes = read_whole(p, nullptr);
    if (!bytes || looks_binary(*bytes)) return;
    const std::string text = common::lossy_utf8(*bytes);
    const std::string rel = common::lossy_utf8(relative_to(p, project));
    std::size_t number = 0;
    for_each_line(text, [&](std::string_view line) {
      ++number;
      if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) return true;
      lines.push_back(rel + ":" + std::to_string(number) + ":" + common::cp_prefix(line, GREP_LINE_CHARS));
      return !full();
    });
  }

  void folder(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator() && !full(); it.increment(ec)) {
      std::error_code tec;
      const auto type = it->symlink_status(tec).type();
      if (tec) continue;
      if (type == fs::file_type::directory) {
        if (!skipped_folder(it->path().filename().string())) folder(it->path());
      } else if (type == fs::file_type::regular) {
        file(it->path());
      }
    }
  }
};

}  // namespace

std::string unicode_pattern(const std::string& pattern, std::string* error) {
  static const std::string WORD = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}";
  static const std::string DIGIT = "\\p{Nd}";
  static const std::string SPACE =
      "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
  std::string out;
  int depth = 0, max_depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char n = pattern[i + 1];
      const std::string* set = n == 'w' || n == 'W' ? &WORD : n == 'd' || n == 'D' ? &DIGIT : n == 's' || n == 'S' ? &SPACE : nullptr;
      const bool negated = n == 'W' || n == 'D' || n == 'S';
      if (set && !(in_class && negated)) {
        out += in_class ? *set : (negated ? "[^" : "[") + *set + "]";
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" (after an optional "^") right at the start is a member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == '(') max_depth = std::max(max_depth, ++depth);
    if (c == ')') --depth;
    out += c;
  }
  if (max_depth > MAX_NESTING) {
    if (error) *error = "the pattern nests deeper than " + std::to_string(MAX_NESTING) + " groups";
    return "";
  }
  return out;
}

std::vector<std::string> grep_walk(const fs::path& path, const fs::path& project, const re2::RE2& re) {
  Grep g{project, re, {}};
  std::error_code ec;
  const auto st = fs::status(path, ec);  // the search path itself is followed
  if (ec) return {};
  if (st.type() == fs::file_type::directory) {
    if (!skipped_folder(normalize_path(path).filename().string())) g.folder(path);
  } else if (st.type() == fs::file_type::regular) {
    g.file(path);
  }
  return g.lines;
}

void list_dir_task(const LinkContext& ctx, const Json& payload) {
  const auto f = frame(ctx, payload);
  if (!f) return;
  std::error_code ec;
  fs::directory_iterator it(f->resolved, ec);
  if (ec) {
    return send_result(*ctx.state, ctx.link.get(),
                       error_result(f->task_id, "could not list " + common::lossy_utf8(f->path) + ": " +
                                                    os_error_text(ec.value())));
  }
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    const bool dir = it->symlink_status(tec).type() == fs::file_type::directory && !tec;
    names.push_back(common::lossy_utf8(it->path().filename().string()) + (dir ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  audit_event("list_dir.done", f->task_id, f->path);
  send_result(*ctx.state, ctx.link.get(), lines_result(f->task_id, names));
}

void glob_task(const LinkContext& ctx, const Json& payload) {
  const auto f = frame(ctx, payload);
  if (!f) return;
  const std::string pattern = text_field(payload, "pattern").value_or("");
  const std::string full = !pattern.empty() && pattern.front() == '/' ? pattern
                           : pattern.empty()                          ? f->resolved.string() + "/"
                                                                      : f->resolved.string() + "/" + pattern;
  std::vector<std::string> found;
  try {
    found = glob_walk(full, f->project);
  } catch (const std::exception&) {
  }
  audit_event("glob.done", f->task_id, pattern);
  send_result(*ctx.state, ctx.link.get(), lines_result(f->task_id, found));
}

void grep_task(const LinkContext& ctx, const Json& payload) {
  const auto f = frame(ctx, payload);
  if (!f) return;
  const std::string pattern = text_field(payload, "pattern").value_or("");
  const std::string flags = text_field(payload, "flags").value_or("");
  std::string error;
  const std::string translated = unicode_pattern(pattern, &error);
  if (!error.empty()) return send_result(*ctx.state, ctx.link.get(), error_result(f->task_id, "invalid regex: " + error));
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(flags.find('i') == std::string::npos);
  o.set_max_mem(MAX_PROGRAM_BYTES);
  const re2::RE2 re(translated, o);
  if (!re.ok()) return send_result(*ctx.state, ctx.link.get(), error_result(f->task_id, "invalid regex: " + re.error()));
  std::vector<std::string> lines;
  try {
    lines = grep_walk(f->resolved, f->project, re);
  } catch (const std::exception&) {
  }
  audit_event("grep.done", f->task_id, pattern);
  send_result(*ctx.state, ctx.link.get(), lines_result(f->task_id, lines));
}

void browse_task(const LinkContext& ctx, const Json& data) {
  const Json payload = data.is_object() ? data : Json::object();
  const std::string req_id = text_field(payload, "req_id").value_or("");
  std::string text = trim_white_space(text_field(payload, "path").value_or(""));
  if (text.empty()) {
    const auto home = home_dir();
    text = home ? home->string() : "/";
  }
  std::error_code ec;
  fs::path path = fs::canonical(text, ec);
  if (ec) path = fs::path(text);
  Json parent = nullptr;
  if (path.has_relative_path() || !path.has_root_path()) {
    // Only the file-system root has no parent; a single relative name has
    // the empty one.
    parent = common::lossy_utf8(path.parent_path().string());
  }
  struct Entry {
    std::string name, lower;
    bool dir;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator() && entries.size() < MAX_BROWSE_ENTRIES; it.increment(ec)) {
    const std::string name = common::lossy_utf8(it->path().filename().string());
    if (name.empty() || name.front() == '.') continue;
    std::error_code tec;
    const bool dir = it->symlink_status(tec).type() == fs::file_type::directory && !tec;
    entries.push_back({name, unicode_lower(name), dir});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.lower < b.lower;
  });
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(Json{{"is_dir", e.dir}, {"name", e.name}});
  Json r = Json::object();
  r["entries"] = list;
  r["parent"] = parent;
  r["path"] = common::lossy_utf8(path.string());
  r["req_id"] = req_id;
  if (ctx.link) ctx.link->emit("runner.browse_result", r);
}

}  // namespace kestrove::desktop::runner
