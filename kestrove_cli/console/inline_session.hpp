#pragma once
// The inline front end's session object, shared by its files: the prompt
// loop and turns (inline_app.cpp) and the slash commands (inline_commands.cpp).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove_cli/console/inline_app.hpp"
#include "kestrove_cli/console/inline_ui.hpp"
#include "kestrove_cli/console/turn_input.hpp"
#include "kestrove_cli/termkit/line_editor.hpp"

namespace kestrove::console {

/// Everything here belongs to the main thread, except what the turn's
/// worker touches through the agent.
class InlineSession {
 public:
  InlineSession(const engine::Config& config, InlineServices services);
  ~InlineSession();

  /// Start-up, the prompt loop and leaving; the exit status.
  int run();

  // ---- used by the slash commands ----
  /// Runs a slash command entry; false when it asks to leave.
  bool slash_command(const std::string& entry);
  /// Runs task as a turn on the "agent" thread and waits for it.
  void run_turn(const std::string& task, const std::vector<std::string>& images = {});
  /// Reads a picker's number in [1, count]; none cancels.
  std::optional<std::size_t> pick_number(std::size_t count);
  /// Replaces the agent after change is applied to the configuration; the
  /// old agent is closed only once the new one is built (a failure keeps
  /// the old one and the old configuration, and propagates).
  void replace_agent(const std::function<void(engine::Config&)>& change);
  /// Attaches Code when it is enabled; whether a session is attached.
  bool attach_code();
  void detach_code();

  engine::SharedConfig& config() { return config_; }
  engine::Agent& agent() { return *agent_; }
  InlineUI& ui() { return ui_; }
  termkit::LineEditor& editor() { return editor_; }
  const InlineServices& services() const { return services_; }
  std::vector<std::string>& pending_images() { return pending_images_; }
  CodeMirror* code() { return code_.get(); }

  /// A leaving signal (SIGTERM, SIGHUP) seen since the last check, else 0.
  int take_leave_signal();

 private:
  void run_workflow(const std::string& name, const std::string& args);
  void run_research(const std::string& question);
  void schedule(const std::string& arg);
  void chrome(const std::string& arg);
  void remote_link();
  void prompt_loop();
  void run_shell(const std::string& command);
  void bind_keys();
  void toggle_dictation();
  void paste_clipboard();
  std::unique_ptr<engine::Agent> build(engine::AgentUI& ui);
  engine::AgentUI& agent_ui();
  termkit::StyledText toolbar();
  std::vector<termkit::Completion> complete(const std::string& before_cursor);

  engine::SharedConfig config_;
  InlineServices services_;
  InlineUI ui_;
  std::unique_ptr<engine::Agent> agent_;
  termkit::LineEditor editor_;
  termkit::LineEditor picker_;
  std::vector<std::string> pending_images_;
  std::unique_ptr<CodeMirror> code_;
  std::unique_ptr<Recording> recording_;
  int leave_signal_ = 0;
  /// What the user typed during the last turns, for the next entry.
  TypedAhead typed_ahead_;
};

/// While alive, the terminal device does not echo control characters: a
/// Ctrl+C typed while a turn prints would otherwise leave "^C" in the
/// answer. The flag alone is put back at the end. For the main thread.
class ControlCharEchoOff {
 public:
  explicit ControlCharEchoOff(const std::string& device);
  ~ControlCharEchoOff();
  ControlCharEchoOff(const ControlCharEchoOff&) = delete;
  ControlCharEchoOff& operator=(const ControlCharEchoOff&) = delete;

 private:
  int fd_ = -1;
  bool changed_ = false;
};

/// While alive, an interrupt asks agent to cancel its task instead of
/// ending the program. Main thread; one at a time.
class CancelOnInterrupt {
 public:
  explicit CancelOnInterrupt(engine::Agent* agent);
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
};

/// Called by the stop handler: cancels the task of the CancelOnInterrupt
/// agent (async-signal-safe).
void cancel_interrupt_target();

/// "%Y%m%d-%H%M%S" of the local time now.
std::string local_stamp();

}  // namespace kestrove::console
