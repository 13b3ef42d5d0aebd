// The tables of programs the command-line reader knows, and the reading
// of a wrapper's options.
#include <algorithm>
#include <string>
#include <string_view>

#include "kestrove_cli/engine/shell_line_reading.hpp"

namespace kestrove::engine::shell_detail {

namespace {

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


}  // namespace kestrove::engine::shell_detail
