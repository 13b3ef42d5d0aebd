#include "kestrove_cli/cli/remote_control_cmd.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/style.hpp"
#include "common/text.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/cli/agent_setup.hpp"
#include "kestrove_cli/cli/console_io.hpp"
#include "kestrove_cli/cli/exit_status.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/link/agent_peers.hpp"
#include "kestrove_cli/link/remote_session.hpp"

namespace kestrove::cli {

namespace {

using console::printable;
using namespace std::chrono_literals;

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return printable(text);
}

// The tasks waiting to run, from the terminal and from the surfaces, and the
// one reader of standard input. A question the agent asks on the console
// takes the next typed line, so an answer is never run as a new task.
// Shared with the reader thread, which may outlive the command (it can be
// blocked in a read when the command ends).
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> tasks;  // (source, prompt)
  bool asking = false;
  std::optional<std::string> answer;
  bool input_closed = false;

  void queue(std::string source, std::string prompt) {
    {
      std::lock_guard lk(mu);
      tasks.emplace_back(std::move(source), std::move(prompt));
    }
    cv.notify_all();
  }

  // One typed line: the waiting question's answer, else a task.
  void typed(std::string line) {
    {
      std::lock_guard lk(mu);
      if (asking && !answer) {
        answer = std::move(line);
      } else {
        std::string task = common::trim(line);
        if (task.empty()) return;
        tasks.emplace_back("local", std::move(task));
      }
    }
    cv.notify_all();
  }

  void close_input() {
    {
      std::lock_guard lk(mu);
      input_closed = true;
    }
    cv.notify_all();
  }

  std::optional<std::pair<std::string, std::string>> next(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return !tasks.empty(); })) return std::nullopt;
    auto item = std::move(tasks.front());
    tasks.pop_front();
    return item;
  }
};

void read_input(std::shared_ptr<Inbox> inbox) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      inbox->typed(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!common::trim(line).empty()) inbox->typed(std::move(line));
  inbox->close_input();
}

// The console of a remote-control run: its questions take their answers
// from the shared reader instead of reading standard input themselves.
class RemoteConsoleUI : public console::ConsoleUI {
 public:
  explicit RemoteConsoleUI(std::shared_ptr<Inbox> inbox)
      : ConsoleUI(stdout, stdin, ::isatty(STDOUT_FILENO) != 0, ::isatty(STDIN_FILENO) != 0),
        inbox_(std::move(inbox)) {}

 protected:
  std::optional<std::string> read_answer(const std::string& prompt) override {
    writer().raw(prompt);
    std::unique_lock lk(inbox_->mu);
    inbox_->asking = true;
    inbox_->answer.reset();
    while (!inbox_->answer && !inbox_->input_closed && !interrupted())
      inbox_->cv.wait_for(lk, 100ms);
    inbox_->asking = false;
    std::optional<std::string> out;
    out.swap(inbox_->answer);
    return out;
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace

std::string remote_first_task(const std::vector<std::string>& args) {
  std::string task;
  for (const auto& a : args) {
    if (a.starts_with("-")) continue;
    if (!task.empty()) task += ' ';
    task += a;
  }
  return task;
}

int remote_control_cmd(const std::vector<std::string>& args) {
  common::StyledWriter& err = *process_console().err;
  const std::string first_task = remote_first_task(args);

  try {
    (void)account::get_access_token();
  } catch (const engine::NotLoggedIn&) {
    err.line({{"Log in first:", "yellow", ""}, {" kestrove login", "", ""}});
    return code(ExitStatus::failure);
  } catch (const std::exception& e) {
    err.line({{"Auth error:", "red", ""}, {" " + one_line(e.what()), "", ""}});
    return code(ExitStatus::failure);
  }

  auto inbox = std::make_shared<Inbox>();
  link::RemoteSession session;
  // The agent a stop request cancels; cleared before the agent goes.
  std::mutex agent_mu;
  engine::Agent* current = nullptr;
  session.on_prompt([inbox](const std::string& prompt) { inbox->queue("remote", prompt); });
  session.on_stop([&] {
    std::lock_guard lk(agent_mu);
    if (current) current->request_cancel();
  });

  InterruptScope scope(true);
  clear_interrupt();
  try {
    session.connect();
  } catch (const std::exception& e) {
    err.line({{"Could not connect to Kestrove:", "red", ""}, {" " + one_line(e.what()), "", ""}});
    return code(ExitStatus::failure);
  }

  engine::ConfigOptions co;
  co.task = "";
  co.cwd = ".";
  co.permission_mode = "acceptEdits";
  engine::SharedConfig config{engine::Config(std::move(co))};
  RemoteConsoleUI console_ui(inbox);
  link::RemoteUI ui(console_ui, session);
  std::unique_ptr<engine::Agent> agent;
  try {
    agent = build_agent(config, ui);
  } catch (const std::exception& e) {
    err.line({{"Error:", "red", ""}, {" " + one_line(e.what()), "", ""}});
    session.close();
    return code(ExitStatus::failure);
  }
  {
    std::lock_guard lk(agent_mu);
    current = agent.get();
  }
  set_interrupt_target(agent.get());
  auto end = [&] {
    set_interrupt_target(nullptr);
    {
      std::lock_guard lk(agent_mu);
      current = nullptr;
    }
    agent->close();
    session.close();
    agent.reset();
  };

  try {
    agent->start_session();
    try {
      auto peers = std::dynamic_pointer_cast<link::AgentPeers>(agent->services().peers);
      if (!peers) throw std::runtime_error("peer agents are not part of this build");
      const engine::Config snap = config.snapshot();
      peers->attach_remote_directory(session, link::PeerIdentity{agent->session_id(), snap.cwd.string(), snap.model});
    } catch (const std::exception& e) {
      err.line({{"peer directory unavailable: " + one_line(e.what()), "dim", ""}});
    }

    const std::string url = link::remote_session_url(session.runner_id());
    err.line({{"✓ Remote control active", "green", ""},
              {" — steer this session from Kestrove Web / Desktop / Mobile.", "", ""}});
    err.line({{"Open: ", "", ""}, {printable(url), "bold", ""}});
    const std::string qr = link::ascii_qr(url);
    if (!qr.empty()) {
      std::istringstream lines(qr);
      for (std::string l; std::getline(lines, l);) err.line({{l, "", ""}});
    }
    err.line({{"Type here or send prompts from the app. Ctrl+C to stop.", "dim", ""}});
    err.line({});

    if (!first_task.empty()) inbox->queue("local", first_task);
    std::thread(read_input, inbox).detach();

    while (!interrupted()) {
      auto item = inbox->next(100ms);
      if (!item) continue;
      session.emit_activity("user_prompt", common::Json{{"text", item->second}, {"source", item->first}});
      agent->run_task(item->second);
    }
  } catch (...) {
    end();
    if (interrupted()) {
      err.line({});
      err.line({{"Remote control stopped.", "yellow", ""}});
      return 0;
    }
    throw;
  }
  err.line({});
  err.line({{"Remote control stopped.", "yellow", ""}});
  end();
  return 0;
}

}  // namespace kestrove::cli
