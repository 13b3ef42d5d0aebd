#include "kestrove_cli/cli/entry.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "common/module.hpp"
#include "common/paths.hpp"
#include "common/descendants.hpp"
#include "common/process.hpp"
#include "common/signals.hpp"
#include "common/text.hpp"
#include "kestrove_cli/account/artifact.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/agents/research.hpp"
#include "kestrove_cli/browser/chrome_cmd.hpp"
#include "kestrove_cli/browser/chrome_host.hpp"
#include "kestrove_cli/cli/agent_setup.hpp"
#include "kestrove_cli/cli/args.hpp"
#include "kestrove_cli/cli/auth_cmd.hpp"
#include "kestrove_cli/cli/code_host_cmd.hpp"
#include "kestrove_cli/cli/console_io.hpp"
#include "kestrove_cli/cli/daemon_cmd.hpp"
#include "kestrove_cli/cli/device_cmd.hpp"
#include "kestrove_cli/cli/exit_status.hpp"
#include "kestrove_cli/cli/headless.hpp"
#include "kestrove_cli/cli/models_cmd.hpp"
#include "kestrove_cli/cli/remote_control_cmd.hpp"
#include "kestrove_cli/cli/update.hpp"
#include "kestrove_cli/cli/update_marker.hpp"
#include "kestrove_cli/cli/version.hpp"
#include "kestrove_cli/cli/lazy/lazy_load.hpp"
#include "kestrove_cli/console/clipboard.hpp"
#include "kestrove_cli/console/inline_app.hpp"
#include "kestrove_cli/console/inline_code.hpp"
#include "kestrove_cli/console/inline_voice.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/peers.hpp"
#include "kestrove_cli/link/remote_session.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/adapters/anthropic_adapter.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/commands.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/interop.hpp"
#include "kestrove_cli/interop/store_interop.hpp"
#include "kestrove_cli/offline/offline_service.hpp"
#include "kestrove_cli/termkit/terminal_setup.hpp"
#include "kestrove_cli/tui/tui.hpp"

namespace kestrove::cli {

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using common::Span;
using console::printable;

common::StyledWriter& err() { return *process_console().err; }

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return printable(text);
}

// A run stopped by Ctrl-C (130), SIGTERM (143) or SIGHUP (129).
int interrupted_exit() {
  err().line({});
  err().line({{"Interrupted.", "yellow", ""}});
  return interrupted_status();
}

// A library (or a module of the program's own) opened on first use could
// not be loaded.
bool is_missing_dependency(const std::exception& e) {
  return dynamic_cast<const MissingDependency*>(&e) || dynamic_cast<const common::ModuleError*>(&e);
}
int missing_dependency(const std::exception& e) {
  err().line({{"Missing dependency:", "red", ""}, {" " + one_line(e.what()) + ".", "", ""}});
  err().line({{"Install the program's libraries (libcurl, libxml2 and libplist: "
               "scripts/install-deps in a source tree, or your package manager) and try again.",
               "dim", ""}});
  return code(ExitStatus::failure);
}

// An error that escaped a sub-command: one line, status 1.
int escaped(const std::exception& e) {
  if (is_missing_dependency(e)) return missing_dependency(e);
  if (dynamic_cast<const engine::AuthError*>(&e)) {
    err().line({{one_line(e.what()), "yellow", ""}});
  } else {
    err().line({{"Error:", "red", ""}, {" " + one_line(e.what()), "", ""}});
  }
  return code(ExitStatus::failure);
}

int guarded(const std::function<int()>& handler) {
  try {
    return handler();
  } catch (const Interrupted&) {
    return interrupted_exit();
  } catch (const std::exception& e) {
    return escaped(e);
  }
}

// The throttled background self-update check: returns at once.
void start_update_check() { maybe_autoupdate(); }

// ---- sub-commands that run one agent task ------------------------------------

// Runs one headless task for a sub-command; the agent's construction
// failure (no sign-in) is one line and status 1. Returns the outcome, or
// the status to end with.
struct SubTask {
  std::optional<TaskOutcome> outcome;
  int status = 0;
};

SubTask sub_task(const engine::Config& config) {
  InterruptScope scope(true);
  clear_interrupt();
  SubTask r;
  try {
    r.outcome = run_headless_task(config);
  } catch (const std::exception& e) {
    r.status = interrupted() ? interrupted_exit() : escaped(e);
    return r;
  }
  if (interrupted()) {
    r.outcome.reset();
    r.status = interrupted_exit();
  }
  return r;
}

int init_cmd(const Args& rest) {
  engine::ConfigOptions co;
  co.task = std::string(engine::INIT_PROMPT);
  co.cwd = rest.empty() ? "." : rest[0];
  co.permission_mode = "acceptEdits";
  engine::Config config(std::move(co));
  // The agent would otherwise work, and write its file, in a folder that
  // does not exist: the same usage error as --cwd.
  std::error_code ec;
  if (!fs::is_directory(config.cwd, ec)) {
    err().line({{"Error:", "red", ""},
                {printable(" init: no such folder: " + (rest.empty() ? "." : rest[0])), "", ""}});
    return code(ExitStatus::usage);
  }
  SubTask r = sub_task(config);
  if (!r.outcome) return r.status;
  // A task that stopped before its end fails, as a headless task does.
  return r.outcome->finished_ok ? 0 : code(ExitStatus::failure);
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

int design_cmd(const Args& rest) {
  Args words;
  std::optional<std::string> out;
  std::optional<std::string> folder_arg;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--out" && i + 1 < rest.size())
      out = rest[++i];
    else if (rest[i] == "--cwd" && i + 1 < rest.size())
      folder_arg = rest[++i];
    else
      words.push_back(rest[i]);
  }
  std::string brief;
  for (const auto& w : words) brief += (brief.empty() ? "" : " ") + w;
  brief = common::trim(brief);
  if (brief.empty()) {
    err().line({{"Usage:", "red", ""},
                {" kestrove design \"<what to design>\"  [--out page.html]", "", ""}});
    return code(ExitStatus::usage);
  }
  const fs::path folder = common::resolve_path(folder_arg.value_or("."));
  fs::path file = common::expand_user(out.value_or("kestrove-design-" + local_stamp() + ".html"));
  if (file.is_relative()) file = folder / file;
  const fs::path target = common::resolve_path(file.string());

  engine::ConfigOptions co;
  co.task = engine::fill_design_prompt(brief, target.string());
  co.cwd = folder.string();
  co.permission_mode = "acceptEdits";
  SubTask r = sub_task(engine::Config(std::move(co)));
  if (!r.outcome) return r.status;

  std::error_code ec;
  if (fs::exists(target, ec)) {
    account::open_in_browser("file://" + target.string());
    err().line({{"✓ Design written", "green", ""}, {printable(" → " + target.string()), "", ""}});
    return 0;
  }
  err().line({{"No file was produced.", "yellow", ""}});
  return code(ExitStatus::failure);
}

int research_cmd(const Args& rest) {
  Args words;
  std::optional<std::string> out;
  int breadth = 5;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--out" && i + 1 < rest.size()) {
      out = rest[++i];
    } else if (rest[i] == "--breadth" && i + 1 < rest.size()) {
      // A value that is not a whole number is still consumed.
      const std::string& v = rest[++i];
      int n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) breadth = n;
    } else {
      words.push_back(rest[i]);
    }
  }
  std::string question;
  for (const auto& w : words) question += (question.empty() ? "" : " ") + w;
  question = common::trim(question);
  if (question.empty()) {
    err().line({{"Usage:", "red", ""},
                {" kestrove research \"<question>\"  [--breadth N] [--out report.md]", "", ""}});
    return code(ExitStatus::usage);
  }
  engine::ConfigOptions co;
  co.cwd = ".";
  std::string report;
  try {
    report = agents::deep_research(engine::Config(std::move(co)), question, breadth,
                                   [](const std::string& line) { err().line({{printable(line), "dim", ""}}); });
  } catch (const std::exception& e) {
    err().line({{"Research failed:", "red", ""}, {printable(std::string(" ") + e.what()), "", ""}});
    return code(ExitStatus::failure);
  }
  if (report == agents::NO_REPORT) {
    err().line({{"Research failed:", "red", ""}, {" no report produced", "", ""}});
    return code(ExitStatus::failure);
  }
  const std::string given = out.value_or("research-" + local_stamp() + ".md");
  fs::path file = common::expand_user(given);
  if (file.is_relative()) file = fs::current_path() / file;
  // The report is printed before the file is tried: a long paid run is
  // never lost to a folder that cannot be written.
  std::fwrite(report.data(), 1, report.size(), stdout);
  if (!report.ends_with('\n')) std::fputc('\n', stdout);
  std::fflush(stdout);
  std::FILE* f = std::fopen(file.c_str(), "wb");
  bool written = f && std::fwrite(report.data(), 1, report.size(), f) == report.size();
  const int why = errno;
  if (f && std::fclose(f) != 0) written = false;
  if (!written) {
    err().line({{printable(given + ": " + std::strerror(why ? why : EIO)), "red", ""}});
    return code(ExitStatus::failure);
  }
  err().line({{"✓ Report saved", "green", ""}, {printable(" → " + given), "", ""}});
  return 0;
}

int import_cmd(const Args& rest) {
  Args paths;
  bool primary_only = false;
  for (const auto& a : rest) {
    if (a == "--primary-only") primary_only = true;
    else if (!a.starts_with("--")) paths.push_back(a);
  }
  if (paths.empty()) {
    err().line({{"Usage:", "yellow", ""},
                {" kestrove import <export.zip | conversations.json> [--primary-only]", "", ""}});
    return code(ExitStatus::usage);
  }
  // Each path on its own: a failed one does not stop the next.
  int status = 0;
  for (const auto& p : paths) {
    int r = engine::session_interop()->run_import(p, !primary_only);
    if (r != 0) status = r;
  }
  return status;
}

// ---- the dispatch table --------------------------------------------------------

struct SubCommand {
  std::vector<std::string_view> names;
  /// Runs before the background update check (and so never starts one).
  bool before_update_check = false;
  std::function<int(const std::string& word, const Args& rest)> run;
};

const std::vector<SubCommand>& sub_commands() {
  static const std::vector<SubCommand> table = {
      {{"chrome"}, true,
       [](auto&, const Args& rest) {
         return guarded([&] {
           static common::StyledWriter out(stdout);
           return browser::chrome_cmd(rest, out, VERSION);
         });
       }},
      {{"models"}, true,
       [](auto&, const Args& rest) {
         return guarded([&] { return models_cmd(rest, process_console(), offline::model_store()); });
       }},
      {{"code-host"}, true,
       [](auto&, const Args& rest) { return guarded([&] { return code_host_cmd(rest, process_console()); }); }},
      {{"update"}, true, [](auto&, auto&) { return guarded([] { return run_update(err()); }); }},
      {{"init"}, false, [](auto&, const Args& rest) { return guarded([&] { return init_cmd(rest); }); }},
      {{"remote-control", "rc"}, false,
       [](auto&, const Args& rest) { return guarded([&] { return remote_control_cmd(rest); }); }},
      {{"status", "disconnect", "connect"}, false,
       [](const std::string& w, const Args& rest) {
         return guarded([&] { return device_cmd(w, rest, process_console()); });
       }},
      {{"device"}, false,
       [](auto&, const Args& rest) {
         std::string sub = rest.empty() ? "status" : rest[0];
         Args after = rest.size() > 1 ? Args(rest.begin() + 1, rest.end()) : Args{};
         return guarded([&] { return device_cmd(sub, after, process_console()); });
       }},
      {{"setup-terminal", "terminal-setup"}, false,
       [](auto&, auto&) { return guarded([] { return termkit::run_setup_terminal(); }); }},
      {{"daemon"}, false, [](auto&, const Args& rest) { return guarded([&] { return daemon_cmd(rest); }); }},
      {{"import"}, false, [](auto&, const Args& rest) { return guarded([&] { return import_cmd(rest); }); }},
      {{"export-sessions", "export-claude"}, false,
       [](auto&, const Args& rest) {
         return guarded([&] { return engine::session_interop()->run_backfill(rest); });
       }},
      {{"design"}, false, [](auto&, const Args& rest) { return guarded([&] { return design_cmd(rest); }); }},
      {{"research"}, false,
       [](auto&, const Args& rest) { return guarded([&] { return research_cmd(rest); }); }},
      {{"login", "logout", "whoami", "usage"}, false,
       [](const std::string& w, const Args& rest) {
         return guarded([&] { return auth_cmd(w, rest, process_console()); });
       }},
  };
  return table;
}

// ---- a run of the agent ----------------------------------------------------------

std::vector<Span> with_hint(std::vector<Span> head) {
  for (auto& s : headless_login_hint()) head.push_back(std::move(s));
  return head;
}

// The sign-in gate: 0 to go on, else the status to end with.
int sign_in_gate(const RunPlan& plan) {
  const engine::Config& config = *plan.config;
  if (config.provider() != "fireworks" || engine::auth_services().is_logged_in()) return 0;
  Console& con = process_console();
  if (!(plan.interactive && con.stdin_tty)) {
    err().line(with_hint({{"Sign in to use Kestrove: ", "yellow", ""}}));
    return code(ExitStatus::failure);
  }
  err().line({{"Welcome to Kestrove.", "yellow", ""}, {" Let's sign you in.", "", ""}});
  try {
    std::string email = interactive_login(con);
    err().line({{"✓ Signed in", "green", ""},
                {" as ", "", ""},
                {printable(email), "bold", ""},
                {".", "", ""}});
    maybe_name_device(con);
    return 0;
  } catch (const Interrupted&) {
    return interrupted_exit();
  } catch (const std::exception& e) {
    err().line({{"Sign-in didn't complete:", "red", ""}, {" " + one_line(e.what()), "", ""}});
    err().line(with_hint({{"Try again, or ", "", ""}}));
    return code(ExitStatus::failure);
  }
}

// First start on a terminal: ask for the device's name once.
void name_device_once(const RunPlan& plan) {
  Console& con = process_console();
  if (!plan.interactive || !con.both_tty() || !engine::auth_services().is_logged_in()) return;
  try {
    account::DeviceRecord record = account::load_or_create_device();
    const bool asks = !record.name_set && record.name == account::default_name();
    // The full screen names a damaged record itself once it is up; here the
    // line would be hidden behind it.
    if (asks || plan.inline_ui) say_device_notice(err());
    if (asks) maybe_name_device(con);
  } catch (const std::exception&) {
  }
}

int run_error(const std::exception& e) {
  if (is_missing_dependency(e)) return missing_dependency(e);
  std::string message = one_line(e.what());
  err().line({{"Error:", "red", ""},
              {" " + error_type_name(e) + ": " + message, "", ""}});
  const std::string m = common::to_lower(message);
  for (const char* key : {"sign in", "anthropic", "api key", "api_key", "authentication"}) {
    if (m.find(key) != std::string::npos) {
      err().line({{"For Kestrove's own models, run `kestrove login`. For a Claude model, set "
                   "ANTHROPIC_API_KEY and pass --model claude-….",
                   "dim", ""}});
      break;
    }
  }
  return code(ExitStatus::failure);
}

// How long a question of the agent ignores keys after it appears (each key
// typed meanwhile starts it again): KESTROVE_DIALOG_GRACE_MS, else 300 ms.
// The end-to-end tests lengthen it so that a loaded machine's pauses never
// look like a person's.
std::chrono::milliseconds dialog_grace() {
  const char* env = std::getenv("KESTROVE_DIALOG_GRACE_MS");
  int ms = 300;
  if (env && *env) {
    int v = 0;
    const std::string_view t(env);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && v >= 0 && v <= 60000) ms = v;
  }
  return std::chrono::milliseconds(ms);
}

int run_full_screen(const engine::Config& config) {
  tui::TuiServices services;
  services.dialog_grace = dialog_grace();
  // A long resumed session shows its newest messages first; the rest is
  // read after the first frame.
  services.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) {
    return build_agent(c, ui, tui::REPLAY_SHOWN);
  };
  services.staged_version = [] { return staged_version(); };
  services.version = VERSION;
  services.latest_version = [] { return latest_release().version; };
  services.is_newer = [](const std::string& remote, const std::string& local) { return is_newer(remote, local); };
  services.drain_peer_inbox = [](const std::string& session_id) {
    std::vector<tui::PeerNote> notes;
    for (const auto& m : link::drain_inbox(session_id)) notes.push_back({m.from_name, m.text});
    return notes;
  };
  services.artifacts.list_local = [](const std::string& folder) {
    std::vector<tui::ArtifactRef> out;
    for (const auto& a : account::list_local(folder)) out.push_back({a.key, a.path.string(), a.ext});
    return out;
  };
  services.artifacts.open_ref = [](const std::string& ref, const std::string& folder) {
    return account::open_ref(ref, folder);
  };
  services.artifacts.share = [](const std::string& ref, const std::string& folder) {
    return account::share(ref, folder);
  };
  services.artifacts.unshare = [](const std::string& ref, const std::string& folder) {
    return account::unshare(ref, folder);
  };
  return tui::run_tui(config, std::move(services));
}

int run_inline_front_end(const engine::Config& config) {
  console::InlineServices services;
  services.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) { return build_agent(c, ui); };
  services.version = VERSION;
  services.attach_code = [](const engine::Config& c,
                            const std::string& session_id) -> std::unique_ptr<console::CodeMirror> {
    if (!link::enabled()) return nullptr;
    return console::make_code_mirror(c, session_id);
  };
  services.ascii_qr = [](const std::string& url) { return link::ascii_qr(url); };
  services.voice_unavailable = console::microphone_unavailable;
  services.start_recording = console::start_microphone_recording;
  services.question_grace = dialog_grace();
  return console::run_inline(config, std::move(services));
}

// A terminal that says it cannot address the cursor (TERM=dumb) cannot show
// the full screen's frames: the inline front end serves it instead.
bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term && std::string_view(term) == "dumb";
}

int run_front_end(const RunPlan& plan) {
  if (plan.interactive && !plan.inline_ui && !dumb_terminal()) {
    try {
      return run_full_screen(*plan.config);
    } catch (const std::exception& e) {
      return run_error(e);
    }
  }
  if (plan.interactive) {
    try {
      return run_inline_front_end(*plan.config);
    } catch (const std::exception& e) {
      return run_error(e);
    }
  }
  InterruptScope scope(true);
  clear_interrupt();
  try {
    // An offline model that is not on disk yet is fetched first, its
    // progress on standard error; a failed download has said what failed.
    if (plan.config->provider() == "local") {
      ModelsIo io;
      io.stop = [] { return interrupted(); };
      const bool ready = pull_missing_model(plan.config->model, process_console(), offline::model_store(), io);
      if (interrupted()) return interrupted_exit();
      if (!ready) return code(ExitStatus::failure);
    }
    TaskOutcome outcome = run_headless_task(*plan.config);
    if (interrupted()) return interrupted_exit();
    // A task that ended stopped (rate limit, step ceiling, full context, a
    // hook) is a failure for the script that ran it.
    return outcome.finished_ok ? 0 : code(ExitStatus::failure);
  } catch (const Interrupted&) {
    return interrupted_exit();
  } catch (const std::exception& e) {
    if (interrupted()) return interrupted_exit();
    return run_error(e);
  }
}

int run_task_command_line(const Args& args) {
  ParseResult parsed = parse_args(args);
  if (!parsed.options) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  RunPlan plan = plan_run(*parsed.options, process_console().stdout_tty);
  if (!plan.config) {
    err().line(plan.error);
    return plan.status;
  }
  if (int status = sign_in_gate(plan); status != 0) return status;
  name_device_once(plan);
  return run_front_end(plan);
}

}  // namespace

std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  std::size_t cut = name.rfind("::");
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

void ensure_ca_bundle(const std::optional<fs::path>& bundle) {
  try {
    if (const char* current = std::getenv("SSL_CERT_FILE"); current && *current) return;
    std::error_code ec;
    if (!bundle || !fs::is_regular_file(*bundle, ec)) return;
    ::setenv("SSL_CERT_FILE", bundle->c_str(), 1);
    if (!std::getenv("REQUESTS_CA_BUNDLE")) ::setenv("REQUESTS_CA_BUNDLE", bundle->c_str(), 1);
  } catch (...) {
    // Without the bundle the system's own trust store applies.
  }
}

std::optional<fs::path> shipped_ca_bundle() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  const fs::path dir = exe.parent_path();
  for (const fs::path& candidate :
       {dir / "cacert.pem", dir.parent_path() / "share" / "kestrove" / "cacert.pem"}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

int main_entry(const Args& args) {
  // Both only store function objects: nothing is read or connected here.
  account::install_account_services();
  offline::install_offline_services();
  interop::install_session_interop();
  engine::register_anthropic_adapter();
  const std::string first = args.empty() ? std::string() : args[0];
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());

  bool checked = false;
  for (const SubCommand& cmd : sub_commands()) {
    if (!cmd.before_update_check && !checked) {
      start_update_check();
      checked = true;
    }
    for (std::string_view name : cmd.names)
      if (first == name) return cmd.run(first, rest);
  }
  if (!checked) start_update_check();
  return run_task_command_line(args);
}

int run_kestrove(int argc, char** argv) {
  // The browser starts the program as its native-messaging host: nothing
  // else may run first, and standard output carries frames only.
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (first == "__chrome_host__" || first.starts_with("chrome-extension://"))
      return browser::host_main(Args(argv + 1, argv + argc));
  }
  // What was below this process before it started any (the background jobs
  // of a shell that exec'd it) is not its own to end at exit.
  common::note_inherited_processes();
  // From here on SIGINT, SIGTERM and SIGHUP take the commands this program
  // started along, whichever way the program ends.
  common::install_stop_handlers();
  // Orphans of what this program starts (a command's setsid child) become
  // its own, so that the end of the program finds and ends them.
  common::become_child_subreaper();
  // Conversations and tokens stored by earlier releases with looser modes.
  common::tighten_state_dir();
  ensure_ca_bundle(shipped_ca_bundle());
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = main_entry(args);
  console::remove_pasted_images();
  const bool update_stopped = stop_background_update(std::chrono::milliseconds(300));
  // Whatever is still running (a server or shell whose owner never closed)
  // would outlive the program: end it.
  common::signal_child_groups(SIGKILL);
  common::end_descendants();
  std::fflush(stdout);
  std::fflush(stderr);
  if (!update_stopped) ::_exit(status);
  return status;
}

}  // namespace kestrove::cli
