// The full-screen application's slash commands, Ctrl+C, and copying on the
// mouse: the dispatcher and the effects of each command. Parsing and texts
// that need no application live in slash_commands.cpp.
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/agents/research.hpp"
#include "kestrove_cli/agents/scheduler.hpp"
#include "kestrove_cli/agents/workflow.hpp"
#include "kestrove_cli/agents/workflow_run.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/agent_task_context.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/commands.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/engine/skills.hpp"
#include "kestrove_cli/tui/agent_slot.hpp"
#include "kestrove_cli/tui/bridge.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/voice_dictation.hpp"
#include "kestrove_cli/tui/worker_table.hpp"

namespace kestrove::tui {

using termkit::StyledText;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view BUSY = "Busy — finish the current task first.";

// The first word and the trimmed rest.
std::pair<std::string, std::string> split_once(const std::string& text) {
  const std::string t = common::trim(text);
  const auto sp = t.find_first_of(" \t\r\n");
  if (sp == std::string::npos) return {t, {}};
  return {t.substr(0, sp), common::trim(t.substr(sp))};
}

}  // namespace

// ---------------------------------------------------------------- dispatch

void KestroveApp::_handle_slash(const std::string& text) {
  const SlashLine line = parse_slash(text);
  if (runs_any_time(line.name)) {
    _run_any_time(line.name, line.args);
    return;
  }
  if (busy_) {
    notify(std::string(BUSY), {}, "warning");
    return;
  }
  if (!slot_) {
    // Choosing a model is how an application without one gets going.
    if (line.name == "model" && !_setting_up_model()) _run_builtin(line.name, line.args);
    else _notify_no_agent();
    return;
  }
  if (_run_builtin(line.name, line.args)) return;
  const fs::path dir = folder();
  if (auto skill = engine::get_skill(dir, line.name)) {
    _run_task(skill_prompt(skill->name, engine::render(*skill), line.args));
    return;
  }
  if (auto tmpl = engine::load_custom_command(line.name, dir)) {
    _run_task(engine::render_custom_command(*tmpl, line.args));
    return;
  }
  notify("Unknown command: /" + line.name + "  (try /help)", {}, "warning");
}

bool KestroveApp::_run_any_time(const std::string& name, const std::string& args) {
  if (name == "quit" || name == "exit" || name == "q") {
    exit(0);
  } else if (name == "help" || name == "?" || name.empty()) {
    add_line(StyledText(std::string(engine::BUILTIN_HELP), fg(colors::DIM)), LineClass::status);
  } else if (name == "cwd") {
    add_status(folder());
  } else if (name == "agents") {
    _cmd_agents(args);
  } else if (name == "version") {
    _cmd_version();
  } else if (name == "scroll") {
    const auto natural = natural_scroll_wanted(args, natural_scroll_);
    if (!natural) {
      _not_a_value("scroll", args, "use /scroll natural, /scroll traditional, or /scroll alone to switch");
      return true;
    }
    natural_scroll_ = *natural;
    log().set_natural_scroll(natural_scroll_);
    add_status(std::string("Scroll: ") + (natural_scroll_ ? "natural" : "traditional"));
  } else if (name == "image") {
    if (args.empty()) {
      notify("Usage: /image <path-to-image>", {}, "warning");
    } else if (_attach_image(args, false)) {
      add_status("Attached image #" + std::to_string(composer_.pending_images.size()) + " — add a message and send.");
    } else {
      notify("Not a readable image: " + args, {}, "warning");
    }
  } else if (name == "vim") {
    _vim_toggle();
    _focus_prompt();
  } else if (name == "unattended") {
    const auto on = unattended_wanted(args);
    if (!on) {
      notify(std::string(UNATTENDED_USAGE), {}, "warning");
    } else if (*on) {
      _set_mode("bypassPermissions");
      notify("Unattended ON: ordinary approval prompts are off. Deny rules, the dangerous-shell guard, and "
             "browser JS-eval confirmation still apply.",
             {}, "warning");
    } else {
      _set_mode("auto");
      add_status("Unattended off — back to auto (deny/dangerous guards unchanged).");
    }
    _focus_prompt();
  } else {
    return false;
  }
  return true;
}

bool KestroveApp::_run_builtin(const std::string& name, const std::string& args) {
  if (name == "clear") {
    _cmd_clear();
  } else if (name == "voice") {
    voice_command(*this, args);
  } else if (name == "rc" || name == "remote-control" || name == "remote") {
    _open_remote_control();
  } else if (name == "connect") {
    _reconnect_code();
  } else if (name == "model") {
    if (!args.empty()) _switch_model(args);
    else _open_model_picker();
  } else if (name == "mode") {
    _cmd_mode(args);
  } else if (name == "grounded") {
    _cmd_grounded(args);
  } else if (name == "init") {
    _run_task(std::string(engine::INIT_PROMPT));
  } else if (name == "design") {
    _cmd_design(args);
  } else if (name == "research") {
    _cmd_research(args);
  } else if (name == "artifacts") {
    _list_artifacts();
  } else if (name == "artifact") {
    const auto [first, rest] = split_once(args);
    if (args.empty()) _list_artifacts();
    else if (common::to_lower(first) == "open" && rest.empty()) notify("Usage: /artifact open <id>", {}, "warning");
    else if (common::to_lower(first) == "open") _open_artifact(rest);
    else _open_artifact(args);
  } else if (name == "share" || name == "unshare") {
    if (args.empty()) notify("Usage: /" + name + " <artifact name or id>", {}, "warning");
    else _share_artifact(args, name == "share");
  } else if (name == "permissions" || name == "perms") {
    _open_permissions();
  } else if (name == "compact") {
    _cmd_compact();
  } else if (name == "undo") {
    std::string said;
    try {
      said = slot_->agent().undo();
    } catch (const std::exception& e) {
      said = std::string("Undo failed: ") + e.what();
    }
    add_line(StyledText(said, status_style("yellow")), LineClass::status);
  } else if (name == "branch") {
    std::string id;
    try {
      id = slot_->agent().fork_session();
    } catch (const std::exception& e) {
      notify("Error: " + std::string(e.what()), {}, "error");
      return true;
    }
    _refresh_subtitle();
    add_status("Branched into a new session (" + id + ") — the original is untouched.");
  } else if (name == "resume") {
    if (!args.empty()) _resume(args);
    else _open_session_browser();
  } else if (name == "skills") {
    _cmd_skills(args);
  } else if (name == "workflow" || name == "workflows") {
    const auto [wf, wf_args] = split_once(args);
    _cmd_workflow(name == "workflows" ? std::string() : wf, wf_args);
  } else if (name == "schedule") {
    _cmd_schedule(args);
  } else if (name == "mouse") {
    _handle_mouse(args);
  } else if (name == "copy") {
    _cmd_copy(args);
  } else if (name == "chrome") {
    _handle_chrome(args);
  } else if (name == "headed") {
    _handle_headed(args);
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- the commands

void KestroveApp::_status_from_worker(const std::string& msg) {
  try {
    _call_ui([this, msg] { add_line(StyledText("· " + msg, fg(colors::DIM)), LineClass::status); });
  } catch (const termkit::LoopClosed&) {
  }
}

void KestroveApp::_cmd_clear() {
  std::shared_ptr<AgentSlot> slot = _build_slot_or_notify();
  if (!slot || !_swap_in_agent(std::move(slot))) return;
  set_todos({});
  _update_ctx_meter();
  add_status("Started a fresh conversation");
}

void KestroveApp::_not_a_value(const std::string& command, const std::string& value, const std::string& hint) {
  notify("Not a /" + command + " value: " + console::printable(common::cp_prefix(common::trim(value), 40)) + " — " +
             hint,
         {}, "warning");
}

void KestroveApp::_cmd_grounded(const std::string& args) {
  const auto wanted = grounded_wanted(args);
  if (!wanted) {
    _not_a_value("grounded", args, "use /grounded on or /grounded off");
    return;
  }
  const bool on = *wanted;
  config_.update([&](engine::Config& c) { c.grounded = on; });
  std::optional<std::vector<engine::Json>> conversation;
  try {
    conversation = slot_->agent().adapter().dump_messages();
  } catch (...) {
  }
  std::shared_ptr<AgentSlot> slot = _build_slot_or_notify();
  if (!slot) return;
  if (conversation) {
    try {
      slot->agent().adapter().restore_messages(*conversation);
    } catch (...) {
    }
  }
  if (!_adopt_agent(std::move(slot))) return;
  _update_ctx_meter();
  add_status(std::string("Strict grounding: ") + (on ? "on — I will only assert facts I can source" : "off"));
  _focus_prompt();
}

void KestroveApp::_cmd_mode(const std::string& args) {
  if (args.empty()) {
    _open_mode_picker();
    return;
  }
  if (common::to_lower(args) == "unattended") {
    _set_mode("bypassPermissions");
    return;
  }
  for (auto m : engine::ALL_MODES) {
    if (m == args) {
      _set_mode(std::string(m));
      return;
    }
  }
  std::string modes;
  for (auto m : engine::MODES) modes += (modes.empty() ? "" : ", ") + std::string(m);
  notify("Modes: " + modes + ", unattended", {}, "warning");
}

void KestroveApp::_cmd_design(const std::string& args) {
  if (args.empty()) {
    notify("Usage: /design <what to design>", {}, "warning");
    return;
  }
  const std::string out = (fs::path(folder()) / ("kestrove-design-" + local_stamp() + ".html")).string();
  open_on_done_ = out;
  _run_task(engine::fill_design_prompt(args, out));
}

void KestroveApp::_cmd_research(const std::string& args) {
  if (args.empty()) {
    notify("Usage: /research <question>", {}, "warning");
    return;
  }
  busy_ = true;
  _start_busy("Researching");
  add_line(StyledText("/research " + args), LineClass::user);
  log().jump_to_latest();
  research_out_ = (fs::path(folder()) / ("research-" + local_stamp() + ".md")).string();
  const engine::Config c = config_.snapshot();
  start_worker("research", [this, c, args](termkit::Worker&) {
    std::string report = agents::deep_research(c, args, 5, [this](const std::string& m) { _status_from_worker(m); });
    return std::any(std::move(report));
  });
}

void KestroveApp::_cmd_compact() {
  busy_ = true;
  _start_busy("Compacting");
  add_line(StyledText("· compacting conversation…", fg(colors::DIM)), LineClass::status);
  auto slot = slot_;
  start_worker("agent", [this, slot](termkit::Worker& w) {
    std::optional<StyledText> result;
    slot->exclusive([&] {
      if (w.is_cancelled()) return;
      // A limit of one token forces the compaction. The result line is the
      // inline front end's. A stop ends the summary request and changes
      // nothing; the stop's own line is all that is said.
      engine::ThreadCancelScope stop_scope([&w] { return w.is_cancelled(); });
      try {
        engine::Adapter& adapter = slot->agent().adapter();
        const std::optional<int> n = adapter.maybe_compact(1);
        if (w.is_cancelled()) return;
        const std::string failure = n ? std::string() : adapter.compaction_failure();
        if (!failure.empty())
          result = StyledText("compact failed: " + failure, fg(colors::YELLOW));
        else
          result = StyledText(n && *n > 0 ? "compacted " + std::to_string(*n) + " earlier messages"
                                          : std::string("nothing to compact yet"),
                              fg(colors::DIM));
      } catch (const std::exception& e) {
        if (!w.is_cancelled()) result = StyledText(std::string("compact failed: ") + e.what(), fg(colors::YELLOW));
      }
    });
    if (result) post([this, line = std::move(*result)] { add_line(line, LineClass::status); });
    return std::any();
  });
}

void KestroveApp::_cmd_agents(const std::string& args) {
  if (!slot_) {
    notify("No active agent session.", {}, "warning");
    return;
  }
  const AgentsArgs a = parse_agents_args(args);
  if (a.kind == AgentsArgs::usage) {
    notify("Usage: /agents send <name> <message>", {}, "warning");
    return;
  }
  // The peer directory may wait on the relay: never on the UI thread.
  auto slot = slot_;
  start_worker("peers", [this, slot, a](termkit::Worker&) {
    engine::Agent& agent = slot->agent();
    auto peers = agent.services().peers;
    const engine::AgentTaskContext task(agent);
    const engine::TaskContext& ctx = task.ctx;
    StyledText out;
    if (a.kind == AgentsArgs::send) {
      std::string said;
      try {
        said = peers ? peers->send(ctx, a.peer, a.message) : "ERROR: peer messaging is not available";
      } catch (const std::exception& e) {
        said = std::string("ERROR: ") + e.what();
      }
      out = StyledText(said, fg(colors::DIM));
    } else {
      std::vector<std::string> rows;
      try {
        if (peers) rows = peers->list_rows(ctx);
      } catch (...) {
      }
      if (rows.empty()) {
        out = StyledText("No other Kestrove agent sessions are reachable. Open `kestrove` in another "
                         "repo/terminal and it will appear here.",
                         fg(colors::DIM));
      } else {
        std::string text = std::to_string(rows.size()) +
                           " peer agent(s) — message one with /agents send <name> <message>:";
        for (const auto& r : rows) text += "\n  • " + r;
        out = StyledText(text, fg(colors::DIM));
      }
    }
    post([this, out] { add_line(out, LineClass::status); });
    return std::any();
  });
}

void KestroveApp::_cmd_version() {
  StyledText line;
  line.append("Kestrove CLI v" + services_.version, fg({}, termkit::ATTR_BOLD));
  std::optional<std::string> staged;
  if (services_.staged_version) {
    try {
      staged = services_.staged_version();
    } catch (...) {
    }
  }
  if (staged && !staged->empty()) {
    line.append("  ");
    line.append("⬆ v" + *staged + " downloaded — relaunch (Ctrl+Q) to use it.", fg(colors::YELLOW));
  }
  line.append("  ");
  line.append("(checking feed…)", fg(colors::DIM));
  add_line(line, LineClass::status);
  if (!services_.latest_version) return;
  auto latest = services_.latest_version;
  auto newer = services_.is_newer;
  const std::string mine = services_.version;
  start_worker("version", [this, latest, newer, mine](termkit::Worker&) {
    std::optional<std::string> v;
    try {
      v = latest();
    } catch (...) {
      return std::any();
    }
    if (!v || v->empty()) return std::any();
    const bool is_newer = newer && newer(*v, mine);
    post([this, v = *v, is_newer] {
      if (is_newer)
        add_line(StyledText("v" + v + " available — run `kestrove update`, then relaunch.", fg(colors::YELLOW)),
                 LineClass::status);
      else add_line(StyledText("up to date (latest v" + v + ").", fg(colors::DIM)), LineClass::status);
    });
    return std::any();
  });
}

void KestroveApp::_cmd_skills(const std::string& args) {
  const fs::path dir = folder();
  const auto [sub, rest] = split_once(args);
  if (common::to_lower(sub) == "new") {
    const std::string name = skill_folder_name(rest);
    if (name.empty()) {
      // A name with nothing usable left would write a skill without a name.
      notify("Usage: /skills new <name>  (letters, digits, - and _)", {}, "warning");
      return;
    }
    const fs::path folder_path = dir / ".kestrove" / "skills" / name;
    const fs::path file = folder_path / "SKILL.md";
    std::error_code ec;
    fs::create_directories(folder_path, ec);
    if (fs::exists(file, ec)) {
      notify(file.string() + " already exists.", {}, "warning");
      return;
    }
    std::ofstream out(file, std::ios::binary);
    out << skill_scaffold(name);
    out.close();
    if (!out) {
      notify("Couldn't write " + file.string(), {}, "error");
      return;
    }
    add_status("Created skill → " + file.string());
    return;
  }
  const auto skills = engine::load_skills(dir);
  StyledText t;
  t.append("Skills", fg({}, termkit::ATTR_BOLD));
  if (skills.empty()) {
    t.append("\n  (none) — /skills new <name> to scaffold");
  } else {
    for (const auto& s : skills) t.append("\n  /" + s.name + " [" + s.source + "] — " + s.description);
    t.append("\n");
    t.append("/skills new <name> to scaffold", fg(colors::DIM));
  }
  add_line(t, LineClass::status);
}

void KestroveApp::_cmd_workflow(const std::string& name, const std::string& args) {
  if (name.empty()) {
    StyledText t;
    t.append("Workflows", fg({}, termkit::ATTR_BOLD));
    const auto list = agents::list_workflows(folder());
    if (list.empty()) t.append("\n  (none)");
    for (const auto& w : list) t.append("\n  /workflow " + w.name + " <args> — " + w.description);
    t.append("\n");
    t.append("The model can also run these when you ask to 'orchestrate' / 'run a workflow'.", fg(colors::DIM));
    add_line(t, LineClass::status);
    return;
  }
  busy_ = true;
  _start_busy("Orchestrating");
  add_line(StyledText("/workflow " + name + " " + args), LineClass::user);
  log().jump_to_latest();
  auto slot = slot_;
  start_worker("workflow", [this, slot, name, args](termkit::Worker& w) {
    std::string result;
    slot->exclusive([&] {
      if (w.is_cancelled()) return;
      // The worker's own cancel is this run's stop, whatever came before.
      result = agents::run_workflow_command(
          slot->agent(), name, args, [this](const std::string& m) { _status_from_worker(m); },
          [&w] { return w.is_cancelled(); });
    });
    return std::any(std::move(result));
  });
}

void KestroveApp::_cmd_schedule(const std::string& args) {
  const auto [sub_raw, rest] = split_once(args);
  const std::string sub = sub_raw.empty() ? "list" : common::to_lower(sub_raw);
  const std::string usage = "Usage: /schedule add \"<prompt>\" <when> | list | remove <id>";
  // A job file that could not be used is named: when listing, and when a
  // change keeps it aside.
  agents::Scheduler scheduler(agents::Scheduler::default_file(), agents::epoch_now,
                              [this](const std::string& m) { notify(m, {}, "warning"); });
  const fs::path dir = folder();
  if (sub == "list") {
    std::vector<agents::ScheduledJob> jobs;
    try {
      if (const std::string problem = scheduler.problem(); !problem.empty()) notify(problem, {}, "warning");
      jobs = scheduler.list_jobs(dir);
    } catch (...) {
    }
    StyledText t;
    t.append("Scheduled tasks", fg({}, termkit::ATTR_BOLD));
    if (jobs.empty()) t.append("\n  (none) — /schedule add \"<prompt>\" every 24h");
    const double now = agents::epoch_now();
    for (const auto& j : jobs) t.append("\n" + schedule_row(j.id, j.interval, j.next_run, now, j.prompt));
    add_line(t, LineClass::status);
  } else if (sub == "remove" && !rest.empty()) {
    try {
      if (scheduler.remove_job(rest)) add_status("Removed.");
      else notify("No such job.", {}, "warning");
    } catch (const std::exception& e) {
      notify("Couldn't save the schedule: " + std::string(e.what()), {}, "error");
    }
  } else if (sub == "add" && !rest.empty()) {
    const auto parsed = parse_schedule_add(rest);
    if (!parsed) {
      notify("Usage: /schedule add \"<prompt>\" every 24h | in 2h | at <ISO>", {}, "warning");
      return;
    }
    try {
      const auto job = scheduler.add_job(dir, parsed->prompt, parsed->when);
      add_status("Scheduled " + job.id + " (" + parsed->when + ").");
    } catch (const std::invalid_argument& e) {
      notify("Bad schedule: " + std::string(e.what()), {}, "warning");
    } catch (const std::exception& e) {
      notify("Couldn't save the schedule: " + std::string(e.what()), {}, "error");
    }
  } else {
    notify(usage, {}, "warning");
  }
}

void KestroveApp::_cmd_copy(const std::string& args) {
  std::vector<engine::Json> messages;
  try {
    messages = slot_->agent().adapter().dump_messages();
  } catch (...) {
  }
  const auto candidates = copy_candidates(messages);
  if (candidates.empty()) {
    add_line(StyledText("Nothing to copy yet.", fg(colors::DIM)), LineClass::status);
    return;
  }
  std::string missing;
  const auto pick = pick_copy(candidates, args, &missing);
  if (!pick) {
    add_line(StyledText("No message #" + missing + " (have " + std::to_string(candidates.size()) +
                            ").",
                        fg(colors::YELLOW)),
             LineClass::status);
    return;
  }
  const CopyCandidate c = candidates[*pick];
  _clipboard_copy(c.text, [this, c](bool ok) {
    if (ok)
      add_line(StyledText("✓ copied the " + c.role + " message (" + std::to_string(common::cp_count(c.text)) +
                              " chars) to the clipboard",
                          fg(colors::DIM)),
               LineClass::status);
    else add_line(StyledText("Couldn't copy to the clipboard.", fg(colors::YELLOW)), LineClass::status);
  });
}

// ---------------------------------------------------------------- idle deliveries

void KestroveApp::_fire_due_schedules() {
  if (busy_ || !slot_) return;
  std::optional<agents::ScheduledJob> job;
  try {
    job = agents::Scheduler().take_due_job(folder());
  } catch (...) {
  }
  if (!job) return;
  add_line(StyledText(agents::fired_line(*job), fg(colors::DIM)), LineClass::status);
  _run_task(job->prompt);
}

void KestroveApp::_fire_peer_messages() {
  if (busy_ || !slot_ || !services_.drain_peer_inbox) return;
  std::vector<PeerNote> notes;
  try {
    notes = services_.drain_peer_inbox(slot_->agent().session_id());
  } catch (...) {
  }
  if (notes.empty()) return;
  _run_task(peer_prompt(notes), {}, true, peer_display(notes));
}

// ---------------------------------------------------------------- Ctrl+C and the mouse

void KestroveApp::_interrupt() {
  if (slot_) {
    try {
      slot_->agent().request_cancel();
    } catch (...) {
    }
  }
  // A stopped run's questions are refused, so its thread can return and the
  // next run is not held up behind an unanswered dialog.
  auto open = std::move(approvals_);
  approvals_.clear();
  for (auto h : open) close_view(h);
  // A shell command, a workflow and an offline model's download stop too:
  // a stopped "bash" worker ends the command's process group, a workflow
  // and a download watch their worker.
  for (auto& w : workers().running()) {
    const std::string& n = w->name();
    if (n == "agent" || n == "research" || n == "bash" || n == "workflow" || n == "local-setup")
      workers().cancel(w);
  }
  add_status("Interrupting… (finishing the current step)");
}

void KestroveApp::_copy_selection(const std::string& text) {
  _clipboard_copy(text, [this](bool ok) {
    if (ok) add_status("✓ copied selection");
    else notify("Couldn't copy to clipboard.", {}, "warning");
  });
}

void KestroveApp::action_smart_interrupt() {
  if (widgets_.prompt && prompt().has_focus() && prompt().model().has_selection()) {
    const std::string sel = prompt().model().selected_text();
    if (!common::is_blank(sel)) {
      _copy_selection(sel);
      return;
    }
  }
  const std::string sel = selected_text();
  if (!common::is_blank(sel)) {
    _copy_selection(sel);
    return;
  }
  if (busy_ || _setting_up_model()) {
    _interrupt();
    return;
  }
  const double t = now();
  if (last_ctrlc_ > 0 && t - last_ctrlc_ < 1.5) {
    exit(0);
    return;
  }
  last_ctrlc_ = t;
  add_status("Press Ctrl+C again to exit.");
}

void KestroveApp::on_selection(const std::string&) {
  // Copied on the button's release (after_mouse), with a notice.
}

void KestroveApp::after_mouse(const termkit::MouseEvent& e) {
  if (e.button == termkit::MouseButton::wheel_up || e.button == termkit::MouseButton::wheel_down) return;
  if (e.action == termkit::MouseAction::release) {
    const std::string sel = selected_text();
    if (common::cp_count(common::trim(sel)) >= 2) _copy_selection(sel);
    return;
  }
  if (e.action != termkit::MouseAction::press) return;
  if (view_count() > 1 || !selected_text().empty() || !widgets_.prompt) return;
  if (!prompt().has_focus()) prompt().focus();
}

}  // namespace kestrove::tui
