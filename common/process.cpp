#include "common/process.hpp"

#include "common/descendants.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char** environ;

namespace kestrove::common {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// How often should_cancel is asked.
constexpr milliseconds kCancelPoll{50};
// After the direct child has exited, output left in the pipes (or still
// written by a background process) is read until the pipes are quiet this
// long, and never for longer than kDrainMax.
constexpr milliseconds kDrainIdle{250};
constexpr milliseconds kDrainMax{2000};
// After SIGKILL, a process that left the group may still hold a pipe.
constexpr milliseconds kAfterKill{500};

// The process groups of live children, for signal_child_groups. Slots are
// lock-free atomics so that a signal handler can walk them; 0 is free.
constexpr std::size_t kGroupSlots = 1024;
std::atomic<pid_t> g_groups[kGroupSlots];

void remember_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
  // Over a thousand children at once: the rest are not tracked.
}

// Children started to outlive the program (a browser, a clipboard holder):
// neither they nor what they start are ended with the program.
std::mutex g_kept_mu;
std::vector<pid_t> g_kept;

void forget_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

std::string error_text(int err) { return std::generic_category().message(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string search_path(const std::string& program, const std::string& path_var) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  std::size_t pos = 0;
  while (pos <= path_var.size()) {
    std::size_t end = path_var.find(':', pos);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(pos, end - pos);
    if (dir.empty()) dir = ".";  // an empty entry means the current folder
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    pos = end + 1;
  }
  return {};
}

std::map<std::string, std::string> child_environment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      std::size_t eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : o.env_add) env[k] = v;
  return env;
}

// True while some process of the group is alive. Zombies do not count: on a
// machine whose init does not reap orphans they stay in the group forever.
bool group_has_live_members(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  DIR* d = ::opendir("/proc");
  if (!d) return true;
  bool live = false;
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    if (*name < '1' || *name > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold blanks and ")".
    const char* rp = std::strrchr(buf, ')');
    if (!rp) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(rp + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(d);
  return live;
}

// Reads exactly size bytes; false at an early end or an error.
bool read_full(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void set_nonblocking(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write(2) that turns a closed reader into EPIPE instead of a SIGPIPE that
// would end this whole program.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

struct OutputSink {
  int fd = -1;
  std::string* buf = nullptr;
  bool* truncated = nullptr;
};

// Reads what is available; returns false at end of file or on error.
bool read_some(OutputSink& s, std::size_t max_output, bool& got_data) {
  char chunk[65536];
  for (int i = 0; i < 4; ++i) {
    ssize_t n = ::read(s.fd, chunk, sizeof chunk);
    if (n > 0) {
      got_data = true;
      std::size_t keep = static_cast<std::size_t>(n);
      if (max_output > 0) {
        std::size_t room = max_output > s.buf->size() ? max_output - s.buf->size() : 0;
        if (keep > room) {
          keep = room;
          *s.truncated = true;
        }
      }
      s.buf->append(chunk, keep);
      if (static_cast<std::size_t>(n) < sizeof chunk) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// What a forked child does before it runs the program. Only
// async-signal-safe calls: the parent may have other threads.
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;       // nullptr: stay
  const char* terminal = nullptr;  // all three streams, else the fds below
  int in = -1, out = -1, err = -1; // -1: /dev/null
  bool new_session = false;
  bool own_group = true;
  bool inherit = false;            // the parent's standard streams
  int death_signal = 0;
  pid_t parent = 0;
  int join_fd = -1;                // a cgroup.procs to write "0" to
  int report = -1;                 // errno goes here when exec fails
  int gate = -1;                   // a traced start: wait for the tracer's word here
  const void* filter = nullptr;    // and then install this seccomp program
};

void put_fd(int from, int to) {
  if (from == to) ::fcntl(to, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
  else ::dup2(from, to);
}

[[noreturn]] void forked_child(const ForkPlan& p) {
  auto fail = [&](int err) {
    ssize_t ignored = ::write(p.report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  if (p.death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, p.death_signal);
    if (::getppid() != p.parent) ::_exit(127);  // the parent's thread ended before the line above
  }
  // Into the enclosure before anything can start another process.
  if (p.join_fd >= 0) {
    ssize_t ignored = ::write(p.join_fd, "0", 1);
    (void)ignored;
  }
  if (p.new_session) ::setsid();
  else if (p.own_group) ::setpgid(0, 0);
  if (p.inherit) {
    // Standard streams as they are.
  } else if (p.terminal) {
    // A session leader without a terminal takes the first it opens.
    const int t = ::open(p.terminal, O_RDWR);
    if (t < 0) fail(errno);
    put_fd(t, 0);
    put_fd(t, 1);
    put_fd(t, 2);
  } else {
    const int null_in = p.in < 0 ? ::open("/dev/null", O_RDONLY) : -1;
    const int null_out = p.out < 0 || p.err < 0 ? ::open("/dev/null", O_WRONLY) : -1;
    put_fd(p.in >= 0 ? p.in : null_in, 0);
    put_fd(p.out >= 0 ? p.out : null_out, 1);
    put_fd(p.err >= 0 ? p.err : null_out, 2);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (p.gate >= 0) {
    // The tracer has taken hold of this process once its word comes; only
    // then may the filter that stops each exec for it be in place.
    char go = 0;
    ssize_t n;
    do {
      n = ::read(p.gate, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || go != 'g') fail(EPERM);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    // The filter only hands exec calls to the tracer; it is no sandbox, so
    // it asks the kernel not to turn on the speculation mitigations some
    // kernels give every filtered process (they slow compute-heavy programs
    // such as compilers). A kernel without that flag takes the filter plain.
    constexpr unsigned spec_allow = 1u << 2;  // SECCOMP_FILTER_FLAG_SPEC_ALLOW
    if (::syscall(SYS_seccomp, 1 /* SECCOMP_SET_MODE_FILTER */, spec_allow, p.filter) != 0 &&
        (errno != EINVAL || ::syscall(SYS_seccomp, 1 /* SECCOMP_SET_MODE_FILTER */, 0u, p.filter) != 0))
      fail(errno);
  }
  if (p.report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(p.report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(p.report + 1), ~0u, 0u);
  ::execve(p.program, p.argv, p.envp);
  const int err = errno;
  ssize_t ignored = ::write(p.report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The keeper of a contained command where no cgroup holds its processes:
// a process of its own between this program and the command, the reaper
// of the command's whole tree (PR_SET_CHILD_SUBREAPER), with no other
// children. Everything orphaned below the command comes to it and is
// reaped as it ends, however short its life, so nothing depends on seeing
// an orphan alive. It sends the command's id, then its wait status, on
// status_fd, and ends once nothing of the tree is left. Only
// async-signal-safe calls, as in forked_child.
[[noreturn]] void keeper_main(const ForkPlan& p, int status_fd) {
  if (p.death_signal != 0) {
    // Gone with the thread that started it: the command, whose own
    // parent-death signal now points at the keeper, follows.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != p.parent) ::_exit(127);
  }
  // This program's handlers are not the keeper's; the signals a terminal or
  // a group kill sends are meant for the command (the keeper stays in this
  // program's group), and the keeper ends once the command's tree has.
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const bool ignored = sig == SIGINT || sig == SIGQUIT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE ||
                         sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU || sig == SIGUSR1 || sig == SIGUSR2 ||
                         sig == SIGALRM || sig == SIGWINCH;
    act.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &act, nullptr);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ForkPlan command = p;
  command.parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) forked_child(command);
  if (pid < 0) {
    const int err = errno;
    ssize_t ignored = ::write(p.report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ssize_t ignored = ::write(status_fd, &pid, sizeof pid);
  // Nothing of the command's pipes, nor anything else, stays open here.
  if (status_fd > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(status_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(status_fd + 1), ~0u, 0u);
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(-1, &status, __WALL);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // no child left
    }
    if (w == pid && status_fd >= 0) {
      ignored = ::write(status_fd, &status, sizeof status);
      ::close(status_fd);
      status_fd = -1;
    }
  }
  (void)ignored;
  ::_exit(0);
}

}  // namespace

namespace {

// Processes below this one that it did not start: there before it ran.
std::mutex g_inherited_mu;
std::vector<pid_t> g_inherited;

// With no child at all (running or not yet reaped) there is no descendant.
bool has_children() {
  siginfo_t info{};
  return !(::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD);
}

}  // namespace

void keep_beyond_exit(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(g_kept_mu);
  g_kept.push_back(pid);
}

void note_inherited_processes() {
  if (!has_children()) return;
  const std::vector<pid_t> found = descendants_of(::getpid());
  std::lock_guard lock(g_inherited_mu);
  g_inherited.insert(g_inherited.end(), found.begin(), found.end());
}

void end_descendants() {
  // Enclosures first: what they hold may have left this program's tree.
  end_all_enclosures();
  // This program is its descendants' subreaper: with no child of its own
  // (running or not yet reaped) it has no descendant at all, and the scan of
  // every process of the machine below is not needed.
  if (!has_children()) return;
  std::vector<pid_t> kept;
  {
    std::lock_guard lock(g_kept_mu);
    kept = g_kept;
  }
  // What was there before the program, what is kept, and what descends
  // from them. An inherited child that ends is never reaped here (only
  // children known by id are), so its id is not handed to another process
  // meanwhile.
  std::vector<pid_t> inherited;
  {
    std::lock_guard lock(g_inherited_mu);
    inherited = g_inherited;
  }
  inherited.insert(inherited.end(), kept.begin(), kept.end());
  if (!inherited.empty()) {
    const std::vector<pid_t> roots = inherited;
    for (const pid_t root : roots) {
      const std::vector<pid_t> below = descendants_of(root);
      inherited.insert(inherited.end(), below.begin(), below.end());
    }
  }
  auto is_kept = [&kept](pid_t pid) {
    const pid_t group = ::getpgid(pid);
    const pid_t session = ::getsid(pid);
    return std::any_of(kept.begin(), kept.end(),
                       [&](pid_t k) { return k == pid || k == group || k == session; });
  };
  // Each round stops what it finds before killing it, so that nothing found
  // starts another process unseen; a few rounds catch what was mid-fork.
  for (int round = 0; round < 16; ++round) {
    std::vector<pid_t> found;
    for (const pid_t pid : descendants_of(::getpid()))
      if (!is_kept(pid) && std::find(inherited.begin(), inherited.end(), pid) == inherited.end())
        found.push_back(pid);
    if (found.empty()) return;
    for (const pid_t pid : found) ::kill(pid, SIGSTOP);
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
  }
}

void signal_child_groups(int sig) noexcept {
  if (sig == SIGKILL) kill_enclosures_from_signal();
  for (auto& slot : g_groups) {
    pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, sig);
  }
}

std::string which(const std::string& program) {
  const char* p = std::getenv("PATH");
  return search_path(program, p ? p : kDefaultPath);
}

// ---------------------------------------------------------------------------
// Child

std::unique_ptr<Child> Child::spawn(const ProcessOptions& o, Pipes pipes, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Child> {
    if (error) *error = why;
    return nullptr;
  };

  std::vector<std::string> args = o.argv;
  if (args.empty()) {
    if (o.shell_command.empty()) return fail("nothing to run");
    args = {"/bin/sh", "-c", o.shell_command};
  }
  if (args[0].empty()) return fail("nothing to run");

  const auto env = child_environment(o);
  std::string program = args[0];
  if (program.find('/') == std::string::npos) {
    auto it = env.find("PATH");
    const char* parent_path = std::getenv("PATH");
    std::string path_var = it != env.end() ? it->second : parent_path ? parent_path : kDefaultPath;
    program = search_path(args[0], path_var);
    if (program.empty()) return fail("command not found: " + args[0]);
  }
  if (!o.cwd.empty()) {
    struct stat st {};
    if (::stat(o.cwd.c_str(), &st) != 0)
      return fail("cannot change to folder " + o.cwd + ": " + error_text(errno));
    if (!S_ISDIR(st.st_mode))
      return fail("cannot change to folder " + o.cwd + ": " + error_text(ENOTDIR));
  }

  // Everything the child needs is laid out before it exists.
  std::vector<char*> argv_ptrs;
  for (auto& a : args) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> env_ptrs;
  for (auto& e : env_strings) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  // Pipe ends are close-on-exec, so no other child started meanwhile (from
  // another thread) keeps a copy that would hold a pipe open.
  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_p, out_p, err_p}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (!o.terminal.empty() || o.inherit_stdio) pipes = Pipes{false, false, false, false};
  const bool want_err_pipe = pipes.stderr_pipe && !pipes.merge_stderr;
  const bool want_out_pipe = pipes.stdout_pipe || pipes.merge_stderr;
  if ((pipes.stdin_pipe && ::pipe2(in_p, O_CLOEXEC) != 0) ||
      (want_out_pipe && ::pipe2(out_p, O_CLOEXEC) != 0) ||
      (want_err_pipe && ::pipe2(err_p, O_CLOEXEC) != 0)) {
    std::string why = "cannot create a pipe: " + error_text(errno);
    close_all();
    return fail(why);
  }

  const bool forked = o.contain || o.enclosure || o.parent_death_signal != 0 || !o.terminal.empty() ||
                      o.inherit_stdio || !o.own_group;
  if (forked) {
    std::shared_ptr<Enclosure> enclosure = o.enclosure;
    if (o.contain && !enclosure) enclosure = Enclosure::create();
    if (enclosure) {
      env_strings.push_back(std::string(Enclosure::COOKIE_VARIABLE) + "=" + enclosure->cookie());
      env_ptrs.back() = env_strings.back().data();
      env_ptrs.push_back(nullptr);
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      std::string why = "cannot create a pipe: " + error_text(errno);
      close_all();
      return fail(why);
    }
    // Without a cgroup, a keeper reaps the command's tree (keeper_main).
    int status[2] = {-1, -1};
    const bool keeper = enclosure && (!enclosure->uses_cgroup() || o.exec_gate >= 0);
    if (keeper && ::pipe2(status, O_CLOEXEC) != 0) {
      std::string why = "cannot create a pipe: " + error_text(errno);
      ::close(report[0]);
      ::close(report[1]);
      close_all();
      return fail(why);
    }
    ForkPlan plan;
    plan.program = program.c_str();
    plan.argv = argv_ptrs.data();
    plan.envp = env_ptrs.data();
    plan.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
    plan.terminal = o.terminal.empty() ? nullptr : o.terminal.c_str();
    plan.in = pipes.stdin_pipe ? in_p[0] : -1;
    plan.out = want_out_pipe ? out_p[1] : -1;
    plan.err = pipes.merge_stderr ? out_p[1] : want_err_pipe ? err_p[1] : -1;
    plan.new_session = o.new_session;
    plan.own_group = o.own_group;
    plan.inherit = o.inherit_stdio;
    plan.death_signal = o.parent_death_signal;
    plan.parent = ::getpid();
    plan.join_fd = enclosure ? enclosure->procs_fd() : -1;
    plan.report = report[1];
    plan.gate = o.exec_gate;
    plan.filter = o.exec_filter;
    pid_t pid;
    {
      // The reaper must know the child as this caller's before it can end.
      std::lock_guard spawn(enclosure_spawn_mutex());
      pid = ::fork();
      if (pid == 0) {
        if (keeper) keeper_main(plan, status[1]);
        forked_child(plan);
      }
      if (pid > 0 && keeper) add_keeper(pid);
      if (pid > 0 && enclosure && !keeper) enclosure->set_root(pid);
    }
    const int fork_error = errno;
    ::close(report[1]);
    close_fd(status[1]);
    close_fd(in_p[0]);
    close_fd(out_p[1]);
    close_fd(err_p[1]);
    if (pid < 0) {
      ::close(report[0]);
      close_fd(status[0]);
      close_all();
      return fail("cannot run " + args[0] + ": " + error_text(fork_error));
    }
    if (keeper) {
      // The command's id comes first; none means the keeper could not start it.
      pid_t command = -1;
      if (read_full(status[0], &command, sizeof command) && command > 0) {
        pid = command;
        enclosure->set_root(pid);
      } else {
        pid = -1;
      }
    }
    if (o.on_command_pid) o.on_command_pid(pid);
    int exec_error = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0 || pid < 0) {
      if (keeper) {
        int ignored_status;
        if (pid > 0) read_full(status[0], &ignored_status, sizeof ignored_status);  // the keeper reaps it
        close_fd(status[0]);
      } else {
        int wstatus;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
      }
      if (enclosure) enclosure->root_reaped();
      close_all();
      return fail("cannot run " + args[0] + ": " + error_text(n > 0 ? exec_error : EAGAIN));
    }
    std::unique_ptr<Child> child(new Child());
    child->pid_ = pid;
    if (keeper) {
      set_nonblocking(status[0]);
      child->status_fd_ = status[0];
    }
    child->own_group_ = o.own_group || o.new_session;
    child->enclosure_ = std::move(enclosure);
    // Only a group of its own is signalled by signal_child_groups (this
    // program's own group is not to be killed from its handler).
    child->tracked_ = !o.outlive_program && child->own_group_;
    if (child->tracked_) {
      remember_group(pid);
    } else if (o.outlive_program) {
      std::lock_guard lock(g_kept_mu);
      g_kept.push_back(pid);
    }
    child->in_fd_ = in_p[1];
    child->out_fd_ = out_p[0];
    child->err_fd_ = err_p[0];
    return child;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes.stdin_pipe)
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (want_out_pipe)
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (pipes.merge_stderr)
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 2);
  else if (want_err_pipe)
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // Descriptors some library opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  // A new session is a new process group as well (and setpgid would fail
  // on a session leader).
  posix_spawnattr_setflags(&attr, (o.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in_p[0]);
  close_fd(out_p[1]);
  close_fd(err_p[1]);
  if (rc != 0) {
    close_all();
    return fail("cannot run " + args[0] + ": " + error_text(rc));
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->tracked_ = !o.outlive_program;
  if (child->tracked_) {
    remember_group(pid);
  } else {
    std::lock_guard lock(g_kept_mu);
    g_kept.push_back(pid);
  }
  child->in_fd_ = in_p[1];
  child->out_fd_ = out_p[0];
  child->err_fd_ = err_p[0];
  return child;
}

Child::~Child() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (pid_ > 0 && running()) terminate_group();
  if (pid_ > 0) wait();
  if (tracked_) forget_group(pid_);
  close_fd(status_fd_);
}

void Child::read_keeper_status() {
  int status = 0;
  ssize_t n;
  do {
    n = ::read(status_fd_, &status, sizeof status);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof status)) {
    record_status(status);
  } else if (n >= 0 || errno != EAGAIN) {
    // The keeper ended without a word (killed): nothing more to learn.
    exit_code_ = -1;
    if (enclosure_) enclosure_->root_reaped();
  }
}

void Child::await_keeper_word(int timeout_ms) const {
  pollfd p{status_fd_, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
  }
}

bool Child::await_exit(std::optional<Clock::time_point> deadline) {
  auto left_ms = [&]() -> int {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  };
  if (status_fd_ >= 0) {
    for (;;) {
      if (!running()) return true;
      const int ms = left_ms();
      if (ms == 0) return false;
      await_keeper_word(ms);
    }
  }
  int pidfd = open_pidfd(pid_);
  bool ended = false;
  for (;;) {
    if (!leader_alive()) {
      ended = true;
      break;
    }
    int ms = left_ms();
    if (ms == 0) break;
    if (pidfd < 0) ms = ms < 0 ? 20 : std::min(ms, 20);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(milliseconds(ms));
    }
  }
  close_fd(pidfd);
  return ended;
}

void Child::close_stdin() { close_fd(in_fd_); }

void Child::kill_group(int sig) {
  // The enclosure first: it learns who its processes are before any dies.
  if (enclosure_) enclosure_->signal(sig);
  if (pid_ > 0 && own_group_) ::kill(-pid_, sig);
  else if (pid_ > 0 && !enclosure_) ::kill(pid_, sig);
}

bool Child::others_alive() const {
  if (own_group_ && group_has_live_members(pid_)) return true;
  return enclosure_ && !enclosure_->members().empty();
}

void Child::terminate_group(milliseconds grace) {
  if (pid_ <= 0) return;
  kill_group(SIGTERM);
  const auto until = Clock::now() + grace;
  // The whole group gets the grace, not just the direct child.
  while (Clock::now() < until) {
    if (!leader_alive() && !others_alive()) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (others_alive()) kill_group(SIGKILL);
  // Reaping is left to running()/wait(); only make sure the leader is gone.
  if (status_fd_ >= 0) {
    while (running()) await_keeper_word(-1);
  } else if (leader_alive()) {
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
}

bool Child::leader_alive() const {
  // The keeper's word is the only news of a kept command (not our child).
  if (status_fd_ >= 0) return const_cast<Child*>(this)->running();
  {
    std::lock_guard lock(mu_);
    if (exit_code_) return false;
  }
  siginfo_t si{};
  si.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;  // ECHILD: reaped already
  return si.si_pid != pid_;
}

void Child::record_status(int status) {
  if (enclosure_) enclosure_->root_reaped();
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
    term_signal_ = 0;
  } else if (WIFSIGNALED(status)) {
    exit_code_ = -1;
    term_signal_ = WTERMSIG(status);
  } else {
    exit_code_ = -1;
  }
}

bool Child::running() {
  std::lock_guard lock(mu_);
  if (exit_code_) return false;
  if (status_fd_ >= 0) {
    read_keeper_status();
    return !exit_code_;
  }
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    record_status(status);
    return false;
  }
  if (r < 0 && errno == ECHILD) {
    exit_code_ = -1;  // reaped behind our back; nothing more to learn
    if (enclosure_) enclosure_->root_reaped();
    return false;
  }
  return true;
}

int Child::wait() {
  if (status_fd_ >= 0) {
    while (running()) await_keeper_word(-1);
    std::lock_guard lock(mu_);
    return *exit_code_;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (exit_code_) return *exit_code_;
    }
    // Wait without reaping and without the lock, so that running() and
    // kill_group stay usable from other threads meanwhile.
    siginfo_t si{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
    if (r != 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (exit_code_) return *exit_code_;
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      record_status(status);
    } else if (w < 0 && errno == ECHILD) {
      exit_code_ = -1;
    }
  }
}

std::optional<int> Child::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

int Child::term_signal() const {
  std::lock_guard lock(mu_);
  return term_signal_;
}

// ---------------------------------------------------------------------------
// run_process

ProcessResult run_process(const ProcessOptions& o) {
  ProcessResult result;
  Child::Pipes pipes;
  pipes.stdin_pipe = o.stdin_data.has_value();
  pipes.merge_stderr = o.merge_stderr;
  std::string error;
  auto child = Child::spawn(o, pipes, &error);
  if (!child) {
    result.spawn_failed = true;
    result.error = error;
    return result;
  }

  OutputSink out{child->out_fd_, &result.out, &result.out_truncated};
  OutputSink err{child->err_fd_, &result.err, &result.err_truncated};
  child->out_fd_ = child->err_fd_ = -1;  // closed here as each reaches its end
  int in_fd = child->in_fd_;
  child->in_fd_ = -1;
  set_nonblocking(out.fd);
  set_nonblocking(err.fd);
  set_nonblocking(in_fd);
  std::size_t in_off = 0;
  const std::string empty;
  const std::string& in_data = o.stdin_data ? *o.stdin_data : empty;
  if (in_fd >= 0 && in_data.empty()) close_fd(in_fd);

  // A kept command's end is the keeper's word on its pipe.
  int pidfd = child->status_fd_ >= 0 ? ::fcntl(child->status_fd_, F_DUPFD_CLOEXEC, 0) : open_pidfd(child->pid());
  const pid_t pgid = child->pid();

  enum class Phase { running, terminating, killed };
  Phase phase = Phase::running;
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (o.timeout) deadline = start + *o.timeout;
  Clock::time_point next_cancel_poll = start;
  Clock::time_point kill_at{}, stop_reading_at = Clock::time_point::max();
  std::optional<Clock::time_point> leader_exit_at;
  Clock::time_point last_data = start;

  auto start_terminate = [&](Clock::time_point now) {
    child->kill_group(SIGTERM);
    phase = Phase::terminating;
    kill_at = now + o.kill_grace;
    close_fd(in_fd);
  };

  for (;;) {
    const bool pipes_open = out.fd >= 0 || err.fd >= 0;
    if (leader_exit_at && !pipes_open) break;
    auto now = Clock::now();

    if (phase == Phase::running) {
      if (deadline && now >= *deadline) {
        result.timed_out = true;
        start_terminate(now);
      } else if (o.should_cancel && now >= next_cancel_poll) {
        next_cancel_poll = now + kCancelPoll;
        if (o.should_cancel()) {
          result.cancelled = true;
          start_terminate(now);
        }
      }
    }
    if (phase == Phase::terminating &&
        (now >= kill_at || (leader_exit_at && !group_has_live_members(pgid)))) {
      // SIGKILL even when all looks quiet: a member that ignored SIGTERM and
      // closed its output would otherwise survive.
      child->kill_group(SIGKILL);
      phase = Phase::killed;
      stop_reading_at = std::min(stop_reading_at, now + kAfterKill);
    }
    if (leader_exit_at && phase == Phase::running)
      stop_reading_at = std::min(*leader_exit_at + kDrainMax, std::max(last_data, *leader_exit_at) + kDrainIdle);
    if (now >= stop_reading_at) break;

    // How long poll may sleep.
    Clock::time_point wake = Clock::time_point::max();
    if (phase == Phase::running && deadline) wake = std::min(wake, *deadline);
    if (phase == Phase::running && o.should_cancel) wake = std::min(wake, next_cancel_poll);
    if (phase == Phase::terminating) wake = std::min(wake, now + milliseconds(20));
    wake = std::min(wake, stop_reading_at);
    if (!leader_exit_at && pidfd < 0) wake = std::min(wake, now + milliseconds(20));
    int timeout_ms = -1;
    if (wake != Clock::time_point::max())
      timeout_ms = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<milliseconds>(wake - now).count() + 1));

    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out.fd >= 0) fds[i_out = n++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[i_err = n++] = {err.fd, POLLIN, 0};
    if (in_fd >= 0) fds[i_in = n++] = {in_fd, POLLOUT, 0};
    if (!leader_exit_at && pidfd >= 0) fds[i_pid = n++] = {pidfd, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (pr < 0 && errno != EINTR) break;  // cannot happen with valid fds; do not spin
    if (pr <= 0) {
      if (!leader_exit_at && !child->running()) leader_exit_at = Clock::now();
      continue;
    }

    bool got = false;
    if (i_out >= 0 && fds[i_out].revents && !read_some(out, o.max_output, got)) close_fd(out.fd);
    if (i_err >= 0 && fds[i_err].revents && !read_some(err, o.max_output, got)) close_fd(err.fd);
    if (got) last_data = Clock::now();
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        close_fd(in_fd);
      } else {
        ssize_t w = write_no_sigpipe(in_fd, in_data.data() + in_off,
                                     std::min<std::size_t>(in_data.size() - in_off, 65536));
        if (w > 0) in_off += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= in_data.size())
          close_fd(in_fd);
      }
    }
    if (!leader_exit_at && (i_pid < 0 || fds[i_pid].revents) && !child->running())
      leader_exit_at = Clock::now();
  }

  close_fd(in_fd);
  close_fd(out.fd);
  close_fd(err.fd);
  close_fd(pidfd);
  child->wait();
  result.exit_code = *child->exit_code();
  result.term_signal = child->term_signal();
  return result;
}

}  // namespace kestrove::common
