// The system-call filter of the workflow interpreter. It is built here with
// libseccomp and handed to the interpreter as BPF bytes; the interpreter
// installs it on itself (after no_new_privs) once its own set-up is done, so
// that nothing the script does can start a process, open a file for
// writing, change the file system or open a socket.
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestrove_cli/agents/workflow_runtime.hpp"

namespace kestrove::agents {

namespace {

// Refused outright with EPERM.
constexpr std::string_view kDenied[] = {
    // processes and threads
    "execve", "execveat", "fork", "vfork", "clone", "clone3", "kill", "tkill", "tgkill",
    "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_open", "pidfd_getfd",
    "pidfd_send_signal", "setpgid", "setsid",
    // network
    "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
    // the file system
    "creat", "openat2", "open_by_handle_at", "name_to_handle_at", "truncate", "mknod", "mknodat",
    "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "rename", "renameat",
    "renameat2", "mkdir", "mkdirat", "rmdir", "chmod", "fchmod", "fchmodat", "chown", "fchown",
    "lchown", "fchownat", "utime", "utimes", "utimensat", "futimesat", "setxattr",
    "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "memfd_create",
    "mount", "umount2", "pivot_root", "chroot", "fanotify_init", "inotify_init",
    "inotify_init1",
    // ways around the filter or into the kernel
    "io_uring_setup", "io_uring_enter", "io_uring_register", "bpf", "perf_event_open",
    "userfaultfd", "unshare", "setns", "keyctl", "add_key", "request_key", "init_module",
    "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot", "swapon",
    "swapoff", "personality", "seccomp",
};

// Open flags that write or create.
constexpr unsigned long kWriteFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND, O_TMPFILE};

struct CtxFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

void deny(scmp_filter_ctx ctx, int syscall, unsigned arg = 0, unsigned long flag = 0) {
  int rc;
  if (flag) {
    scmp_arg_cmp cmp{arg, SCMP_CMP_MASKED_EQ, flag, flag};
    rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), syscall, 1, &cmp);
  } else {
    rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), syscall, 0, nullptr);
  }
  if (rc != 0) throw std::runtime_error("cannot build the system-call filter (" + std::to_string(rc) + ")");
}

}  // namespace

std::string interpreter_filter() {
  std::unique_ptr<void, CtxFree> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) throw std::runtime_error("cannot build the system-call filter");
  for (std::string_view name : kDenied) {
    int nr = seccomp_syscall_resolve_name(std::string(name).c_str());
    if (nr == __NR_SCMP_ERROR || nr < 0) continue;  // not on this machine
    deny(ctx.get(), nr);
  }
  for (auto [name, arg] : {std::pair{"open", 1u}, std::pair{"openat", 2u}}) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR || nr < 0) continue;
    for (unsigned long flag : kWriteFlags) deny(ctx.get(), nr, arg, flag);
  }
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
