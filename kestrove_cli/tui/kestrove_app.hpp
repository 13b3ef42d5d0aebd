#pragma once
// KestroveApp: the full-screen application. One UI thread owns every
// widget and every field; agent runs and the other long steps run on named
// workers (worker_table.hpp), which reach the widgets only through the
// blocking call onto the UI thread. The application wires the screen
// (main_screen.hpp), the transcript, the composer, the dialogs and the
// bridge to the agent; it draws nothing itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/tui/agent_slot.hpp"
#include "kestrove_cli/tui/composer_state.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/tui/main_screen.hpp"
#include "kestrove_cli/tui/session_browser.hpp"
#include "kestrove_cli/tui/slash_commands.hpp"

namespace kestrove::link {
class CodeSession;
class AgentPeers;
}

namespace kestrove::tui {

class TuiUI;

/// Messages of a replayed conversation whose lines are made before its
/// first frame (many screens); a longer resumed session is read newest
/// first, this many (engine::AgentDeps::resume_newest).
inline constexpr std::size_t REPLAY_SHOWN = 400;
class ApprovalLink;
class CodeSender;
struct CodeTarget;
/// Asks for a Code backfill when the current run ends (posted to the UI
/// thread; nothing once the application has stopped). Any thread.
void code_mark_backfill(CodeTarget& target);

/// One artifact of the project's local store.
struct ArtifactRef {
  std::string key;
  std::string path;
  std::string ext;
};

/// The artifact client as the transcript's artifact commands use it. Each
/// runs on a background thread; a missing function means this build has no
/// artifact store yet.
struct ArtifactLibrary {
  /// The project's local artifacts (throws when the listing fails).
  std::function<std::vector<ArtifactRef>(const std::string& folder)> list_local;
  /// Opens a reference; what was opened, or none when not found.
  std::function<std::optional<std::string>(const std::string& ref, const std::string& folder)> open_ref;
  /// Publishes a reference; its public link, or none.
  std::function<std::optional<std::string>(const std::string& ref, const std::string& folder)> share;
  /// Revokes a reference's public link; whether that worked.
  std::function<bool(const std::string& ref, const std::string& folder)> unshare;
};

/// What the application uses of the rest of the program. Each may be left
/// empty for its default.
struct TuiServices {
  /// Builds an agent for the configuration reporting to ui (throws what
  /// building throws). Default: engine::make_agent.
  std::function<std::unique_ptr<engine::Agent>(engine::SharedConfig&, engine::AgentUI&)> build_agent;
  /// The version of a downloaded update waiting for a relaunch. Default:
  /// none.
  std::function<std::optional<std::string>()> staged_version;
  /// The program's version text.
  std::string version = "0.9.53";
  /// Monotonic seconds (busy time, the bell). Default: the steady clock.
  std::function<double()> now;
  /// The artifact store. Default: none (the commands say so).
  ArtifactLibrary artifacts;
  /// The newest release's version on the update feed (none or throws when
  /// unknown); /version checks it on a background thread. Default: no feed.
  std::function<std::optional<std::string>()> latest_version;
  /// Whether the feed's version is newer than this program's.
  std::function<bool(const std::string& remote, const std::string& local)> is_newer;
  /// Takes and deletes the peer messages waiting for a session (oldest
  /// first). Default: none arrive.
  std::function<std::vector<PeerNote>(const std::string& session_id)> drain_peer_inbox;
  /// How long a question dialog of the agent ignores keys after it
  /// appears, so a letter typed for the prompt never answers it.
  std::chrono::milliseconds dialog_grace{300};
};

/// One queued prompt.
struct QueuedPrompt {
  std::string task;
  std::vector<std::string> images;
  bool echo = true;
  /// The text the transcript and the Code surfaces show (none: the task;
  /// empty: "(attachment)").
  std::optional<std::string> display;
  /// Descriptions of the attachments a Code surface sent with it.
  engine::Json attachments;
  /// The user turn (counted from 0) to rewind to before it runs: an edited
  /// prompt from a Code surface.
  std::optional<long> rewind;
};

/// A model, effort and mode change from a Code surface (each may be absent).
struct CodeConfig {
  std::optional<std::string> model, effort, mode;
};

class KestroveApp : public termkit::App {
 public:
  KestroveApp(engine::Config config, TuiServices services = {});
  ~KestroveApp() override;

  // ---- state (UI thread unless said otherwise) ----
  engine::SharedConfig& config() { return config_; }
  /// The current agent (null without one).
  engine::Agent* agent() const { return slot_ ? &slot_->agent() : nullptr; }
  const std::shared_ptr<AgentSlot>& agent_slot() const { return slot_; }
  bool busy() const { return busy_; }
  int ctx_pct() const { return ctx_pct_; }
  std::size_t queued() const { return queue_.size(); }
  MainScreen& screen_widgets() { return widgets_; }
  ConversationLog& log() { return *widgets_.log; }
  PromptArea& prompt() { return *widgets_.prompt; }

  // ---- operations offered to the other parts of the application ----

  /// The application's notice: warnings and errors become a dim status
  /// line "· <message>" (literal); other severities show nothing.
  void notify(const std::string& message, const std::string& title = {},
              const std::string& severity = "information", double timeout = 0, bool markup = false);
  /// Runs fn on the UI thread and waits for it (directly on the UI thread).
  template <class F>
  auto _call_ui(F&& fn) {
    return call(std::forward<F>(fn));
  }
  /// Adds a transcript line of class c (literal text); the transcript
  /// follows it or counts it as unseen.
  termkit::LogView::ItemId add_line(const termkit::StyledText& text, LineClass c);
  /// A status line "· <msg>" in a status style.
  void add_status(const std::string& msg, const std::string& style = "dim");

  // ---- the transcript (kestrove_app_transcript.cpp) ----
  /// A line grew or changed: follow it or count it.
  void scroll_log();
  /// A copy button under a message (nothing for blank text).
  void _mount_copy(const std::string& text, const std::string& label = "⧉ copy");
  /// The same for the message that entry source shows (text is that
  /// message, to tell a blank one); the button copies the entry's text.
  void _mount_copy_of(termkit::LogView::ItemId source, const std::string& text,
                      const std::string& label = "⧉ copy");
  /// A tool's result line; kept for Ctrl+R when it expands.
  void _add_tool_result(const std::string& summary, const std::string& full, bool is_error, int further_lines);
  /// An applied edit of path.
  void _add_file_diff(const std::string& path, const std::string& diff);
  /// Grows the open reasoning block (opening one when none is open).
  void _append_thinking(const std::string& text);
  /// Ends the reasoning block: later reasoning opens a new one.
  void _close_thinking();
  /// Answer text arrived (the busy line's spinner slows while it streams).
  void _note_text() { text_at_ = std::chrono::steady_clock::now(); }
  /// The plan as a list under the tool line.
  void _add_todos_inline(const std::vector<PlanItem>& items);
  /// Redraws the plan panel with items.
  void set_todos(const std::vector<PlanItem>& items);
  /// Marks started plan items done (after a successful run).
  void finalize_todos();
  void action_toggle_plan();
  void action_toggle_last_output();
  void action_scroll_transcript(const std::string& how);
  void action_jump_bottom();
  /// A restored conversation, message by message. Of a long one the newest
  /// lines are made at once and the older ones as the transcript is
  /// scrolled up to them.
  void _replay(const std::vector<engine::Json>& messages);
  /// The newest messages of a resumed session; its older messages come
  /// from the agent after the first frame (_replay_older_arrived).
  void _replay_newest(const std::vector<engine::Json>& newest, std::size_t older, std::size_t older_bytes);
  void _replay_older_arrived(std::uint64_t generation, std::optional<ReplayRecords> records,
                             std::optional<std::vector<std::string>> prompts, bool lost);
  /// Makes the lines of up to count older records of the replayed
  /// conversation, above the window of those already made.
  void _replay_older(std::size_t count);
  // Makes the lines of records (in an insert_at).
  void _replay_chunk(const ReplayRecords& chunk);
  // Forgets the older part, and the gap standing for it.
  void _drop_backlog();
  // Takes the window's lines out of the transcript, and the gap.
  void _replay_unmake();
  // The gap stands for records [from, all) from now on: made, resized, or
  // taken out when there are none.
  void _replay_gap(std::size_t from);
  // Lets go of the window's end farthest from the view while it holds
  // more than REPLAY_WINDOW records.
  bool _replay_trim();
  /// Artifact listing and links, each on a background thread.
  void _list_artifacts();
  void _open_artifact(const std::string& ref);
  void _share_artifact(const std::string& ref, bool publish);
  /// Copies text to the system clipboard off the UI thread (the desktop's
  /// clipboard programs, else the terminal's clipboard escape); done gets
  /// whether it reached a clipboard, on the UI thread.
  void _clipboard_copy(const std::string& text, std::function<void(bool)> done = {});
  /// Expandable lines Ctrl+R can reach, oldest first (at most 50).
  std::size_t last_results() const { return last_results_.size(); }
  bool on_mouse(const termkit::MouseEvent& event) override;

  void _start_busy(std::string label);
  void _tick_busy();
  void _stop_busy();
  void _on_task_done();
  void _maybe_bell();
  void _update_ctx_meter();
  void _render_modeline();
  void _render_idle_status();
  void _set_mode(const std::string& mode);
  void _cycle_mode();
  void _refresh_subtitle();
  void _open_session_browser();
  /// The resume picker's first screen of sessions, and what reads the rest
  /// after the first frame (none when the start is the whole list).
  std::pair<std::vector<engine::session::SessionRecord>, SessionBrowser::Loader> _picker_start();
  void _local_grounding_notice();
  void _switch_model(const std::string& model_id);
  void _apply_model_switch(const std::string& model_id);
  // An offline model is being set up (downloaded, its agent built).
  bool _setting_up_model();
  // Without an agent (an offline model's download was declined or
  // failed, the sign-in could not give a token): says that no model is
  // ready, that one is being set up, or what the sign-in needs.
  void _notify_no_agent();
  // Keeps the sign-in's advice when building the first agent failed for
  // want of a token, so later prompts repeat it.
  void _note_build_failure(const std::exception& e);
  void _install_startup_agent(const std::string& model_id, std::shared_ptr<AgentSlot> slot);
  // Puts slot in place of the running agent (the old one is retired) and
  // starts its session on a cleared transcript; false (with an error
  // notice) when the session could not start.
  bool _swap_in_agent(std::shared_ptr<AgentSlot> slot);
  // _swap_in_agent keeping the transcript (the conversation goes on).
  bool _adopt_agent(std::shared_ptr<AgentSlot> slot);
  // A new agent from the configuration; nullptr (with an error notice) when
  // it cannot be built.
  std::shared_ptr<AgentSlot> _build_slot_or_notify();
  void _install_switched_agent(const std::string& model_id, std::shared_ptr<AgentSlot> slot);
  /// Clears the transcript view only (the conversation stays).
  void _clear_log();

  // ---- the composer (kestrove_app_composer.cpp) ----
  /// The composer's text ("" without a composer).
  std::string _prompt_text() const;
  /// Replaces the composer's text, cursor at the end.
  void _set_prompt(const std::string& text);
  void _focus_prompt();
  /// What Enter does with the composer's text: a slash command, a shell
  /// command, or a prompt run now or queued.
  void _submit_prompt();
  /// Runs one prompt now (no run may be active).
  void _run_task(const std::string& task, std::vector<std::string> images = {}, bool echo = true,
                 const std::string& display = {});
  /// The same for a prompt as the queue holds it (a rewind it carries is
  /// the caller's).
  void _run_prompt(QueuedPrompt prompt);
  /// Runs a shell command typed after "!" and shows its output.
  void _run_bash(const std::string& command);
  void _enqueue(QueuedPrompt prompt);
  void _render_queue();
  void _drain_queue();
  /// Stages an image file for the next prompt ("[Image #n] " typed at the
  /// cursor when placeholder); false when path is no existing image.
  bool _attach_image(const std::string& path, bool placeholder = true);
  /// Ctrl+V: the clipboard's image, else its text, read off the UI thread.
  void action_paste_image();
  void _push_history(const std::string& text);
  /// Reloads the history from the history file and ends browsing.
  void _reset_history();
  void _seed_history_from_session();
  const std::vector<std::string>& history() const { return composer_.history.entries(); }
  void _vim_toggle();
  void _vim_set_mode(VimMode mode);
  const ComposerState& composer_state() const { return composer_; }
  /// Voice input's side of the dictation keys (none: the keys type).
  void set_dictation(std::unique_ptr<DictationKeys> keys);

  // ---- slash commands, Ctrl+C and the mouse (kestrove_app_commands.cpp) ----
  /// Runs one command line ("/name args").
  void _handle_slash(const std::string& text);
  void _handle_mouse(const std::string& args);
  void _handle_chrome(const std::string& args);
  void _handle_headed(const std::string& args);
  void after_mouse(const termkit::MouseEvent& event) override;
  void on_selection(const std::string& text) override;
  bool natural_scroll() const { return natural_scroll_; }

  void _interrupt();
  void action_smart_interrupt();
  void _resume(const std::string& session_id);
  void _pick_cancelled();

  // ---- the Code link (kestrove_app_code.cpp) ----
  // The link itself lives on the UI thread; everything that may block
  // (connect, sends, the diff, close) runs on one sender thread in the
  // order it was asked for, and the link's callbacks post to the UI thread.
  /// Attaches a new link under the current session's id (replacing an
  /// attached one); nothing when Code is off or nobody is signed in.
  void _attach_code();
  /// Forgets the attached link: approvals stop racing it, and the status
  /// "completed" and its close go out off the UI thread. Whether one was
  /// attached.
  bool _drop_code();
  /// Queues fn with the attached link for the sender thread, after every
  /// earlier send (nothing without a link). Failures are ignored.
  void _code_send(std::function<void(link::CodeSession&)> fn);
  /// The attached link (null: none).
  const std::shared_ptr<link::CodeSession>& code() const { return code_; }
  /// Mirrors the whole conversation to the link.
  void _code_backfill();
  /// A prompt from a surface: attachments land off the UI thread, then it
  /// runs or is queued.
  void _code_prompt(const std::string& text, const engine::Json& attachments, std::optional<std::int64_t> edit_index);
  /// Drops the ordinal-th user turn and everything after it.
  void _rewind_user_turn(long ordinal);
  /// A configuration from a surface: now, or at the run's end while busy.
  void _code_config(const CodeConfig& change);
  void _apply_config(const CodeConfig& change);
  /// A pull request asked for by a surface (worker "code_pr").
  void _code_create_pr();
  /// The finish settlement: the diff counts and the review status.
  void _code_mark_finished();
  /// The start and the end of a run, mirrored.
  void _code_run_started(const std::string& shown, const engine::Json& attachments);
  void _code_run_ended();
  friend void code_mark_backfill(CodeTarget& target);
  void _fire_due_schedules();
  void _fire_peer_messages();

  // ---- the bridge's side (TuiUI) ----
  /// What the agent does now; written by the agent's thread, read by the
  /// busy tick. Thread-safe; the last write wins.
  void set_busy_action(std::string action);
  std::string busy_action() const;
  /// Opens one of the agent's question dialogs (approval, change,
  /// interview) for the current run: keys within the dialog grace (which
  /// each key starts again) go on to the composer, as they were typed for
  /// it, and a stop or the application leaving closes it, answering "no
  /// result". Answers its handle. UI thread.
  template <class V>
  termkit::ViewHandle open_agent_dialog(std::unique_ptr<V> dialog,
                                        std::function<void(std::optional<typename V::Result>)> answer) {
    const termkit::ViewHandle h = handle_of(*dialog);
    dialog->set_key_grace(services_.dialog_grace, [this](const termkit::Event& e) { _composer_takes(e); });
    approvals_.push_back(h);
    push_view(std::move(dialog), [this, h, answer = std::move(answer)](std::optional<typename V::Result> r) {
      forget_approval(h);
      answer(std::move(r));
    });
    return h;
  }
  /// A key or paste kept from a dialog during its grace, given to the
  /// composer as if it had the focus.
  void _composer_takes(const termkit::Event& event);
  /// The agent's question dialogs still open (UI thread).
  std::size_t open_approvals() const;
  /// The remote surface that approvals race against (null: none).
  /// Thread-safe.
  std::shared_ptr<ApprovalLink> approval_link() const;
  void set_approval_link(std::shared_ptr<ApprovalLink> link);

  // ---- dialogs (kestrove_app_dialogs.cpp) ----
  /// Opens the rewind picker over the agent's user turns (nothing while
  /// busy or without an agent).
  void _open_rewind();
  /// Rewinds to the chosen turn's message index and puts its text back
  /// into the composer (nothing for none).
  void _do_rewind(std::optional<long> index);
  /// The model picker over the available models; a choice is switched to.
  void _open_model_picker();
  /// The mode picker over the cycle's modes; a choice is set.
  void _open_mode_picker();
  /// The rule editor; the agent reloads its rules when it closes.
  void _open_permissions();

  // ---- the Remote Control panel and /connect (kestrove_app_code_panel.cpp) ----
  /// Opens the Remote Control panel for the link as it is now.
  void _open_remote_control();
  /// The panel's "Disconnect this session": drops the link and says so.
  void _detach_code();
  /// /connect and the panel's "Reconnect this session": marks the device
  /// connected again and attaches a link when none is attached.
  void _reconnect_code();

  // ---- the framework's hooks ----
  void on_mount() override;
  void on_unmount() override;
  void on_stopped() override;
  void on_worker_state_changed(termkit::Worker& worker, termkit::WorkerState state) override;
  void on_worker_returned(termkit::Worker& worker) override;
  bool on_key(const termkit::KeyEvent& key) override;
  std::vector<termkit::Command> get_system_commands() override;

  /// Starts a named worker with its options from the worker table.
  termkit::WorkerPtr start_worker(const std::string& name, termkit::WorkerBody body);

 private:
  double now() const;
  std::shared_ptr<AgentSlot> build_slot();
  void _connect_mcp_bg(std::shared_ptr<AgentSlot> slot);
  void wire_composer();
  bool _on_prompt_key(const termkit::KeyEvent& key);
  void _on_prompt_changed();
  void _update_slash_menu();
  void _render_slash_menu();
  void _slash_complete(bool run);
  void _update_at_menu();
  void _at_insert();
  void _render_attachments();
  bool _paste_text(const std::string& text);
  void _history_step(int step);
  void _vim_key(const std::string& key);
  void _switch_local_worker(const std::string& model_id, bool startup, const termkit::Worker& worker);
  void retire(std::shared_ptr<AgentSlot> old);
  /// Stops serving the offline model was, unless now uses the same file.
  void _stop_old_offline_server(const std::string& was, const std::string& now);
  void install_timers();
  bool _run_any_time(const std::string& name, const std::string& args);
  bool _run_builtin(const std::string& name, const std::string& args);
  void _cmd_clear();
  void _cmd_grounded(const std::string& args);
  /// The warning for a value a command does not take, naming it.
  void _not_a_value(const std::string& command, const std::string& value, const std::string& hint);
  void _cmd_mode(const std::string& args);
  void _cmd_design(const std::string& args);
  void _cmd_research(const std::string& args);
  void _cmd_compact();
  void _cmd_agents(const std::string& args);
  void _cmd_version();
  void _cmd_skills(const std::string& args);
  void _cmd_workflow(const std::string& name, const std::string& args);
  void _cmd_schedule(const std::string& args);
  void _cmd_copy(const std::string& args);
  void _copy_selection(const std::string& text);
  /// Status lines from a worker thread, in order (dropped once the loop
  /// has closed).
  void _status_from_worker(const std::string& msg);
  // A surface's prompt once its attachments have landed.
  void _code_prompt_ready(const std::string& text, std::vector<std::string> images,
                          const std::vector<std::string>& files, engine::Json descriptions,
                          std::optional<std::int64_t> edit_index);
  // The link's end when the application leaves: callbacks stop reaching
  // it, and the queued sends and the close run (bounded).
  void _code_shutdown();
  // The sender threads and the callbacks' target, made on first use.
  void ensure_code_threads();
  std::string folder() const;
  void forget_approval(termkit::ViewHandle h);

  engine::SharedConfig config_;
  // The mode the user chose (at start, or since on this screen): the
  // loosest a Code surface may ask for.
  std::string user_mode_ = config_.snapshot().permission_mode;
  TuiServices services_;
  MainScreen widgets_;
  // The older part of a replayed conversation: its records, of which
  // [lo, hi) have their lines in the transcript (a window, at most
  // REPLAY_WINDOW records, that follows the view). The lines of record i
  // take the ids reserved for it from first_id (two a record). Records
  // above the window are made when the view comes near the top; those
  // between it and the newest lines have a ReplayGap (gap, the last id
  // reserved for the records) standing in their place.
  struct ReplayBacklog {
    ReplayRecords records;
    std::size_t lo = 0, hi = 0;
    termkit::LogView::ItemId gap = 0;
    termkit::LogView::ItemId first_id = 0;
    // The older part of a session resumed newest first, until it arrives:
    // its records are not known yet, and a scroll up to them
    // waits, to be served when they come (want_all: all of them).
    bool waiting = false;
    bool wanted = false;
    bool want_all = false;
    std::uint32_t reserved = 0;  // ids reserved from first_id
  };
  std::unique_ptr<ReplayBacklog> backlog_;
  bool older_posted_ = false;
  std::uint64_t replay_generation_ = 0;  // which replay a late older part belongs to
  bool resume_read_pending_ = false;     // its prompts seed the history when it arrives
  bool backfill_after_resume_ = false;   // the Code surfaces' backfill, too
  void _install_want_older();
  // Makes the count records under the window, in the gap's place.
  void _replay_below(std::size_t count);
  // The first records at the top of the transcript, and the gap under them.
  void _replay_top();
  // The records near the view, when it comes within a few pages of some.
  void _replay_near_view();
  void _replay_record(const ReplayRecords& records, std::size_t i, const termkit::MarkdownPalette& palette,
                      const termkit::TextLook& answer_look);
  std::shared_ptr<AgentSlot> slot_;
  // Why there is no agent, when the sign-in is the cause (else empty).
  std::string sign_in_advice_;
  std::vector<std::shared_ptr<AgentSlot>> retired_;  // replaced, closing on a worker
  std::unique_ptr<TuiUI> setup_ui_;                  // reports of the offline set-up

  bool busy_ = false;
  termkit::TimerId busy_timer_ = 0;
  double busy_started_ = 0;
  bool run_started_ = false;  // a run has started since launch
  int spin_i_ = 0;
  // When answer text last arrived and the spinner last turned.
  std::chrono::steady_clock::time_point text_at_{}, spun_at_{};
  std::string busy_label_ = "Working";
  mutable std::mutex busy_action_mu_;
  std::string busy_action_;
  long busy_tok0_ = 0;
  int ctx_pct_ = 0;
  std::optional<std::string> open_on_done_;
  std::optional<std::string> research_out_;
  std::string bash_cmd_;
  std::deque<QueuedPrompt> queue_;
  std::optional<std::uint32_t> queue_line_;
  ComposerState composer_;
  double last_ctrlc_ = 0;
  std::vector<termkit::ViewHandle> approvals_;
  mutable std::mutex link_mu_;
  std::shared_ptr<ApprovalLink> approval_link_;
  std::vector<termkit::TimerId> timers_;
  std::deque<termkit::LogView::ItemId> last_results_;
  // The Code link (see _attach_code).
  std::shared_ptr<link::CodeSession> code_;
  bool code_titled_ = false;
  std::optional<CodeConfig> pending_config_;
  bool backfill_after_task_ = false;
  std::weak_ptr<link::AgentPeers> code_peers_;  // the agent given the link's peer directory
  std::shared_ptr<CodeSender> code_tx_;          // the link's slow steps, in order
  std::shared_ptr<CodeSender> code_land_;        // landing a surface's attachments, in order
  std::shared_ptr<CodeTarget> code_target_;      // the callbacks' way back to the UI thread
  int code_landing_ = 0;                         // surface prompts still landing
  std::optional<termkit::LogView::ItemId> think_cur_;
  bool natural_scroll_ = false;
};

}  // namespace kestrove::tui
