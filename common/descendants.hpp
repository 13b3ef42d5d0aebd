#pragma once
// Ending a process and everything it started. A child's process group is
// not enough: a command may start a new session (setsid) or double-fork
// into the background, and an interactive shell gives every job a group of
// its own. The tree is read from /proc (each process's parent, session and
// group), and this process adopts the orphans of its descendants instead of
// init, so they stay in its tree where they can be found.
#include <sys/types.h>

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
