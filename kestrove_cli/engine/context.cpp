#include "kestrove_cli/engine/context.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/interop.hpp"

namespace kestrove::engine {
namespace fs = std::filesystem;

namespace {

// Memory files are read up to this size. What lies beyond can never reach the
// 32000-character result, and a stray import of a huge log must not pull
// gigabytes into memory on every run.
constexpr std::size_t kMemoryReadCap = 1u << 20;

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The resolved form of an existing file, for "taken once" comparisons.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// "<folder>/<name>" as a label; a folder that already ends in "/" (the file
// system's root) gets no second one.
std::string join_label(const fs::path& folder, std::string_view name) {
  std::string s = folder.string();
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/" + std::string(name);
}

// The *.md files of a memory folder: MEMORY.md (any case) first, then the
// others by their lower-cased names.
std::vector<fs::path> memory_folder_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.size() < 3 || !name.ends_with(".md")) continue;
    if (!is_regular(p)) continue;
    files.push_back(p);
  }
  auto key = [](const fs::path& p) {
    std::string name = p.filename().string();
    std::string low = common::to_lower(name);
    return std::make_tuple(low == "memory.md" ? 0 : 1, low, name);
  };
  std::sort(files.begin(), files.end(),
            [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
  return files;
}

bool inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The program's secrets and records, and the other assistant's and the code
// host's credentials, which project memory may never pull into a request.
bool is_secret(const fs::path& path) {
  const fs::path home = resolved(common::home_dir());
  const fs::path state = resolved(common::state_dir());
  if (path.parent_path() == state) {
    const std::string name = path.filename().string();
    if (name == "agent-audit.log" || name.rfind("auth.json", 0) == 0 ||
        name.rfind(".auth.json", 0) == 0)
      return true;
  }
  if (inside(path, state / "sessions")) return true;
  if (path == resolved(home / ".claude" / ".credentials.json")) return true;
  fs::path gh_config = home / ".config" / "gh";
  if (const char* dir = std::getenv("GH_CONFIG_DIR"); dir && *dir) gh_config = dir;
  return path == resolved(gh_config / "hosts.yml");
}

}  // namespace

bool import_allowed(const fs::path& path, const ImportLimits& limits) {
  if (!limits.limited) return true;
  if (is_secret(path)) return false;
  const fs::path home = common::home_dir();
  return inside(path, limits.project_root) || inside(path, resolved(home / ".kestrove")) ||
         inside(path, resolved(home / ".claude"));
}

// ---- "@" tokens -------------------------------------------------------------

bool is_space_cp(char32_t cp) {
  switch (cp) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim_space(std::string_view text) {
  std::size_t pos = 0, begin = std::string_view::npos, end = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (is_space_cp(common::decode_cp(text, pos))) continue;
    if (begin == std::string_view::npos) begin = at;
    end = pos;
  }
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, end - begin));
}

std::vector<AtToken> find_at_tokens(std::string_view text) {
  std::vector<AtToken> out;
  std::size_t pos = 0;
  bool after_space = true;  // the start of the text counts as a word start
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t cp = common::decode_cp(text, pos);
    if (cp == U'@' && after_space) {
      // The token runs to the next white space.
      std::size_t end = pos;
      std::size_t scan = pos;
      while (scan < text.size()) {
        std::size_t here = scan;
        if (is_space_cp(common::decode_cp(text, scan))) {
          scan = here;
          break;
        }
        end = scan;
      }
      if (end > at + 1) {
        AtToken tok;
        tok.begin = at;
        tok.end = end;
        tok.raw = std::string(text.substr(at + 1, end - at - 1));
        std::string path = tok.raw;
        while (!path.empty() && std::string_view(".,;:)").find(path.back()) != std::string_view::npos)
          path.pop_back();
        tok.path = std::move(path);
        out.push_back(std::move(tok));
        pos = end;
        after_space = false;
        continue;
      }
    }
    after_space = is_space_cp(cp);
  }
  return out;
}

std::optional<std::string> read_text_prefix(const fs::path& path, std::size_t max_bytes,
                                            bool* truncated) {
  if (truncated) *truncated = false;
  // Non-blocking open so that a FIFO in the way cannot hang the caller; the
  // type is checked on the opened descriptor, not on the name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  bool failed = false;
  while (bytes.size() < max_bytes) {
    std::size_t want = std::min(sizeof buf, max_bytes - bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (!failed && bytes.size() >= max_bytes && truncated) {
    char probe;
    ssize_t n;
    do {
      n = ::read(fd, &probe, 1);
    } while (n < 0 && errno == EINTR);
    *truncated = n > 0;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return common::lossy_utf8(bytes);
}

// ---- memory -----------------------------------------------------------------

std::optional<fs::path> find_repo_root(const fs::path& folder) {
  fs::path dir = folder;
  while (true) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) return dir;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

std::string encode_project_dir(const std::string& folder) {
  std::string s = common::resolve_path(folder).string();
  // A trailing separator is not part of the folder's name.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  for (char& c : s)
    if (c == '/' || c == '.') c = '-';
  return s;
}

std::vector<MemorySource> memory_sources(const fs::path& folder_in) {
  std::vector<MemorySource> out;
  try {
    const fs::path folder = common::resolve_path(folder_in.string());
    const fs::path home = common::home_dir();
    std::optional<fs::path> root = find_repo_root(folder);
    if (root && *root == folder) root.reset();  // rows 2 and 8 only for a distinct root

    auto add_file = [&](std::string label, const fs::path& file, bool project) {
      if (is_regular(file)) out.push_back({std::move(label), file, project});
    };
    auto add_folder = [&](const std::string& label_prefix, const fs::path& dir, bool project) {
      if (!is_dir(dir)) return;
      for (const fs::path& f : memory_folder_files(dir))
        out.push_back({label_prefix + f.filename().string(), f, project});
    };

    if (interop_enabled()) {
      add_file("~/.claude/CLAUDE.md", home / ".claude" / "CLAUDE.md", false);
      if (root) add_file(join_label(*root, "CLAUDE.md"), *root / "CLAUDE.md", true);
      add_file(join_label(folder, "CLAUDE.md"), folder / "CLAUDE.md", true);
      add_file(join_label(folder, "CLAUDE.local.md"), folder / "CLAUDE.local.md", true);
      add_folder(join_label(folder, ".claude/memory/"), folder / ".claude" / "memory", true);
      const std::string encoded = encode_project_dir(folder.string());
      add_folder("~/.claude/projects/" + encoded + "/memory/",
                 home / ".claude" / "projects" / encoded / "memory", false);
    }
    add_file("~/.kestrove/KESTROVE.md", home / ".kestrove" / "KESTROVE.md", false);
    if (root) add_file(join_label(*root, "KESTROVE.md"), *root / "KESTROVE.md", true);
    add_file(join_label(folder, "KESTROVE.md"), folder / "KESTROVE.md", true);
  } catch (...) {
    // A path that cannot even be formed contributes nothing.
  }
  return out;
}

std::string expand_imports(const std::string& text, const fs::path& base_dir, int depth,
                           std::vector<fs::path>& seen, const ImportLimits& limits) {
  if (depth >= MAX_IMPORT_DEPTH) return text;
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (const AtToken& tok : find_at_tokens(text)) {
    if (tok.path.empty()) continue;
    fs::path target = common::expand_user(tok.path);
    if (target.is_relative()) target = base_dir / target;
    if (!is_regular(target)) continue;
    fs::path real = resolved(target);
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    // Checked on the resolved file, so a link inside the project cannot
    // point the import elsewhere.
    if (!import_allowed(real, limits)) continue;
    std::optional<std::string> body = read_text_prefix(target, kMemoryReadCap);
    if (!body) continue;
    seen.push_back(real);
    // A project file imported by the user's own memory is still the
    // project's text: its imports are limited.
    ImportLimits next = limits;
    if (!next.limited && inside(real, next.project_root) &&
        !inside(real, resolved(common::home_dir() / ".kestrove")) &&
        !inside(real, resolved(common::home_dir() / ".claude")))
      next.limited = true;
    std::string inlined = expand_imports(*body, target.parent_path(), depth + 1, seen, next);
    out.append(text, copied, tok.begin - copied);
    out += inlined;
    copied = tok.end;
    changed = true;
  }
  if (!changed) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string load_project_context(const fs::path& folder) {
  std::vector<std::string> blocks;
  std::vector<fs::path> taken;
  ImportLimits project_limits;
  try {
    const fs::path f = common::resolve_path(folder.string());
    project_limits.project_root = resolved(find_repo_root(f).value_or(f));
  } catch (...) {
  }
  for (const MemorySource& src : memory_sources(folder)) {
    try {
      fs::path real = resolved(src.file);
      if (std::find(taken.begin(), taken.end(), real) != taken.end()) continue;
      ImportLimits limits = project_limits;
      limits.limited = src.project;
      // A project memory file that is a link to a file beyond the project is
      // an import by another name.
      if (!import_allowed(real, limits)) continue;
      taken.push_back(real);
      std::optional<std::string> raw = read_text_prefix(src.file, kMemoryReadCap);
      if (!raw) continue;
      std::string text = trim_space(*raw);
      if (text.empty()) continue;
      // The memory file itself counts as imported, so a cycle back to it
      // stays a plain token.
      std::vector<fs::path> seen{real};
      text = expand_imports(text, src.file.parent_path(), 0, seen, limits);
      blocks.push_back("### " + src.label + "\n" + text);
    } catch (...) {
      // One broken source never hides the others.
    }
  }
  if (blocks.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) joined += "\n\n";
    joined += blocks[i];
  }
  if (common::cp_count(joined) > MAX_CONTEXT_CHARS)
    joined = common::cp_prefix(joined, MAX_CONTEXT_CHARS) + "\n… [KESTROVE.md context truncated]";
  return joined;
}

}  // namespace kestrove::engine
