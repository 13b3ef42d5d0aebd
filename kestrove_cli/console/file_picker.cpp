#include "kestrove_cli/console/file_picker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace kestrove::console {

namespace {

constexpr std::array<std::string_view, 21> SKIPPED_FOLDERS = {
    ".idea",       ".next",        ".venv",         ".cache",      ".turbo",   ".claude",
    ".gradle",     ".vscode",      ".terraform",    ".mypy_cache", ".ruff_cache",
    ".pytest_cache", "dist",       "venv",          "build",       "target",   "vendor",
    "coverage",    "__pycache__",  "node_modules",  ".git"};

constexpr std::array<std::string_view, 3> KEPT_HIDDEN_FILES = {".gitignore", ".env.example",
                                                               ".dockerignore"};

bool keep_file(std::string_view name) {
  if (name.empty() || name.front() != '.') return true;
  return std::find(KEPT_HIDDEN_FILES.begin(), KEPT_HIDDEN_FILES.end(), name) !=
         KEPT_HIDDEN_FILES.end();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One folder: its files go out first, then each kept subfolder in turn.
void walk(const std::string& abs, const std::string& rel, std::size_t cap,
          std::vector<std::string>& out) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(abs.c_str()));
  if (!dir) return;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = abs + "/" + name;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // A link to a folder is not followed (a loop would never end) and is no
    // file either.
    if (e->d_type == DT_LNK) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (is_dir) {
      if (!picker_skips_folder(name)) subdirs.push_back(name);
      continue;
    }
    if (!keep_file(name)) continue;
    if (out.size() >= cap) return;
    out.push_back(rel.empty() ? name : rel + "/" + name);
  }
  dir.reset();
  for (const std::string& sub : subdirs) {
    if (out.size() >= cap) return;
    walk(abs + "/" + sub, rel.empty() ? sub : rel + "/" + sub, cap, out);
  }
}

std::u32string lower_cps(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = common::decode_cp(s, pos);
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

bool is_word_start_after(char32_t c) { return c == U'/' || c == U'.' || c == U'_' || c == U'-'; }

bool is_white(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
         c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t slash_count(const std::string& s) { return std::count(s.begin(), s.end(), '/'); }

}  // namespace

bool picker_skips_folder(std::string_view name) {
  if (name.rfind(".git", 0) == 0) return true;  // .git and .github alike
  return std::find(SKIPPED_FOLDERS.begin(), SKIPPED_FOLDERS.end(), name) !=
         SKIPPED_FOLDERS.end();
}

std::vector<std::string> list_project_files(const std::string& root, std::size_t cap) {
  std::vector<std::string> out;
  try {
    if (cap == 0) return out;
    std::string base = root.empty() ? "." : root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    walk(base, "", cap, out);
  } catch (...) {
  }
  return out;
}

double fuzzy_score(std::string_view query, std::string_view path) {
  if (query.empty()) return 0;
  const std::u32string q = lower_cps(query);
  const std::u32string c = lower_cps(path);
  const std::size_t slash = c.rfind(U'/');
  const std::u32string b = slash == std::u32string::npos ? c : c.substr(slash + 1);

  // The greedy walk decides both whether q is a subsequence and the bonuses.
  double walk_bonus = 0;
  std::size_t next = 0;
  long prev = -2;
  for (const char32_t ch : q) {
    const std::size_t at = c.find(ch, next);
    if (at == std::u32string::npos) return -1;
    if (static_cast<long>(at) == prev + 1) walk_bonus += 3;
    if (at == 0 || is_word_start_after(c[at - 1])) walk_bonus += 4;
    prev = static_cast<long>(at);
    next = at + 1;
  }
  double score = 0;
  if (b.find(q) != std::u32string::npos) {
    score += 50;
    if (b.rfind(q, 0) == 0) score += 20;
  } else if (c.find(q) != std::u32string::npos) {
    score += 25;
  }
  score += walk_bonus;
  score -= 0.05 * static_cast<double>(c.size());
  return score;
}

std::vector<std::string> rank_files(std::string_view query, const std::vector<std::string>& paths,
                                    std::size_t limit) {
  std::vector<std::string> out;
  if (query.empty()) {
    out = paths;
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      const auto sa = slash_count(a), sb = slash_count(b);
      if (sa != sb) return sa < sb;
      const auto la = common::cp_count(a), lb = common::cp_count(b);
      if (la != lb) return la < lb;
      return a < b;
    });
  } else {
    std::vector<std::pair<double, const std::string*>> scored;
    for (const std::string& p : paths) {
      const double s = fuzzy_score(query, p);
      if (s >= 0) scored.emplace_back(s, &p);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
      if (x.first != y.first) return x.first > y.first;
      const auto lx = common::cp_count(*x.second), ly = common::cp_count(*y.second);
      if (lx != ly) return lx < ly;
      return *x.second < *y.second;
    });
    for (const auto& [s, p] : scored) out.push_back(*p);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

AtQuery active_at_query(std::string_view line, int cursor_col) {
  std::u32string cps;
  std::size_t pos = 0;
  while (pos < line.size()) cps.push_back(common::decode_cp(line, pos));
  std::size_t col = cursor_col < 0 || static_cast<std::size_t>(cursor_col) > cps.size()
                        ? cps.size()
                        : static_cast<std::size_t>(cursor_col);
  const std::u32string before = cps.substr(0, col);
  const std::size_t at = before.rfind(U'@');
  if (at == std::u32string::npos) return {};
  if (at > 0 && !is_white(before[at - 1])) return {};
  std::string query;
  for (std::size_t i = at + 1; i < before.size(); ++i) {
    if (is_white(before[i])) return {};
    common::append_utf8(query, before[i]);
  }
  return {static_cast<int>(at), query};
}

}  // namespace kestrove::console
