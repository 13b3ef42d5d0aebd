#pragma once
// The inline front end's Code mirror: the run mirrored onto a relay session,
// prompts and stop requests taken back, and approvals raced between the
// terminal question and the Code surfaces (the first answer wins).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrove_cli/console/inline_app.hpp"
#include "kestrove_cli/console/inline_ui.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/code_ui.hpp"

namespace kestrove::console {

/// CodeUI whose approvals are asked on the terminal and on the surfaces at
/// once. With the relay down, or without a terminal to ask on, it is plain
/// CodeUI (the surfaces alone, refused when the relay is down). Threads: as
/// CodeUI; confirm and confirm_diff block the asking worker only.
class RacingCodeUI : public link::CodeUI {
 public:
  RacingCodeUI(InlineUI& inner, link::CodeSession& session);

  bool confirm(const std::string& action, const std::string& detail) override;
  bool confirm_diff(const std::string& title, const std::string& diff) override;

 private:
  // Runs local (the terminal question) against the surfaces' answer to
  // the approval request for action and detail.
  bool race(const std::string& action, const std::string& detail, const std::function<bool()>& local);

  InlineUI& inner_;
  link::CodeSession& session_;
};

/// The title of a folder's Code session: its last path component (a
/// trailing "/" ignored), "session" when that is empty. Pure.
std::string code_session_title(const std::string& folder);

/// A CodeMirror over one relay session. The mirror owns the session and the
/// wrapping UIs; it must outlive every agent that uses one of them.
class InlineCodeMirror : public CodeMirror {
 public:
  explicit InlineCodeMirror(link::CodeSessionOptions options);
  /// Closes the session and waits for the background connection.
  ~InlineCodeMirror() override;

  /// inner must be an InlineUI (the front end's); the same wrapper is
  /// answered for the same inner UI.
  engine::AgentUI& wrap(InlineUI& inner) override;
  /// stop must return at once (it runs under the mirror's lock); after
  /// set_stop returns, the previous stop is never called again.
  void set_stop(std::function<void()> stop) override;
  void set_prompt_callback(std::function<void(std::string)> on_prompt) override;
  void connect() override;
  std::optional<std::string> session_url() override;
  void complete_and_close() override;

  link::CodeSession& session() { return *session_; }

 private:
  std::unique_ptr<link::CodeSession> session_;
  std::mutex mu_;  // guards stop_ and prompt_ (called on the link's thread)
  std::function<void()> stop_;
  std::function<void(std::string)> prompt_;
  std::vector<std::pair<InlineUI*, std::unique_ptr<RacingCodeUI>>> wrappers_;
  std::thread connecting_;
};

/// The mirror for a run of config under the agent's session id: the working
/// folder, its title, the model, effort and permission mode. Throws what
/// making the session throws.
std::unique_ptr<CodeMirror> make_code_mirror(const engine::Config& config, const std::string& session_id);

}  // namespace kestrove::console
