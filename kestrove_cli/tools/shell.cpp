#include "kestrove_cli/tools/shell.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/tools/shell_guard.hpp"

namespace kestrove::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A background shell keeps at most this much unread output (1 MiB, each line
// counted with a fixed overhead): past it the oldest unread lines are dropped
// and the next bash_output says how many. Without the bound a chatty command
// left running would grow the process without limit.
constexpr std::size_t BG_MAX_KEPT_BYTES = std::size_t{1} << 20;
constexpr std::size_t BG_LINE_OVERHEAD = 32;
// A line longer than this is cut into pieces, so the bound holds for output
// without line ends too.
constexpr std::size_t BG_MAX_LINE_BYTES = BG_MAX_KEPT_BYTES / 4;
// How often a pump looks at its shell's status while waiting for output.
constexpr milliseconds PUMP_TICK{50};
// Grace between SIGTERM and SIGKILL when a shell is stopped.
constexpr milliseconds STOP_GRACE{5000};
// After SIGKILL, how long to wait for the group's processes to be gone.
constexpr milliseconds KILL_SETTLE{2000};

// A foreground run keeps the head and the tail of each stream, never the
// middle: the clipped answer shows at most the first and last 15000 code
// points, so 64 KiB of head (at least 16384 code points) and 1 MiB of tail
// (room for trailing white space) are enough, however much the command prints.
constexpr std::size_t FG_HEAD_BYTES = 64 * 1024;
constexpr std::size_t FG_TAIL_BYTES = 1024 * 1024;
// When a process the command left behind still holds its output open, the
// run ends once the output has been quiet this long after the shell exited,
// and never later than FG_DRAIN_MAX after the exit.
constexpr milliseconds FG_DRAIN_IDLE{250};
constexpr milliseconds FG_DRAIN_MAX{2000};
constexpr milliseconds EXIT_CHECK_TICK{20};
// Read at most this much from one stream at a time, so that a command writing
// faster than it is read cannot keep the time-out from being checked.
constexpr std::size_t FG_READ_SLICE = 1024 * 1024;

constexpr const char* TRUNCATION_LINE = "\xE2\x80\xA6 [output truncated] \xE2\x80\xA6";

// CR LF and a lone CR read as LF.
std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string decode(std::string_view bytes) {
  return normalize_newlines(common::lossy_utf8(bytes));
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

enum class ReadState { open, eof };

// Reads what is available on a non-blocking fd into sink, at most max_bytes
// (0: no limit). eof also covers a read error: the stream is over for us.
template <typename Sink>
ReadState read_available(int fd, Sink&& sink, std::size_t max_bytes = 0) {
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
      if (max_bytes != 0 && total >= max_bytes) return ReadState::open;
      continue;
    }
    if (n == 0) return ReadState::eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::open;
    return ReadState::eof;
  }
}

// Exit code, or the negative signal number when a signal ended the process.
int status_of(const common::Child& child) {
  if (child.term_signal() != 0) return -child.term_signal();
  return child.exit_code().value_or(-1);
}

// ---------------------------------------------------------------------------
// Arguments

struct Args {
  const common::Json* obj = nullptr;
  std::string tool;
  std::string error;  // first bad-arguments reason

  void fail(const std::string& reason) {
    if (error.empty()) error = reason;
  }
  const common::Json* get(const char* name) const {
    if (obj == nullptr) return nullptr;
    auto it = obj->find(name);
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string bad() const { return "ERROR: bad arguments for " + tool + ": " + error; }
};

Args check_args(const std::string& tool, const common::Json& args,
                std::initializer_list<const char*> allowed) {
  Args a;
  a.tool = tool;
  if (args.is_null()) return a;
  if (!args.is_object()) {
    a.fail("arguments must be an object");
    return a;
  }
  a.obj = &args;
  for (auto it = args.begin(); it != args.end(); ++it) {
    bool known = std::any_of(allowed.begin(), allowed.end(),
                             [&](const char* n) { return it.key() == n; });
    if (!known) a.fail("unexpected argument '" + it.key() + "'");
  }
  return a;
}

std::string required_string(Args& a, const char* name) {
  const common::Json* v = a.get(name);
  if (v == nullptr) {
    a.fail(std::string("missing argument '") + name + "'");
    return {};
  }
  if (!v->is_string()) {
    a.fail(std::string("'") + name + "' must be a string");
    return {};
  }
  // The system call would stop at a NUL: what runs would not be the text
  // the permission rules judged.
  if (v->get_ref<const std::string&>().find('\0') != std::string::npos) {
    a.fail(std::string("'") + name + "' holds a NUL character");
    return {};
  }
  return v->get<std::string>();
}

struct Timeout {
  milliseconds limit{};
  std::string text;  // as shown in the time-out answer
};

// A whole number of seconds as the schema asks; a positive fraction is taken
// too. Null or absent means the default; anything else is refused rather than
// guessed at (zero would end every command at once).
Timeout parse_timeout(Args& a) {
  const common::Json* v = a.get("timeout");
  double seconds = DEFAULT_TIMEOUT;
  std::string text = std::to_string(DEFAULT_TIMEOUT);
  if (v != nullptr) {
    if (v->is_number_integer() || v->is_number_unsigned()) {
      if (v->is_number_unsigned() || v->get<long long>() > 0) {
        seconds = v->get<double>();
        text = v->dump();
      } else {
        seconds = 0;
      }
    } else if (v->is_number_float()) {
      seconds = v->get<double>();
      if (std::isfinite(seconds) && seconds > 0) {
        text = seconds == std::floor(seconds) && seconds < 1e15
                   ? std::to_string(static_cast<long long>(seconds))
                   : v->dump();
      }
    } else {
      seconds = 0;
    }
    if (!std::isfinite(seconds) || seconds <= 0) {
      a.fail("'timeout' must be a positive number of seconds");
      return {};
    }
  }
  // Past ten years the limit means "none"; keep the clock arithmetic finite.
  seconds = std::min(seconds, 10.0 * 365 * 24 * 3600);
  auto ms = static_cast<long long>(std::ceil(seconds * 1000));
  return {milliseconds(std::max(1LL, ms)), text};
}

void await_group_end(pid_t pgid, Clock::time_point until);

// ---------------------------------------------------------------------------
// Foreground

// Keeps the head and the tail of one stream; the middle of a long stream is
// dropped as it arrives.
class StreamCapture {
 public:
  void add(std::string_view data) {
    if (!has_text_) {
      has_text_ = std::any_of(data.begin(), data.end(), [](char c) { return !common::is_space(c); });
    }
    if (head_.size() < FG_HEAD_BYTES) {
      std::size_t n = std::min(data.size(), FG_HEAD_BYTES - head_.size());
      head_.append(data.substr(0, n));
      data.remove_prefix(n);
    }
    if (data.empty()) return;
    tail_.append(data);
    if (tail_.size() > 2 * FG_TAIL_BYTES) {
      tail_.erase(0, tail_.size() - FG_TAIL_BYTES);
      dropped_ = true;
    }
  }

  bool has_text() const { return has_text_; }

  // The stream decoded, without trailing white space, clipped.
  std::string text() const {
    if (!dropped_) return clip_output(common::trim_right(decode(head_ + tail_)));
    // Dropping happened, so the text is far longer than the clip limit.
    const std::size_t half = MAX_OUTPUT_CHARS / 2;
    return common::cp_prefix(decode(head_), half) + "\n" + TRUNCATION_LINE + "\n" +
           common::cp_suffix(common::trim_right(decode(tail_)), half);
  }

 private:
  std::string head_;
  std::string tail_;
  bool dropped_ = false;
  bool has_text_ = false;
};

std::string run_foreground(const std::string& cwd, const std::string& command,
                           const Timeout& timeout) {
  common::ProcessOptions options;
  options.shell_command = command;
  options.cwd = cwd;
  // What the command starts in a session of its own (setsid, a daemon)
  // ends with it when it is stopped.
  options.contain = true;
  common::Child::Pipes pipes;
  pipes.stdout_pipe = true;
  pipes.stderr_pipe = true;
  std::string error;
  shell_guard::Started started = shell_guard::start(options, pipes, command, true, {}, &error);
  common::Child* child = started.child();
  if (!child) return "ERROR: failed to run command: " + (error.empty() ? "cannot start" : error);
  // A question of the guard's waits for this thread; once the call is
  // over, nobody answers, and the guard refuses what would have asked.
  const std::shared_ptr<shell_guard::AskChannel> asks = started.asks;
  auto stop_asking = [&] {
    if (asks) asks->close();
  };
  const std::shared_ptr<const engine::ExecGuardPolicy> policy = engine::ExecGuardScope::current();

  const Clock::time_point deadline = Clock::now() + timeout.limit;
  StreamCapture out;
  StreamCapture err;
  struct Stream {
    int fd;
    StreamCapture* capture;
    bool open;
  };
  Stream streams[2] = {{child->stdout_fd(), &out, child->stdout_fd() >= 0},
                       {child->stderr_fd(), &err, child->stderr_fd() >= 0}};
  for (Stream& s : streams) {
    if (s.open) set_nonblocking(s.fd);
  }

  auto timed_out = [&] {
    stop_asking();
    child->kill_group(SIGKILL);
    child->wait();
    await_group_end(child->pid(), Clock::now() + KILL_SETTLE);
    return "ERROR: command timed out after " + timeout.text + "s: " + command + shell_guard::refusal_text(started);
  };
  // The agent's cancel (the user's Ctrl-C, a stop request): the whole group
  // ends at once and the call answers that it was interrupted, with what
  // the command had printed until then.
  auto interrupted = [&] {
    stop_asking();
    child->kill_group(SIGKILL);
    child->wait();
    await_group_end(child->pid(), Clock::now() + KILL_SETTLE);
    for (Stream& s : streams) {
      if (s.open) read_available(s.fd, [&](std::string_view d) { s.capture->add(d); }, FG_READ_SLICE);
    }
    std::string answer = "ERROR: command interrupted: " + command;
    if (out.has_text()) answer += "\nstdout:\n" + out.text();
    if (err.has_text()) answer += "\nstderr:\n" + err.text();
    return answer + shell_guard::refusal_text(started);
  };

  // The command is done when the shell has exited and its output is read: to
  // the end of both streams, or, when a process it left behind holds them
  // open, until they have been quiet for a moment.
  std::optional<Clock::time_point> exited_at;
  Clock::time_point last_data = Clock::now();
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!exited_at && !child->running()) exited_at = now;
    pollfd fds[3];
    Stream* owners[3];
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (!s.open) continue;
      fds[n] = {s.fd, POLLIN, 0};
      owners[n++] = &s;
    }
    if (exited_at && n == 0) break;
    const nfds_t stream_count = n;
    if (asks) fds[n++] = {asks->fd(), POLLIN, 0};
    if (!exited_at && now >= deadline) return timed_out();
    if (!exited_at && engine::thread_cancel_requested()) return interrupted();
    Clock::time_point wake = deadline;
    if (exited_at) {
      Clock::time_point stop = std::min(*exited_at + FG_DRAIN_MAX,
                                        std::max(last_data, *exited_at) + FG_DRAIN_IDLE);
      if (now >= stop) break;
      wake = stop;
    } else {
      wake = std::min(wake, now + EXIT_CHECK_TICK);  // notice the shell's exit
    }
    auto wait_ms = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    int rc = ::poll(fds, n, static_cast<int>(std::max<long long>(wait_ms, 0)));
    if (rc < 0 && errno != EINTR) break;
    if (asks && rc > 0 && fds[stream_count].revents != 0) {
      // A program the command starts waits at its exec for the user.
      asks->serve([&](const std::string& detail) { return policy && policy->ask_user && policy->ask_user(detail); });
      if (engine::thread_cancel_requested()) return interrupted();
    }
    for (nfds_t i = 0; rc > 0 && i < stream_count; ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *owners[i];
      if (read_available(s.fd, [&](std::string_view d) {
            s.capture->add(d);
            last_data = Clock::now();
          }, FG_READ_SLICE) == ReadState::eof) {
        s.open = false;
      }
    }
  }

  stop_asking();
  std::string answer = "$ " + command + "\n(exit code " + std::to_string(status_of(*child)) + ")";
  if (out.has_text()) answer += "\nstdout:\n" + out.text();
  if (err.has_text()) answer += "\nstderr:\n" + err.text();
  if (!out.has_text() && !err.has_text()) answer += "\n(no output)";
  return answer + shell_guard::refusal_text(started);
}

// ---------------------------------------------------------------------------
// Background shells

struct Shell {
  std::string id;
  std::string command;
  std::string cwd;

  // Used by the pump and by whoever stops the shell; Child allows that.
  // Points into started, which owns it (under the exec guard or not).
  common::Child* child = nullptr;
  shell_guard::Started started;

  std::mutex mu;  // guards the fields below
  std::deque<std::string> unread;
  std::size_t kept_bytes = 0;
  std::size_t dropped_lines = 0;
  std::optional<int> status;

  std::atomic<bool> stopping{false};

  void add_lines(std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::lock_guard lock(mu);
    for (std::string& line : lines) {
      std::size_t cost = line.size() + BG_LINE_OVERHEAD;
      while (!unread.empty() && kept_bytes + cost > BG_MAX_KEPT_BYTES) {
        kept_bytes -= unread.front().size() + BG_LINE_OVERHEAD;
        unread.pop_front();
        ++dropped_lines;
      }
      kept_bytes += cost;
      unread.push_back(std::move(line));
    }
    lines.clear();
  }
};

// Splits a byte stream into lines at LF, CR LF and lone CR, across reads.
class LineSplitter {
 public:
  void feed(std::string_view data, std::vector<std::string>& lines) {
    std::size_t i = 0;
    if (after_cr_ && !data.empty()) {
      if (data[0] == '\n') i = 1;
      after_cr_ = false;
    }
    while (i < data.size()) {
      std::size_t end = data.find_first_of("\r\n", i);
      if (end == std::string_view::npos) {
        partial_.append(data.substr(i));
        cut_long(lines);
        return;
      }
      partial_.append(data.substr(i, end - i));
      cut_long(lines);
      emit(lines);
      if (data[end] == '\r') {
        if (end + 1 < data.size()) {
          if (data[end + 1] == '\n') ++end;
        } else {
          after_cr_ = true;
        }
      }
      i = end + 1;
    }
  }

  // The last line when the output does not end with a line end.
  void flush(std::vector<std::string>& lines) {
    if (!partial_.empty()) emit(lines);
  }

 private:
  void emit(std::vector<std::string>& lines) {
    lines.push_back(common::lossy_utf8(partial_));
    partial_.clear();
  }
  void cut_long(std::vector<std::string>& lines) {
    while (partial_.size() >= BG_MAX_LINE_BYTES) {
      // Cut on a code point boundary so no character is split in two.
      std::size_t cut = BG_MAX_LINE_BYTES;
      while (cut > 0 && (static_cast<unsigned char>(partial_[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = BG_MAX_LINE_BYTES;
      lines.push_back(common::lossy_utf8(std::string_view(partial_).substr(0, cut)));
      partial_.erase(0, cut);
    }
  }

  std::string partial_;
  bool after_cr_ = false;
};

// Reads the shell's output until the pipe ends, and records the exit status
// as soon as the shell itself has exited: a process it left behind may hold
// the pipe open for much longer, and the shell still counts as exited.
void pump(std::shared_ptr<Shell> shell) {
  const int fd = shell->child->stdout_fd();
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view d) { splitter.feed(d, lines); };
  bool eof = fd < 0;
  bool exited = false;
  while (!shell->stopping.load()) {
    if (!eof) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(PUMP_TICK.count()));
      if (rc > 0 && read_available(fd, sink, BG_MAX_KEPT_BYTES) == ReadState::eof) eof = true;
      if (rc < 0 && errno != EINTR) eof = true;  // reading failed: only wait for the exit
      if (eof) splitter.flush(lines);
      shell->add_lines(lines);
    } else if (exited) {
      break;
    } else {
      std::this_thread::sleep_for(PUMP_TICK);
    }
    if (!exited) {
      std::optional<int> status;
      if (!shell->child->running()) status = status_of(*shell->child);
      if (status) {
        exited = true;
        // What the shell wrote before exiting is already in the pipe: take it
        // before the state turns to exited, so that "exited" means complete.
        if (!eof && read_available(fd, sink, BG_MAX_KEPT_BYTES) == ReadState::eof) eof = true;
        splitter.flush(lines);
        shell->add_lines(lines);
        std::lock_guard lock(shell->mu);
        shell->status = status;
      }
    }
  }
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Shell>> shells;
};

// Never destroyed: detached pumps may outlive static destruction, and shells
// of agents that never closed keep running after the program ends.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string new_id(const std::map<std::string, std::shared_ptr<Shell>>& taken) {
  thread_local std::mt19937 gen(std::random_device{}());
  for (;;) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "bash_%08x", static_cast<unsigned>(gen()));
    if (taken.find(buf) == taken.end()) return buf;
  }
}

std::shared_ptr<Shell> find_shell(const std::string& cwd, const std::string& id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.shells.find(id);
  if (it == r.shells.end() || it->second->cwd != cwd) return nullptr;
  return it->second;
}

// True while a process of the group is alive. Zombies do not count: where
// init does not reap orphans they stay in the group for good.
bool group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    if (!common::read_file(entry.path() / "stat", stat)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and ")".
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// A member that got SIGKILL may take a moment to go; "killed" and "timed
// out" must mean that nothing of the command is still running.
void await_group_end(pid_t pgid, Clock::time_point until) {
  while (group_alive(pgid) && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
}

// Ends each shell's whole process group: SIGTERM to every group at once, up
// to STOP_GRACE in all for them to go, then SIGKILL to whatever is left. The
// shells are already out of the registry.
void stop_shells(const std::vector<std::shared_ptr<Shell>>& shells) {
  for (const auto& s : shells) {
    s->stopping = true;
    s->child->kill_group(SIGTERM);
  }
  const Clock::time_point deadline = Clock::now() + STOP_GRACE;
  for (const auto& s : shells) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    s->child->terminate_group(std::max(left, milliseconds(0)));
    s->child->wait();
  }
  const Clock::time_point settle = Clock::now() + KILL_SETTLE;
  for (const auto& s : shells) await_group_end(s->child->pid(), settle);
}

std::string run_background(const std::string& cwd, const std::string& command) {
  const std::string failed = "ERROR: failed to start background command: ";

  auto shell = std::make_shared<Shell>();
  shell->command = command;
  shell->cwd = cwd;
  common::ProcessOptions options;
  options.shell_command = command;
  options.cwd = cwd;
  options.contain = true;
  common::Child::Pipes pipes;
  pipes.stdout_pipe = true;
  pipes.stderr_pipe = true;
  pipes.merge_stderr = true;
  std::string error;
  // A program the guard refuses is said in the output, where it happened.
  std::weak_ptr<Shell> weak = shell;
  auto refused = [weak](const std::string& line) {
    if (auto s = weak.lock()) {
      std::vector<std::string> lines{line};
      s->add_lines(lines);
    }
  };
  shell->started = shell_guard::start(options, pipes, command, false, refused, &error);
  shell->child = shell->started.child();
  if (!shell->child) return failed + (error.empty() ? "cannot start" : error);
  if (shell->child->stdout_fd() >= 0) set_nonblocking(shell->child->stdout_fd());

  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    shell->id = new_id(r.shells);
    r.shells.emplace(shell->id, shell);
  }
  try {
    std::thread(pump, shell).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(r.mu);
      r.shells.erase(shell->id);
    }
    stop_shells({shell});
    return failed + e.what();
  }
  return "Started in background as " + shell->id + ". Use bash_output(shell_id=\"" + shell->id +
         "\") to read new output and kill_shell(shell_id=\"" + shell->id + "\") to stop it.";
}

std::string no_shell(const std::string& id) { return "ERROR: no background shell '" + id + "'"; }

}  // namespace

std::string clip_output(std::string_view text) {
  if (common::cp_count(text) <= MAX_OUTPUT_CHARS) return std::string(text);
  const std::size_t half = MAX_OUTPUT_CHARS / 2;
  return common::cp_prefix(text, half) + "\n" + TRUNCATION_LINE + "\n" +
         common::cp_suffix(text, half);
}

std::string run_command(const std::string& cwd, const common::Json& args) {
  try {
    Args a = check_args("run_command", args, {"command", "timeout", "background"});
    std::string command = required_string(a, "command");
    Timeout timeout = parse_timeout(a);
    bool background = false;
    if (const common::Json* v = a.get("background")) {
      if (v->is_boolean()) {
        background = v->get<bool>();
      } else {
        a.fail("'background' must be true or false");
      }
    }
    if (!a.error.empty()) return a.bad();
    return background ? run_background(cwd, command) : run_foreground(cwd, command, timeout);
  } catch (const std::exception& e) {
    return std::string("ERROR while running run_command: ") + e.what();
  }
}

std::string bash_output(const std::string& cwd, const common::Json& args) {
  try {
    Args a = check_args("bash_output", args, {"shell_id"});
    std::string id = required_string(a, "shell_id");
    if (!a.error.empty()) return a.bad();
    std::shared_ptr<Shell> shell = find_shell(cwd, id);
    if (!shell) return no_shell(id);

    std::deque<std::string> lines;
    std::size_t dropped = 0;
    std::optional<int> status;
    {
      std::lock_guard lock(shell->mu);
      lines.swap(shell->unread);
      shell->kept_bytes = 0;
      dropped = std::exchange(shell->dropped_lines, 0);
      status = shell->status;
    }
    std::string answer = "[" + id + "] " +
                         (status ? "exited (code " + std::to_string(*status) + ")" : "running");
    if (dropped > 0) {
      answer += "\n\xE2\x80\xA6 [" + std::to_string(dropped) +
                " earlier line(s) dropped: at most 1 MiB of unread output is kept] \xE2\x80\xA6";
    }
    if (lines.empty() && dropped == 0) return answer + "\n(no new output)";
    for (const std::string& line : lines) answer += "\n" + line;
    return answer;
  } catch (const std::exception& e) {
    return std::string("ERROR while running bash_output: ") + e.what();
  }
}

std::string kill_shell(const std::string& cwd, const common::Json& args) {
  try {
    Args a = check_args("kill_shell", args, {"shell_id"});
    std::string id = required_string(a, "shell_id");
    if (!a.error.empty()) return a.bad();
    std::shared_ptr<Shell> shell;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      auto it = r.shells.find(id);
      if (it == r.shells.end() || it->second->cwd != cwd) return no_shell(id);
      shell = it->second;
      // Out of the registry first: a second kill of the same id finds nothing.
      r.shells.erase(it);
    }
    stop_shells({shell});
    return "[" + id + "] killed";
  } catch (const std::exception& e) {
    return std::string("ERROR while running kill_shell: ") + e.what();
  }
}

void reap_all(const std::string& cwd) {
  try {
    std::vector<std::shared_ptr<Shell>> mine;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      for (auto it = r.shells.begin(); it != r.shells.end();) {
        if (it->second->cwd == cwd) {
          mine.push_back(it->second);
          it = r.shells.erase(it);
        } else {
          ++it;
        }
      }
    }
    stop_shells(mine);
  } catch (...) {
    // Closing an agent must not fail on its leftovers.
  }
}

}  // namespace kestrove::tools
