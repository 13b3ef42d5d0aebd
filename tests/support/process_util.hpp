#pragma once
// Helpers for tests that start child processes and must prove that a whole
// process group is gone afterwards.
#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrove::testing {

/// Makes this test process the reaper of orphaned descendants, so that the
/// processes of a killed group are reaped here even when the machine's init
/// does not reap orphans (their zombies would keep the group id in use).
void become_subreaper();

/// Reaps every child that has ended (waitpid(-1) without blocking). Only for
/// tests that have no child of their own left to wait for.
void reap_ended_children();

/// The processes of group pgid that are alive (zombies not counted).
std::vector<pid_t> live_group_members(pid_t pgid);

/// The processes of session sid that are alive (zombies not counted): what
/// a program on a terminal of its own left running, whatever their groups.
std::vector<pid_t> live_session_members(pid_t sid);

/// Waits up to limit, reaping ended children, until kill(-pgid, 0) fails
/// with ESRCH. True when the group is gone.
bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit);

/// Number of open descriptors of this process.
int open_fd_count();

/// The id of a process that has ended and been reaped: what a writer killed
/// mid-write leaves in the names of its files.
pid_t dead_pid();

}  // namespace kestrove::testing
