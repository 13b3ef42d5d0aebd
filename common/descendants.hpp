#pragma once
// Ending a process and everything it started. A child's process group is
// not enough: a command may start a new session (setsid) or double-fork
// into the background, and an interactive shell gives every job a group of
// its own. The tree is read from /proc (each process's parent, session and
// group), and this process adopts the orphans of its descendants instead of
// init, so they stay in its tree where they can be found.
#include <sys/types.h>

#include <mutex>
#include <vector>

namespace kestrove::common {

/// Makes this process the reaper of its descendants' orphans
/// (PR_SET_CHILD_SUBREAPER). Its own code must then reap only the children
/// it knows by id. False when the system refuses.
bool become_child_subreaper();

/// The live processes (zombies left out) below pid: its children, theirs
/// and so on, as /proc shows them now.
std::vector<pid_t> descendants_of(pid_t pid);

/// Ends root and everything it started: every live process below it and,
/// when root leads a session or a process group of its own, every process
/// of that session or group that descends from this process, then root itself, all with SIGKILL (root, held stopped
/// meanwhile, ends by that signal). Each round stops what
/// it finds before killing it, so nothing found can start another process
/// unseen; rounds repeat until nothing is left. root must be a child of this
/// process not yet reaped, so its id, session and group are still its own.
/// Blocks for a few milliseconds. Any thread.
void end_process_tree(pid_t root);

}  // namespace kestrove::common

#include <memory>
#include <string>

namespace kestrove::common {

/// Where enclosures keep their processes.
enum class EnclosureMode {
  /// A cgroup v2 leaf of this program's own where the machine lets it make
  /// one, else the environment cookie.
  automatic,
  /// The environment cookie only (a machine without a writable cgroup).
  cookie_only,
};

/// Sets how enclosures made from now on keep their processes (tests show
/// both ways on one machine). Any thread.
void set_enclosure_mode(EnclosureMode mode);

/// A group the kernel keeps for one command and everything it starts,
/// whichever session, process group or parent those move to (setsid, a
/// double fork, nohup, a daemon that closes its descriptors).
///
/// Where this program may make cgroups (a cgroup v2 folder of its own that
/// it can write, as a delegated user service or a container's root has),
/// each enclosure is a leaf cgroup under "<this program's cgroup>/
/// kestrove-<pid>", which a process cannot leave without write access to
/// the cgroups above it; ending it is one write to cgroup.kill. Elsewhere
/// (and besides) every process in it carries COOKIE_VARIABLE in its
/// environment, and ending it scans /proc for that cookie and what descends
/// from its carriers: the fallback, since a process that rewrites its
/// environment and was orphaned is not found.
///
/// This process becomes its descendants' subreaper (become_child_subreaper)
/// once an enclosure exists, and a thread of its own reaps the orphans of
/// enclosures as they end, so that none stays a zombie; it never reaps a
/// child started into an enclosure (set_root): its starter does.
/// Thread-safe.
class Enclosure {
 public:
  static constexpr const char* COOKIE_VARIABLE = "KESTROVE_PROCESS_COOKIE";

  /// A new, listed enclosure. Never fails: without a cgroup it is a cookie.
  static std::shared_ptr<Enclosure> create();
  ~Enclosure();
  Enclosure(const Enclosure&) = delete;
  Enclosure& operator=(const Enclosure&) = delete;

  /// The cookie value its processes carry in COOKIE_VARIABLE.
  const std::string& cookie() const { return cookie_; }
  /// Whether it is a cgroup leaf (false: the cookie alone).
  bool uses_cgroup() const { return procs_fd_ >= 0; }
  /// A descriptor open for writing on the leaf's cgroup.procs (-1 without
  /// a leaf): a child writes "0" to it between fork and exec to join.
  int procs_fd() const { return procs_fd_; }

  /// The direct child started into it, which its starter reaps; the reaper
  /// leaves that id alone until root_reaped.
  void set_root(pid_t pid);
  void root_reaped();

  /// The live processes in it now.
  std::vector<pid_t> members() const;
  /// Sends sig to every process in it; SIGKILL goes through end().
  void signal(int sig);
  /// SIGKILL to everything in it; returns once nothing in it is alive (or
  /// after a few seconds), with the orphans it leaves reaped. The
  /// enclosure stays usable: a later child may join it again.
  void end();

  /// The leaf's folder, "" without one (tests).
  const std::string& leaf() const { return leaf_; }

 private:
  Enclosure() = default;
  std::string cookie_;
  std::string leaf_;
  int procs_fd_ = -1;
  int kill_fd_ = -1;
  mutable std::mutex mu_;
  pid_t root_ = 0;
};

/// Held by whoever starts a child into an enclosure from fork until
/// set_root, so that the reaper never takes a new child that failed at once
/// for an orphan.
std::mutex& enclosure_spawn_mutex();

/// Lists a keeper (a process of this program's own, between it and a
/// contained command, that reaps the command's tree where no cgroup holds
/// it) for the reaper thread, which reaps it once it ends. Called with
/// enclosure_spawn_mutex held, right after the fork.
void add_keeper(pid_t pid);

/// Ends every enclosure of the program (its exit). Any thread.
void end_all_enclosures();

/// SIGKILL to every process in every enclosure that is a cgroup leaf, in
/// one write: async-signal-safe, for a handler about to end the program.
void kill_enclosures_from_signal() noexcept;

/// Reaps the zombies among this process's children that were adopted from
/// an enclosure (never a child some caller started and waits for). Done by
/// the reaper thread by itself; callable any time. Any thread.
void reap_adopted_orphans();

}  // namespace kestrove::common
