#include "kestrove_cli/cli/args.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

#include "common/text.hpp"
#include "kestrove_cli/cli/exit_status.hpp"
#include "kestrove_cli/cli/version.hpp"

namespace kestrove::cli {

namespace {

namespace fs = std::filesystem;

enum OptionId : int {
  OPT_MODEL = 256,
  OPT_EFFORT,
  OPT_CWD,
  OPT_AUTO,
  OPT_ACCEPT_EDITS,
  OPT_PLAN,
  OPT_DEFAULT,
  OPT_UNATTENDED,
  OPT_RESUME,
  OPT_FORK,
  OPT_BROWSER,
  OPT_NO_BROWSER,
  OPT_CHROME,
  OPT_HEADED,
  OPT_MAX_ITERATIONS,
  OPT_MOUSE,
  OPT_NO_MOUSE,
  OPT_INLINE,
  OPT_TUI,
  OPT_VERSION,
};

const struct option LONG_OPTIONS[] = {
    {"print", no_argument, nullptr, 'p'},
    {"model", required_argument, nullptr, OPT_MODEL},
    {"effort", required_argument, nullptr, OPT_EFFORT},
    {"cwd", required_argument, nullptr, OPT_CWD},
    {"auto", no_argument, nullptr, OPT_AUTO},
    {"accept-edits", no_argument, nullptr, OPT_ACCEPT_EDITS},
    {"plan", no_argument, nullptr, OPT_PLAN},
    {"default", no_argument, nullptr, OPT_DEFAULT},
    {"unattended", no_argument, nullptr, OPT_UNATTENDED},
    {"continue", no_argument, nullptr, 'c'},
    {"resume", optional_argument, nullptr, OPT_RESUME},
    {"fork-session", no_argument, nullptr, OPT_FORK},
    {"browser", no_argument, nullptr, OPT_BROWSER},
    {"no-browser", no_argument, nullptr, OPT_NO_BROWSER},
    {"chrome", no_argument, nullptr, OPT_CHROME},
    {"headed", no_argument, nullptr, OPT_HEADED},
    {"max-iterations", required_argument, nullptr, OPT_MAX_ITERATIONS},
    {"mouse", no_argument, nullptr, OPT_MOUSE},
    {"no-mouse", no_argument, nullptr, OPT_NO_MOUSE},
    {"inline", no_argument, nullptr, OPT_INLINE},
    {"tui", no_argument, nullptr, OPT_TUI},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// "-" first: words come back in order as option 1, so the parser sees where
// the run of task words ends; ":" next: a missing value is told apart.
constexpr const char* SHORT_OPTIONS = "-:pch";

// A value that the parser would rather read as an option: "--model -p" has
// no model. Negative numbers stay values.
bool looks_like_option(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  std::string_view rest = s.substr(1);
  bool digits = !rest.empty();
  for (char c : rest)
    if (c < '0' || c > '9') digits = false;
  return !digits;
}

std::optional<int> parse_int(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0' || *begin == ' ' || *begin == '\t')
    return std::nullopt;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(v);
}

// The long option names that begin with name (the exact name alone when it
// is one of them).
std::vector<std::string> long_matches(std::string_view name) {
  std::vector<std::string> out;
  for (const auto* o = LONG_OPTIONS; o->name; ++o) {
    std::string_view n(o->name);
    if (n == name) return {std::string(n)};
    if (n.starts_with(name)) out.emplace_back(n);
  }
  return out;
}

ParseResult usage_error(const std::string& why) {
  ParseResult r;
  r.status = code(ExitStatus::usage);
  r.err = usage_line() + "kestrove: error: " + why + "\nTry 'kestrove --help' for more information.\n";
  return r;
}

// Why getopt_long refused the argument it was reading (arg, e.g. "--bogus=1"
// or "-px"); bad is the short option character it stopped at, if any.
std::string refusal(const std::string& arg, int bad, bool missing_value) {
  if (arg.starts_with("--")) {
    std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos
                                                                         : arg.find('=') - 2);
    auto matches = long_matches(name);
    if (matches.empty()) return "unrecognized option '--" + name + "'";
    if (matches.size() > 1) {
      std::string list;
      for (const auto& m : matches) list += (list.empty() ? "--" : ", --") + m;
      return "option '--" + name + "' is ambiguous (could be " + list + ")";
    }
    if (missing_value) return "option '--" + matches[0] + "' needs a value";
    return "option '--" + matches[0] + "' takes no value";
  }
  if (bad > 0 && bad < 128) return "unrecognized option '-" + std::string(1, char(bad)) + "'";
  return "unrecognized option '" + arg + "'";
}

// Word wrap of a help line: the first line starts at column `indent`, the
// others are indented to it.
std::string wrap(std::string_view text, std::size_t indent, std::size_t width = 80) {
  std::string out;
  std::size_t col = indent;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t sp = text.find(' ', pos);
    std::string_view word = text.substr(pos, sp == std::string_view::npos ? std::string_view::npos
                                                                          : sp - pos);
    pos = sp == std::string_view::npos ? text.size() : sp + 1;
    if (word.empty()) continue;
    if (!first && col + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    first = false;
  }
  return out;
}

}  // namespace

std::string usage_line() {
  return "usage: kestrove [-h] [-p] [--model MODEL] [--effort EFFORT] [--cwd CWD] [--auto]\n"
         "                [--accept-edits] [--plan] [--default] [--unattended] [-c]\n"
         "                [--resume [RESUME]] [--fork-session] [--browser | --no-browser]\n"
         "                [--chrome] [--headed] [--max-iterations N] [--mouse | --no-mouse]\n"
         "                [--inline] [--tui] [--version]\n"
         "                [task ...]\n";
}

std::string help_text() {
  struct Row {
    std::string_view names;
    std::string help;
  };
  const std::vector<Row> positional = {
      {"task", "What you want done (optional; omit for the interactive TUI)."},
  };
  const std::vector<Row> options = {
      {"-h, --help", "Show this help message and exit."},
      {"-p, --print", "Headless mode: stream to stdout, no TUI."},
      {"--model MODEL", "Model id (default: " + engine::DEFAULT_MODEL() + ")."},
      {"--effort EFFORT", "Anthropic-only effort: low|medium|high|xhigh|max."},
      {"--cwd CWD", "Working directory (default: current directory)."},
      {"--auto", "Approve everything except denied/dangerous actions."},
      {"--accept-edits", "Auto-approve file edits; still confirm shell commands."},
      {"--plan", "Plan mode: read-only; research and propose a plan (no changes)."},
      {"--default",
       "Start in 'default' mode (prompt before each side effect). Default is auto."},
      {"--unattended",
       "Run without ordinary approval prompts (CI / trusted automation). Deny rules, the "
       "dangerous-shell guard, and browser JS-eval confirmation still apply."},
      {"-c, --continue", "Resume the most recent session for this directory."},
      {"--resume [RESUME]",
       "Resume a session: pass an id, or omit it to pick from a list (interactive)."},
      {"--fork-session",
       "With --resume/-c: branch the resumed session into a new one (leave the original "
       "untouched)."},
      {"--browser", "Enable browser automation (the default; KESTROVE_BROWSER=off disables it)."},
      {"--no-browser", "Disable browser automation (also KESTROVE_BROWSER=off)."},
      {"--chrome",
       "Drive your installed Chrome instead of the automation browser (also KESTROVE_CHROME=on)."},
      {"--headed",
       "Show the automation browser window (default: headless, so sign-in/verification run in "
       "the background). Also KESTROVE_BROWSER_HEADED=on or /headed on."},
      {"--max-iterations N",
       "Ceiling of agent loop steps (default: KESTROVE_MAX_ITERATIONS; 0 = no ceiling)."},
      {"--mouse", "Capture the mouse in the full-screen UI (the default; also KESTROVE_MOUSE=on)."},
      {"--no-mouse",
       "Leave the mouse to the terminal for native selection (also KESTROVE_MOUSE=off)."},
      {"--inline",
       "Preview: native inline frontend (terminal-native mouse scroll + drag-select/copy). Still "
       "stabilizing; not the default."},
      {"--tui", "Full-screen terminal UI (already the default)."},
      {"--version", "Show the program's version and exit."},
  };
  constexpr std::size_t COL = 24;
  auto rows = [&](const std::vector<Row>& list) {
    std::string out;
    for (const auto& r : list) {
      std::string head = "  " + std::string(r.names);
      if (head.size() + 2 <= COL)
        out += head + std::string(COL - head.size(), ' ');
      else
        out += head + "\n" + std::string(COL, ' ');
      out += wrap(r.help, COL) + "\n";
    }
    return out;
  };
  const std::pair<std::string_view, std::string_view> commands[] = {
      {"kestrove \"<task>\"", "run a task (or no args for the interactive TUI)"},
      // The two account rows share one line.
      {"login / logout", "sign in / out    whoami / usage   account info"},
      {"status", "device + git context + connected state"},
      {"connect / disconnect", "show / hide this machine in Code"},
      {"device name <name>", "rename this device in the Code list"},
      {"models", "list available models"},
      {"chrome ...", "Chrome browser control"},
      {"init", "scaffold a project config"},
      {"update", "update the CLI to the latest version"},
  };
  std::string out = usage_line();
  out += "\nKestrove CLI — an agentic coding assistant for the terminal.\n";
  out += "\npositional arguments:\n" + rows(positional);
  out += "\noptions:\n" + rows(options);
  out += "\ncommands:\n";
  for (const auto& [cmd, what] : commands) {
    // Commands in a column of 24 after the indent, as in the usage texts.
    std::string head = std::string(cmd);
    out += "  " + head + std::string(head.size() < COL ? COL - head.size() : 1, ' ') +
           std::string(what) + "\n";
  }
  return out;
}

ParseResult parse_args(const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back("kestrove");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  TaskOptions o;
  std::vector<std::string> stray;
  std::vector<std::string> unknown;
  // Task words must stand together: once an option follows them, later
  // words are stray.
  enum class Run { before, inside, after } run = Run::before;
  auto word = [&](const std::string& w) {
    if (run == Run::after) {
      stray.push_back(w);
    } else {
      o.task_words.push_back(w);
      run = Run::inside;
    }
  };

  optind = 0;  // a full re-initialisation of getopt's state
  opterr = 0;
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    const std::string current = at < argc ? storage[at] : std::string();
    int c = getopt_long(argc, argv.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr);
    if (c == -1) break;
    if (c == 1) {
      word(optarg);
      continue;
    }
    if (run == Run::inside) run = Run::after;
    // A required value given as the next word must not look like an option.
    auto value = [&]() -> std::optional<std::string> {
      std::string v = optarg ? optarg : "";
      bool separate = current.find('=') == std::string::npos;
      if (separate && looks_like_option(v)) return std::nullopt;
      return v;
    };
    switch (c) {
      case 'p': o.headless = true; break;
      case 'c': o.cont = true; break;
      case 'h': {
        ParseResult r;
        r.out = help_text();
        return r;
      }
      case OPT_VERSION: {
        ParseResult r;
        r.out = std::string(VERSION_LINE) + "\n";
        return r;
      }
      case OPT_MODEL:
      case OPT_EFFORT:
      case OPT_CWD:
      case OPT_MAX_ITERATIONS: {
        const char* name = c == OPT_MODEL    ? "--model"
                           : c == OPT_EFFORT ? "--effort"
                           : c == OPT_CWD    ? "--cwd"
                                             : "--max-iterations";
        auto v = value();
        if (!v) return usage_error(std::string("option '") + name + "' needs a value");
        if (c == OPT_MODEL) o.model = *v;
        if (c == OPT_EFFORT) o.effort = *v;
        if (c == OPT_CWD) o.cwd = *v;
        if (c == OPT_MAX_ITERATIONS) {
          auto n = parse_int(*v);
          if (!n)
            return usage_error("option '--max-iterations' needs a whole number, not '" + *v + "'");
          o.max_iterations = *n;
        }
        break;
      }
      case OPT_RESUME:
        if (optarg) {
          o.resume = optarg;
        } else if (optind < argc && !looks_like_option(storage[optind]) &&
                   storage[optind] != "--") {
          // "--resume fix the tests": the next word is the id.
          o.resume = storage[optind++];
        } else {
          o.resume = "__pick__";
        }
        break;
      case OPT_AUTO: o.auto_mode = true; break;
      case OPT_ACCEPT_EDITS: o.accept_edits = true; break;
      case OPT_PLAN: o.plan = true; break;
      case OPT_DEFAULT: o.default_mode = true; break;
      case OPT_UNATTENDED: o.bypass_permissions = true; break;
      case OPT_FORK: o.fork = true; break;
      case OPT_BROWSER: o.browser = true; break;
      case OPT_NO_BROWSER: o.browser = false; break;
      case OPT_CHROME: o.chrome = true; break;
      case OPT_HEADED: o.headed = true; break;
      case OPT_MOUSE: o.mouse = true; break;
      case OPT_NO_MOUSE: o.mouse = false; break;
      case OPT_INLINE: o.inline_ui = true; break;
      case OPT_TUI: o.tui = true; break;
      case ':':
        return usage_error(refusal(current, optopt, true));
      default: {
        std::string why = refusal(current, optopt, false);
        // Unknown options are reported after the whole line was read (help
        // still wins); an ambiguous prefix or a value given to a flag at once.
        if (why.starts_with("unrecognized")) {
          unknown.push_back(why);
          break;
        }
        return usage_error(why);
      }
    }
  }
  // After "--" every argument is a word.
  for (int i = optind; i < argc; ++i) word(storage[i]);

  if (!unknown.empty()) return usage_error(unknown.front());
  if (!stray.empty()) return usage_error("unrecognized arguments: " + common::join(stray, " "));
  ParseResult r;
  r.options = std::move(o);
  return r;
}

RunPlan plan_run(const TaskOptions& o, bool stdout_is_tty) {
  RunPlan plan;
  const std::string task = common::trim(common::join(o.task_words, " "));
  plan.interactive = !o.headless && stdout_is_tty;
  plan.inline_ui = o.inline_ui;
  if (!plan.interactive && task.empty()) {
    plan.status = code(ExitStatus::usage);
    plan.error = {{"Nothing to do.", "red", ""},
                  {" Usage: kestrove \"<what you want done>\"  (or run with no args for the TUI)",
                   "", ""}};
    return plan;
  }

  std::optional<std::string> resume;
  if (o.resume)
    resume = o.resume;
  else if (o.cont)
    resume = "__last__";
  if (resume == "__pick__" && !plan.interactive) {
    plan.status = code(ExitStatus::usage);
    plan.error = {{"--resume needs a session id in headless mode.", "red", ""},
                  {" Use -c/--continue, pass an id (--resume <id>), or drop -p to pick from a "
                   "list.",
                   "", ""}};
    return plan;
  }

  std::string mode = o.bypass_permissions ? "bypassPermissions"
                     : o.plan             ? "plan"
                     : o.accept_edits     ? "acceptEdits"
                     : o.default_mode     ? "default"
                                          : "auto";

  engine::ConfigOptions co;
  co.task = task;
  co.model = o.model;
  co.effort = o.effort;
  co.cwd = o.cwd.value_or(".");
  co.permission_mode = mode;
  co.resume = resume;
  co.fork = o.fork;
  co.max_iterations = o.max_iterations;
  co.browser = o.browser;
  engine::Config config(std::move(co));

  std::error_code ec;
  if (!fs::is_directory(config.cwd, ec)) {
    plan.status = code(ExitStatus::usage);
    plan.error = {{"Error:", "red", ""},
                  {" --cwd: no such folder: " + o.cwd.value_or("."), "", ""}};
    return plan;
  }

  // A saved switch counts only when its variable is absent altogether: a
  // variable with an unreadable value still blocks it.
  if (o.chrome)
    config.chrome = true;
  else if (!std::getenv("KESTROVE_CHROME") &&
           engine::read_bool_setting("chrome", config.cwd) == std::optional<bool>(true))
    config.chrome = true;
  if (o.headed)
    config.headed = true;
  else if (!std::getenv("KESTROVE_BROWSER_HEADED") &&
           engine::read_bool_setting("browser_headed", config.cwd) == std::optional<bool>(true))
    config.headed = true;
  if (o.mouse)
    config.mouse = *o.mouse;
  else if (!std::getenv("KESTROVE_MOUSE"))
    if (auto saved = engine::read_bool_setting("mouse", config.cwd)) config.mouse = *saved;

  plan.config = std::move(config);
  return plan;
}

}  // namespace kestrove::cli
