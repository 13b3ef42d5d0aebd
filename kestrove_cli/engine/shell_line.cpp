#include "kestrove_cli/engine/shell_line.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common/text.hpp"

namespace kestrove::engine {

namespace {

using Forms = std::vector<std::string>;

/// Nesting of "$(...)", backquotes and `sh -c` followed; deeper text is
/// taken as one simple command.
constexpr int MAX_SHELL_DEPTH = 64;

/// The work one line may cost: bytes read and produced (a fixed allowance
/// and so many per byte of the line) and simple commands found. A model's
/// command line nests two or three levels; a line built to multiply the
/// work stops here and asks instead.
constexpr std::size_t MAX_WORK_BYTES = 1 << 20;
constexpr std::size_t MAX_WORK_PER_BYTE = 32;
constexpr std::size_t MAX_WORK_PARTS = 4096;

thread_local std::size_t lines_parsed = 0;

struct ShellWord {
  std::string text;       // quotes and escapes removed
  std::size_t begin = 0;  // offsets of the word as written
  std::size_t end = 0;
  bool assignment = false;  // NAME=value with the name unquoted
  bool expands = false;     // holds an expansion: "$", a backquote, a glob or a brace list
};

/// One simple command: its texts as written and without quotes (forms),
/// what it runs seen through paths and wrappers (runs), and whether its
/// program cannot be known before it runs.
struct Part {
  Forms forms;
  Forms runs;
  bool unknown = false;
};

using PartList = std::vector<Part>;

/// One reading of a command line: the simple commands found so far, the
/// texts already read (a "$(...)" met again as the word of `sh -c` or
/// `eval` adds nothing new, so nesting costs no more than its length), and
/// the work done against the line's budget. Past the budget the reading
/// stops and the line is undecidable.
struct Ctx {
  PartList parts;
  std::unordered_set<std::string> seen;
  std::size_t parses = 0;
  std::size_t bytes = 0;
  std::size_t byte_cap = 0;
  std::size_t part_cap = 0;
  bool over = false;
  /// Files the line's redirections (and tee) wrote so far: a shell that
  /// reads one runs a script the rules never saw.
  std::vector<std::string> written;
  /// Names given by `hash -p PATH NAME` and `alias NAME=TEXT` so far.
  std::vector<std::pair<std::string, std::string>> hashed;
  std::vector<std::pair<std::string, std::string>> aliases;
  /// The line assigns BASH_ENV or ENV, a script a later shell runs first.
  bool startup_env = false;

  /// Counts n bytes read or produced; false once the budget is spent.
  bool charge(std::size_t n) {
    bytes += n;
    if (bytes > byte_cap) over = true;
    return !over;
  }
  void push_back(Part part) {
    if (over) return;
    if (parts.size() >= part_cap) {
      over = true;
      return;
    }
    parts.push_back(std::move(part));
  }
};

void split_shell_line(std::string_view line, int depth, Ctx& out);
/// Adds the commands of the "$(...)" and backquoted parts of text (the
/// body of an expanding here-document).
void scan_expansions(std::string_view text, int depth, Ctx& out);

bool is_assignment(std::string_view written) {
  if (written.empty() || !(std::isalpha(static_cast<unsigned char>(written[0])) || written[0] == '_'))
    return false;
  for (std::size_t i = 1; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '=') return true;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return false;
}

/// Words that open or continue a compound command and precede a simple one.
bool is_opening_word(std::string_view w) {
  for (std::string_view k : {"!", "{", "if", "then", "elif", "else", "do", "while", "until", "time", "coproc"})
    if (w == k) return true;
  return false;
}

/// Words that close a compound command and run nothing themselves.
bool is_closing_word(std::string_view w) {
  for (std::string_view k : {"}", "fi", "done", "esac"})
    if (w == k) return true;
  return false;
}

std::string_view base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

void add_forms(std::string_view line, const std::vector<ShellWord>& words, std::size_t from,
               Forms& forms, Ctx& ctx) {
  std::string written(common::trim_view(line.substr(words[from].begin, words.back().end - words[from].begin)));
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i].text;
  }
  if (!ctx.charge(written.size() + joined.size())) return;
  forms.push_back(std::move(written));
  if (joined != forms.back()) forms.push_back(std::move(joined));
}

void nested_line(std::string_view inner, int depth, Ctx& out) {
  if (out.over) return;
  if (depth >= MAX_SHELL_DEPTH) {
    Part part;
    const std::string_view trimmed = common::trim_view(inner);
    if (!out.charge(trimmed.size())) return;
    part.forms.push_back(std::string(trimmed));
    part.unknown = true;
    out.push_back(std::move(part));
    return;
  }
  // Its commands are in the list already when the same text was read
  // before, at any depth.
  if (!out.charge(inner.size()) || !out.seen.insert(std::string(inner)).second) return;
  split_shell_line(inner, depth + 1, out);
}

void push_unique(Forms& forms, std::string text, Ctx& ctx) {
  if (!ctx.charge(text.size())) return;
  if (std::find(forms.begin(), forms.end(), text) == forms.end()) forms.push_back(std::move(text));
}

std::string joined_words(const std::vector<ShellWord>& words, std::size_t from, std::size_t end) {
  std::string joined;
  for (std::size_t i = from; i < end; ++i) {
    if (i > from) joined += ' ';
    joined += words[i].text;
  }
  return joined;
}

bool is_option(const std::string& w) { return w.size() > 1 && w[0] == '-' && w != "--"; }

bool one_of(std::string_view w, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), w) != names.end();
}

/// Whether a word is a redirection ("2>&1", "<<EOF", "> file"), and
/// whether it is the operator alone, its target being the next word.
bool is_redirection(const std::string& w, bool& needs_target) {
  std::size_t i = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
  if (i == 0 && w.size() > 1 && w[0] == '&' && w[1] == '>') i = 1;
  if (i == 0 && !w.empty() && w[0] == '{') {
    // {name}>file: the shell picks a descriptor and names it.
    const std::size_t close = w.find('}');
    if (close != std::string::npos && close > 1 && is_assignment(w.substr(1, close - 1) + "="))
      i = close + 1;
  }
  if (i >= w.size() || (w[i] != '<' && w[i] != '>')) return false;
  needs_target = w.find_first_not_of("<>&|-", i) == std::string::npos;
  return true;
}

/// The words of a command without its redirections.
std::vector<ShellWord> without_redirections(const std::vector<ShellWord>& words, std::size_t from) {
  std::vector<ShellWord> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    bool needs_target = false;
    if (is_redirection(words[i].text, needs_target)) {
      if (needs_target) ++i;
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}

/// How a program that runs another command takes it.
enum class Takes {
  command,      // the first operand after its options and fixed operands
  joined,       // the operands, joined, are a command line (watch, parallel)
  string_only,  // only through a command-string option (su -c, script -c)
};

/// A program that runs another command, and its options. Option lists are
/// space-separated: "-x" or "--name" a flag (short flags cluster), then a
/// suffix: ":" takes a value ("--name=v", "-xv" or the next word), "::" two
/// words, "?" an optional value only when attached, "!" a value that is a
/// command line, "#" nothing runs (a look-up, a listing), "*" what runs
/// cannot be known from the text, ">" the command follows, "$" without a
/// command a shell reads its input. "--*" takes any long flag, "--*=" any
/// long option written with "=", "-N" a number ("nice -10"). An option the
/// list does not know makes the program unknown: it may take a value that
/// hides the command.
struct Wrapper {
  std::string_view name;
  std::string_view options;
  int operands = 0;  // fixed operands before the command (timeout's duration)
  Takes takes = Takes::command;
  bool shell_without_command = false;  // with nothing to run, a shell reads its input
};

// clang-format off
constexpr Wrapper WRAPPERS[] = {
    {"command", "-p -v# -V#"},
    {"builtin", ""},
    {"exec", "-c -l -a:"},
    {"nohup", "--help# --version#"},
    {"setsid", "-c -f -w --ctty --fork --wait"},
    {"nice", "-N -n: --adjustment:"},
    {"timeout", "-v -f -p -s: -k: --verbose --foreground --preserve-status --signal: --kill-after:", 1},
    {"stdbuf", "-i: -o: -e: --input: --output: --error:"},
    {"env", "-i -0 -v -u: -C: -P: -S! --ignore-environment --null --debug --unset: --chdir: "
            "--split-string! --block-signal? --default-signal? --ignore-signal? --list-signal-handling"},
    {"sudo", "-A -b -B -E -H -K -k -l -n -N -P -S -V -v -s$ -i$ -e# -u: -U: -g: -h: -p: -C: -D: -r: "
             "-t: -T: -R: --askpass --background --bell --preserve-env? --set-home --login$ --shell$ "
             "--remove-timestamp --reset-timestamp --list --non-interactive --preserve-groups --stdin "
             "--no-update --validate --version --help --edit# --user: --other-user: --group: --host: "
             "--prompt: --close-from: --chdir: --role: --type: --command-timeout: --chroot:"},
    {"doas", "-L# -n -s$ -C: -u:"},
    {"xargs", "-0 -o -p -r -t -x -e? -i? -l? -a: -E: -d: -I: -L: -n: -P: -s: --null --open-tty "
              "--interactive --no-run-if-empty --verbose --exit --show-limits --arg-file: --delimiter: "
              "--eof? --replace? --max-lines? --max-args: --max-procs: --max-chars: --process-slot-var:"},
    {"time", "-a -p -q -v -f: -o: --append --portability --quiet --verbose --format: --output:"},
    {"ionice", "-t -c: -n: -p# -P# -u# --ignore --class: --classdata: --pid# --pgid# --uid#"},
    {"taskset", "-a -c -p# --all-tasks --cpu-list --pid#", 1},
    {"chrt", "-a -b -d -f -i -o -r -R -v -m# -p# -T: -P: -D: --all-tasks --batch --deadline --fifo "
             "--idle --other --rr --reset-on-fork --verbose --max# --pid# --sched-runtime: "
             "--sched-period: --sched-deadline:", 1},
    {"flock", "-s -x -e -u -n -o -F -E: -w: -c! --shared --exclusive --unlock --nonblock --nb "
              "--close --no-fork --verbose --conflict-exit-code: --timeout: --command!", 1},
    {"prlimit", "-c? -d? -e? -f? -i? -l? -m? -n? -q? -r? -s? -t? -u? -v? -x? -y? -p: -o: --pid: "
                "--output: --noheadings --raw --verbose --as? --core? --cpu? --data? --fsize? "
                "--locks? --memlock? --msgqueue? --nice? --nofile? --nproc? --rss? --rtprio? "
                "--rttime? --sigpending? --stack?"},
    {"strace", "-A -c -C -d -D -f -F -i -k -n -q -r -t -T -v -w -x -y -Y -z -Z -h# -V# -a: -b: -e: "
               "-E: -I: -o: -O: -p: -P: -s: -S: -u: -U: -X: --*= --seccomp-bpf --follow-forks "
               "--output-separately --summary-only --summary --summary-wall-clock --no-abbrev "
               "--verbose --quiet --timestamps --relative-timestamps --absolute-timestamps "
               "--syscall-times --syscall-number --instruction-pointer --stack-trace --kill-on-exit "
               "--daemonize --decode-fds --decode-pids --always-show-pid --output: --trace: "
               "--signal: --status: --attach: --user: --env: --string-limit: --columns: "
               "--trace-path: --summary-sort-by:"},
    {"ltrace", "-b -c -C -f -g -i -L -r -S -t -T -h# -V# -a: -A: -D: -e: -F: -l: -n: -o: -p: -s: "
               "-u: -w: -x: --*= --demangle --library: --output: --align: --indent: --debug: --config:"},
    {"fakeroot", "-u -h# -v# -l: -i: -s: -b: --lib: --faked: --unknown-is-real", 0, Takes::command, true},
    {"valgrind", "-q -v -d -h# --*= --help# --version# --quiet --verbose"},
    {"script", "-a -e -f -q -k? -t? -c! -E: -B: -I: -O: -T: -m: -o: --append --return --flush "
               "--force --quiet --command! --timing? --log-in: --log-out: --log-io: --log-timing: "
               "--logging-format: --output-limit: --echo:", 0, Takes::string_only, true},
    {"setpriv", "-d# -V# -h# --dump# --nnp --no-new-privs --keep-groups --clear-groups --init-groups "
                "--reset-env --*= --inh-caps: --ambient-caps: --bounding-set: --groups: --rgid: "
                "--egid: --regid: --ruid: --euid: --reuid: --securebits: --pdeathsig: "
                "--selinux-label: --apparmor-profile: --landlock-access: --landlock-rule:"},
    {"unshare", "-m? -u? -i? -n? -p? -U? -C? -T? -f -r -c -l -R: -w: -S: -G: --mount? --uts? --ipc? "
                "--net? --pid? --user? --cgroup? --time? --fork --kill-child? --mount-proc? "
                "--map-root-user --map-current-user --map-auto --keep-caps --map-user: --map-group: "
                "--map-users: --map-groups: --propagation: --setgroups: --root: --wd: --setuid: "
                "--setgid: --monotonic: --boottime: --load-interp:", 0, Takes::command, true},
    {"nsenter", "-a -e -F -Z -c -i? -m? -n? -p? -u? -U? -C? -T? -r? -w? -t: -S: -G: -W: --all --env "
                "--no-fork --follow-context --join-cgroup --preserve-credentials --keep-caps "
                "--user-parent --mount? --uts? --ipc? --net? --pid? --user? --cgroup? --time? --root? "
                "--wd? --target: --setuid: --setgid: --wdns:", 0, Takes::command, true},
    {"chroot", "--skip-chdir --userspec: --groups:", 1, Takes::command, true},
    {"su", "- -l -m -p -f -P -T -c! -s: -g: -G: -w: --login --preserve-environment --fast --pty "
           "--no-pty --command! --session-command! --shell: --group: --supp-group: "
           "--whitelist-environment:", 0, Takes::string_only, true},
    {"runuser", "- -l -m -p -f -P -T -c! -s: -g: -G: -w: -u:> --login --preserve-environment --fast "
                "--pty --no-pty --command! --session-command! --shell: --group: --supp-group: "
                "--whitelist-environment: --user:>", 0, Takes::string_only, true},
    {"watch", "-b -c -C -e -f -g -p -r -t -w -d? -x> -n: -q: --beep --color --no-color --errexit "
              "--chgexit --precise --no-rerun --no-title --no-wrap --no-linewrap --differences? "
              "--exec> --interval: --equexit:", 0, Takes::joined},
    {"busybox", "--list# --list-full# --install#"},
    {"unbuffer", "-p"},
    {"chronic", "-e -v"},
    {"parallel", "-0 -k -q -u -v -X -m -j: -n: -N: -a: -d: -I: -S: --jobs: --keep-order --quote "
                 "--ungroup --line-buffer --lb --bar --eta --progress --tag --dry-run --null --pipe "
                 "--shuf --group --halt: --arg-file: --colsep: --delimiter: --sshlogin: --timeout: "
                 "--delay: --joblog: --results: --retries: --max-args: --*=", 0, Takes::joined, true},
    {"systemd-run", "-r -t -P -q -G -d -S$ --user --system --scope --remain-after-exit --send-sighup "
                    "--pty --pipe --quiet --collect --wait --no-block --no-ask-password --same-dir "
                    "--shell$ --verbose --slice-inherit --on-clock-change --on-timezone-change --*= "
                    "-u: -p: -E: -M: -H: --unit: --property: --description: --slice: --uid: --gid: "
                    "--nice: --working-directory: --setenv: --machine: --host: --service-type: "
                    "--on-active: --on-boot: --on-startup: --on-unit-active: --on-unit-inactive: "
                    "--on-calendar: --path-property: --socket-property: --timer-property: "
                    "--expand-environment:"},
    {"firejail", "-c --* --*=", 0, Takes::command, true},
    {"bwrap", "--unshare-all --share-net --unshare-user --unshare-user-try --unshare-ipc "
              "--unshare-pid --unshare-net --unshare-uts --unshare-cgroup --unshare-cgroup-try "
              "--die-with-parent --as-pid-1 --new-session --clearenv --disable-userns "
              "--assert-userns-disabled --level-prefix --help# --version# --args* --chdir: "
              "--unsetenv: --uid: --gid: --hostname: --remount-ro: --proc: --dev: --tmpfs: "
              "--mqueue: --dir: --seccomp: --add-seccomp-fd: --info-fd: --json-status-fd: "
              "--lock-file: --sync-fd: --block-fd: --userns-block-fd: --userns: --userns2: --pidns: "
              "--cap-add: --cap-drop: --perms: --size: --exec-label: --file-label: --argv0: "
              "--overlay-src: --tmp-overlay: --ro-overlay: --setenv:: --bind:: --bind-try:: "
              "--dev-bind:: --dev-bind-try:: --ro-bind:: --ro-bind-try:: --symlink:: --file:: "
              "--bind-data:: --ro-bind-data:: --chmod:: --overlay::"},
};
// clang-format on

const Wrapper* find_wrapper(std::string_view program) {
  for (const Wrapper& w : WRAPPERS)
    if (w.name == program) return &w;
  return nullptr;
}

/// What an option list says of one option ("-x" or "--name").
struct OptionKind {
  bool known = false;
  int values = 0;          // words it takes (1 or 2)
  bool optional = false;   // its value only when attached
  bool command = false;    // its value is a command line
  bool runs_none = false;  // "#"
  bool unknown = false;    // "*"
  bool rest = false;       // ">"
  bool shell = false;      // "$"
};

OptionKind option_kind(std::string_view list, std::string_view option) {
  OptionKind kind;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t stop = list.find(' ', pos);
    if (stop == std::string_view::npos) stop = list.size();
    std::string_view token = list.substr(pos, stop - pos);
    pos = stop + 1;
    if (token == "--*" && option.substr(0, 2) == "--") {
      kind.known = true;  // any long flag
      return kind;
    }
    if (token == "--*" || token == "--*=") continue;
    std::size_t name_end = token.size();
    while (name_end > 1 && std::string_view(":?!#*>$").find(token[name_end - 1]) != std::string_view::npos)
      --name_end;
    const std::string_view name = token.substr(0, name_end);
    const std::string_view suffix = token.substr(name_end);
    if (name != option) continue;
    kind.known = true;
    kind.values = static_cast<int>(std::count(suffix.begin(), suffix.end(), ':'));
    kind.optional = suffix.find('?') != std::string_view::npos;
    kind.command = suffix.find('!') != std::string_view::npos;
    if (kind.command) kind.values = 1;
    kind.runs_none = suffix.find('#') != std::string_view::npos;
    kind.unknown = suffix.find('*') != std::string_view::npos;
    kind.rest = suffix.find('>') != std::string_view::npos;
    kind.shell = suffix.find('$') != std::string_view::npos;
    return kind;
  }
  return kind;
}

bool list_has(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while ((pos = list.find(token, pos)) != std::string_view::npos) {
    const std::size_t after = pos + token.size();
    if ((pos == 0 || list[pos - 1] == ' ') && (after == list.size() || list[after] == ' ')) return true;
    pos = after;
  }
  return false;
}

/// Reads a wrapper's options from j: where its command starts (end when it
/// has none), and what its options say.
struct WrapperReading {
  std::size_t command = 0;
  bool runs_none = false;
  bool shell = false;
  bool rest = false;
};

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The options of wrapper w from j; nested command lines (a "-c" value)
/// are read into out. Marks part unknown for an option it does not know.
WrapperReading read_wrapper(const Wrapper& w, const std::vector<ShellWord>& words, std::size_t j,
                            std::size_t end, int depth, Ctx& out, Part& part) {
  WrapperReading r;
  int operands = w.operands;
  auto command_value = [&](const ShellWord& value) {
    part.unknown |= value.expands;
    nested_line(value.text, depth, out);
    r.runs_none = true;  // what runs is that command line
  };
  auto apply = [&](const OptionKind& kind) {
    part.unknown |= kind.unknown;
    r.runs_none |= kind.runs_none;
    r.shell |= kind.shell;
    r.rest |= kind.rest;
  };
  const bool any_long_eq = list_has(w.options, "--*=");
  const bool numbers = list_has(w.options, "-N");
  while (j < end && !part.unknown) {
    // su and script take operands that are no command among their options;
    // runuser -u takes its command as the others do.
    const bool permutes = w.takes == Takes::string_only && !r.rest;
    const std::string& text = words[j].text;
    if (text == "--") {
      ++j;
      break;
    }
    const bool option = text.size() > 1 && text[0] == '-';
    if (!option && text != "-") {
      if (operands > 0) {
        --operands;
        ++j;
        continue;
      }
      if (!permutes) break;
      ++j;  // an operand that is no command (su's user, script's file)
      continue;
    }
    if (text == "-") {
      if (!list_has(w.options, "-") && w.name != "env") break;
      ++j;
      continue;
    }
    if (text[1] == '-') {
      const std::size_t eq = text.find('=');
      const std::string_view name = std::string_view(text).substr(0, eq);
      OptionKind kind = option_kind(w.options, name);
      if (!kind.known && eq != std::string::npos && any_long_eq) kind.known = true;
      if (!kind.known) {
        part.unknown = true;
        break;
      }
      apply(kind);
      ++j;
      if (kind.command) {
        if (eq != std::string::npos) {
          ShellWord value = words[j - 1];
          value.text = text.substr(eq + 1);
          command_value(value);
        } else if (j < end) {
          command_value(words[j++]);
        }
      } else if (eq == std::string::npos && kind.values > 0) {
        j += static_cast<std::size_t>(kind.values);
      }
      if (kind.runs_none) break;
      continue;
    }
    if (numbers && is_digits(std::string_view(text).substr(1))) {
      ++j;
      continue;
    }
    // A cluster of short options; one that takes a value ends it.
    ++j;
    bool stop = false;
    for (std::size_t c = 1; c < text.size() && !stop; ++c) {
      const std::string flag = std::string("-") + text[c];
      const OptionKind kind = option_kind(w.options, flag);
      if (!kind.known) {
        part.unknown = true;
        return r;
      }
      apply(kind);
      const bool attached = c + 1 < text.size();
      if (kind.command) {
        ShellWord value = words[j - 1];
        if (attached) {
          value.text = text.substr(c + 1);
          command_value(value);
        } else if (j < end) {
          command_value(words[j++]);
        }
        stop = true;
      } else if (kind.values > 0 || kind.optional) {
        if (!attached && kind.values > 0) j += static_cast<std::size_t>(kind.values);
        stop = true;
      }
      if (kind.runs_none) stop = true;
    }
    if (r.runs_none) break;
  }
  r.command = std::min(j, end);
  return r;
}

/// The shells whose "-c" takes a command line.
bool is_shell_program(std::string_view program) {
  for (std::string_view k : {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "rbash", "fish",
                             "yash", "posh", "lksh", "pdksh", "ksh93", "oksh", "loksh", "csh",
                             "tcsh", "rc", "es"})
    if (program == k) return true;
  return false;
}

/// A script a shell reads that the line itself supplies: standard input,
/// a descriptor, or a file a redirection of the same line wrote.
bool script_from_line(const std::string& file, const Ctx& ctx) {
  auto plain = [](std::string_view path) {
    while (path.substr(0, 2) == "./") path.remove_prefix(2);
    return path;
  };
  if (file == "-" || file.rfind("/dev/stdin", 0) == 0 || file.rfind("/dev/fd/", 0) == 0 ||
      file.rfind("/proc/", 0) == 0 || file.rfind("<(", 0) == 0)
    return true;
  return std::any_of(ctx.written.begin(), ctx.written.end(),
                     [&](const std::string& w) { return plain(w) == plain(file); });
}

/// A shell's own options: "-c" makes its first operand a command line;
/// without it, the first operand is a script file and without one the
/// shell reads its input.
void shell_runs(const std::vector<ShellWord>& words, std::size_t j, std::size_t end, int depth,
                Ctx& out, Part& part) {
  bool reads_input = false;
  bool c_flag = false;
  for (; j < end; ++j) {
    const std::string& w = words[j].text;
    if (w == "-" || w == "--") {
      if (w == "-") {
        reads_input = true;
        break;
      }
      ++j;
      break;
    }
    if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(0, eq);
      if (name == "--command" || name == "--init-command") {  // fish
        if (eq != std::string::npos) {
          nested_line(std::string_view(w).substr(eq + 1), depth, out);
        } else if (j + 1 < end) {
          part.unknown |= words[j + 1].expands;
          nested_line(words[++j].text, depth, out);
        }
        c_flag |= name == "--command";
        continue;
      }
      if (one_of(name, {"--rcfile", "--init-file", "--profile", "--debug", "--debug-output",
                        "--features"})) {
        if (eq == std::string::npos) ++j;
        continue;
      }
      if (!one_of(name, {"--login", "--interactive", "--noprofile", "--norc", "--posix",
                         "--restricted", "--verbose", "--noediting", "--debugger",
                         "--dump-strings", "--dump-po-strings", "--wordexp", "--no-execute",
                         "--private", "--no-config", "--version", "--help", "--pretty-print"}))
        part.unknown = true;  // an option that may take the word that follows
      continue;
    }
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      for (std::size_t c = 1; c < w.size(); ++c) {
        if (w[c] == 'c') c_flag = true;
        if (w[c] == 's') reads_input = true;
        if ((w[c] == 'o' || w[c] == 'O') && c + 1 == w.size()) ++j;  // -o name
      }
      continue;
    }
    break;
  }
  if (c_flag) {
    // sh -c 'command line' [name [args]]
    if (j < end) {
      part.unknown |= words[j].expands;
      nested_line(words[j].text, depth, out);
    }
    return;
  }
  if (reads_input || j >= end || words[j].expands || script_from_line(words[j].text, out))
    part.unknown = true;
}

/// Adds what the command at words[k, end) runs to part: its texts, its
/// program's base name, and the command of a wrapper, looked through until
/// a program that wraps nothing (or one that cannot be known).
void add_runs(std::string_view line, const std::vector<ShellWord>& words, std::size_t k,
              std::size_t end, int depth, Ctx& out, Part& part) {
  if (depth >= MAX_SHELL_DEPTH) {
    part.unknown = true;
    return;
  }
  while (k < end && !out.over) {
    while (k < end && words[k].assignment) ++k;
    if (k >= end) return;
    const ShellWord& word = words[k];
    if (word.expands || word.text.find("{}") != std::string::npos) {
      part.unknown = true;
      return;
    }
    const std::string joined = joined_words(words, k, end);
    if (!out.charge(joined.size())) return;
    push_unique(part.runs, joined, out);
    const std::string_view program = base_name(word.text);
    if (program.size() != word.text.size())
      push_unique(part.runs, std::string(program) + joined.substr(word.text.size()), out);

    // A name the line gave another program (hash -p) or text (alias).
    for (const auto& [name, target] : out.hashed) {
      if (name != word.text) continue;
      const std::string rest = joined.substr(word.text.size());
      push_unique(part.runs, target + rest, out);
      push_unique(part.runs, std::string(base_name(target)) + rest, out);
    }
    for (const auto& [name, value] : out.aliases) {
      if (name != word.text) continue;
      nested_line(value + joined.substr(word.text.size()), depth, out);
    }

    std::size_t j = k + 1;
    if (program == "find") {
      for (std::size_t i = j; i < end; ++i) {
        if (!one_of(words[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        std::size_t stop = i + 1;
        while (stop < end && words[stop].text != ";" && words[stop].text != "+") ++stop;
        add_runs(line, words, i + 1, stop, depth + 1, out, part);
        i = stop;
      }
      return;
    }
    if (program == "eval") {
      // Its words are read again as a command line: an expansion among
      // them can make it anything.
      if (j < end && words[j].text == "--") ++j;
      for (std::size_t i = j; i < end; ++i) part.unknown |= words[i].expands;
      nested_line(joined_words(words, j, end), depth, out);
      return;
    }
    if (program == "trap") {
      for (; j < end && is_option(words[j].text); ++j)
        if (words[j].text == "-p" || words[j].text == "-l") return;  // prints only
      if (j < end && words[j].text == "--") ++j;
      if (j < end) {
        part.unknown |= words[j].expands;
        nested_line(words[j].text, depth, out);
      }
      return;
    }
    if (program == "source" || program == ".") {
      if (j < end && words[j].text == "--") ++j;
      if (j >= end || words[j].expands || script_from_line(words[j].text, out)) part.unknown = true;
      return;
    }
    if (is_shell_program(program)) {
      shell_runs(words, j, end, depth, out, part);
      return;
    }
    if (program == "start-stop-daemon") {
      // The program is an option's value; its arguments follow "--".
      std::string program_path;
      std::size_t args = end;
      for (std::size_t i = j; i < end; ++i) {
        const std::string& w = words[i].text;
        if (w == "--") {
          args = i + 1;
          break;
        }
        for (std::string_view opt : {"--exec", "--startas", "-x", "-a"}) {
          if (w == opt && i + 1 < end) {
            part.unknown |= words[i + 1].expands;
            program_path = words[i + 1].text;
          } else if (opt.size() > 2 && w.rfind(std::string(opt) + "=", 0) == 0) {
            program_path = w.substr(opt.size() + 1);
          }
        }
      }
      if (program_path.empty()) return;
      std::string text = program_path;
      if (args < end) text += " " + joined_words(words, args, end);
      push_unique(part.runs, text, out);
      push_unique(part.runs, std::string(base_name(program_path)) + text.substr(program_path.size()), out);
      return;
    }
    if (program == "gdb") {
      // gdb runs the program given after --args; its own commands (-ex, a
      // command file, its input) can run anything.
      std::size_t args = end;
      for (std::size_t i = j; i < end && args == end; ++i) {
        const std::string& w = words[i].text;
        if (w == "--args" || w == "-args") args = i + 1;
        if (one_of(w, {"-ex", "-iex", "-x", "-ix", "--ex", "--iex", "--x", "--ix", "-eval-command",
                       "--eval-command", "-init-eval-command", "--init-eval-command", "-command",
                       "--command", "-init-command", "--init-command"}) ||
            w.rfind("--eval-command=", 0) == 0 || w.rfind("--command=", 0) == 0)
          part.unknown = true;
      }
      if (args >= end) part.unknown = true;
      if (part.unknown) return;
      k = args;
      continue;
    }
    const Wrapper* w = find_wrapper(program);
    if (w == nullptr) return;
    const WrapperReading r = read_wrapper(*w, words, j, end, depth, out, part);
    if (part.unknown || r.runs_none) return;
    j = r.command;
    if (program == "command" || program == "builtin") {
      if (j < end && !part.unknown) {
        k = j;
        continue;
      }
      return;
    }
    const Takes takes = r.rest ? Takes::command : w->takes;
    if (j >= end || takes == Takes::string_only) {
      if (w->shell_without_command || r.shell) part.unknown = true;
      return;
    }
    if (takes == Takes::joined) {
      std::size_t stop = j;
      while (stop < end && words[stop].text.rfind(":::", 0) != 0) ++stop;
      for (std::size_t i = j; i < stop; ++i) part.unknown |= words[i].expands;
      nested_line(joined_words(words, j, stop), depth, out);
      return;
    }
    k = j;
  }
}

/// Whether a word begins with an opening that makes the words after it a
/// compound command (for `coproc NAME { ...; }`).
bool opens_compound(std::string_view w) {
  for (std::string_view k : {"{", "while", "until", "if", "for", "case", "select", "[[", "(("})
    if (w == k) return true;
  return false;
}

/// What one simple command leaves for the commands after it: the files it
/// writes, the names it defines, a start-up script it names.
void note_effects(const std::vector<ShellWord>& words, std::size_t k, Ctx& out) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w.rfind("BASH_ENV=", 0) == 0 || w.rfind("ENV=", 0) == 0 || w.rfind("BASH_ENV+=", 0) == 0 ||
        w.rfind("ENV+=", 0) == 0)
      out.startup_env = true;
    bool needs_target = false;
    if (is_redirection(w, needs_target) && w.find('>') != std::string::npos) {
      std::string target = needs_target ? (i + 1 < words.size() ? words[i + 1].text : "")
                                        : w.substr(w.find_last_of(">&|") + 1);
      if (!target.empty() && out.charge(target.size())) out.written.push_back(std::move(target));
    }
  }
  if (k >= words.size()) return;
  const std::string_view program = base_name(words[k].text);
  if (program == "tee") {
    for (std::size_t i = k + 1; i < words.size(); ++i)
      if (!is_option(words[i].text) && out.charge(words[i].text.size()))
        out.written.push_back(words[i].text);
  } else if (program == "hash") {
    for (std::size_t i = k + 1; i < words.size(); ++i) {
      if (words[i].text != "-p" || i + 2 >= words.size()) continue;
      for (std::size_t n = i + 2; n < words.size(); ++n)
        if (out.charge(words[i + 1].text.size() + words[n].text.size()))
          out.hashed.emplace_back(words[n].text, words[i + 1].text);
      break;
    }
  } else if (program == "alias") {
    for (std::size_t i = k + 1; i < words.size(); ++i) {
      const std::string& w = words[i].text;
      const std::size_t eq = w.find('=');
      if (eq == std::string::npos || eq == 0 || !out.charge(w.size())) continue;
      out.aliases.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
  }
}

/// One simple command's words: its texts, and what `env` and `sh -c` run.
void finish_command(std::string_view line, const std::vector<ShellWord>& words, int depth,
                    Ctx& out) {
  std::size_t k = 0;
  while (k < words.size() && is_opening_word(words[k].text)) {
    const std::string& opening = words[k].text;
    ++k;
    if (opening == "coproc" && k + 1 < words.size() && opens_compound(words[k + 1].text))
      ++k;  // its name
    if (opening == "time")
      while (k < words.size() && (words[k].text == "-p" || words[k].text == "--")) ++k;
  }
  while (k < words.size() && words[k].assignment) ++k;
  note_effects(words, k, out);
  if (k == words.size()) return;
  if (k + 1 == words.size() && is_closing_word(words[k].text)) return;

  Part part;
  Forms& forms = part.forms;
  add_forms(line, words, k, forms, out);
  const std::vector<ShellWord> plain = without_redirections(words, k);
  add_runs(line, plain, 0, plain.size(), depth, out, part);
  while (true) {
    const std::string_view program = base_name(words[k].text);
    if (program == "env" && !out.over) {
      // env [options] [NAME=value ...] command: the command is what runs.
      std::size_t j = k + 1;
      while (j < words.size()) {
        const std::string& w = words[j].text;
        if (w == "--") {
          ++j;
          break;
        }
        if (w.size() > 1 && w[0] == '-') {
          if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") ++j;
          ++j;
          continue;
        }
        if (words[j].assignment) {
          ++j;
          continue;
        }
        break;
      }
      if (j >= words.size()) break;
      k = j;
      add_forms(line, words, k, forms, out);
      continue;
    }
    break;
  }
  out.push_back(std::move(part));
}

/// The index of the ")" that closes a "(" just before i, skipping quoted
/// text; line.size() when there is none.
std::size_t closing_paren(std::string_view line, std::size_t i) {
  int level = 1;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\'') {
      const auto e = line.find('\'', i + 1);
      if (e == std::string_view::npos) return line.size();
      i = e + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '(') ++level;
    if (c == ')' && --level == 0) return i;
    ++i;
  }
  return line.size();
}

/// Whether the "$(" at i, closed at close, is arithmetic "$((...))": the
/// shell reads "$((" that does not end in "))" as a command substitution
/// of a subshell.
bool is_arithmetic(std::string_view text, std::size_t i, std::size_t close) {
  return i + 2 < text.size() && text[i + 2] == '(' && close < text.size() && close > i + 3 &&
         text[close - 1] == ')';
}

/// The index of the backquote that closes one just before i; line.size()
/// when there is none.
std::size_t closing_backquote(std::string_view line, std::size_t i) {
  while (i < line.size() && line[i] != '`') i += line[i] == '\\' ? 2 : 1;
  return std::min(i, line.size());
}

/// Reads a $'...' word part from i (past the quote) into word, escapes
/// decoded as the shell does; returns the index past the closing quote.
std::size_t ansi_c_quoted(std::string_view line, std::size_t i, ShellWord& word) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < line.size() && line[i] != '\'') {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      word.text += line[i++];
      continue;
    }
    const char e = line[i + 1];
    i += 2;
    switch (e) {
      case 'a': word.text += '\a'; break;
      case 'b': word.text += '\b'; break;
      case 'e':
      case 'E': word.text += '\x1b'; break;
      case 'f': word.text += '\f'; break;
      case 'n': word.text += '\n'; break;
      case 'r': word.text += '\r'; break;
      case 't': word.text += '\t'; break;
      case 'v': word.text += '\v'; break;
      case 'c':
        if (i < line.size()) word.text += static_cast<char>(line[i++] & 0x1f);
        break;
      case 'x': {
        int value = 0, n = 0;
        while (n < 2 && i < line.size() && hex(line[i]) >= 0) value = value * 16 + hex(line[i++]), ++n;
        if (n == 0) word.text += "\\x";
        else word.text += static_cast<char>(value);
        break;
      }
      case 'u':
      case 'U':
        word.expands = true;  // a character by its code point: not followed here
        word.text += '\\';
        word.text += e;
        break;
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', n = 1;
          while (n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7')
            value = value * 8 + (line[i++] - '0'), ++n;
          word.text += static_cast<char>(value);
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          word.text += e;
        } else {
          word.text += '\\';
          word.text += e;
        }
    }
  }
  return std::min(i + 1, line.size() + 1);
}

void split_shell_line(std::string_view line, int depth, Ctx& out) {
  ++out.parses;
  if (!out.charge(line.size())) return;
  std::vector<ShellWord> words;
  ShellWord word;
  bool in_word = false;
  auto start_word = [&](std::size_t at) {
    if (!in_word) {
      in_word = true;
      word = ShellWord{};
      word.begin = at;
    }
  };
  auto end_word = [&](std::size_t at) {
    if (!in_word) return;
    word.end = at;
    const std::string_view written = line.substr(word.begin, at - word.begin);
    word.assignment = is_assignment(written);
    const auto brace = written.find('{');
    if (brace != std::string_view::npos) {
      const auto close = written.find('}', brace);
      const std::string_view inside =
          written.substr(brace, close == std::string_view::npos ? 0 : close - brace);
      if (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos)
        word.expands = true;  // a brace list
    }
    const auto bracket = written.find('[');
    if (bracket != std::string_view::npos && written.find(']', bracket + 1) != std::string_view::npos)
      word.expands = true;  // a glob
    words.push_back(std::move(word));
    in_word = false;
  };
  auto end_command = [&](std::size_t at) {
    end_word(at);
    if (!words.empty()) finish_command(line, words, depth, out);
    words.clear();
  };
  // "$(" at i: the inner line adds its commands; the word keeps the text.
  // "$((" is arithmetic and runs nothing.
  auto substitution = [&](std::size_t i) {
    const std::size_t close = closing_paren(line, i + 2);
    if (is_arithmetic(line, i, close))
      scan_expansions(line.substr(i + 3, close - (i + 3)), depth, out);
    else
      nested_line(line.substr(i + 2, close - (i + 2)), depth, out);
    const std::size_t next = std::min(close + 1, line.size());
    word.text.append(line.substr(i, next - i));
    word.expands = true;
    return next;
  };
  auto backquoted = [&](std::size_t i) {
    const std::size_t close = closing_backquote(line, i + 1);
    nested_line(line.substr(i + 1, close - (i + 1)), depth, out);
    const std::size_t next = std::min(close + 1, line.size());
    word.text.append(line.substr(i, next - i));
    word.expands = true;
    return next;
  };

  // Here-documents whose bodies follow the current line: the delimiter,
  // whether leading tabs are stripped ("<<-"), and whether the body is
  // expanded (an unquoted delimiter), so that its "$(...)" runs.
  struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool expands = true;
  };
  std::vector<HereDoc> here_docs;
  auto skip_here_docs = [&](std::size_t at) {
    for (const HereDoc& doc : here_docs) {
      const std::size_t body = at;
      std::size_t body_end = line.size();
      while (at < line.size()) {
        auto eol = line.find('\n', at);
        if (eol == std::string_view::npos) eol = line.size();
        std::string_view text = line.substr(at, eol - at);
        if (doc.strip_tabs) text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
        const std::size_t line_start = at;
        at = std::min(eol + 1, line.size());
        if (text == doc.delimiter) {
          body_end = line_start;
          break;
        }
      }
      if (doc.expands) scan_expansions(line.substr(body, body_end - body), depth, out);
    }
    here_docs.clear();
    return at;
  };

  std::size_t i = 0;
  while (i < line.size() && !out.over) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    switch (c) {
      case '#':
        if (in_word) {
          word.text += c;
          ++i;
        } else {
          i = std::min(line.find('\n', i), line.size());  // a comment
        }
        break;
      case '<':
        start_word(i);
        if (next == '<' && i + 2 < line.size() && line[i + 2] == '<') {
          word.text += "<<<";  // a here-string: its word follows, no body
          i += 3;
        } else if (next == '<') {
          const std::size_t op = i;
          HereDoc doc;
          i += 2;
          if (i < line.size() && line[i] == '-') {
            doc.strip_tabs = true;
            ++i;
          }
          while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
          // The delimiter is a word: quoted parts may hold blanks.
          while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
                 std::string_view(";&|()<>").find(line[i]) == std::string_view::npos) {
            const char d = line[i];
            if (d == '\'') {
              doc.expands = false;
              const std::size_t e = std::min(line.find('\'', i + 1), line.size());
              doc.delimiter.append(line.substr(i + 1, e - (i + 1)));
              i = e + 1;
            } else if (d == '"') {
              doc.expands = false;
              ++i;
              while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                doc.delimiter += line[i++];
              }
              ++i;
            } else if (d == '\\') {
              doc.expands = false;
              if (i + 1 < line.size()) doc.delimiter += line[i + 1];
              i += 2;
            } else {
              doc.delimiter += d;
              ++i;
            }
          }
          i = std::min(i, line.size());
          word.text.append(line.substr(op, i - op));
          end_word(i);
          if (!doc.delimiter.empty()) here_docs.push_back(std::move(doc));
        } else {
          word.text += c;
          ++i;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
        end_word(i);
        ++i;
        break;
      case '\n':
        end_command(i);
        ++i;
        if (!here_docs.empty()) i = skip_here_docs(i);
        break;
      case ';':
      case '(':
      case ')':
        end_command(i);
        ++i;
        break;
      case '&':
        if (next == '&') {
          end_command(i);
          i += 2;
        } else if (next == '>' || (in_word && !word.text.empty() &&
                                   (word.text.back() == '>' || word.text.back() == '<'))) {
          // A redirection ("&>file", "2>&1"), not a separator.
          start_word(i);
          word.text += c;
          ++i;
        } else {
          end_command(i);
          ++i;
        }
        break;
      case '|':
        end_command(i);
        i += (next == '|' || next == '&') ? 2 : 1;
        break;
      case '\\':
        if (next == '\n') {
          i += 2;  // a continued line
          break;
        }
        start_word(i);
        if (next != '\0') word.text += next;
        i += 2;
        break;
      case '\'': {
        start_word(i);
        auto close = line.find('\'', i + 1);
        if (close == std::string_view::npos) close = line.size();
        word.text.append(line.substr(i + 1, close - (i + 1)));
        i = close + 1;
        break;
      }
      case '"': {
        start_word(i);
        ++i;
        while (i < line.size() && line[i] != '"') {
          const char d = line[i];
          const char after = i + 1 < line.size() ? line[i + 1] : '\0';
          if (d == '\\' && (after == '"' || after == '\\' || after == '$' || after == '`')) {
            word.text += after;
            i += 2;
          } else if (d == '\\' && after == '\n') {
            i += 2;
          } else if (d == '$' && after == '(') {
            i = substitution(i);
          } else if (d == '$' && after != '"' && after != '\0' &&
                     !std::isspace(static_cast<unsigned char>(after))) {
            word.expands = true;
            word.text += d;
            ++i;
          } else if (d == '`') {
            i = backquoted(i);
          } else {
            word.text += d;
            ++i;
          }
        }
        ++i;
        break;
      }
      case '$':
        start_word(i);
        if (next == '(') {
          i = substitution(i);
        } else if (next == '\'') {
          i = ansi_c_quoted(line, i + 2, word);
        } else {
          if (next != '\0' && !std::isspace(static_cast<unsigned char>(next))) word.expands = true;
          word.text += c;
          ++i;
        }
        break;
      case '`':
        start_word(i);
        i = backquoted(i);
        break;
      default:
        start_word(i);
        if (c == '*' || c == '?') word.expands = true;  // a glob
        word.text += c;
        ++i;
        break;
    }
  }
  end_command(line.size());
  if (!here_docs.empty()) skip_here_docs(line.size());
}

void scan_expansions(std::string_view text, int depth, Ctx& out) {
  if (!out.charge(text.size())) return;
  std::size_t i = 0;
  while (i < text.size() && !out.over) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      const std::size_t close = closing_paren(text, i + 2);
      if (is_arithmetic(text, i, close)) {
        i += 3;  // what it holds is read on
        continue;
      }
      nested_line(text.substr(i + 2, close - (i + 2)), depth, out);
      i = close + 1;
    } else if (text[i] == '`') {
      const std::size_t close = closing_backquote(text, i + 1);
      nested_line(text.substr(i + 1, close - (i + 1)), depth, out);
      i = close + 1;
    } else {
      ++i;
    }
  }
}

}  // namespace

ShellLine parse_shell_line(std::string_view line) {
  ++lines_parsed;
  Ctx ctx;
  ctx.byte_cap = MAX_WORK_BYTES + MAX_WORK_PER_BYTE * line.size();
  ctx.part_cap = MAX_WORK_PARTS + line.size();
  split_shell_line(line, 0, ctx);
  ShellLine out;
  out.parses = ctx.parses;
  out.bytes = ctx.bytes;
  out.undecidable = ctx.over;
  out.sets_startup_env = ctx.startup_env;
  out.runs.reserve(ctx.parts.size() + 1);
  for (Part& part : ctx.parts) {
    CommandRun run;
    run.forms = part.forms.size();
    run.texts = std::move(part.forms);
    for (std::string& text : part.runs)
      if (std::find(run.texts.begin(), run.texts.end(), text) == run.texts.end())
        run.texts.push_back(std::move(text));
    run.unknown = part.unknown;
    out.runs.push_back(std::move(run));
  }
  if (out.undecidable) {
    CommandRun run;
    run.unknown = true;
    out.runs.push_back(std::move(run));
  }
  return out;
}

std::size_t shell_lines_parsed() { return lines_parsed; }

std::vector<std::vector<std::string>> command_parts(std::string_view line) {
  ShellLine parsed = parse_shell_line(line);
  std::vector<std::vector<std::string>> out;
  out.reserve(parsed.runs.size());
  for (CommandRun& run : parsed.runs) {
    if (run.forms == 0) continue;
    run.texts.resize(run.forms);
    out.push_back(std::move(run.texts));
  }
  return out;
}

std::vector<CommandRun> command_runs(std::string_view line) { return parse_shell_line(line).runs; }

}  // namespace kestrove::engine
