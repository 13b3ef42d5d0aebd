#include "common/descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace kestrove::common {

namespace {

struct Proc {
  pid_t ppid = 0, pgrp = 0, session = 0;
  bool zombie = false;
};

// Every process's parent, group and session from /proc/<pid>/stat.
std::unordered_map<pid_t, Proc> read_table() {
  std::unordered_map<pid_t, Proc> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The name in parentheses may hold anything: the fields follow its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    Proc p;
    if (!(rest >> state >> p.ppid >> p.pgrp >> p.session)) continue;
    p.zombie = state == 'Z' || state == 'X';
    table[static_cast<pid_t>(pid)] = p;
  }
  ::closedir(dir);
  return table;
}

bool descends_from(const std::unordered_map<pid_t, Proc>& table, pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
    const auto it = table.find(pid);
    if (it == table.end()) return false;
    pid = it->second.ppid;
    if (pid == ancestor) return true;
  }
  return false;
}

}  // namespace

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> descendants_of(pid_t pid) {
  const auto table = read_table();
  std::vector<pid_t> out;
  for (const auto& [p, info] : table)
    if (!info.zombie && descends_from(table, p, pid)) out.push_back(p);
  return out;
}

void end_process_tree(pid_t root) {
  if (root <= 1) return;
  const pid_t self = ::getpid();
  const auto first = read_table();
  const auto it = first.find(root);
  // Root's session and group, while its id is still its own.
  const pid_t session = it != first.end() ? it->second.session : 0;
  const pid_t group = it != first.end() ? it->second.pgrp : 0;
  // Root is held still first: it neither starts anything more nor sees its
  // children die, and so ends by the signal below, not by exiting.
  ::kill(root, SIGSTOP);
  for (int round = 0; round < 64; ++round) {
    const auto table = round == 0 ? first : read_table();
    std::vector<pid_t> found;
    for (const auto& [p, info] : table) {
      if (p == root || p == self || info.zombie || !descends_from(table, p, self)) continue;
      const bool below = descends_from(table, p, root);
      // Root's own session or group only: a child that merely shares this
      // program's session (or another's) is no kin of it.
      const bool kin = (session == root && info.session == session) || (group == root && info.pgrp == group);
      if (below || kin) found.push_back(p);
    }
    if (found.empty()) break;
    for (pid_t p : found) ::kill(p, SIGSTOP);
    for (pid_t p : found) ::kill(p, SIGKILL);
  }
  if (group == root) ::kill(-root, SIGKILL);
  ::kill(root, SIGKILL);
}

// ---------------------------------------------------------------------------
// Enclosures

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::atomic<EnclosureMode> g_mode{EnclosureMode::automatic};
// cgroup.kill of this program's cgroup folder, for a signal handler; -1
// without one. Opened once and never closed.
std::atomic<int> g_base_kill_fd{-1};

std::string read_small(const std::string& path, std::size_t limit = 1 << 20) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_text(int fd, const char* text) {
  const std::size_t len = std::strlen(text);
  for (;;) {
    const ssize_t n = ::write(fd, text, len);
    if (n >= 0) return static_cast<std::size_t>(n) == len;
    if (errno != EINTR) return false;
  }
}

// This process's cgroup v2 folder, as the mount shows it: "" when there is
// no cgroup2 mount or this process is not in it.
std::string own_cgroup_folder() {
  std::string rel;
  std::istringstream groups(read_small("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);)
    if (line.rfind("0::", 0) == 0) rel = line.substr(3);
  if (rel.empty() || rel.find(" (deleted)") != std::string::npos) return {};
  std::istringstream mounts(read_small("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    if (point.find('\\') != std::string::npos) continue;  // an escaped blank: not ours to guess
    if (root != "/") {
      if (rel.rfind(root, 0) != 0) continue;
      rel = rel.substr(root.size());
    }
    if (rel == "/") rel.clear();
    return point + rel;
  }
  return {};
}

// A dead program's folder still holding processes (it was killed before it
// could end them): they are ended, and the folders removed.
void sweep_folder(const std::string& dir) {
  const int kill = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (kill >= 0) {
    write_text(kill, "1");
    ::close(kill);
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> leaves;
    while (const dirent* e = ::readdir(d))
      if (e->d_type == DT_DIR && e->d_name[0] != '.') leaves.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    for (const auto& leaf : leaves)
      for (int i = 0; i < 200 && ::rmdir(leaf.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(milliseconds(5));
  }
  ::rmdir(dir.c_str());
}

struct CgroupBase {
  std::string parent;  // this program's own cgroup
  std::string dir;     // parent + "/kestrove-<pid>"
  std::string rel;     // dir as /proc/<pid>/cgroup names it
};

const CgroupBase* cgroup_base() {
  static const CgroupBase* base = [] () -> const CgroupBase* {
    const std::string parent = own_cgroup_folder();
    if (parent.empty() || ::access((parent + "/cgroup.procs").c_str(), W_OK) != 0) return nullptr;
    // Folders of programs that died without ending what they held.
    if (DIR* d = ::opendir(parent.c_str())) {
      std::vector<std::string> stale;
      while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "kestrove-", 9) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name + 9, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(parent + "/" + e->d_name);
      }
      ::closedir(d);
      for (const auto& dir : stale) sweep_folder(dir);
    }
    auto* b = new CgroupBase;
    b->parent = parent;
    b->dir = parent + "/kestrove-" + std::to_string(::getpid());
    if (::mkdir(b->dir.c_str(), 0755) != 0 && errno != EEXIST) {
      delete b;
      return nullptr;
    }
    std::string rel_parent;
    {
      std::istringstream groups(read_small("/proc/self/cgroup"));
      for (std::string line; std::getline(groups, line);)
        if (line.rfind("0::", 0) == 0) rel_parent = line.substr(3);
    }
    b->rel = (rel_parent == "/" ? std::string() : rel_parent) + "/kestrove-" + std::to_string(::getpid());
    g_base_kill_fd.store(::open((b->dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    return b;
  }();
  return base;
}

struct ProcStat {
  pid_t pid = 0, ppid = 0;
  bool zombie = false;
};

std::vector<ProcStat> read_stats() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const std::string line = read_small(path, 1024);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), state == 'Z' || state == 'X'});
  }
  ::closedir(dir);
  return out;
}

// The value of COOKIE_VARIABLE in pid's environment as it started; nullopt
// when there is none or it cannot be read. With empty, tells whether the
// environment read as nothing at all (as it does for a moment inside exec).
std::optional<std::string> cookie_of(pid_t pid, bool* empty = nullptr) {
  const std::string env = read_small("/proc/" + std::to_string(pid) + "/environ");
  if (empty) *empty = env.empty();
  const std::string key = std::string(Enclosure::COOKIE_VARIABLE) + "=";
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return std::nullopt;
}

// Passes that look again at a live child whose environment read empty.
constexpr int UNSURE_TRIES = 25;

// Live processes carrying the cookie, and everything below them.
std::vector<pid_t> cookie_members(const std::string& cookie) {
  const auto stats = read_stats();
  const pid_t self = ::getpid();
  std::unordered_set<pid_t> carriers;
  std::unordered_map<pid_t, pid_t> parent;
  for (const auto& p : stats) parent[p.pid] = p.ppid;
  auto below_self = [&](pid_t pid) {
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
      const auto it = parent.find(pid);
      if (it == parent.end()) return false;
      pid = it->second;
      if (pid == self) return true;
    }
    return false;
  };
  // This program is the subreaper of all it starts, so whatever carries the
  // cookie is below it: the environments of other processes are not read.
  for (const auto& p : stats) {
    if (p.pid == self || p.zombie || !below_self(p.pid)) continue;
    if (const auto c = cookie_of(p.pid); c && *c == cookie) carriers.insert(p.pid);
  }
  std::vector<pid_t> out;
  for (const auto& p : stats) {
    if (p.pid == self || p.zombie) continue;
    pid_t at = p.pid;
    for (int depth = 0; depth < 4096 && at > 1; ++depth) {
      if (carriers.count(at)) {
        out.push_back(p.pid);
        break;
      }
      const auto it = parent.find(at);
      if (it == parent.end()) break;
      at = it->second;
    }
  }
  return out;
}

std::vector<pid_t> cgroup_members(const std::string& leaf) {
  std::vector<pid_t> out;
  std::istringstream in(read_small(leaf + "/cgroup.procs"));
  for (long pid; in >> pid;)
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  return out;
}

bool cgroup_populated(const std::string& leaf) {
  return read_small(leaf + "/cgroup.events").find("populated 1") != std::string::npos;
}

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Enclosure>> listed;
  std::unordered_set<pid_t> roots;     // children their starters reap
  std::unordered_set<pid_t> adopted;   // live children seen carrying a cookie of ours
  std::unordered_set<pid_t> keepers;   // keepers of commands (add_keeper), reaped once ended
  // Live children whose environment read empty (one caught inside exec):
  // looked at again soon, a bounded number of times, lest they end unknown.
  std::unordered_map<pid_t, int> unsure;
  bool reaper_started = false;
  bool wake = false;
  int quick_passes = 0;
  std::atomic<unsigned> counter{0};
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: exit paths still use it
  return *r;
}

std::mutex g_spawn_mu;

// Remembers processes of an enclosure about to be killed: once dead, their
// environment can no longer tell whose they were.
void remember_members(const std::vector<pid_t>& pids) {
  if (pids.empty()) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.adopted.insert(pids.begin(), pids.end());
}


std::string cookie_prefix() { return std::to_string(::getpid()) + "-"; }

void reaper_loop() {
  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  for (;;) {
    // Passes follow an end closely for a moment (its orphans are handed
    // over as their parents die), then once a second while anything may
    // still leave an orphan behind.
    if (reg.quick_passes > 0) {
      --reg.quick_passes;
      reg.cv.wait_for(lock, milliseconds(40), [&] { return reg.wake; });
    } else if (!reg.listed.empty() || !reg.adopted.empty() || !reg.keepers.empty()) {
      reg.cv.wait_for(lock, std::chrono::seconds(1), [&] { return reg.wake; });
    } else {
      reg.cv.wait(lock, [&] { return reg.wake || !reg.listed.empty(); });
    }
    reg.wake = false;
    lock.unlock();
    reap_adopted_orphans();
    lock.lock();
    // An enclosure no one holds any more goes once nothing in it lives.
    std::vector<std::shared_ptr<Enclosure>> done;
    for (auto it = reg.listed.begin(); it != reg.listed.end();) {
      if (it->use_count() == 1) {
        done.push_back(std::move(*it));
        it = reg.listed.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& e : done)
      if (!e->members().empty()) {
        std::lock_guard relist(reg.mu);
        reg.listed.push_back(std::move(e));
      }
    done.clear();  // the leaves are removed here, outside the lock
    lock.lock();
  }
}

void wake_reaper() {
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mu);
    reg.wake = true;
    reg.quick_passes = 5;
  }
  reg.cv.notify_all();
}

}  // namespace

void set_enclosure_mode(EnclosureMode mode) { g_mode.store(mode); }

void add_keeper(pid_t pid) {
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mu);
    reg.keepers.insert(pid);
    if (!reg.reaper_started) {
      reg.reaper_started = true;
      std::thread(reaper_loop).detach();
    }
  }
  reg.cv.notify_all();
}

std::mutex& enclosure_spawn_mutex() { return g_spawn_mu; }

std::shared_ptr<Enclosure> Enclosure::create() {
  Registry& reg = registry();
  std::shared_ptr<Enclosure> e(new Enclosure());
  const unsigned n = ++reg.counter;
  std::random_device rd;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%08x%08x", rd(), rd());
  e->cookie_ = cookie_prefix() + std::to_string(n) + "-" + hex;
  become_child_subreaper();
  if (g_mode.load() == EnclosureMode::automatic) {
    if (const CgroupBase* base = cgroup_base()) {
      ::mkdir(base->dir.c_str(), 0755);  // gone after end_all_enclosures
      const std::string leaf = base->dir + "/t" + std::to_string(n);
      if (::mkdir(leaf.c_str(), 0755) == 0) {
        e->procs_fd_ = ::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        e->kill_fd_ = ::open((leaf + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
        if (e->procs_fd_ >= 0) {
          e->leaf_ = leaf;
        } else {
          if (e->kill_fd_ >= 0) ::close(e->kill_fd_);
          e->kill_fd_ = -1;
          ::rmdir(leaf.c_str());
        }
      }
    }
  }
  {
    std::lock_guard lock(reg.mu);
    reg.listed.push_back(e);
    if (!reg.reaper_started) {
      reg.reaper_started = true;
      std::thread(reaper_loop).detach();
    }
  }
  reg.cv.notify_all();
  return e;
}

Enclosure::~Enclosure() {
  if (procs_fd_ >= 0) ::close(procs_fd_);
  if (kill_fd_ >= 0) ::close(kill_fd_);
  if (!leaf_.empty()) ::rmdir(leaf_.c_str());
}

void Enclosure::set_root(pid_t pid) {
  {
    std::lock_guard lock(mu_);
    root_ = pid;
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.roots.insert(pid);
}

void Enclosure::root_reaped() {
  pid_t root;
  {
    std::lock_guard lock(mu_);
    root = root_;
  }
  if (root <= 0) return;
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mu);
    reg.roots.erase(root);
    reg.wake = true;  // what it left behind may be orphans to reap now
  }
  reg.cv.notify_all();
}

std::vector<pid_t> Enclosure::members() const {
  std::vector<pid_t> out = uses_cgroup() ? cgroup_members(leaf_) : std::vector<pid_t>{};
  // The cookie as well: a child that could not join the leaf still has it.
  const auto carriers = cookie_members(cookie_);
  remember_members(carriers);
  for (pid_t p : carriers)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

void Enclosure::signal(int sig) {
  if (sig == SIGKILL) return end();
  for (pid_t p : members()) ::kill(p, sig);
}

void Enclosure::end() {
  const auto until = SteadyClock::now() + std::chrono::seconds(3);
  for (int round = 0; SteadyClock::now() < until; ++round) {
    bool busy = false;
    if (uses_cgroup()) {
      if (kill_fd_ >= 0) {
        write_text(kill_fd_, "1");
      } else {
        for (pid_t p : cgroup_members(leaf_)) ::kill(p, SIGKILL);
      }
      busy = cgroup_populated(leaf_);
    }
    // Stopped first, so that nothing found starts another process unseen.
    const auto found = cookie_members(cookie_);
    remember_members(found);
    for (pid_t p : found) ::kill(p, SIGSTOP);
    for (pid_t p : found) ::kill(p, SIGKILL);
    if (!busy && found.empty()) break;
    std::this_thread::sleep_for(milliseconds(round < 10 ? 1 : 5));
  }
  reap_adopted_orphans();
  wake_reaper();  // orphans handed over after the pass above
}

void end_all_enclosures() {
  if (const int fd = g_base_kill_fd.load(); fd >= 0) write_text(fd, "1");
  std::vector<std::shared_ptr<Enclosure>> all;
  {
    std::lock_guard lock(registry().mu);
    all = registry().listed;
  }
  for (auto& e : all) e->end();
}

void kill_enclosures_from_signal() noexcept {
  const int fd = g_base_kill_fd.load();
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, "1", 1);
    (void)ignored;
  }
}

void reap_adopted_orphans() {
  Registry& reg = registry();
  const pid_t self = ::getpid();
  const CgroupBase* base = cgroup_base();
  const std::string ours = cookie_prefix();
  std::lock_guard spawn(g_spawn_mu);
  std::unordered_set<pid_t> roots, adopted, keepers;
  std::unordered_map<pid_t, int> unsure;
  {
    std::lock_guard lock(reg.mu);
    roots = reg.roots;
    adopted = reg.adopted;
    unsure = reg.unsure;
    keepers = reg.keepers;
  }
  std::vector<pid_t> keepers_gone;
  std::unordered_set<pid_t> still;
  std::unordered_map<pid_t, int> still_unsure;
  for (const ProcStat& p : read_stats()) {
    if (adopted.count(p.pid)) still.insert(p.pid);  // until reaped here
    if (p.ppid != self || roots.count(p.pid)) continue;
    if (keepers.count(p.pid)) {
      int status = 0;
      if (p.zombie && ::waitpid(p.pid, &status, WNOHANG) == p.pid) keepers_gone.push_back(p.pid);
      continue;
    }
    if (!p.zombie) {
      // A live child carrying one of our cookies was handed to us: remember
      // it, for its environment cannot be read once it has ended.
      bool empty = false;
      if (adopted.count(p.pid)) {
        still.insert(p.pid);
      } else if (const auto c = cookie_of(p.pid, &empty); c && c->rfind(ours, 0) == 0) {
        still.insert(p.pid);
      } else if (empty) {
        // Inside exec its environment reads empty for a moment: asked
        // again soon, up to a limit (some processes have none at all);
        // kept at the limit, so that it is not taken for a new one.
        const auto it = unsure.find(p.pid);
        const int tries = it == unsure.end() ? 0 : it->second;
        still_unsure.emplace(p.pid, std::min(tries + 1, UNSURE_TRIES));
      }
      continue;
    }
    bool take = adopted.count(p.pid) > 0;
    if (!take && base) {
      std::istringstream groups(read_small("/proc/" + std::to_string(p.pid) + "/cgroup"));
      for (std::string line; std::getline(groups, line);)
        if (line.rfind("0::", 0) == 0 && line.compare(3, base->rel.size() + 1, base->rel + "/") == 0) take = true;
    }
    if (take) {
      int status = 0;
      if (::waitpid(p.pid, &status, WNOHANG) == p.pid) still.erase(p.pid);
    }
  }
  // Drops only what this pass saw go; what was remembered meanwhile stays.
  std::lock_guard lock(reg.mu);
  for (pid_t p : keepers_gone) reg.keepers.erase(p);
  for (pid_t p : adopted)
    if (!still.count(p)) reg.adopted.erase(p);
  reg.adopted.insert(still.begin(), still.end());
  reg.unsure = std::move(still_unsure);
  for (const auto& [pid, tries] : reg.unsure)
    if (tries < UNSURE_TRIES) {
      reg.quick_passes = std::max(reg.quick_passes, 1);
      break;
    }
}


}  // namespace kestrove::common
