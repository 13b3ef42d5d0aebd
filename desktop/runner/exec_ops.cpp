#include "desktop/runner/exec_ops.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/descendants.hpp"
#include "common/utf8.hpp"
#include "desktop/runner/approval.hpp"
#include "desktop/runner/file_ops.hpp"
#include "desktop/runner/fs_util.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/strict_base64.hpp"
#include "desktop/runner/task_frame.hpp"
#include "desktop/runner/tasks.hpp"
#include "desktop/runner/timing.hpp"

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;
using common::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t CHUNK = 8192;
constexpr std::string_view SCRIPT_NAME = "__kestrove_main__.py";
// After the child has ended, how long its pipes may stay quiet before the
// readers stop (something it left running in the background holds them).
constexpr std::chrono::milliseconds QUIET_AFTER_EXIT{2000};

// What the output readers are told: the child's end and the hard stop.
struct ReadControl {
  std::atomic<Clock::rep> stop_at{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> child_ended_at{Clock::time_point::max().time_since_epoch().count()};
  bool stop_now(Clock::time_point now, Clock::time_point last_data) const {
    if (now.time_since_epoch().count() >= stop_at.load()) return true;
    const Clock::time_point ended{Clock::duration(child_ended_at.load())};
    return ended != Clock::time_point::max() && now - std::max(ended, last_data) >= QUIET_AFTER_EXIT;
  }
};

struct SharedBuffer {
  std::mutex mu;
  std::string bytes;
};

void stream_output(int fd, SharedBuffer& buffer, Link* link, const std::string& task_id, const char* stream,
                   const ReadControl& control) {
  char buf[CHUNK];
  auto last_data = Clock::time_point::min();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      const std::string_view chunk(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lk(buffer.mu);
        buffer.bytes.append(chunk);
      }
      last_data = Clock::now();
      if (link)
        link->emit("runner.progress",
                   Json{{"b64", b64_encode(chunk)}, {"kind", "output"}, {"stream", stream}, {"task_id", task_id}});
      continue;
    }
    if (control.stop_now(Clock::now(), last_data)) return;
  }
}

class Heartbeat {
 public:
  Heartbeat(Link* link, std::string task_id)
      : thread_([this, link, task_id = std::move(task_id)] {
          std::unique_lock lk(mu_);
          while (!cv_.wait_for(lk, scaled(HEARTBEAT_EVERY), [this] { return cancelled_; })) {
            lk.unlock();
            if (link) link->emit("runner.progress", Json{{"kind", "heartbeat"}, {"task_id", task_id}});
            lk.lock();
          }
        }) {}
  ~Heartbeat() { cancel(); }
  void cancel() {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// The enclosure of each running child by process id: a kill ends what the
// task started in sessions of its own as well. An entry goes with the
// task's entry in `running`, before the child is reaped.
std::mutex g_enclosures_mu;
std::map<std::uint32_t, std::shared_ptr<common::Enclosure>> g_enclosures;

void end_enclosure_of(std::uint32_t pid) {
  std::shared_ptr<common::Enclosure> enclosure;
  {
    std::lock_guard lock(g_enclosures_mu);
    const auto it = g_enclosures.find(pid);
    if (it != g_enclosures.end()) enclosure = it->second;
  }
  if (enclosure) enclosure->end();
}

void forget_running(RunnerState& state, const std::string& task_id, std::uint32_t pid) {
  {
    std::lock_guard lock(g_enclosures_mu);
    g_enclosures.erase(pid);
  }
  state.running.with([&](auto& m) {
    const auto it = m.find(task_id);
    if (it != m.end() && it->second == pid) m.erase(it);
  });
}

std::string done_detail(const std::optional<int>& code) {
  return code ? "exit=Some(" + std::to_string(*code) + ")" : "exit=None";
}

Json outcome_result(const std::string& task_id, const ChildOutcome& o, Json files) {
  Json r = Json::object();
  r["exit_code"] = o.exit_code ? Json(*o.exit_code) : Json(nullptr);
  r["files"] = std::move(files);
  r["stderr"] = o.stderr_text;
  r["stdout"] = o.stdout_text;
  r["task_id"] = task_id;
  return r;
}

// A fresh ".tmp" + 6 letters and digits folder in the temporary directory.
std::optional<fs::path> make_workspace(std::string* error) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / ".tmpXXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    *error = os_error_text(errno);
    return std::nullopt;
  }
  return fs::path(templ);
}

void remove_workspace(const std::optional<fs::path>& dir) {
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

std::optional<fs::path> project_folder(RunnerState& state) {
  return state.root.with([](const auto& r) { return r; });
}

std::unique_ptr<common::Child> start_child(std::vector<std::string> argv, const fs::path& cwd, std::string* error) {
  common::ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd.string();
  o.contain = true;
  auto child = common::Child::spawn(o, common::Child::Pipes{}, error);
  if (child && child->enclosure()) {
    std::lock_guard lock(g_enclosures_mu);
    g_enclosures[static_cast<std::uint32_t>(child->pid())] = child->enclosure();
  }
  return child;
}

// Each regular file of the work folder (links followed), but not "inputs".
Json returned_files(const fs::path& dir) {
  Json files = Json::array();
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = common::lossy_utf8(it->path().filename().string());
    if (name == "inputs") continue;
    std::error_code dec;
    if (fs::is_directory(it->path(), dec)) continue;
    std::string err;
    const auto bytes = read_whole(it->path(), &err);
    if (!bytes) continue;
    files.push_back(Json{{"b64", b64_encode(*bytes)}, {"name", name}, {"size", bytes->size()}});
  }
  return files;
}

bool approved(const LinkContext& ctx, GatedOp op, const Json& payload) {
  return ctx.link && check_approval(*ctx.link, *ctx.state, op, payload);
}

}  // namespace

std::int64_t time_limit_of(const Json& payload) {
  if (!payload.is_object()) return 60;
  const auto it = payload.find("timeout_seconds");
  if (it == payload.end()) return 60;
  std::int64_t n = -1;
  if (it->is_number_unsigned())
    n = it->get<std::uint64_t>() > static_cast<std::uint64_t>(NO_DEADLINE_SECONDS) ? NO_DEADLINE_SECONDS
                                                                                   : it->get<std::int64_t>();
  else if (it->is_number_integer())
    n = it->get<std::int64_t>();
  if (n < 0) return 60;
  return std::clamp<std::int64_t>(n, 1, NO_DEADLINE_SECONDS);
}

ChildOutcome run_child(common::Child& child, RunnerState& state, const std::string& task_id, std::int64_t limit,
                       Link* link) {
  const auto pid = static_cast<std::uint32_t>(child.pid());
  ReadControl control;
  SharedBuffer out, err;
  std::thread out_reader([&] { stream_output(child.stdout_fd(), out, link, task_id, "stdout", control); });
  std::thread err_reader([&] { stream_output(child.stderr_fd(), err, link, task_id, "stderr", control); });
  Heartbeat heartbeat(link, task_id);

  std::optional<Clock::time_point> deadline;
  if (limit < NO_DEADLINE_SECONDS) deadline = Clock::now() + std::chrono::seconds(limit);
  ChildOutcome outcome;
  if (!child.await_exit(deadline)) {
    // Everything it started goes, so nothing keeps running or writing:
    // its enclosure holds what left its session too.
    child.kill_group(SIGKILL);
    common::end_process_tree(child.pid());
    child.await_exit(std::nullopt);
    outcome.timed_out = true;
    control.stop_at = Clock::now().time_since_epoch().count();
  } else {
    control.child_ended_at = Clock::now().time_since_epoch().count();
    if (deadline) control.stop_at = deadline->time_since_epoch().count();
  }
  // Out of the list before the reaping frees the process id for reuse.
  forget_running(state, task_id, pid);
  const int code = child.wait();
  if (!outcome.timed_out && code >= 0) outcome.exit_code = code;
  heartbeat.cancel();
  out_reader.join();
  err_reader.join();
  outcome.stdout_text = common::lossy_utf8(out.bytes);
  outcome.stderr_text = common::lossy_utf8(err.bytes);
  return outcome;
}

void kill_task(RunnerState& state, const std::string& task_id) {
  // The kill happens under the lock: while the entry exists its task has not
  // reaped the child, so the id still names that child's group.
  const auto pid = state.running.with([&](auto& m) -> std::optional<std::uint32_t> {
    const auto it = m.find(task_id);
    if (it == m.end()) return std::nullopt;
    const auto p = it->second;
    m.erase(it);
    if (p > 1) {
      end_enclosure_of(p);
      common::end_process_tree(static_cast<pid_t>(p));
    }
    return p;
  });
  if (pid) audit_event("kill", task_id, std::to_string(*pid));
}

void kill_all_tasks(RunnerState& state) {
  const auto ids = state.running.with([](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [id, pid] : m) out.push_back(id);
    return out;
  });
  for (const auto& id : ids) kill_task(state, id);
  // What finished tasks left running goes with the program.
  common::end_all_enclosures();
}

void run_command_task(const LinkContext& ctx, const Json& payload) {
  RunnerState& state = *ctx.state;
  const std::string task_id = task_id_of(payload);
  Json result;
  std::optional<fs::path> temp;
  [&] {
    if (!approved(ctx, GatedOp::run_command, payload)) {
      audit_event("run_command.denied", task_id, "");
      result = error_result(task_id, "The command was not approved.");
      return;
    }
    apply_payload_root(state, payload);
    const std::string command = text_field(payload, "command").value_or("");
    const auto limit = time_limit_of(payload);
    const bool network = flag_field(payload, "network");
    if (trim_white_space(command).empty()) {
      result = error_result(task_id, "empty command");
      return;
    }
    fs::path work;
    if (const auto root = project_folder(state)) {
      work = *root;
    } else {
      std::string error;
      temp = make_workspace(&error);
      if (!temp) {
        result = error_result(task_id, "could not create workspace: " + error);
        return;
      }
      work = *temp;
    }
    if (network) audit_event("run_command.network", task_id, command);
    std::string error;
    auto child = start_child({"/bin/sh", "-c", command}, work, &error);
    if (!child) {
      result = error_result(task_id, "could not start shell: " + error);
      return;
    }
    state.running.with([&](auto& m) { m[task_id] = static_cast<std::uint32_t>(child->pid()); });
    audit_event("run_command.start", task_id, command);
    const auto outcome = run_child(*child, state, task_id, limit, ctx.link.get());
    if (outcome.timed_out) {
      audit_event("run_command.timeout", task_id, command);
      result = error_result(task_id, "timed out");
    } else {
      audit_event("run_command.done", task_id, done_detail(outcome.exit_code));
      result = outcome_result(task_id, outcome, Json::array());
    }
  }();
  remove_workspace(temp);
  send_result(state, ctx.link.get(), result);
}

void run_code_task(const LinkContext& ctx, const Json& payload) {
  RunnerState& state = *ctx.state;
  const std::string task_id = task_id_of(payload);
  Json result;
  std::optional<fs::path> temp;
  [&] {
    if (!approved(ctx, GatedOp::run_code, payload)) {
      audit_event("run_code.denied", task_id, "");
      result = error_result(task_id, "The task was not approved.");
      return;
    }
    apply_payload_root(state, payload);
    const std::string code = text_field(payload, "code").value_or("");
    const auto limit = time_limit_of(payload);
    const auto root = project_folder(state);
    std::string error;
    temp = make_workspace(&error);
    if (!temp) {
      result = error_result(task_id, "could not create workspace: " + error);
      return;
    }
    const fs::path work = root ? *root : *temp;
    const auto inputs = payload.find("input_files");
    if (inputs != payload.end() && inputs->is_array() && !inputs->empty()) {
      make_folders(*temp / "inputs");
      write_input_file(*temp / "inputs", *inputs);
    }
    if (!root) {
      const auto ws = payload.find("workspace_files");
      if (ws != payload.end()) write_input_file(work, *ws);
    }
    const fs::path script = *temp / SCRIPT_NAME;
    if (auto err = write_whole(script, code)) {
      result = error_result(task_id, "could not write script: " + *err);
      return;
    }
    const std::string python = common::which("python3");
    std::unique_ptr<common::Child> child;
    if (python.empty())
      error = os_error_text(ENOENT);
    else
      child = start_child({python, script.string()}, work, &error);
    if (!child) {
      result = error_result(task_id, "could not start python3: " + error);
      return;
    }
    state.running.with([&](auto& m) { m[task_id] = static_cast<std::uint32_t>(child->pid()); });
    audit_event("run_code.start", task_id, common::lossy_utf8(work.string()));
    const auto outcome = run_child(*child, state, task_id, limit, ctx.link.get());
    if (outcome.timed_out) {
      audit_event("run_code.timeout", task_id, "");
      result = error_result(task_id, "timed out");
      return;
    }
    audit_event("run_code.done", task_id, done_detail(outcome.exit_code));
    result = outcome_result(task_id, outcome, root ? Json::array() : returned_files(work));
  }();
  remove_workspace(temp);
  send_result(state, ctx.link.get(), result);
}

void on_run_command_event(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  spawn_task([ctx, payload] { run_command_task(ctx, payload); });
}

void on_run_code_event(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  spawn_task([ctx, payload] { run_code_task(ctx, payload); });
}

void on_kill_event(const LinkContext& ctx, const Json& payload) {
  if (const auto id = text_field(payload, "task_id")) kill_task(*ctx.state, *id);
}

}  // namespace kestrove::desktop::runner
