// The inline front end's slash commands and numbered pickers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/signals.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/account/artifact.hpp"
#include "kestrove_cli/agents/agents.hpp"
#include "kestrove_cli/agents/research.hpp"
#include "kestrove_cli/agents/scheduler.hpp"
#include "kestrove_cli/agents/workflow.hpp"
#include "kestrove_cli/agents/workflow_run.hpp"
#include "kestrove_cli/browser/browser_tools.hpp"
#include "kestrove_cli/console/inline_session.hpp"
#include "kestrove_cli/engine/commands.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/engine/skills.hpp"

namespace kestrove::console {

namespace fs = std::filesystem;
using common::Span;
using Json = nlohmann::ordered_json;

namespace {

// A number two wide, as the numbered lists show it.
std::string num2(std::size_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? " " + s : s;
}

std::string json_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Span dim(std::string text) { return {printable(text), "dim", ""}; }
Span styled(std::string text, const char* style) { return {printable(text), style, ""}; }

// The report written beside the project, or an error.
bool write_report(const fs::path& path, const std::string& text, std::string* error) {
  return common::atomic_write(path, text, std::nullopt, error);
}

}  // namespace

bool InlineSession::slash_command(const std::string& entry) {
  const std::string body = entry.substr(1);
  const std::size_t cut = body.find_first_of(" \t");
  const std::string cmd = common::to_lower(body.substr(0, cut));
  const std::string arg = cut == std::string::npos ? std::string() : common::trim(body.substr(cut));
  if (cmd == "quit" || cmd == "exit" || cmd == "q") return false;
  const fs::path cwd = config().snapshot().cwd;
  InlineUI& out = ui();
  try {
    if (cmd == "help") {
      out.line({styled("Commands", "bold")});
      for (const auto& [name, description] : engine::list_slash_commands(cwd))
        out.line({{"  ", "", ""}, styled("/" + name, "cyan"), dim(" — " + description)});
      out.line({dim("  @file to include a file · !cmd to run a shell command · Ctrl+V paste image · Ctrl+C interrupt")});
    } else if (cmd == "clear") {
      replace_agent([](engine::Config& c) { c.resume.reset(); });
      out.line({dim("— cleared —")});
    } else if (cmd == "model") {
      if (!arg.empty()) {
        if (agent().set_model(arg)) out.line({dim("model → " + arg)});
        else out.line({dim("already on " + arg)});
        // A custom id may well be valid, so it is used; a typo should not
        // pass unnoticed, though.
        const std::vector<std::string> known = engine::available_models();
        if (std::find(known.begin(), known.end(), arg) == known.end())
          out.line({styled(arg + " is not a known model — it will be sent as given.", "yellow")});
      } else {
        const std::string current = config().snapshot().model;
        out.line({styled("Models", "bold"), dim(" (current: " + current + ")")});
        const std::vector<std::string> models = engine::available_models();
        for (std::size_t i = 0; i < models.size(); ++i) {
          std::vector<Span> row = {{"  ", "", ""}, styled(num2(i + 1), "cyan"), {" " + printable(models[i]), "", ""}};
          if (models[i] == current) row.push_back(styled(" ●", "green"));
          out.line(row);
        }
        if (auto n = pick_number(models.size())) {
          const std::string& id = models[*n - 1];
          if (agent().set_model(id)) out.line({dim("model → " + id)});
        }
      }
    } else if (cmd == "mode") {
      if (arg == "default" || arg == "acceptEdits" || arg == "plan" || arg == "auto") {
        config().update([&](engine::Config& c) { c.permission_mode = arg; });
        out.line({dim("mode → " + arg)});
      } else {
        out.line({dim("mode: " + config().permission_mode() + ". Use /mode default|acceptEdits|plan|auto")});
      }
    } else if (cmd == "resume" || cmd == "branch") {
      const auto sessions = engine::session::sessions_for_picker(cwd.string());
      if (sessions.empty()) {
        out.line({dim("No saved sessions for this folder.")});
      } else {
        out.line({styled("Resume a session", "bold")});
        const std::size_t shown = std::min<std::size_t>(sessions.size(), 30);
        for (std::size_t i = 0; i < shown; ++i) {
          // The row begins with the age of the last update.
          out.line({{"  ", "", ""}, styled(num2(i + 1), "cyan"), {" ", "", ""},
                    {printable(engine::session::session_row(sessions[i])), "", ""}});
        }
        if (auto n = pick_number(shown)) {
          const std::string id = sessions[*n - 1].id;
          const bool fork = cmd == "branch";
          replace_agent([&](engine::Config& c) {
            c.resume = id;
            c.fork = fork;
          });
        }
      }
    } else if (cmd == "vim") {
      const bool on = !editor().input().vi_mode();
      editor().input().set_vi_mode(on);
      out.line({dim(on ? "vim mode on" : "vim mode off")});
    } else if (cmd == "image") {
      std::string path = common::trim(arg);
      auto strip = [&](char q) {
        while (!path.empty() && path.front() == q) path.erase(0, 1);
        while (!path.empty() && path.back() == q) path.pop_back();
      };
      strip('"');
      strip('\'');
      if (path.starts_with("~")) path = common::home_dir().string() + path.substr(1);
      std::error_code ec;
      if (!path.empty() && fs::is_regular_file(path, ec)) {
        pending_images().push_back(path);
        out.line({dim("attached " + fs::path(path).filename().string() + " — send a message to include it")});
      } else {
        out.line({styled("usage: /image <path-to-image>", "yellow"), dim(" (or Ctrl+V to paste)")});
      }
    } else if (cmd == "artifacts") {
      std::vector<std::vector<Span>> rows;
      if (auto remote = account::list_remote(); remote && remote->is_array() && !remote->empty()) {
        for (const auto& a : *remote) {
          std::string title = json_text(a, "title");
          std::string key = json_text(a, "key");
          if (key.empty()) key = json_text(a, "id");
          if (key.empty()) key = json_text(a, "artifact_id");
          rows.push_back({styled("  ◈ ", "#ffa62b"), styled(title.empty() ? "Untitled" : title, "bold"),
                          dim(" · " + json_text(a, "type") + " · " + key)});
        }
      } else {
        for (const auto& a : account::list_local(cwd.string()))
          rows.push_back({styled("  ◈ ", "#ffa62b"), styled(a.key.empty() ? "Untitled" : a.key, "bold"),
                          dim(" · " + a.ext + " · " + a.key)});
      }
      if (rows.empty()) {
        out.line({dim("No artifacts yet.")});
      } else {
        out.line({styled("Artifacts", "bold")});
        for (std::size_t i = 0; i < rows.size() && i < 40; ++i) out.line(rows[i]);
        out.line({dim("/artifact open <id> to open in the browser")});
      }
    } else if (cmd == "artifact") {
      const std::size_t sp = arg.find_first_of(" \t");
      const std::string sub = common::to_lower(arg.substr(0, sp));
      const std::string ref = sp == std::string::npos ? std::string() : common::trim(arg.substr(sp));
      if (sub == "open" && !ref.empty()) {
        if (auto opened = account::open_ref(ref, cwd.string())) out.line({dim("opened " + *opened)});
        else out.line({styled("couldn't open that artifact", "yellow")});
      } else {
        out.line({dim("usage: /artifact open <id>")});
      }
    } else if (cmd == "agents") {
      std::vector<std::string> names;
      for (const auto& a : agents::load_agents(cwd)) names.push_back(a.name);
      out.line({styled("Sub-agent types ", "bold"), {printable(common::join(names, ", ")), "", ""}});
    } else if (cmd == "skills") {
      std::vector<std::string> names;
      for (const auto& s : engine::load_skills(cwd)) names.push_back(s.name);
      out.line({styled("Skills ", "bold"), {printable(common::join(names, ", ")), "", ""}});
    } else if ((cmd == "workflow" && !arg.empty())) {
      const std::size_t sp = arg.find_first_of(" \t");
      const std::string name = arg.substr(0, sp);
      const std::string rest = sp == std::string::npos ? std::string() : common::trim(arg.substr(sp));
      run_workflow(name, rest);
    } else if (cmd == "workflow" || cmd == "workflows") {
      out.line({styled("Workflows", "bold")});
      for (const auto& w : agents::list_workflows(cwd))
        out.line({styled("  /workflow " + w.name, "cyan"), dim(" — " + w.description)});
    } else if (cmd == "permissions" || cmd == "perms") {
      const engine::PermissionLists rules = engine::load_permission_rules(cwd);
      auto list = [](const std::vector<std::string>& r) { return r.empty() ? std::string("—") : common::join(r, ", "); };
      out.line({styled("Permissions", "bold")});
      out.line({styled("  allow: ", "green"), {printable(list(rules.allow)), "", ""}});
      out.line({styled("  ask: ", "yellow"), {printable(list(rules.ask)), "", ""}});
      out.line({styled("  deny: ", "red"), {printable(list(rules.deny)), "", ""}});
    } else if (cmd == "cwd") {
      out.line({dim(cwd.string())});
    } else if (cmd == "version") {
      out.line({styled("Kestrove CLI", "bold"), {printable(" v" + services().version), "", ""}});
    } else if (cmd == "compact") {
      try {
        engine::Adapter& adapter = agent().adapter();
        const auto n = adapter.maybe_compact(engine::get_context_limit(config().snapshot().model));
        const std::string failure = n ? std::string() : adapter.compaction_failure();
        if (!failure.empty()) out.line({styled("compact failed: " + printable(failure), "yellow")});
        else if (n && *n > 0) out.line({dim("compacted " + std::to_string(*n) + " earlier messages")});
        else out.line({dim("nothing to compact yet")});
      } catch (const std::exception& e) {
        out.line({styled(std::string("compact failed: ") + e.what(), "yellow")});
      }
    } else if (cmd == "scroll" || cmd == "mouse") {
      out.line({dim("The inline UI uses your terminal's native scroll and selection — no toggle needed.")});
    } else if (cmd == "init") {
      run_turn(std::string(engine::INIT_PROMPT));
    } else if (cmd == "undo") {
      out.line({dim(agent().undo())});
    } else if (cmd == "rewind") {
      const std::vector<engine::UserTurn> turns = agent().user_turns();
      if (turns.empty()) {
        out.line({dim("Nothing to rewind to yet.")});
      } else {
        out.line({styled("Rewind to before which message?", "bold")});
        const std::size_t first = turns.size() > 20 ? turns.size() - 20 : 0;
        const std::size_t shown = turns.size() - first;
        for (std::size_t i = 0; i < shown; ++i)
          out.line({{"  ", "", ""}, styled(num2(i + 1), "cyan"), {" ", "", ""},
                    dim(common::cp_prefix(turns[first + i].typed.value_or(turns[first + i].text), 80))});
        if (auto n = pick_number(shown)) {
          const int dropped = agent().rewind_to(turns[first + *n - 1].index);
          out.line({dim("rewound — dropped " + std::to_string(dropped) + " messages")});
        }
      }
    } else if (cmd == "design") {
      if (arg.empty()) {
        out.line({styled("usage: /design <brief>", "yellow")});
      } else {
        const fs::path file = cwd / ("design-" + local_stamp() + ".html");
        run_turn(engine::fill_design_prompt(arg, file.string()));
      }
    } else if (cmd == "research") {
      if (arg.empty()) out.line({styled("usage: /research <question>", "yellow")});
      else run_research(arg);
    } else if (cmd == "schedule") {
      schedule(arg);
    } else if (cmd == "rc" || cmd == "remote") {
      remote_link();
    } else if (cmd == "voice") {
      std::optional<std::string> reason = services().voice_unavailable ? services().voice_unavailable()
                                                                         : std::optional<std::string>("audio capture is not part of this build");
      if (!reason) {
        out.line({dim("Press "), styled("Ctrl+T", "bold"),
                  dim(" to start/stop dictation — the transcript is inserted into your message.")});
      } else {
        out.line({styled("voice unavailable: " + *reason, "yellow")});
      }
    } else if (cmd == "chrome") {
      chrome(common::to_lower(arg));
    } else if (cmd == "disconnect") {
      if (code()) {
        try {
          code()->complete_and_close();
        } catch (...) {
        }
        detach_code();
        out.line({dim("disconnected from Code.")});
      } else {
        out.line({dim("Not connected to Code.")});
      }
    } else if (auto custom = engine::load_custom_command(cmd, cwd)) {
      run_turn(engine::render_custom_command(*custom, arg));
    } else if (engine::get_skill(cwd, cmd)) {
      run_turn("Use the '" + cmd + "' skill." + (arg.empty() ? std::string() : " " + arg));
    } else {
      out.line({styled("unknown command /" + cmd, "yellow"), dim(" (/help)")});
    }
  } catch (const std::exception& e) {
    // A failing command leaves the session as it was; the user goes on.
    out.line({styled("/" + cmd + " failed: " + e.what(), "red")});
  }
  return true;
}

void InlineSession::run_workflow(const std::string& name, const std::string& args) {
  ui().working("workflow " + name);
  engine::Agent* a = &agent();
  std::atomic<bool> done{false};
  std::string report;
  std::exception_ptr error;
  ControlCharEchoOff no_caret_c(services_.device);
  CancelOnInterrupt cancel(a);
  // On a worker, so that Ctrl+C reaches the cancel flag the workflow watches.
  std::thread worker([&] {
    try {
      report = agents::run_workflow_command(*a, name, args);
    } catch (...) {
      error = std::current_exception();
    }
    done.store(true);
  });
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  worker.join();
  if (error) std::rethrow_exception(error);
  ui().print_markdown(report);
}

void InlineSession::run_research(const std::string& question) {
  const fs::path file = config().snapshot().cwd / ("research-" + local_stamp() + ".md");
  ui().working("researching: " + question);
  // Research watches no cancel flag: it runs on a worker that Ctrl+C stops
  // waiting for; an abandoned run's report is dropped.
  struct Shared {
    std::atomic<bool> done{false};
    std::string report;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  const engine::Config snapshot = config().snapshot();
  InlineUI* out = &ui();
  common::clear_stop();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  ControlCharEchoOff no_caret_c(services_.device);
  std::thread worker([shared, snapshot, question, out, abandoned] {
    try {
      shared->report = agents::deep_research(snapshot, question, 5, [out, abandoned](const std::string& msg) {
        if (!abandoned->load()) out->line({{printable("· " + msg), "dim", ""}});
      });
    } catch (...) {
      shared->error = std::current_exception();
    }
    shared->done.store(true);
  });
  while (!shared->done.load() && common::stop_count() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!shared->done.load()) {
    abandoned->store(true);
    worker.detach();
    ui().line({{"stopped", "yellow", ""}});
    return;
  }
  worker.join();
  if (shared->error) {
    try {
      std::rethrow_exception(shared->error);
    } catch (const std::exception& e) {
      ui().line({{printable(std::string("research failed: ") + e.what()), "yellow", ""}});
    }
    return;
  }
  if (shared->report == agents::NO_REPORT) {
    ui().line({{"research failed: no report produced", "yellow", ""}});
    return;
  }
  std::string error;
  if (!write_report(file, shared->report, &error)) {
    ui().line({{printable("research failed: " + error), "yellow", ""}});
    return;
  }
  ui().line({{"✓ research written to " + printable(file.filename().string()), "green", ""},
             {" (see the folder)", "dim", ""}});
}

void InlineSession::schedule(const std::string& arg) {
  const fs::path cwd = config().snapshot().cwd;
  // A job file that could not be used is named: when listing, and when a
  // change keeps it aside.
  agents::Scheduler scheduler(agents::Scheduler::default_file(), agents::epoch_now,
                              [this](const std::string& m) { ui().line({styled(m, "yellow")}); });
  if (arg.empty()) {
    if (const std::string problem = scheduler.problem(); !problem.empty())
      ui().line({styled(problem, "yellow")});
    const auto jobs = scheduler.list_jobs(cwd);
    if (jobs.empty()) {
      ui().line({dim("No scheduled jobs. Usage: /schedule <when> :: <prompt>  (e.g. 'in 2h :: run the tests')")});
      return;
    }
    ui().line({styled("Scheduled", "bold")});
    for (const auto& job : jobs)
      ui().line({{"  ", "", ""}, styled(job.id.substr(0, 8), "cyan"), {" ", "", ""},
                 dim(job.when + " — " + common::cp_prefix(job.prompt, 60))});
    return;
  }
  const std::size_t sep = arg.find("::");
  if (sep == std::string::npos) {
    ui().line({styled("usage: /schedule <when> :: <prompt>", "yellow")});
    return;
  }
  const std::string when = common::trim(arg.substr(0, sep));
  const std::string prompt = common::trim(arg.substr(sep + 2));
  try {
    const agents::ScheduledJob job = scheduler.add_job(cwd, prompt, when);
    ui().line({styled("scheduled", "green"), dim(" " + job.id.substr(0, 8) + " · " + when)});
  } catch (const std::exception& e) {
    ui().line({styled(e.what(), "yellow")});
  }
}

void InlineSession::chrome(const std::string& arg) {
  if (arg == "on" || arg == "enable" || arg == "true" || arg == "yes") {
    try {
      engine::write_setting("chrome", true);
    } catch (...) {
    }
    config().update([](engine::Config& c) { c.chrome = true; });
    agent().add_pending_context(browser::BROWSER_SAFETY());
    std::size_t tools = 0;
    try {
      if (auto servers = agent().services().mcp) {
        Json defs = Json::object();
        defs["playwright"] = engine::playwright_server(true, false);
        servers->connect(defs);
        // A browser server that failed to start is named now, not at the next turn.
        agent().report_mcp_changes();
        for (const auto& schema : servers->tool_schemas())
          if (json_text(schema, "name").starts_with("mcp__playwright__")) ++tools;
      }
    } catch (...) {
    }
    ui().line({styled("🌐 Chrome control on", "green"),
               dim(" · " + std::to_string(tools) + " browser tools · real Chrome, persistent profile")});
  } else if (arg == "off" || arg == "disable" || arg == "false" || arg == "no") {
    try {
      engine::write_setting("chrome", false);
    } catch (...) {
    }
    config().update([](engine::Config& c) { c.chrome = false; });
    ui().line({dim("Chrome control off (persisted).")});
  } else {
    ui().line({dim("Chrome control drives your installed Chrome with a persistent profile at " +
                   engine::chrome_profile_dir().string() + " (logins persist). /chrome on|off · or --chrome.")});
  }
}

void InlineSession::remote_link() {
  if (!code() && !attach_code()) {
    ui().line({styled("Remote/Code isn't available.", "yellow"), dim(" Sign in first: kestrove login")});
    return;
  }
  std::optional<std::string> url;
  try {
    url = code()->session_url();
  } catch (...) {
  }
  if (!url || url->empty()) {
    ui().line({styled("No session URL yet — try /rc again in a moment.", "yellow")});
    return;
  }
  ui().line({styled("Open this session on any device:", "bold"), {" ", "", ""}, styled(*url, "cyan")});
  if (services().ascii_qr) {
    try {
      ui().line({{services().ascii_qr(*url), "", ""}});
    } catch (...) {
    }
  }
  ui().line({dim("Prompts sent there steer this session · /disconnect to stop.")});
}

}  // namespace kestrove::console
