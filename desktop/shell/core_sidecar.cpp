#include "desktop/shell/core_sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <thread>
#include <utility>

#include "common/long_child.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/log.hpp"
#include "desktop/shell/page_load.hpp"

namespace kestrove::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* CORE_NAME = "kestrove";

void info(const std::string& line) { framework::log_info(SIDECAR_LOG_TARGET, line); }
void warn(const std::string& line) { framework::log_warn(SIDECAR_LOG_TARGET, line); }

// A kept child: its own process group, every stream on /dev/null, killed
// when the desktop program dies.
std::optional<ChildRecord> start_kept(const fs::path& binary, std::vector<std::string> args, std::string& error) {
  common::LongChildOptions o;
  o.argv.push_back(binary.string());
  for (auto& a : args) o.argv.push_back(std::move(a));
  const auto started = common::start_long_child(o);
  if (started.pid < 0) {
    error = common::os_error_text(started.error);
    return std::nullopt;
  }
  return ChildRecord{started.pid, false};
}

// Without blocking: whether the child has not ended. An ended child is
// reaped; an error while asking counts as ended.
bool still_running(ChildRecord& child) {
  if (child.waited) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  child.waited = true;
  return false;
}

struct WaitedRun {
  bool started = false;
  std::string error;
  bool exited_zero = false;
};

// Starts a child and waits up to limit for it; past the limit it is killed
// (its group when it leads one) and reaped.
WaitedRun run_and_wait(common::LongChildOptions o, std::chrono::milliseconds limit) {
  WaitedRun run;
  const auto started = common::start_long_child(o);
  if (started.pid < 0) {
    run.error = common::os_error_text(started.error);
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(started.pid, &status, WNOHANG);
    if (r == started.pid) break;
    if (r < 0 && errno != EINTR) return run;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(o.own_group ? -started.pid : started.pid, SIGKILL);
      while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
      }
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::optional<ChildRecord> take(ChildSlot& slot) {
  return slot.with([](auto& s) { return std::exchange(s, std::nullopt); });
}

}  // namespace

void kill_and_wait(ChildRecord& child) {
  if (child.pid <= 0 || child.waited) return;
  if (::kill(-child.pid, SIGKILL) != 0) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.waited = true;
}

std::vector<fs::path> core_candidates(const fs::path& resource_dir, const std::optional<fs::path>& dev_dir,
                                      const char* path_env) {
  std::vector<fs::path> out;
  if (!resource_dir.empty()) out.push_back(resource_dir / CORE_NAME);
  if (!dev_dir) return out;
  out.push_back(*dev_dir / CORE_NAME);
  if (!path_env) return out;
  std::string_view rest(path_env);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) out.push_back(fs::path(entry) / CORE_NAME);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(fs::status(c, ec))) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_core_binary(framework::App& app) {
  // Only the program installed with this build runs: a development folder or
  // a PATH entry (which another local user may be able to write) would let
  // anyone's program act as the signed-in agent.
#ifdef KESTROVE_DESKTOP_DEV_CORE_DIR
  return first_existing(core_candidates(app.resource_dir(), fs::path(KESTROVE_DESKTOP_DEV_CORE_DIR), std::getenv("PATH")));
#else
  return first_existing(core_candidates(app.resource_dir(), std::nullopt, nullptr));
#endif
}

Sidecars sidecars_of(framework::App& app) {
  framework::App* a = &app;
  return {[a] { return find_core_binary(*a); }, app.state<SidecarState>()};
}

bool core_signed_in(const fs::path& binary, std::chrono::milliseconds limit) {
  common::LongChildOptions o;
  o.argv = {binary.string(), "whoami"};
  o.null_stdin = false;
  return run_and_wait(o, limit).exited_zero;
}

bool is_running(ChildSlot& slot) {
  return slot.with([](std::optional<ChildRecord>& s) {
    if (!s) return false;
    if (still_running(*s)) return true;
    s.reset();
    return false;
  });
}

std::optional<std::uint16_t> free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

void auto_start_local_agent(const Sidecars& s) {
  const auto binary = s.find_core_binary();
  if (!binary) {
    info("core_sidecar: no bundled kestrove core; local agent unavailable");
    return;
  }
  if (!core_signed_in(*binary)) {
    info("core_sidecar: core not signed in; local agent idle until sign-in");
    return;
  }
  if (!s.state) return;
  std::lock_guard start(s.state->local_agent_start);
  if (is_running(s.state->local_agent)) return;
  std::string error;
  auto child = start_kept(*binary, {"code-host"}, error);
  if (!child) {
    warn("core_sidecar: could not auto-start local agent: " + error);
    return;
  }
  s.state->local_agent.with([&](auto& slot) { slot = *child; });
  info("core_sidecar: local agent (code-host) started");
}

void start_offline_host(const Sidecars& s) {
  const auto binary = s.find_core_binary();
  if (!binary) {
    info("core_sidecar: no bundled kestrove core; offline host unavailable");
    return;
  }
  if (!s.state) return;
  // The slot stays locked from the check to the store: two starts cannot
  // both spawn, and the port file is never deleted under a running host.
  s.state->offline_host.with([&](std::optional<ChildRecord>& slot) {
    if (slot && still_running(*slot)) return;
    // A host killed in an earlier run left its port file behind; the page
    // must not be sent there before the new host has written its own.
    if (const auto port_file = code_host_port_path()) {
      std::error_code ec;
      fs::remove(*port_file, ec);
    }
    std::string error;
    auto child = start_kept(*binary, {"code-host", "--local-serve"}, error);
    if (!child) {
      warn("core_sidecar: could not start offline local host: " + error);
      return;
    }
    slot = *child;
    info("core_sidecar: offline local code host starting");
  });
}

// KESTROVE_MODEL_PREFETCH=off (or 0, false, no) keeps the desktop program
// from downloading every offline model (gigabytes) at each start.
bool prefetch_switched_off() {
  const char* v = std::getenv("KESTROVE_MODEL_PREFETCH");
  if (!v) return false;
  std::string flag;
  for (const char* c = v; *c; ++c)
    if (*c != ' ' && *c != '\t') flag += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  return flag == "off" || flag == "0" || flag == "false" || flag == "no";
}

void prefetch_models(const Sidecars& s) {
  if (prefetch_switched_off()) {
    info("core_sidecar: model prefetch switched off (KESTROVE_MODEL_PREFETCH)");
    return;
  }
  const auto binary = s.find_core_binary();
  if (!binary) {
    info("core_sidecar: no bundled kestrove core; skipping model prefetch");
    return;
  }
  // Left alone: nobody waits for it or stops it, and it may finish its
  // downloads after the desktop program has ended.
  common::LongChildOptions o;
  o.argv = {binary->string(), "models", "pull", "all"};
  o.orphan = true;
  const auto started = common::start_long_child(o);
  if (started.pid < 0) {
    warn("core_sidecar: could not start model prefetch: " + common::os_error_text(started.error));
    return;
  }
  info("core_sidecar: prefetching on-device models in background");
}

void start_sidecar_threads(framework::App& app) {
  const Sidecars s = sidecars_of(app);
  std::thread([s] { auto_start_local_agent(s); }).detach();
  std::thread([s] { start_offline_host(s); }).detach();
  std::thread([s] { prefetch_models(s); }).detach();
}

SidecarAnswer start_local_agent(const Sidecars& s, const std::string& root) {
  std::unique_lock<std::mutex> start;
  if (s.state) {
    start = std::unique_lock(s.state->local_agent_start);
    if (is_running(s.state->local_agent)) return {"running", std::nullopt};
  }
  const auto binary = s.find_core_binary();
  if (!binary) return {"", "kestrove core binary not found"};
  if (!core_signed_in(*binary)) return {"login_required", std::nullopt};
  std::vector<std::string> args = {"code-host"};
  if (!root.empty()) args.insert(args.end(), {"--cwd", root});
  std::string error;
  auto child = start_kept(*binary, std::move(args), error);
  if (!child) return {"", "could not start local agent: " + error};
  // Without managed state nothing could stop the agent later.
  if (!s.state) {
    kill_and_wait(*child);
    return {"", "could not start local agent: no sidecar state"};
  }
  s.state->local_agent.with([&](auto& slot) { slot = *child; });
  return {"running", std::nullopt};
}

void stop_local_agent(const Sidecars& s) {
  if (!s.state) return;
  if (auto agent = take(s.state->local_agent)) kill_and_wait(*agent);
}

bool local_agent_status(const Sidecars& s) { return s.state && is_running(s.state->local_agent); }

SidecarAnswer login_local_agent(const Sidecars& s) {
  const auto binary = s.find_core_binary();
  if (!binary) return {"", "kestrove core binary not found"};
  // On the program's own terminal, in its own process group: a dialogue in
  // a group of its own would be stopped by the terminal at its first read.
  common::LongChildOptions o;
  o.argv = {binary->string(), "login"};
  o.null_stdin = o.null_stdout = o.null_stderr = false;
  o.own_group = false;
  const WaitedRun run = run_and_wait(o, LOGIN_LIMIT);
  if (!run.started) return {"", "could not start sign-in: " + run.error};
  if (!run.exited_zero) return {"", "sign-in did not complete"};
  return {"ok", std::nullopt};
}

std::string start_folder_host(const Sidecars& s, const std::string& folder) {
  const auto binary = s.find_core_binary();
  if (!binary) return "";
  const auto port = free_local_port();
  if (!port || !s.state) return "";
  std::string error;
  auto child = start_kept(*binary, {"code-host", "--local-serve", "--cwd", folder, "--port", std::to_string(*port)}, error);
  if (!child) {
    warn("core_sidecar: could not start folder host: " + error);
    return "";
  }
  s.state->folder_hosts.with([&](auto& list) { list.push_back(*child); });
  info("core_sidecar: folder host on 127.0.0.1:" + std::to_string(*port) + " for " + folder);
  return "http://127.0.0.1:" + std::to_string(*port);
}

void stop_all_sidecars(SidecarState& state) {
  // One lock at a time; each record is taken out before its child is killed.
  if (auto agent = take(state.local_agent)) kill_and_wait(*agent);
  if (auto host = take(state.offline_host)) kill_and_wait(*host);
  auto folders = state.folder_hosts.with([](auto& list) { return std::exchange(list, {}); });
  for (auto& f : folders) kill_and_wait(f);
}

void stop_all_sidecars(framework::App& app) {
  if (auto state = app.state<SidecarState>()) stop_all_sidecars(*state);
}

}  // namespace kestrove::desktop
