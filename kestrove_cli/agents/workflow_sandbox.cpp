// The allow-list is short on purpose: whatever a script reaches past its
// namespace, the kernel answers EPERM to everything that is not plain
// computation on memory and descriptors it already holds, and to reading
// files (which Landlock limits further to the Python installation).
#include "kestrove_cli/agents/workflow_sandbox.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrove::agents {

namespace {

// Allowed with any arguments.
constexpr std::string_view kAllowed[] = {
    // descriptors already held
    "read", "readv", "pread64", "write", "writev", "close", "close_range", "dup", "dup2", "dup3",
    "lseek", "poll", "ppoll", "select", "pselect6",
    // file metadata and directory listings (reads are limited by Landlock)
    "fstat", "newfstatat", "stat", "lstat", "statx", "getdents", "getdents64", "readlink",
    "readlinkat", "access", "faccessat", "faccessat2", "getcwd",
    // memory
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise",
    // signals of its own, and its threads' bookkeeping
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "futex", "set_robust_list",
    "rseq", "restart_syscall",
    // time, identity and randomness
    "clock_gettime", "clock_getres", "gettimeofday", "time", "nanosleep", "clock_nanosleep",
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid",
    "getresgid", "getgroups", "getpgrp", "getsid", "getrandom", "uname", "sched_yield",
    "sched_getaffinity", "getrusage", "times", "getrlimit",
    // its own children (the relay waits for the script process) and its end
    "wait4", "waitid", "exit", "exit_group",
};

// Open flags that write or create.
constexpr unsigned long kWriteFlags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY) | O_EXCL;

struct CtxFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

int resolve(std::string_view name) {
  int nr = seccomp_syscall_resolve_name(std::string(name).c_str());
  return nr == __NR_SCMP_ERROR ? -1 : nr;
}

void allow(scmp_filter_ctx ctx, std::string_view name, std::initializer_list<scmp_arg_cmp> args = {}) {
  int nr = resolve(name);
  if (nr < 0) return;  // not on this machine
  int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, static_cast<unsigned>(args.size()),
                                  args.size() ? args.begin() : nullptr);
  if (rc != 0)
    throw std::runtime_error("cannot build the system-call filter (" + std::string(name) + ": " +
                             std::to_string(rc) + ")");
}

scmp_arg_cmp equal(unsigned arg, scmp_datum_t value) { return {arg, SCMP_CMP_EQ, value, 0}; }

}  // namespace

std::string interpreter_filter() {
  std::unique_ptr<void, CtxFree> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!ctx) throw std::runtime_error("cannot build the system-call filter");
  // Another ABI (x32, i386) is no way around the list.
  seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  for (std::string_view name : kAllowed) allow(ctx.get(), name);
  const scmp_arg_cmp read_only_2{2, SCMP_CMP_MASKED_EQ, kWriteFlags, 0};
  const scmp_arg_cmp read_only_1{1, SCMP_CMP_MASKED_EQ, kWriteFlags, 0};
  allow(ctx.get(), "openat", {read_only_2});
  allow(ctx.get(), "open", {read_only_1});
  // isatty, and the close-on-exec flag; never TIOCSTI or any other request.
  for (unsigned long request : {TCGETS, FIOCLEX, FIONCLEX}) allow(ctx.get(), "ioctl", {equal(1, request)});
  // Descriptor flags only: F_SETOWN and F_SETSIG would aim signals at others.
  for (int command : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL})
    allow(ctx.get(), "fcntl", {equal(1, static_cast<scmp_datum_t>(command))});
  // Its own limits, read only.
  allow(ctx.get(), "prlimit64", {equal(0, 0), equal(2, 0)});

  int fd = ::memfd_create("kestrove-filter", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot build the system-call filter (memfd)");
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  if (seccomp_export_bpf(ctx.get(), fd) != 0)
    throw std::runtime_error("cannot export the system-call filter");
  std::string bytes;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.empty() || bytes.size() % 8 != 0)
    throw std::runtime_error("the system-call filter came out empty");
  return bytes;
}

}  // namespace kestrove::agents
