#include "kestrove_cli/engine/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <pwd.h>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/wildcard.hpp"
#include "kestrove_cli/engine/shell_line.hpp"

namespace kestrove::engine {

namespace {

using common::Json;

/// Rule names (lower case) and the tool each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> ALIASES{{
    {"bash", "run_command"},
    {"read", "read_file"},
    {"write", "write_file"},
    {"edit", "edit_file"},
    {"multiedit", "multi_edit"},
    {"webfetch", "web_fetch"},
    {"websearch", "web_search"},
    {"grep", "grep"},
    {"glob", "glob"},
    {"ls", "list_dir"},
    {"notebookedit", "notebook_edit"},
    {"task", "task"},
}};

/// The input field a Name(argument) rule is matched against.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> PRIMARY_ARGUMENTS{{
    {"run_command", "command"},
    {"read_file", "path"},
    {"write_file", "path"},
    {"edit_file", "path"},
    {"multi_edit", "path"},
    {"web_fetch", "url"},
    {"web_search", "query"},
    {"grep", "pattern"},
    {"glob", "pattern"},
    {"list_dir", "path"},
    {"notebook_edit", "path"},
}};

/// An input field as text: a text as it is, a missing or null field (or an
/// input that is not an object) empty, any other value its JSON text.
std::string field_text(const Json& input, std::string_view field) {
  if (!input.is_object()) return {};
  const auto it = input.find(std::string(field));
  if (it == input.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return common::dump_compact(*it);
}

std::optional<std::string_view> alias_target(std::string_view name) {
  const std::string lowered = common::to_lower(name);
  for (const auto& [alias, tool] : ALIASES) {
    if (alias == lowered) return tool;
  }
  return std::nullopt;
}

std::string_view primary_field(std::string_view tool) {
  for (const auto& [name, field] : PRIMARY_ARGUMENTS) {
    if (name == tool) return field;
  }
  return {};
}

/// The URL's host, lower-cased, without a trailing root dot (so that
/// "evil.com." cannot slip past a rule naming "evil.com"); "" when the text
/// is not an absolute URL.
std::string url_host(const std::string& url) {
  const auto parsed = common::Url::parse(common::trim_view(url));
  if (!parsed) return {};
  std::string host = common::to_lower(parsed->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool domain_matches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  const std::string suffix = "." + domain;
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Splits "Name(argument)"; nullopt when the rule has another shape.
std::optional<std::pair<std::string_view, std::string_view>> split_call_form(std::string_view rule) {
  const auto open = rule.find('(');
  if (open == 0 || open == std::string_view::npos || rule.back() != ')' || rule.size() < open + 2) {
    return std::nullopt;
  }
  const std::string_view name = rule.substr(0, open);
  const bool name_ok = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
  if (!name_ok) return std::nullopt;
  return std::make_pair(name, rule.substr(open + 1, rule.size() - open - 2));
}

/// A Name(argument) argument against one value: a shell-style wildcard over
/// the whole value, or, for an argument ending in "*", a literal prefix (so
/// "git push*" also covers values holding wildcard characters of their own).
bool argument_matches(std::string_view argument, std::string_view value) {
  if (common::wildcard_match(argument, value)) return true;
  if (!argument.empty() && argument.back() == '*') {
    const std::string_view prefix = argument.substr(0, argument.size() - 1);
    return value.substr(0, prefix.size()) == prefix;
  }
  return false;
}

bool is_path_tool(std::string_view tool) { return primary_field(tool) == "path"; }

/// The reading of a command line. One call is decided by several rule
/// lists and asked about again for the reason it asks; the line is read
/// once for all of them (the last one read on this thread is kept).
const ShellLine& parsed_command(const std::string& command) {
  struct Last {
    bool valid = false;
    std::string command;
    ShellLine parsed;
  };
  thread_local Last last;
  if (!last.valid || last.command != command) {
    last.parsed = parse_shell_line(command);
    last.command = command;
    last.valid = true;
  }
  return last.parsed;
}

/// How a rule list is read: deny and ask rules refuse when any spelling of
/// the call matches; allow rules permit only what they cover in full.
enum class Use { refuse, permit };

/// One simple command's texts, or the whole value of another tool's
/// primary argument.
using Forms = std::vector<std::string>;

/// Whether a rule matches one simple command given by its texts.
bool rule_matches_command(std::string_view rule, const Forms& forms) {
  if (rule == "*" || rule == "run_command") return true;
  if (rule.substr(0, 5) == "bash:") {
    const std::string_view text = common::trim_view(rule.substr(5));
    return std::any_of(forms.begin(), forms.end(),
                       [&](const std::string& f) { return f.find(text) != std::string::npos; });
  }
  const auto parts = split_call_form(rule);
  if (!parts) return false;
  const auto target = alias_target(parts->first);
  if (target ? *target != "run_command" : parts->first != "run_command") return false;
  const std::string_view argument = common::trim_view(parts->second);
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::string& f) { return argument_matches(argument, f); });
}

/// A command argument whose program is named by a path ("/usr/bin/touch*")
/// also refuses that program by its base name ("touch*"); "" otherwise.
std::string base_named_argument(std::string_view argument) {
  const std::size_t space = argument.find(' ');
  const std::string_view program = argument.substr(0, space);
  const std::size_t slash = program.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == program.size()) return {};
  if (program.substr(0, slash).find_first_of("*?[") != std::string_view::npos) return {};
  return std::string(argument.substr(slash + 1));
}

/// Whether a refusing run_command rule matches one simple command by any
/// of its texts, the programs it runs through wrappers included.
bool refusing_rule_matches_run(std::string_view rule, const CommandRun& run) {
  if (rule.substr(0, 5) == "bash:") {
    const std::string_view text = common::trim_view(rule.substr(5));
    return std::any_of(run.texts.begin(), run.texts.end(),
                       [&](const std::string& f) { return f.find(text) != std::string::npos; });
  }
  const auto parts = split_call_form(rule);
  if (!parts) return false;
  const std::string_view argument = common::trim_view(parts->second);
  const std::string base = base_named_argument(argument);
  return std::any_of(run.texts.begin(), run.texts.end(), [&](const std::string& f) {
    return argument_matches(argument, f) || (!base.empty() && argument_matches(base, f));
  });
}

}  // namespace

namespace {
thread_local std::string decided_file;
}  // namespace

DecidedFile::DecidedFile(std::string path) : previous_(std::move(decided_file)) { decided_file = std::move(path); }
DecidedFile::~DecidedFile() { decided_file = std::move(previous_); }
const std::string& DecidedFile::current() { return decided_file; }

std::string expand_home_forms(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::string home;
  if (user.empty()) {
    home = common::home_dir().string();
  } else {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
      return path;
    home = found->pw_dir;
  }
  // "/" as home with a rest of "/x" must not give "//x".
  if (!rest.empty() && !home.empty() && home.back() == '/') home.pop_back();
  if (home.empty() && rest.empty()) return "/";
  return home + rest;
}

namespace {

/// A path as the tools reach it: its home form expanded (expand_home_forms), made absolute against cwd,
/// and every symbolic link on the way followed, the last part included
/// and also when its target does not exist yet (a write creates it).
std::string resolved_path(std::string_view value, const std::filesystem::path& cwd) {
  namespace fs = std::filesystem;
  fs::path p(expand_home_forms(std::string(value)));
  if (p.is_relative()) p = cwd / p;
  std::vector<std::string> todo;  // parts still to walk, the next one last
  auto push_parts = [&todo](const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_parts(p);
  std::string done = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = fs::path(done).parent_path().string();
      continue;
    }
    const std::string next = done == "/" ? "/" + part : done + "/" + part;
    std::error_code ec;
    // A loop of links ends after as many as the kernel follows.
    if (links < 40 && fs::is_symlink(fs::symlink_status(next, ec))) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links;
        if (target.is_absolute()) done = "/";
        push_parts(target);
        continue;
      }
    }
    done = next;
  }
  return done;
}

/// A path pattern made absolute the same way: the folder before its first
/// wildcard is resolved, the rest kept as written.
std::string resolved_pattern(std::string_view pattern, const std::filesystem::path& cwd) {
  std::string expanded = expand_home_forms(std::string(pattern));
  if (expanded.empty()) return {};
  if (expanded.front() != '/') expanded = (cwd / expanded).string();
  const std::size_t wild = expanded.find_first_of("*?[");
  if (wild == std::string::npos) return resolved_path(expanded, cwd);
  const std::size_t slash = expanded.rfind('/', wild);
  const std::string folder = slash == 0 ? std::string("/") : expanded.substr(0, slash);
  std::string base = resolved_path(folder, cwd);
  if (base != "/") base += '/';
  return base + expanded.substr(slash + 1);
}

/// A path rule's argument against the path a file tool was given: see
/// rule_matches for the spellings a refusing rule sees.
bool path_argument_matches(std::string_view argument, const std::string& value, Use use,
                           const std::filesystem::path& cwd) {
  // The call reaches the normal form of its path, whatever the spelling;
  // a refusing rule also matches the spelling as written.
  const std::string normal = normalise_rule_path(value);
  const std::string normal_argument = normalise_rule_path(argument);
  const bool normal_hit =
      argument_matches(argument, normal) || argument_matches(normal_argument, normal);
  if (use == Use::permit || normal_hit) return normal_hit;
  if (argument_matches(argument, value) || argument_matches(normal_argument, value)) return true;
  // The file the call reaches: absolute, through every link, whichever
  // way the path was spelt.
  if (cwd.empty() || value.empty() || argument.empty()) return false;
  const std::string pattern = resolved_pattern(argument, cwd);
  if (argument_matches(pattern, resolved_path(value, cwd))) return true;
  // The absolute path as written, links not followed: the file tools
  // open the path a decision judged this way, refusing any link on it.
  std::string expanded = expand_home_forms(value);
  if (expanded.front() != '/') expanded = (cwd / expanded).string();
  return argument_matches(pattern, normalise_rule_path(expanded));
}

bool rule_matches_as(std::string_view raw_rule, std::string_view tool, const Json& input, Use use,
                     const std::filesystem::path& cwd) {
  const std::string_view rule = common::trim_view(raw_rule);
  if (rule == "*" || rule == tool) return true;
  if (rule.substr(0, 5) == "bash:") {
    if (tool != "run_command") return false;
    // The whole text is what the rule says; the simple commands only add
    // spellings to refuse.
    const std::string command = field_text(input, "command");
    if (command.find(common::trim_view(rule.substr(5))) != std::string::npos) return true;
    for (const CommandRun& run : parsed_command(command).runs) {
      if (refusing_rule_matches_run(rule, run)) return true;
    }
    return false;
  }
  if (rule.substr(0, 5) == "mcp__") {
    if (rule.back() != '*') return false;  // the exact name was tried above
    const std::string_view prefix = rule.substr(0, rule.size() - 1);
    return tool.substr(0, prefix.size()) == prefix;
  }
  const auto parts = split_call_form(rule);
  if (!parts) return false;
  const auto target = alias_target(parts->first);
  if (target ? *target != tool : parts->first != tool) return false;
  const std::string_view argument = common::trim_view(parts->second);

  if (tool == "web_fetch" && argument.substr(0, 7) == "domain:") {
    const std::string domain = common::to_lower(common::trim_view(argument.substr(7)));
    return domain_matches(url_host(field_text(input, "url")), domain);
  }

  const std::string_view field = primary_field(tool);
  const std::string value = field.empty() ? std::string() : field_text(input, field);
  if (is_path_tool(tool)) return path_argument_matches(argument, value, use, cwd);
  if (argument_matches(argument, value)) return true;
  if (tool == "run_command" && use == Use::refuse) {
    for (const CommandRun& run : parsed_command(value).runs) {
      if (refusing_rule_matches_run(rule, run)) return true;
    }
  }
  return false;
}

// The dangerous-command patterns ("\w", "\s" and "\b" in their Unicode
// sense; invalid UTF-8 in a command is stepped over, not a reason to stop).
constexpr std::array<std::string_view, 11> DANGEROUS_PATTERNS{
    R"(\brm\s+-[a-z]*r[a-z]*f\b)",
    R"(\brm\s+-[a-z]*f[a-z]*r\b)",
    R"(:\(\)\s*\{.*\};\s*:)",
    R"(\bmkfs(\.\w+)?\b)",
    R"(\bdd\b[^\n]*\bof=/dev/)",
    R"(>\s*/dev/sd)",
    R"(\bshutdown\b)",
    R"(\breboot\b)",
    R"(\bchmod\s+-R\s+0*777\s+/)",
    R"(\bgit\s+push\b[^\n]*--force)",
    R"((curl|wget)\b[^\n]*\|\s*(sudo\s+)?(sh|bash)\b)",
};

const std::vector<common::Regex>& dangerous_regexes() {
  // One compiled set per thread: a Regex records its last limit hit, which
  // another thread's search would overwrite between search and hit_limit.
  thread_local const std::vector<common::Regex> compiled = [] {
    std::vector<common::Regex> out;
    for (const std::string_view pattern : DANGEROUS_PATTERNS) {
      auto regex = common::Regex::compile(pattern);
      // The patterns are fixed; a failure here is a build defect.
      if (!regex) std::abort();
      out.push_back(std::move(*regex));
    }
    return out;
  }();
  return compiled;
}

}  // namespace

std::string_view decision_name(Decision decision) {
  switch (decision) {
    case Decision::allow:
      return "allow";
    case Decision::ask:
      return "ask";
    case Decision::deny:
      return "deny";
  }
  return "ask";
}

bool rule_matches(std::string_view rule, std::string_view tool, const Json& input,
                  const std::filesystem::path& cwd) {
  return rule_matches_as(rule, tool, input, Use::refuse, cwd);
}

bool matches(const std::vector<std::string>& rules, std::string_view tool, const Json& input,
             const std::filesystem::path& cwd) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const std::string& rule) { return rule_matches(rule, tool, input, cwd); });
}

namespace {

/// Whether the list holds a rule about shell commands' text.
bool has_command_rule(const std::vector<std::string>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const std::string& raw) {
    const std::string_view rule = common::trim_view(raw);
    if (rule.substr(0, 5) == "bash:") return true;
    const auto parts = split_call_form(rule);
    if (!parts) return false;
    const auto target = alias_target(parts->first);
    return target ? *target == "run_command" : parts->first == "run_command";
  });
}

}  // namespace

bool may_cover_unknown_program(const std::vector<std::string>& rules, std::string_view tool,
                               const Json& input) {
  if (tool != "run_command" || !has_command_rule(rules)) return false;
  const auto& runs = parsed_command(field_text(input, "command")).runs;
  return std::any_of(runs.begin(), runs.end(), [](const CommandRun& run) { return run.unknown; });
}

namespace {

/// The program a shell-command rule names: the first word of its argument
/// (or of a "bash:" text), by base name; "" for another rule, or one whose
/// first word is all wildcard ("Bash(*)" names no program in particular).
std::string rule_program(std::string_view raw) {
  const std::string_view rule = common::trim_view(raw);
  std::string_view argument;
  if (rule.substr(0, 5) == "bash:") {
    argument = common::trim_view(rule.substr(5));
  } else {
    const auto parts = split_call_form(rule);
    if (!parts) return {};
    const auto target = alias_target(parts->first);
    if (!(target ? *target == "run_command" : parts->first == "run_command")) return {};
    argument = common::trim_view(parts->second);
  }
  std::string_view word = argument.substr(0, argument.find_first_of(" \t"));
  const std::size_t slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  if (word.find_first_not_of("*?") == std::string_view::npos) return {};
  return std::string(word);
}

/// Whether a rule vouches for a program of one simple command: a deny or
/// ask rule naming it (unless it runs code given to it, when naming it
/// proves nothing about what it runs), or an allow rule naming it that
/// covers the command (the user allowed that use of it).
bool vouched(const std::string& program, const CommandRun& run, const std::vector<std::string>& allow,
             const std::vector<std::string>& deny, const std::vector<std::string>& ask) {
  if (!runs_given_code(program)) {
    for (const auto* list : {&deny, &ask})
      for (const std::string& rule : *list) {
        const std::string named = rule_program(rule);
        if (!named.empty() && common::wildcard_match(named, program)) return true;
      }
  }
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& rule) {
    return rule_program(rule) == program && rule_matches_command(common::trim_view(rule), run.texts);
  });
}

}  // namespace

bool undecidable_command(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                         const std::vector<std::string>& ask, std::string_view tool, const Json& input) {
  if (tool != "run_command" || !(has_command_rule(deny) || has_command_rule(ask))) return false;
  const auto& runs = parsed_command(field_text(input, "command")).runs;
  return std::any_of(runs.begin(), runs.end(), [&](const CommandRun& run) {
    if (run.unknown) return true;
    return std::any_of(run.programs.begin(), run.programs.end(),
                       [&](const std::string& program) { return !vouched(program, run, allow, deny, ask); });
  });
}

std::vector<std::string> rule_warnings(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const std::string& raw : rules) {
    const std::string_view rule = common::trim_view(raw);
    const auto parts = split_call_form(rule);
    if (!parts) continue;
    const auto target = alias_target(parts->first);
    if (!(target ? *target == "run_command" : parts->first == "run_command")) continue;
    const std::string_view argument = common::trim_view(parts->second);
    const std::string_view before_star = argument.substr(0, argument.find('*'));
    if (before_star.empty() || before_star.back() != ':' || before_star.size() == argument.size())
      continue;
    const std::string program(before_star.substr(0, before_star.size() - 1));
    out.push_back("Permission rule " + std::string(rule) +
                  " matches only commands that begin with \"" + std::string(before_star) +
                  "\" (write " + std::string(parts->first) + "(" + program + " *) for " + program +
                  " with its arguments).");
  }
  return out;
}

bool allows(const std::vector<std::string>& rules, std::string_view tool, const Json& input) {
  if (tool == "run_command") {
    const ShellLine& line = parsed_command(field_text(input, "command"));
    // A line too costly to read is not known to be covered.
    if (line.undecidable) {
      return std::any_of(rules.begin(), rules.end(), [](const std::string& raw) {
        const std::string_view rule = common::trim_view(raw);
        return rule == "*" || rule == "run_command";
      });
    }
    if (!line.runs.empty()) {
      return std::all_of(line.runs.begin(), line.runs.end(), [&](const CommandRun& run) {
        const Forms forms(run.texts.begin(), run.texts.begin() + static_cast<std::ptrdiff_t>(run.forms));
        return std::any_of(rules.begin(), rules.end(), [&](const std::string& rule) {
          return rule_matches_command(common::trim_view(rule), forms);
        });
      });
    }
  }
  return std::any_of(rules.begin(), rules.end(), [&](const std::string& rule) {
    return rule_matches_as(rule, tool, input, Use::permit, {});
  });
}

std::string normalise_rule_path(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(seg);
      }
      continue;
    }
    segments.push_back(seg);
  }
  if (segments.empty()) return absolute ? "/" : ".";
  std::string out;
  if (absolute) out += '/';
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

bool is_dangerous(std::string_view command) {
  for (const common::Regex& regex : dangerous_regexes()) {
    if (regex.search(command)) return true;
    // A pattern that ran out of steps proves nothing either way; a command
    // built to exhaust the engine must not slip past the guard.
    if (regex.hit_limit()) return true;
  }
  return false;
}

std::optional<std::string> nul_argument(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  for (const char* field : {"path", "command", "pattern", "notebook_path", "file_path"}) {
    const auto it = input.find(field);
    if (it != input.end() && it->is_string() &&
        it->get_ref<const std::string&>().find('\0') != std::string::npos)
      return std::string(field);
  }
  return std::nullopt;
}

Decision decide(std::string_view mode, std::string_view tool, const Json& input,
                const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                const std::vector<std::string>& ask, const std::filesystem::path& cwd,
                bool exec_guarded) {
  // The system call stops at a NUL, the rules would judge the whole text:
  // no rule can decide such a call, in any mode.
  if (nul_argument(input)) return Decision::deny;
  if (denies(deny, tool, input, cwd)) return Decision::deny;
  // A shell started with BASH_ENV or ENV set first runs a script the rules
  // never see: refused under a rule about shell commands, asked about under
  // an ask rule (refused where nobody answers).
  const bool nobody_answers = mode == "plan" || mode == "bypassPermissions";
  if (tool == "run_command" && !exec_guarded && (has_command_rule(deny) || has_command_rule(ask)) &&
      parsed_command(field_text(input, "command")).sets_startup_env)
    return has_command_rule(deny) || nobody_answers ? Decision::deny : Decision::ask;
  if (tool == "run_command" && is_dangerous(field_text(input, "command"))) {
    return mode == "plan" ? Decision::deny : Decision::ask;
  }
  // While a rule on shell commands exists, a line runs without a question
  // only when the reader proves every program it runs: any other may be
  // one the rule is about. Someone has to look at it, and where nobody can
  // (plan, unattended) it does not run.
  if (!exec_guarded && undecidable_command(allow, deny, ask, tool, input))
    return nobody_answers ? Decision::deny : Decision::ask;
  if (mode == "bypassPermissions") return Decision::allow;
  if (matches(ask, tool, input, cwd)) return Decision::ask;
  if (allows(allow, tool, input)) return Decision::allow;
  if (mode == "plan") return Decision::deny;
  if (mode == "auto") return Decision::allow;
  if (mode == "acceptEdits") {
    const bool file_tool = std::find(FILE_TOOLS.begin(), FILE_TOOLS.end(), tool) != FILE_TOOLS.end();
    return file_tool ? Decision::allow : Decision::ask;
  }
  return Decision::ask;
}

std::string next_mode(std::string_view mode) {
  const auto it = std::find(MODES.begin(), MODES.end(), mode);
  if (it == MODES.end()) return "default";
  const auto next = std::next(it) == MODES.end() ? MODES.begin() : std::next(it);
  return std::string(*next);
}

std::string reached_path(std::string_view value, const std::filesystem::path& cwd) {
  return resolved_path(value, cwd);
}

bool has_shell_rule(const std::vector<std::string>& rules) { return has_command_rule(rules); }

std::string shell_rule_program(std::string_view rule) { return rule_program(rule); }

std::optional<std::string> refusing_match(std::string_view raw_rule, std::string_view command_view) {
  const std::string_view rule = common::trim_view(raw_rule);
  const std::string command(command_view);
  if (rule == "*" || rule == "run_command") return command;
  if (rule.substr(0, 5) == "bash:") {
    if (command.find(common::trim_view(rule.substr(5))) != std::string::npos) return command;
  } else {
    const auto parts = split_call_form(rule);
    if (!parts) return std::nullopt;
    const auto target = alias_target(parts->first);
    if (target ? *target != "run_command" : parts->first != "run_command") return std::nullopt;
    if (argument_matches(common::trim_view(parts->second), command)) return command;
  }
  for (const CommandRun& run : parsed_command(command).runs) {
    for (const std::string& text : run.texts) {
      if (refusing_rule_matches_run(rule, CommandRun{{text}, {}, 1, false})) return text;
    }
  }
  return std::nullopt;
}

namespace {

bool one_of(std::string_view tool, const std::array<std::string_view, 4>& tools) {
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

/// The argument of a Name(argument) rule whose name stands for a tool the
/// deny rules of `tool` share by path (path_rule_denies); nullopt for any
/// other rule.
std::optional<std::string_view> shared_path_argument(std::string_view raw_rule, std::string_view tool) {
  const auto parts = split_call_form(common::trim_view(raw_rule));
  if (!parts) return std::nullopt;
  const auto target = alias_target(parts->first);
  const std::string_view named = target ? *target : parts->first;
  const bool shared = one_of(tool, FILE_CHANGING_TOOLS) ? one_of(named, FILE_CHANGING_TOOLS)
                      : one_of(tool, READ_TOOLS)        ? named == tool || named == "read_file"
                                                        : named == tool && is_path_tool(tool);
  if (!shared) return std::nullopt;
  return common::trim_view(parts->second);
}

}  // namespace

bool path_rule_denies(const std::vector<std::string>& deny, std::string_view tool, std::string_view path,
                      const std::filesystem::path& cwd) {
  if (path.empty()) return false;
  const std::string value(path);
  return std::any_of(deny.begin(), deny.end(), [&](const std::string& rule) {
    const auto argument = shared_path_argument(rule, tool);
    return argument && path_argument_matches(*argument, value, Use::refuse, cwd);
  });
}

std::vector<PathRule> denied_path_rules(const std::vector<std::string>& deny, std::string_view tool,
                                        const std::filesystem::path& cwd) {
  std::vector<PathRule> out;
  for (const std::string& rule : deny) {
    const auto argument = shared_path_argument(rule, tool);
    if (!argument || argument->empty()) continue;
    std::string pattern = resolved_pattern(*argument, cwd);
    if (pattern.empty()) continue;
    PathRule ready{std::string(*argument), normalise_rule_path(*argument), std::move(pattern), {}};
    for (const std::string* text : {&ready.pattern, &ready.argument, &ready.normal_argument})
      ready.compiled.emplace_back(*text);
    out.push_back(std::move(ready));
  }
  return out;
}

bool path_rule_covers(const PathRule& rule, std::string_view real_path) {
  // argument_matches with each text's wildcard compiled once.
  const std::string* texts[] = {&rule.pattern, &rule.argument, &rule.normal_argument};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& text = *texts[i];
    if (i < rule.compiled.size() ? rule.compiled[i].match(real_path) : common::wildcard_match(text, real_path))
      return true;
    if (!text.empty() && text.back() == '*' && real_path.substr(0, text.size() - 1) == text.substr(0, text.size() - 1))
      return true;
  }
  return false;
}

bool path_pattern_matches(std::string_view pattern, std::string_view path) {
  return argument_matches(pattern, path);
}

bool denies(const std::vector<std::string>& deny, std::string_view tool, const Json& input,
            const std::filesystem::path& cwd) {
  if (matches(deny, tool, input, cwd)) return true;
  if (one_of(tool, FILE_CHANGING_TOOLS)) return path_rule_denies(deny, tool, field_text(input, "path"), cwd);
  if (!one_of(tool, READ_TOOLS)) return false;
  // The folder a search or listing starts from, as the tool defaults it.
  std::string path = tool == "glob" ? std::string() : field_text(input, "path");
  if (path.empty()) path = ".";
  return path_rule_denies(deny, tool, path, cwd);
}

}  // namespace kestrove::engine
