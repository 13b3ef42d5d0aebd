#include "desktop/runner/terminals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/descendants.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "desktop/runner/approval.hpp"
#include "desktop/runner/fs_util.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/strict_base64.hpp"
#include "desktop/runner/task_frame.hpp"
#include "desktop/runner/tasks.hpp"

extern char** environ;

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::size_t CHUNK = 8192;

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::uint16_t size_field(const Json& payload, const char* key, std::uint16_t fallback) {
  if (!payload.is_object()) return fallback;
  const auto it = payload.find(key);
  if (it == payload.end()) return fallback;
  std::uint64_t n = 0;
  if (it->is_number_unsigned())
    n = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else
    return fallback;
  if (n == 0) return 1;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(n, 65535));
}

// The user's login shell from the password database when it is usable text
// naming an executable, else /bin/sh.
std::string login_shell() {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_shell && *pw->pw_shell && common::is_valid_utf8(pw->pw_shell) &&
      ::access(pw->pw_shell, X_OK) == 0)
    return pw->pw_shell;
  return "/bin/sh";
}

fs::path home_folder() {
  if (const auto h = home_dir()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::optional<std::string> term_id_of(const Json& payload) {
  auto id = text_field(payload, "term_id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// Starts program on a new pseudo-terminal: the shell leads a new session
// whose controlling terminal is the one it opens as standard input.
std::variant<std::shared_ptr<TerminalSession>, std::string> open_shell(const std::string& term_id,
                                                                       const std::string& program,
                                                                       const fs::path& cwd, WindowSize size,
                                                                       std::shared_ptr<Link> link) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return os_error_text(errno);
  set_cloexec(master);
  set_cloexec(slave);
  char name[256];
  if (const int rc = ::ptsname_r(master, name, sizeof name); rc != 0) {
    ::close(master);
    ::close(slave);
    return os_error_text(rc);
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  env["TERM"] = "xterm-256color";
  env["SHELL"] = login_shell();
  // Refused the way the system refuses it, before anything starts.
  std::string resolved = program.find('/') == std::string::npos ? common::which(program) : program;
  if (resolved.empty() || ::access(resolved.c_str(), X_OK) != 0) {
    const int err = resolved.empty() ? ENOENT : errno;
    ::close(master);
    ::close(slave);
    return os_error_text(err);
  }
  common::ProcessOptions o;
  o.argv = {program};
  o.env = std::move(env);
  o.cwd = cwd.string();
  o.new_session = true;
  o.terminal = name;
  // What the shell starts in sessions of its own ends with the terminal.
  o.contain = true;
  std::string error;
  auto child = common::Child::spawn(o, common::Child::Pipes{}, &error);
  ::close(slave);
  if (!child) {
    ::close(master);
    return error;
  }
  auto session = std::make_shared<TerminalSession>(term_id, master, std::move(child), std::move(link));
  try {
    session->start();
  } catch (const std::exception& e) {
    return std::string("could not start the terminal reader: ") + e.what();
  }
  return session;
}

void report_open_failure(const LinkContext& ctx, const std::string& term_id, const std::string& error) {
  audit_event("term.open.error", term_id, error);
  if (!ctx.link) return;
  ctx.link->emit("runner.term.output",
                 Json{{"data", b64_encode("\r\nCould not open terminal: " + error + "\r\n")}, {"term_id", term_id}});
  ctx.link->emit("runner.term.exit", Json{{"term_id", term_id}});
}

std::shared_ptr<TerminalSession> take_terminal(RunnerState& state, const std::string& term_id) {
  return state.terminals.with([&](auto& m) -> std::shared_ptr<TerminalSession> {
    const auto it = m.find(term_id);
    if (it == m.end()) return nullptr;
    auto s = std::move(it->second);
    m.erase(it);
    return s;
  });
}

void open_terminal(const LinkContext& ctx, const std::string& term_id, WindowSize size, const std::string& program) {
  const auto root = ctx.state->root.with([](const auto& r) { return r; });
  std::error_code ec;
  const fs::path cwd = root && fs::is_directory(*root, ec) ? *root : home_folder();
  // An id names one terminal: a reopen ends the shell it named before.
  if (auto old = take_terminal(*ctx.state, term_id)) {
    audit_event("term.close", term_id, "");
    old.reset();
  }
  auto opened = open_shell(term_id, program, cwd, size, ctx.link);
  if (auto* error = std::get_if<std::string>(&opened)) return report_open_failure(ctx, term_id, *error);
  auto replaced = ctx.state->terminals.with([&](auto& m) {
    auto& slot = m[term_id];
    std::swap(slot, std::get<std::shared_ptr<TerminalSession>>(opened));
    return std::get<std::shared_ptr<TerminalSession>>(opened);
  });
  replaced.reset();  // one opened meanwhile by a racing approval: ended outside the lock
  audit_event("term.open", term_id, "");
}

}  // namespace

WindowSize window_size_of(const Json& payload) {
  return WindowSize{size_field(payload, "cols", 80), size_field(payload, "rows", 24)};
}

std::string terminal_program() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell) return shell;
  return login_shell();
}

void Scrollback::append(std::string_view chunk) {
  std::lock_guard lk(mu);
  bytes.append(chunk);
  if (bytes.size() > SCROLLBACK_LIMIT) bytes.erase(0, bytes.size() - SCROLLBACK_LIMIT);
}

std::string Scrollback::copy() {
  std::lock_guard lk(mu);
  return bytes;
}

TerminalSession::TerminalSession(std::string id, int master, std::unique_ptr<common::Child> child,
                                 std::shared_ptr<Link> link)
    : term_id(std::move(id)), master_(master), child_(child ? child->pid() : -1), process_(std::move(child)),
      link_(std::move(link)) {
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TerminalSession::~TerminalSession() {
  aborted_ = true;
  wake();
  end_child();
  if (io_.joinable()) io_.join();
  if (master_ >= 0) ::close(master_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TerminalSession::start() {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  io_ = std::thread([this] { io_loop(); });
}

void TerminalSession::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

void TerminalSession::input(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lk(in_mu_);
    if (ended_) return;
    pending_.append(bytes);
  }
  wake();
}

bool TerminalSession::resize(WindowSize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ::ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

void TerminalSession::end_child() {
  if (!process_) return;
  // The shell has not been reaped yet, so its id (and session) is still ours.
  ::kill(-child_, SIGHUP);
  ::kill(child_, SIGHUP);
  for (int test = 0; test < 5; ++test) {
    if (test > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!process_->running()) break;
  }
  // Jobs in groups of their own, processes double-forked into the
  // background and those in sessions of their own go with the shell: the
  // shell's enclosure holds them all, even once the shell is gone.
  process_->kill_group(SIGKILL);
  process_->wait();
  process_.reset();
  child_ = -1;
}

void TerminalSession::io_loop() {
  char buf[CHUNK];
  for (;;) {
    bool want_write;
    {
      std::lock_guard lk(in_mu_);
      want_write = !pending_.empty();
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (aborted_) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      [[maybe_unused]] const auto r = ::read(wake_fd_, &n, sizeof n);
    }
    if (fds[1].revents & POLLOUT) {
      std::lock_guard lk(in_mu_);
      const ssize_t n = ::write(master_, pending_.data(), pending_.size());
      if (n > 0) pending_.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) pending_.clear();
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        scrollback->append(chunk);
        if (link_ && !aborted_) link_->emit("runner.term.output", Json{{"data", b64_encode(chunk)}, {"term_id", term_id}});
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // the shell and everything on its terminal have gone
      }
    }
  }
  {
    std::lock_guard lk(in_mu_);
    ended_ = true;
    pending_.clear();
  }
  if (link_ && !aborted_) link_->emit("runner.term.exit", Json{{"term_id", term_id}});
}

void on_term_open(const LinkContext& ctx, const Json& payload) {
  const auto term_id = term_id_of(payload);
  if (!term_id) return;
  const auto size = window_size_of(payload);
  const std::string program = terminal_program();
  const std::string mode = ctx.state->mode.with([](const std::string& m) { return m; });
  if (mode != "approve") return open_terminal(ctx, *term_id, size, program);
  // A terminal is an unrestricted shell: where every command needs the
  // user's approval, so does opening one. The answer arrives on this link,
  // so the wait runs as a task of its own.
  spawn_task([ctx, id = *term_id, size, program] {
    const Json gate{{"command", program}, {"task_id", id}};
    if (!ctx.link || !check_approval(*ctx.link, *ctx.state, GatedOp::run_command, gate))
      return report_open_failure(ctx, id, "the terminal was not approved");
    open_terminal(ctx, id, size, program);
  });
}

void on_term_input(const LinkContext& ctx, const Json& payload) {
  // Keystrokes may be passwords: they are never written to the audit log.
  const auto term_id = term_id_of(payload);
  if (!term_id) return;
  const auto decoded = b64_decode_strict(text_field(payload, "data").value_or(""));
  const auto* bytes = std::get_if<std::string>(&decoded);
  if (!bytes || bytes->empty()) return;
  const auto session = ctx.state->terminals.with([&](auto& m) -> std::shared_ptr<TerminalSession> {
    const auto it = m.find(*term_id);
    return it == m.end() ? nullptr : it->second;
  });
  if (session) session->input(*bytes);
}

void on_term_resize(const LinkContext& ctx, const Json& payload) {
  const auto term_id = term_id_of(payload);
  if (!term_id) return;
  const auto size = window_size_of(payload);
  ctx.state->terminals.with([&](auto& m) {
    const auto it = m.find(*term_id);
    if (it != m.end()) it->second->resize(size);
  });
}

void on_term_close(const LinkContext& ctx, const Json& payload) {
  const auto term_id = term_id_of(payload);
  if (!term_id) return;
  auto session = take_terminal(*ctx.state, *term_id);
  if (!session) return;
  audit_event("term.close", *term_id, "");
  session.reset();  // hang-up, then kill; outside the lock
}

void close_all_terminals(RunnerState& state) {
  auto all = state.terminals.with([](auto& m) {
    auto taken = std::move(m);
    m.clear();
    return taken;
  });
  for (auto& [id, session] : all) audit_event("term.close", id, "");
  all.clear();  // each shell and what it started ends here, outside the lock
}

void on_term_attach(const LinkContext& ctx, const Json& payload) {
  const auto term_id = term_id_of(payload);
  if (!term_id) return;
  const auto size = window_size_of(payload);
  const auto copy = ctx.state->terminals.with([&](auto& m) -> std::optional<std::string> {
    const auto it = m.find(*term_id);
    if (it == m.end()) return std::nullopt;
    it->second->resize(size);
    return it->second->scrollback->copy();
  });
  if (!copy) {
    if (ctx.link) ctx.link->emit("runner.term.exit", Json{{"reason", "gone"}, {"term_id", *term_id}});
    return;
  }
  audit_event("term.attach", *term_id, std::to_string(copy->size()) + " bytes");
  if (ctx.link) ctx.link->emit("runner.term.replay", Json{{"data", b64_encode(*copy)}, {"term_id", *term_id}});
}

}  // namespace kestrove::desktop::runner
