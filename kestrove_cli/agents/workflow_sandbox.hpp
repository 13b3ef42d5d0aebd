#pragma once
// The system-call filter of the workflow interpreter, built here with
// libseccomp and handed to the interpreter as BPF bytes. Kept apart from the
// runtime so that the libseccomp dependency stays in one small unit.
#include <string>

namespace kestrove::agents {

/// The allow-list filter the interpreter's two processes install on
/// themselves: the calls CPython needs to run a script, with read-only
/// opens, ioctl limited to TCGETS, FIOCLEX and FIONCLEX, fcntl limited to
/// descriptor flags, and resource limits readable only for itself; every
/// other call fails with EPERM (no signals, processes, sockets, mounts,
/// SysV IPC, ptrace or writes to files). Returned as the bytes of a classic
/// BPF program for this machine. Throws std::runtime_error when it cannot
/// be built. Thread-safe.
std::string interpreter_filter();

}  // namespace kestrove::agents
