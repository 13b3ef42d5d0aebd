// The tables of programs the command-line reader knows, and the reading
// of a wrapper's options.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "kestrove_cli/engine/shell_line.hpp"
#include "kestrove_cli/engine/shell_line_reading.hpp"

namespace kestrove::engine::shell_detail {

namespace {

// The programs that run a command given among their arguments, and read
// so: what they run is that command. A program that also runs something
// of its own choosing (a property that runs a command, a replacement
// string that is code, a command looked up in another root) is not here.
// env's -S splits its text by rules of its own, so what it runs is not
// read. The output option of strace and ltrace may name a command ("|cmd").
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
    {"env", "-i -0 -v -u: -C: -P: -S* --ignore-environment --null --debug --unset: --chdir: "
            "--split-string* --block-signal? --default-signal? --ignore-signal? --list-signal-handling"},
    {"sudo", "-A -b -B -E -H -K -k -l -n -N -P -S -V -v -s$ -i$ -e# -u: -U: -g: -h: -p: -C: -D: -r: "
             "-t: -T: -R* --askpass --background --bell --preserve-env? --set-home --login$ --shell$ "
             "--remove-timestamp --reset-timestamp --list --non-interactive --preserve-groups --stdin "
             "--no-update --validate --version --help --edit# --user: --other-user: --group: --host: "
             "--prompt: --close-from: --chdir: --role: --type: --command-timeout: --chroot*"},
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
               "-E* -I: -o* -O: -p: -P: -s: -S: -u: -U: -X: --seccomp-bpf --follow-forks "
               "--output-separately --summary-only --summary --summary-wall-clock --no-abbrev "
               "--verbose --quiet --timestamps --relative-timestamps --absolute-timestamps "
               "--syscall-times --syscall-number --instruction-pointer --stack-trace --kill-on-exit "
               "--daemonize --decode-fds --decode-pids --always-show-pid --output* --trace: "
               "--signal: --status: --attach: --user: --env* --string-limit: --columns: "
               "--trace-path: --summary-sort-by:"},
    {"ltrace", "-b -c -C -f -g -i -L -r -S -t -T -h# -V# -a: -A: -D: -e: -F: -l: -n: -o* -p: -s: "
               "-u: -w: -x: --demangle --library: --output* --align: --indent: --debug: --config:"},
    // fakeroot's library and daemon are programs of the caller's choice.
    {"fakeroot", "-u -h# -v# -l* -i: -s: -b: --lib* --faked* --unknown-is-real", 0, Takes::command, true},
    {"valgrind", "-q -v -d -h# --help# --version# --quiet --verbose --tool: --leak-check: "
                 "--show-leak-kinds: --track-origins: --error-exitcode: --log-file: --suppressions: "
                 "--gen-suppressions: --num-callers: --trace-children:"},
    {"script", "-a -e -f -q -k? -t? -c! -E: -B: -I: -O: -T: -m: -o: --append --return --flush "
               "--force --quiet --command! --timing? --log-in: --log-out: --log-io: --log-timing: "
               "--logging-format: --output-limit: --echo:", 0, Takes::string_only, true},
    {"setpriv", "-d# -V# -h# --dump# --nnp --no-new-privs --keep-groups --clear-groups --init-groups "
                "--reset-env --*= --inh-caps: --ambient-caps: --bounding-set: --groups: --rgid: "
                "--egid: --regid: --ruid: --euid: --reuid: --securebits: --pdeathsig: "
                "--selinux-label: --apparmor-profile: --landlock-access: --landlock-rule:"},
    {"unshare", "-m? -u? -i? -n? -p? -U? -C? -T? -f -r -c -l -R* -w: -S: -G: --mount? --uts? --ipc? "
                "--net? --pid? --user? --cgroup? --time? --fork --kill-child? --mount-proc? "
                "--map-root-user --map-current-user --map-auto --keep-caps --map-user: --map-group: "
                "--map-users: --map-groups: --propagation: --setgroups: --root* --wd: --setuid: "
                "--setgid: --monotonic: --boottime: --load-interp*", 0, Takes::command, true},
    {"nsenter", "-a -e -F -Z -c -i? -m? -n? -p? -u? -U? -C? -T? -r* -w? -t: -S: -G: -W: --all --env "
                "--no-fork --follow-context --join-cgroup --preserve-credentials --keep-caps "
                "--user-parent --mount? --uts? --ipc? --net? --pid? --user? --cgroup? --time? --root* "
                "--wd? --target: --setuid: --setgid: --wdns:", 0, Takes::command, true},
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
};
// clang-format on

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

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const Wrapper* find_wrapper(std::string_view program) {
  for (const Wrapper& w : WRAPPERS)
    if (w.name == program) return &w;
  return nullptr;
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
      // The fixed operands follow it too ("timeout -- 5 cmd").
      j += 1 + static_cast<std::size_t>(operands);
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


}  // namespace kestrove::engine::shell_detail

namespace kestrove::engine::shell_detail {

namespace {

/// A program that runs nothing given to it: no option, operand, script or
/// input of it starts another program. `escapes` lists the options that
/// break that (as names: "-v", "--compress-program"); a long option is
/// also caught by any abbreviation of it.
struct RunsNothing {
  std::string_view name;
  std::string_view escapes;
};

// Each entry is argued. The file tools write what they are told, but a
// file written is run only by a program that is itself proven (a shell
// reading a script never is). jq takes a program, in a language that has
// no way to start a process. printf -v, test -v and [ -v name a variable,
// and bash evaluates an array subscript in that name, where "$(...)" runs.
// sort --compress-program runs the program it names. sed (its "e"
// command), awk (system()), tar (checkpoint actions), find (read by its
// own rule, -exec) and the pagers are not here.
// clang-format off
constexpr RunsNothing RUNS_NOTHING[] = {
    {"cat", ""}, {"echo", ""}, {"printf", "-v"}, {"ls", ""}, {"pwd", ""}, {"cd", ""},
    {"true", ""}, {"false", ""}, {":", ""}, {"test", "-v"}, {"[", "-v"}, {"exit", ""},
    {"set", ""}, {"export", "-f -n -p"}, {"grep", ""}, {"egrep", ""}, {"fgrep", ""},
    {"head", ""}, {"tail", ""}, {"wc", ""}, {"sort", "--compress-program"}, {"uniq", ""},
    {"cut", ""}, {"tr", ""}, {"diff", ""}, {"cmp", ""}, {"comm", ""}, {"nl", ""}, {"tac", ""},
    {"paste", ""}, {"fold", ""}, {"basename", ""}, {"dirname", ""}, {"realpath", ""},
    {"readlink", ""}, {"stat", ""}, {"du", ""}, {"df", ""}, {"mkdir", ""}, {"rmdir", ""},
    {"rm", ""}, {"cp", ""}, {"mv", ""}, {"ln", ""}, {"touch", ""}, {"chmod", ""}, {"date", ""},
    {"sleep", ""}, {"seq", ""}, {"whoami", ""}, {"id", ""}, {"uname", ""}, {"which", ""},
    {"md5sum", ""}, {"sha1sum", ""}, {"sha256sum", ""}, {"base64", ""}, {"od", ""},
    {"tee", ""}, {"jq", ""}, {"file", ""}, {"printenv", ""}, {"mktemp", ""}, {"nproc", ""},
    {"hostname", ""}, {"type", ""}, {"shift", ""}, {"wait", ""}, {"break", ""},
    {"continue", ""}, {"umask", ""}, {"pushd", ""}, {"popd", ""},
    // Words that open a compound command and run nothing themselves.
    {"for", ""}, {"case", ""}, {"select", ""},
};
// clang-format on

/// Programs that run code given to them; a name ending in "*" covers the
/// versions ("python3.11").
// clang-format off
constexpr std::string_view RUNS_GIVEN_CODE[] = {
    "python*", "perl*", "ruby*", "node", "nodejs", "deno", "bun", "php*", "lua*", "tclsh*",
    "wish*", "expect", "awk", "gawk", "mawk", "nawk", "busybox", "sed", "make", "gmake",
    "cmake", "ninja", "meson", "cargo", "go", "npm", "npx", "yarn", "pnpm", "pip", "pip3",
    "java", "gradle", "mvn", "vim", "vi", "nvim", "view", "ex", "ed", "emacs", "tar", "zip",
    "ssh", "scp", "rsync", "docker", "podman", "kubectl", "sqlite3", "psql", "mysql", "gdb",
    "lldb", "less", "more", "man", "xdg-open", "ld.so", "ld-linux*",
};
// clang-format on

/// git's own commands (an alias can take no name of these).
// clang-format off
constexpr std::string_view GIT_COMMANDS[] = {
    "add", "am", "annotate", "apply", "archive", "blame", "branch", "bundle", "cat-file",
    "checkout", "cherry", "cherry-pick", "clean", "clone", "commit", "describe", "diff",
    "fetch", "for-each-ref", "format-patch", "fsck", "gc", "grep", "hash-object", "init", "log",
    "ls-files", "ls-remote", "ls-tree", "merge", "merge-base", "mv", "name-rev", "notes", "pull",
    "push", "range-diff", "rebase", "reflog", "remote", "repack", "reset", "restore", "rev-list",
    "rev-parse", "revert", "rm", "shortlog", "show", "show-ref", "stash", "status", "switch",
    "symbolic-ref", "tag", "update-index", "update-ref", "var", "version", "worktree", "help",
};
// clang-format on

bool option_among(std::string_view escapes, const std::string& word) {
  if (escapes.empty() || word.size() < 2 || word[0] != '-') return false;
  std::size_t pos = 0;
  while (pos < escapes.size()) {
    std::size_t stop = escapes.find(' ', pos);
    if (stop == std::string_view::npos) stop = escapes.size();
    const std::string_view escape = escapes.substr(pos, stop - pos);
    pos = stop + 1;
    if (word[1] == '-') {
      const std::string_view name = std::string_view(word).substr(0, word.find('='));
      // GNU programs take any unambiguous abbreviation of a long option.
      if (name.size() > 2 && escape.size() >= name.size() && escape.substr(0, name.size()) == name)
        return true;
    } else if (escape.size() == 2 && escape[1] != '-' && word.find(escape[1], 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool name_matches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  return pattern == name;
}

}  // namespace

Listed runs_nothing_listed(std::string_view program, const std::vector<ShellWord>& words, std::size_t k,
                           std::size_t end) {
  const RunsNothing* entry = nullptr;
  for (const RunsNothing& r : RUNS_NOTHING)
    if (r.name == program) entry = &r;
  if (entry == nullptr) return Listed::no;
  for (std::size_t i = k + 1; i < end; ++i) {
    const std::string& w = words[i].text;
    if (w == "--") break;
    if (option_among(entry->escapes, w)) return Listed::unknown_option;
    if (program == "export" && !w.empty() && w[0] != '-') {
      // export NAME[=value]: a plain name that steers no program.
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(0, eq);
      if (!is_assignment(name + "=") || steers_programs(name)) return Listed::unknown_option;
    }
  }
  return Listed::runs_nothing;
}


bool git_runs_other(const std::vector<ShellWord>& words, std::size_t k, std::size_t end) {
  std::size_t i = k;
  for (; i < end; ++i) {
    const std::string& w = words[i].text;
    if (w == "-C") {
      ++i;
      continue;
    }
    // Configuration given on the line, another repository or helper
    // folder, a pager: each can name a program to run.
    if (w.rfind("-c", 0) == 0 || w.rfind("--config-env", 0) == 0 || w.rfind("--exec-path=", 0) == 0 ||
        w.rfind("--git-dir", 0) == 0 || w.rfind("--work-tree", 0) == 0 || w == "-p" ||
        w == "--paginate")
      return true;
    if (w.empty() || w[0] != '-') break;
  }
  if (i >= end) return false;
  const std::string& command = words[i].text;
  if (words[i].expands) return true;
  if (std::find(std::begin(GIT_COMMANDS), std::end(GIT_COMMANDS), command) == std::end(GIT_COMMANDS))
    return true;  // an alias, or a command that runs others (difftool, bisect run, submodule foreach)
  for (std::size_t j = i + 1; j < end; ++j) {
    const std::string& w = words[j].text;
    if (w.rfind("--upload-pack", 0) == 0 || w.rfind("--receive-pack", 0) == 0 ||
        w.rfind("--exec", 0) == 0 || w.rfind("--open-files-in-pager", 0) == 0 || w == "-O" ||
        (command == "rebase" && (w == "-x" || w == "-i" || w == "--interactive")) ||
        (command == "clone" && w == "-u") || (command == "grep" && w.rfind("-O", 0) == 0))
      return true;
  }
  return false;
}

bool steers_programs(std::string_view name) {
  for (std::string_view p : {"PATH", "ENV", "BASH_ENV", "PS4", "PROMPT_COMMAND", "SHELLOPTS", "BASHOPTS",
                             "GCONV_PATH", "PAGER", "EDITOR", "VISUAL", "SHELL", "HOME",
                             "XDG_CONFIG_HOME", "LESSOPEN", "LESSCLOSE", "MANPAGER", "BROWSER",
                             "SSH_ASKPASS", "SUDO_ASKPASS", "PERL5OPT", "PYTHONSTARTUP", "NODE_OPTIONS",
                             "IFS", "CDPATH"})
    if (name == p) return true;
  return name.rfind("LD_", 0) == 0 || name.rfind("GIT_", 0) == 0 || name.rfind("BASH_FUNC_", 0) == 0;
}

}  // namespace kestrove::engine::shell_detail

namespace kestrove::engine {

bool runs_given_code(std::string_view program) {
  return std::any_of(std::begin(shell_detail::RUNS_GIVEN_CODE), std::end(shell_detail::RUNS_GIVEN_CODE),
                     [&](std::string_view p) { return shell_detail::name_matches(p, program); });
}

}  // namespace kestrove::engine
