#include "kestrove_cli/engine/git_facts.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"

namespace kestrove::engine {
namespace {

struct HeadStamp {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const HeadStamp& o) const {
    return ok && o.ok && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// git rewrites HEAD through a lock file and a rename on every checkout, so a
// new inode or time stamp means the branch may have changed.
HeadStamp stamp_of(const std::string& path) {
  HeadStamp s;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

struct Kept {
  GitFacts facts;
  // HEAD of the checkout; outside one, the folder itself (a `git init`
  // there adds an entry and so changes its time stamp).
  std::string watch_path;
  HeadStamp head;
  // A branch with no commit yet: its first commit leaves HEAD as it was.
  bool ask_again = false;
};

std::mutex mu;
std::map<std::string, Kept>& kept() {
  static std::map<std::string, Kept> m;
  return m;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether git could find a repository for folder. Most runs outside a
// checkout are answered here, sparing a git child: git looks for `.git` (a
// folder or a link file) or a bare repository in the folder and each one
// above it, unless the environment names the repository. Anything that might
// be one is left to git, which has the last word.
bool may_be_in_checkout(const std::string& folder) {
  if (std::getenv("GIT_DIR") != nullptr || std::getenv("GIT_WORK_TREE") != nullptr) return true;
  std::error_code ec;
  // git walks up from the folder's real path, as getcwd gives it.
  std::filesystem::path dir = std::filesystem::canonical(folder.empty() ? "." : folder, ec);
  if (ec || !dir.is_absolute()) return true;
  for (;;) {
    const std::string d = dir.string();
    const std::string prefix = d == "/" ? d : d + "/";
    if (exists(prefix + ".git")) return true;
    if (exists(prefix + "HEAD") && exists(prefix + "objects")) return true;
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
}

Kept ask_git(const std::string& folder) {
  common::ProcessOptions o;
  // One child for all three answers; rev-parse prints them in order and
  // stops at the first it cannot give (HEAD of a branch with no commit).
  o.argv = {"git", "rev-parse", "--show-toplevel", "--absolute-git-dir", "--abbrev-ref", "HEAD"};
  o.cwd = folder;
  o.timeout = std::chrono::seconds(2);
  o.max_output = 64 * 1024;
  // The child sits in a background process group: a credential question on
  // the terminal would stop it until the time-out instead of failing.
  o.env_add.emplace(std::string("GIT_TERMINAL_PROMPT"), std::string(1, '0'));
  Kept k;
  common::ProcessResult r;
  try {
    r = common::run_process(o);
  } catch (...) {
    k.ask_again = true;
    return k;
  }
  if (r.spawn_failed || r.timed_out) {
    k.ask_again = true;
    return k;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) nl = r.out.size();
    lines.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() >= 1) k.facts.top = common::trim(lines[0]);
  if (lines.size() >= 2) {
    k.facts.git_dir = common::trim(lines[1]);
    k.watch_path = k.facts.git_dir + "/HEAD";
  }
  if (r.exit_code == 0 && lines.size() >= 3) {
    std::string b = common::trim(lines[2]);
    if (b != "HEAD") k.facts.branch = std::move(b);
  } else if (!k.watch_path.empty()) {
    k.ask_again = true;
  }
  if (k.watch_path.empty()) k.watch_path = folder.empty() ? "." : folder;
  return k;
}

}  // namespace

GitFacts git_facts(const std::string& folder) {
  // Asked again at every call (a few stat calls), so a `git init` here or
  // above is seen at once.
  if (!may_be_in_checkout(folder)) return {};
  std::lock_guard lock(mu);
  auto& m = kept();
  auto it = m.find(folder);
  if (it != m.end()) {
    const Kept& k = it->second;
    if (!k.ask_again && stamp_of(k.watch_path) == k.head) return k.facts;
  }
  Kept fresh = ask_git(folder);
  fresh.head = stamp_of(fresh.watch_path);
  GitFacts facts = fresh.facts;
  m[folder] = std::move(fresh);
  return facts;
}

void forget_git_facts() {
  std::lock_guard lock(mu);
  kept().clear();
}

}  // namespace kestrove::engine
