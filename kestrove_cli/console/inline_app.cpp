#include "kestrove_cli/console/inline_app.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <thread>

#include "common/process.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/signals.hpp"
#include "kestrove_cli/console/clipboard.hpp"
#include "kestrove_cli/console/inline_session.hpp"
#include "kestrove_cli/console/prompt_history.hpp"
#include "kestrove_cli/engine/commands.hpp"

namespace kestrove::console {

namespace fs = std::filesystem;
using common::Span;
using termkit::Style;
using termkit::StyledText;

namespace {

// The agent an interrupt asks to cancel. Read inside the signal handler:
// request_cancel only stores to a lock-free atomic, which is safe there.
std::atomic<engine::Agent*> g_cancel_target{nullptr};


Style bold() {
  Style s;
  s.attrs = termkit::ATTR_BOLD;
  return s;
}

}  // namespace

void cancel_interrupt_target() {
  if (engine::Agent* agent = g_cancel_target.load()) agent->request_cancel();
}

ControlCharEchoOff::ControlCharEchoOff(const std::string& device) {
  fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return;
  termios t{};
  if (::tcgetattr(fd_, &t) != 0 || !(t.c_lflag & ECHOCTL)) return;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
  changed_ = ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

ControlCharEchoOff::~ControlCharEchoOff() {
  termios t{};
  // Only the one flag goes back: the rest may have changed meanwhile.
  if (changed_ && ::tcgetattr(fd_, &t) == 0) {
    t.c_lflag |= ECHOCTL;
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  if (fd_ >= 0) ::close(fd_);
}

CancelOnInterrupt::CancelOnInterrupt(engine::Agent* agent) { g_cancel_target.store(agent); }
CancelOnInterrupt::~CancelOnInterrupt() { g_cancel_target.store(nullptr); }

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

InlineSession::InlineSession(const engine::Config& config, InlineServices services)
    : config_(config),
      services_(std::move(services)),
      ui_(services_.version),
      editor_(services_.device),
      picker_(services_.device) {
  ui_.set_question_grace(services_.question_grace);
  if (!services_.build_agent)
    services_.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) { return engine::make_agent(c, ui); };
}

InlineSession::~InlineSession() = default;

std::unique_ptr<engine::Agent> InlineSession::build(engine::AgentUI& ui) { return services_.build_agent(config_, ui); }

engine::AgentUI& InlineSession::agent_ui() { return code_ ? code_->wrap(ui_) : static_cast<engine::AgentUI&>(ui_); }

int InlineSession::take_leave_signal() {
  const int sig = common::stop_signal();
  if (sig == SIGTERM || sig == SIGHUP) leave_signal_ = sig;
  common::clear_stop();
  return leave_signal_;
}

void InlineSession::run_turn(const std::string& task, const std::vector<std::string>& images) {
  ui_.working();
  engine::Agent* agent = agent_.get();
  std::atomic<bool> done{false};
  std::exception_ptr error;
  ControlCharEchoOff no_caret_c(services_.device);
  CancelOnInterrupt cancel(agent);
  // Keys typed meanwhile gather into one entry for the composer.
  TurnInput typing(STDIN_FILENO);
  ui_.set_turn_input(&typing);
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), "agent");
    try {
      agent->run_task(task, images);
    } catch (...) {
      error = std::current_exception();
    }
    done.store(true);
  });
  // The main thread stays free for the interrupt and takes in what is
  // typed; the worker's end is checked every 0.1 seconds.
  while (!done.load()) typing.pump(std::chrono::milliseconds(100));
  worker.join();
  ui_.set_turn_input(nullptr);
  typing.pump(std::chrono::milliseconds(0));
  TypedAhead typed = typing.take();
  if (!typed.text.empty()) {
    if (!typed_ahead_.text.empty()) typed_ahead_.text += '\n';
    typed_ahead_.text += typed.text;
    typed_ahead_.sent = typed.sent;
  }
  // The turn has taken the pasted images in (or is over without them).
  release_pasted_images(images);
  if (error) {
    common::StyledWriter err(stderr);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      err.line({{"Error:", "red", ""}, {" " + printable(e.what()), "", ""}});
    } catch (...) {
      err.line({{"Error:", "red", ""}, {" the turn failed", "", ""}});
    }
  }
}

void InlineSession::replace_agent(const std::function<void(engine::Config&)>& change) {
  const engine::Config before = config_.snapshot();
  config_.update(change);
  std::unique_ptr<engine::Agent> fresh;
  try {
    fresh = build(agent_ui());
  } catch (...) {
    config_.replace(before);
    throw;
  }
  // A stop from a surface reaches the new agent before the old one goes.
  if (code_) code_->set_stop([a = fresh.get()] { a->request_cancel(); });
  agent_->close();
  agent_ = std::move(fresh);
  agent_->start_session();
  // Staged images go with the next prompt of the new conversation.
  if (!pending_images_.empty())
    ui_.line({{"· 📎 " + std::to_string(pending_images_.size()) +
                   " image(s) still attached — they go with your next message",
               "dim", ""}});
}

bool InlineSession::attach_code() {
  if (code_) return true;
  if (!services_.attach_code) return false;
  try {
    code_ = services_.attach_code(config_.snapshot(), agent_->session_id());
  } catch (...) {
    code_.reset();
  }
  if (!code_) return false;
  code_->set_stop([a = agent_.get()] { a->request_cancel(); });
  // A prompt that arrives while no entry is read (a turn, a command or a
  // picker runs) waits in the editor's queue and runs after it.
  code_->set_prompt_callback([this](std::string text) {
    if (!common::trim(text).empty()) editor_.queue_remote(std::move(text));
  });
  agent_->set_ui(code_->wrap(ui_));
  try {
    code_->connect();
  } catch (...) {
  }
  return true;
}

void InlineSession::detach_code() {
  if (!code_) return;
  agent_->set_ui(ui_);
  code_.reset();
}

void InlineSession::run_shell(const std::string& command) {
  if (command.empty()) return;
  ui_.line({{"$ " + printable(command), "dim", ""}});
  std::fflush(stdout);
  // The command shares the terminal: its input, its output and Ctrl+C (it
  // stays in this program's process group, which ignores Ctrl+C meanwhile).
  // A Ctrl+C that ends it ends what it started in sessions of its own too.
  common::ProcessOptions options;
  options.shell_command = command;
  options.inherit_stdio = true;
  options.own_group = false;
  options.contain = true;
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  std::string error;
  auto child = common::Child::spawn(options, common::Child::Pipes{false, false, false, false}, &error);
  if (child) {
    const int code = child->wait();
    const int sig = child->term_signal();
    if (sig == SIGINT || sig == SIGQUIT || code == 128 + SIGINT) child->kill_group(SIGKILL);
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  if (!child) ui_.line({{printable("could not run the command: " + error), "red", ""}});
}

StyledText InlineSession::toolbar() {
  StyledText bar;
  if (recording_) {
    bar.append(" ");
    bar.append("🎙 recording…", bold());
    bar.append(" Ctrl+T to stop");
    return bar;
  }
  const engine::Config c = config_.snapshot();
  bar.append(" ");
  bar.append(c.model, bold());
  bar.append(" · " + c.permission_mode + " · " + c.cwd.string());
  if (!pending_images_.empty()) bar.append(" · 📎 " + std::to_string(pending_images_.size()) + " image(s)");
  if (code_) bar.append(" · ⇅ Code");
  return bar;
}

std::vector<termkit::Completion> InlineSession::complete(const std::string& before) {
  std::vector<termkit::Completion> out;
  if (!before.empty() && before[0] == '/' && before.find_first_of(" \t") == std::string::npos) {
    const std::string fragment = before.substr(1);
    for (const auto& [name, description] : engine::list_slash_commands(config_.snapshot().cwd)) {
      if (name.starts_with(fragment)) out.push_back({"/" + name, 0, "/" + name, description});
    }
    return out;
  }
  const std::size_t at = before.rfind('@');
  if (at == std::string::npos) return out;
  if (at > 0 && !std::isspace(static_cast<unsigned char>(before[at - 1]))) return out;
  const std::string fragment = before.substr(at + 1);
  if (fragment.find_first_of("/ \t") != std::string::npos) return out;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(config_.snapshot().cwd, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    std::string name = it->path().filename().string();
    if (it->is_directory(dir_ec)) name += "/";
    if (name.starts_with(fragment)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  const int start = static_cast<int>(common::cp_count(std::string_view(before).substr(0, at)));
  for (auto& name : names) out.push_back({"@" + name, start, name, ""});
  return out;
}

void InlineSession::toggle_dictation() {
  if (!recording_) {
    if (!services_.start_recording) return;
    try {
      recording_ = services_.start_recording();
    } catch (...) {
      recording_.reset();
    }
  } else {
    std::unique_ptr<Recording> rec = std::move(recording_);
    try {
      const std::string text = common::trim(rec->stop_and_transcribe());
      if (!text.empty()) editor_.input().insert(text + " ");
    } catch (...) {
    }
  }
  editor_.redraw();
}

void InlineSession::paste_clipboard() {
  if (auto image = read_clipboard_image()) {
    pending_images_.push_back(*image);
    editor_.input().insert("[image " + fs::path(*image).filename().string() + "] ");
  } else if (auto text = read_clipboard_text()) {
    editor_.input().insert(*text);
  }
  editor_.redraw();
}

void InlineSession::bind_keys() {
  termkit::LineInput& in = editor_.input();
  Style prompt_style;
  prompt_style.attrs = termkit::ATTR_BOLD;
  prompt_style.fg = termkit::Color::index(2);
  in.set_prompt(StyledText("› ", prompt_style));
  in.set_completer([this](const std::string& before) { return complete(before); });
  in.set_toolbar([this] { return toolbar(); });
  in.bind("ctrl+v", [this] { paste_clipboard(); });
  in.bind("ctrl+t", [this] { toggle_dictation(); });
  in.set_history(load_history());
  picker_.input().set_prompt(StyledText("  Pick a number (blank to cancel): "));
}

std::optional<std::size_t> InlineSession::pick_number(std::size_t count) {
  const termkit::ReadOutcome r = picker_.read();
  if (r.end == termkit::ReadEnd::terminated) leave_signal_ = r.signal;
  if (r.end != termkit::ReadEnd::line) return std::nullopt;
  const std::string t = common::trim(r.text);
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t n = std::stoul(t);
  if (n < 1 || n > count) return std::nullopt;
  return n;
}

void InlineSession::prompt_loop() {
  for (;;) {
    if (take_leave_signal()) return;
    // What was typed during a turn: sent with Enter, it is the next entry;
    // otherwise the composer starts with it.
    termkit::ReadOutcome r;
    TypedAhead typed = std::move(typed_ahead_);
    typed_ahead_ = {};
    if (typed.sent) {
      r = {termkit::ReadEnd::line, typed.text, 0};
    } else {
      editor_.preset(typed.text);
      r = editor_.read();
    }
    if (r.end == termkit::ReadEnd::interrupted) continue;
    if (r.end == termkit::ReadEnd::eof) return;
    if (r.end == termkit::ReadEnd::terminated) {
      leave_signal_ = r.signal;
      return;
    }
    const std::string entry = common::trim(r.text);
    if (entry.empty()) continue;
    if (r.end == termkit::ReadEnd::remote) {
      ui_.user_echo("(remote) " + entry);
      run_turn(entry);
      continue;
    }
    editor_.input().add_history(entry);
    append_history(entry);
    if (entry[0] == '!') {
      run_shell(common::trim(entry.substr(1)));
    } else if (entry[0] == '/') {
      ui_.user_echo(entry);
      if (!slash_command(entry)) return;
    } else {
      std::vector<std::string> images;
      images.swap(pending_images_);
      ui_.user_echo(entry);
      run_turn(entry, images);
    }
  }
}

int InlineSession::run() {
  agent_ = build(ui_);
  agent_->start_session();
  if (attach_code()) ui_.line({{"· mirroring to Code (open on another device with /rc)", "dim", ""}});
  const std::string task = config_.snapshot().task;
  if (!task.empty()) {
    ui_.user_echo(task);
    run_turn(task);
  }
  std::error_code ec;
  fs::create_directories(common::state_dir(), ec);
  bind_keys();
  prompt_loop();

  if (code_) {
    try {
      code_->complete_and_close();
    } catch (...) {
    }
  }
  agent_->close();
  ui_.line({{"bye", "dim", ""}});
  std::fflush(stdout);
  return leave_signal_ ? 128 + leave_signal_ : 0;
}

int run_inline(const engine::Config& config, InlineServices services) {
  // Interrupts are counted for the whole run: between turns the composer
  // takes Ctrl+C as a key, during a turn it cancels the agent's task, and a
  // termination signal ends the run through its normal path.
  common::StopScope scope(false);
  common::set_stop_callback(cancel_interrupt_target);
  common::clear_stop();
  struct Reset {
    ~Reset() { common::set_stop_callback(nullptr); }
  } reset;
  InlineSession session(config, std::move(services));
  return session.run();
}

}  // namespace kestrove::console
