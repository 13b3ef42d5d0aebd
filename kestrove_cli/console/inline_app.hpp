#pragma once
// The inline front end (`kestrove --inline`): a line-mode interactive
// program whose transcript is ordinary terminal output, living in the
// terminal's own scroll-back; only the composer at the bottom is live. Each
// prompt runs as a turn on a worker thread named "agent" while the main
// thread maps Ctrl+C to a cancel.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::console {

class InlineUI;

/// A session mirrored to the Code surfaces, as the inline front end drives
/// it. Filled in by the Code link; every call may fail and is then ignored
/// by the front end.
class CodeMirror {
 public:
  virtual ~CodeMirror() = default;
  /// The UI that mirrors events to the surfaces over inner (it outlives
  /// every use; the front end sets it on each agent it makes).
  virtual engine::AgentUI& wrap(InlineUI& inner) = 0;
  /// What a stop from a surface does (the current agent's request_cancel).
  virtual void set_stop(std::function<void()> stop) = 0;
  /// Where prompts typed on a surface go (called on the link's threads).
  virtual void set_prompt_callback(std::function<void(std::string)> on_prompt) = 0;
  /// Connects on a background thread (failures ignored).
  virtual void connect() = 0;
  /// The link that opens this session on another device, or none yet.
  virtual std::optional<std::string> session_url() = 0;
  /// Sends the status "completed" and closes the session.
  virtual void complete_and_close() = 0;
};

/// A running microphone recording (dictation).
class Recording {
 public:
  virtual ~Recording() = default;
  /// Stops and answers the transcript (throws on failure).
  virtual std::string stop_and_transcribe() = 0;
};

/// What the inline front end uses of the rest of the program. Each may be
/// left empty for its default.
struct InlineServices {
  /// Builds an agent for the configuration reporting to ui (throws what
  /// building throws). Default: engine::make_agent.
  std::function<std::unique_ptr<engine::Agent>(engine::SharedConfig&, engine::AgentUI&)> build_agent;
  /// The program's version text.
  std::string version = "0.0.0";
  /// Attaches a Code session for the configuration and the agent's session
  /// id when Code is enabled for this run; none otherwise (or on failure).
  /// Default: never attached.
  std::function<std::unique_ptr<CodeMirror>(const engine::Config&, const std::string& session_id)> attach_code;
  /// A terminal QR code of a link (throws on failure). Default: none shown.
  std::function<std::string(const std::string&)> ascii_qr;
  /// Whether audio capture is usable: none when it is, else the reason.
  /// Default: unusable.
  std::function<std::optional<std::string>()> voice_unavailable;
  /// Starts a microphone recording (throws on failure). Default: none.
  std::function<std::unique_ptr<Recording>()> start_recording;
  /// The terminal the composer reads keys from.
  std::string device = "/dev/tty";
  /// How long a question ignores keys after it appears, so a letter typed
  /// for the prompt never answers it.
  std::chrono::milliseconds question_grace{300};
};

/// Runs the inline front end for config until the user leaves: 0, or 128 +
/// the signal after SIGTERM or SIGHUP (left through the normal path). An
/// error of the start-up propagates (the entry reports it). Main thread.
int run_inline(const engine::Config& config, InlineServices services = {});

}  // namespace kestrove::console
