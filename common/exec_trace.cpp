#include "common/exec_trace.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrove::common {

#if defined(__x86_64__)

namespace {

constexpr long NR_EXECVE = 59;
constexpr long NR_EXECVEAT = 322;
constexpr unsigned X32_BIT = 0x40000000u;
constexpr unsigned NR_X32_EXECVE = X32_BIT | 520u;
constexpr unsigned NR_X32_EXECVEAT = X32_BIT | 545u;
constexpr unsigned NR_I386_EXECVE = 11;
constexpr unsigned NR_I386_EXECVEAT = 358;
constexpr unsigned AUDIT_ARCH_I386_VALUE = 0x40000003u;

// Stops the exec calls of every ABI this processor runs, and nothing else.
// A 32-bit caller's start is judged on its new image only.
const sock_fprog& exec_filter() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_EXECVE, 9, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_EXECVEAT, 8, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_X32_EXECVE, 7, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_X32_EXECVEAT, 6, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386_VALUE, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_I386_EXECVE, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_I386_EXECVEAT, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
  };
  static const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prog;
}

constexpr long TRACE_OPTIONS = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK |
                               PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;

// An argument vector longer than this is not read whole at the call; the
// new image is judged from what the kernel kept.
constexpr std::size_t MAX_ARG_BYTES = 4u << 20;
constexpr std::size_t MAX_ARGS = 1u << 18;

// Reads up to n bytes at addr in pid's memory; how many were read.
std::size_t read_memory(pid_t pid, unsigned long addr, void* out, std::size_t n) {
  iovec local{out, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// A NUL-ended string at addr, read page by page so that one ending just
// before an unmapped page is still read. nullopt when it cannot be read.
std::optional<std::string> read_string(pid_t pid, unsigned long addr, std::size_t& budget) {
  std::string out;
  char buf[4096];
  while (budget > 0) {
    const std::size_t to_page = 4096 - (addr % 4096);
    const std::size_t want = std::min({to_page, sizeof buf, budget});
    const std::size_t got = read_memory(pid, addr, buf, want);
    if (got == 0) return std::nullopt;
    const void* nul = std::memchr(buf, '\0', got);
    if (nul != nullptr) {
      const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nul) - buf);
      out.append(buf, len);
      budget -= std::min(budget, len + 1);
      return out;
    }
    out.append(buf, got);
    budget -= std::min(budget, got);
    addr += got;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_argv(pid_t pid, unsigned long addr) {
  std::vector<std::string> argv;
  std::size_t budget = MAX_ARG_BYTES;
  if (addr == 0) return argv;  // Linux takes a null vector as an empty one
  for (std::size_t i = 0; i < MAX_ARGS; ++i) {
    unsigned long pointer = 0;
    if (read_memory(pid, addr + i * sizeof pointer, &pointer, sizeof pointer) != sizeof pointer) return std::nullopt;
    if (pointer == 0) return argv;
    auto arg = read_string(pid, pointer, budget);
    if (!arg) return std::nullopt;
    argv.push_back(std::move(*arg));
  }
  return std::nullopt;
}

std::string read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The interpreter line of a script, as the kernel reads it: "#!" then the
// interpreter and at most one argument (the rest of the line, trimmed).
std::vector<std::string> interpreter_of(const std::string& open_path) {
  const int fd = ::open(open_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  char buf[256];
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 3 || buf[0] != '#' || buf[1] != '!') return {};
  std::string line(buf + 2, static_cast<std::size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto first = std::find_if_not(line.begin(), line.end(), blank);
  line.erase(line.begin(), first);
  while (!line.empty() && blank(line.back())) line.pop_back();
  if (line.empty()) return {};
  const auto cut = std::find_if(line.begin(), line.end(), blank);
  std::vector<std::string> out{std::string(line.begin(), cut)};
  std::string rest(cut, line.end());
  rest.erase(rest.begin(), std::find_if_not(rest.begin(), rest.end(), blank));
  if (!rest.empty()) out.push_back(rest);
  return out;
}

void resume(pid_t pid, int sig = 0) {
  ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
}

bool is_stop_signal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

}  // namespace

struct TracedCommand::Tracer {
  ExecJudge judge;
  std::mutex mu;
  std::condition_variable cv;
  bool have_root = false;
  pid_t root = -1;
  std::string seize_error;
  std::thread thread;
  bool root_started = false;  // the command's own shell has been let through

  // The tracer's side of the start: takes hold of the command and lets it
  // go on, then follows it to its end. Runs on the tracer thread.
  void run(int gate) {
    pid_t pid;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return have_root; });
      pid = root;
    }
    bool ok = false;
    if (pid > 0) {
      ok = ::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(TRACE_OPTIONS)) == 0;
      const int err = errno;
      if (!ok) {
        std::lock_guard lock(mu);
        seize_error = std::strerror(err);
      }
    }
    const char word = ok ? 'g' : 'x';
    ssize_t ignored = ::write(gate, &word, 1);
    (void)ignored;
    ::close(gate);
    if (ok) follow();
  }

  void follow() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, __WALL | __WNOTHREAD);
      if (pid < 0) {
        if (errno == EINTR) continue;
        return;  // nothing of the command is left
      }
      if (!WIFSTOPPED(status)) continue;
      const int sig = WSTOPSIG(status);
      const int event = status >> 16;
      switch (event) {
        case PTRACE_EVENT_SECCOMP:
          at_call(pid);
          resume(pid);
          break;
        case PTRACE_EVENT_EXEC:
          on_image(pid);
          resume(pid);
          break;
        case PTRACE_EVENT_STOP:
          // A stop signal's group-stop stays a stop; anything else (a new
          // process's first stop) goes on.
          if (is_stop_signal(sig))
            ::ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
          else
            resume(pid);
          break;
        case 0:
          // A signal on its way to the process: deliver it.
          resume(pid, sig);
          break;
        default:  // fork, vfork, clone: the new process is followed already
          resume(pid);
          break;
      }
    }
  }

  void at_call(pid_t pid) {
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return;
    const long nr = static_cast<long>(regs.orig_rax);
    unsigned long path_addr = 0, argv_addr = 0;
    int dirfd = AT_FDCWD;
    int flags = 0;
    if (nr == NR_EXECVE || nr == static_cast<long>(NR_X32_EXECVE)) {
      path_addr = regs.rdi;
      argv_addr = regs.rsi;
    } else if (nr == NR_EXECVEAT || nr == static_cast<long>(NR_X32_EXECVEAT)) {
      dirfd = static_cast<int>(regs.rdi);
      path_addr = regs.rsi;
      argv_addr = regs.rdx;
      flags = static_cast<int>(regs.r8);
    } else {
      return;  // another ABI's call: judged on its image
    }
    // The command's own shell is what the user's rules already judged.
    if (!root_started && pid == root) {
      root_started = true;
      return;
    }
    ExecStart start;
    start.pid = pid;
    std::size_t budget = MAX_ARG_BYTES;
    auto path = read_string(pid, path_addr, budget);
    auto argv = read_argv(pid, argv_addr);
    // What cannot be read here fails in the kernel too, or is judged on the
    // image the kernel loads.
    if (!path || !argv) return;
    start.argv = std::move(*argv);
    const std::string proc = "/proc/" + std::to_string(pid);
    if (path->empty() && (flags & AT_EMPTY_PATH) != 0) {
      start.open_path = proc + "/fd/" + std::to_string(dirfd);
      start.path = read_link(start.open_path);
    } else if (!path->empty() && path->front() == '/') {
      start.path = *path;
      start.open_path = proc + "/root" + *path;
    } else {
      const std::string base = dirfd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd);
      start.path = std::filesystem::path(read_link(base) + "/" + *path).lexically_normal().string();
      start.open_path = base + "/" + *path;
    }
    // A file that is not there fails in the kernel (a shell trying each
    // folder of PATH in turn): nothing to judge. One that appears meanwhile
    // is judged on its image.
    struct stat st {};
    if (::stat(start.open_path.c_str(), &st) != 0) return;
    start.interpreter = interpreter_of(start.open_path);
    if (judge(start) == ExecVerdict::deny) {
      regs.orig_rax = static_cast<unsigned long long>(-1);
      regs.rax = static_cast<unsigned long long>(-EPERM);
      ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    }
  }

  void on_image(pid_t pid) {
    if (pid == root && root_started && !judged_root_image) {
      judged_root_image = true;
      return;
    }
    ExecStart start;
    start.pid = pid;
    start.image = true;
    const std::string proc = "/proc/" + std::to_string(pid);
    start.open_path = proc + "/exe";
    start.path = read_link(start.open_path);
    std::string cmdline;
    const int fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 && cmdline.size() < MAX_ARG_BYTES)
        cmdline.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    std::size_t from = 0;
    while (from < cmdline.size()) {
      std::size_t end = cmdline.find('\0', from);
      if (end == std::string::npos) end = cmdline.size();
      start.argv.push_back(cmdline.substr(from, end - from));
      from = end + 1;
    }
    if (judge(start) == ExecVerdict::deny) ::kill(pid, SIGKILL);
  }

  bool judged_root_image = false;
};

std::string exec_tracing_unavailable() {
  static const std::string machine = [] {
    // One throwaway process goes through the whole path: taken hold of,
    // filtered, stopped at its exec.
    std::string why;
    std::thread probe([&why] {
      int gate[2];
      if (::pipe2(gate, O_CLOEXEC) != 0) {
        why = "cannot create a pipe";
        return;
      }
      const sock_fprog& filter = exec_filter();
      const pid_t pid = ::fork();
      if (pid == 0) {
        char go = 0;
        while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {
        }
        if (go != 'g') ::_exit(3);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(4);
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0u, &filter) != 0) ::_exit(5);
        char* const argv[] = {const_cast<char*>("/nonexistent/kestrove-probe"), nullptr};
        ::execve(argv[0], argv, argv + 1);
        ::_exit(errno == ENOENT ? 0 : 6);
      }
      ::close(gate[0]);
      if (pid < 0) {
        ::close(gate[1]);
        why = "cannot start a process";
        return;
      }
      const bool seized = ::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(TRACE_OPTIONS)) == 0;
      const int seize_errno = errno;
      const char word = seized ? 'g' : 'x';
      ssize_t ignored = ::write(gate[1], &word, 1);
      (void)ignored;
      ::close(gate[1]);
      bool stopped_at_exec = false;
      int status = 0;
      for (;;) {
        const pid_t w = ::waitpid(pid, &status, __WALL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) break;
        if (WIFSTOPPED(status)) {
          if ((status >> 16) == PTRACE_EVENT_SECCOMP) stopped_at_exec = true;
          resume(pid, (status >> 16) == 0 ? WSTOPSIG(status) : 0);
          continue;
        }
        break;
      }
      if (!seized) {
        why = std::string("the kernel refuses to trace the commands this program starts (") +
              std::strerror(seize_errno) + ")";
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) == 4 || WEXITSTATUS(status) == 5) {
        why = "the kernel refuses the seccomp filter that stops each exec";
      } else if (!stopped_at_exec || WEXITSTATUS(status) != 0) {
        why = "the kernel did not stop an exec for the tracer";
      }
    });
    probe.join();
    return why;
  }();
  if (!machine.empty()) return machine;
  // A program that is itself traced (a debugger, strace -f) may have its
  // children taken by that tracer first.
  std::string status;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) status.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  const std::size_t at = status.find("TracerPid:");
  if (at != std::string::npos && std::atol(status.c_str() + at + 10) != 0)
    return "this program is itself being traced";
  return {};
}

std::unique_ptr<TracedCommand> TracedCommand::spawn(ProcessOptions options, Child::Pipes pipes, ExecJudge judge,
                                                    std::string* error) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    if (error) *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  auto tracer = std::make_shared<Tracer>();
  tracer->judge = std::move(judge);
  const int gate_write = gate[1];
  tracer->thread = std::thread([tracer, gate_write] { tracer->run(gate_write); });
  options.contain = true;
  options.exec_gate = gate[0];
  options.exec_filter = &exec_filter();
  options.on_command_pid = [tracer](pid_t pid) {
    std::lock_guard lock(tracer->mu);
    tracer->root = pid;
    tracer->have_root = true;
    tracer->cv.notify_all();
  };
  std::unique_ptr<Child> child = Child::spawn(options, pipes, error);
  ::close(gate[0]);
  {
    // Whatever happened, the tracer thread must not wait for a command
    // that never came.
    std::lock_guard lock(tracer->mu);
    if (!tracer->have_root) {
      tracer->have_root = true;
      tracer->root = -1;
      tracer->cv.notify_all();
    }
  }
  if (!child) {
    tracer->thread.join();
    std::lock_guard lock(tracer->mu);
    if (error && !tracer->seize_error.empty())
      *error = "the exec guard could not trace the command (" + tracer->seize_error + ")";
    return nullptr;
  }
  std::unique_ptr<TracedCommand> out(new TracedCommand());
  out->child_ = std::move(child);
  out->tracer_ = std::move(tracer);
  return out;
}

TracedCommand::~TracedCommand() {
  // The Child ends what still runs of the command, as it does untraced.
  child_.reset();
  // What the command left behind on purpose (a server started with "&")
  // stays followed, and judged, for as long as it runs: the tracer keeps
  // what it needs alive and ends with the last of those processes.
  if (tracer_ && tracer_->thread.joinable()) tracer_->thread.detach();
}

#else  // not x86_64

struct TracedCommand::Tracer {};

std::string exec_tracing_unavailable() { return "the exec guard does not know this processor"; }

std::unique_ptr<TracedCommand> TracedCommand::spawn(ProcessOptions, Child::Pipes, ExecJudge, std::string* error) {
  if (error) *error = exec_tracing_unavailable();
  return nullptr;
}

TracedCommand::~TracedCommand() = default;

#endif

}  // namespace kestrove::common
