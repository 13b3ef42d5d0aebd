#include "common/descendants.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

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

}  // namespace kestrove::common
