#include "kestrove_cli/engine/hooks.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/signals.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::engine {

namespace {

namespace fs = std::filesystem;
using common::Json;

// Output kept per stream: far more than any message uses, small enough that
// a hook flooding its output cannot exhaust memory.
constexpr std::size_t MAX_HOOK_OUTPUT = 1024 * 1024;

constexpr std::size_t PRE_TOOL_MESSAGE_CHARS = 500;
constexpr std::size_t TOOL_MESSAGE_CHARS = 300;
constexpr std::size_t PROMPT_BLOCK_CHARS = 500;
constexpr std::size_t LIFECYCLE_TEXT_CHARS = 2000;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string describe_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

/// What one hook command did.
struct CommandOutcome {
  /// "hook error: ..." when the command could not start or timed out.
  std::optional<std::string> error;
  /// The exit status; the negated signal number when a signal ended it.
  int status = 0;
  /// Standard output followed by standard error, trimmed.
  std::string output;
};

CommandOutcome run_command(const std::string& command, const fs::path& cwd,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds limit) {
  CommandOutcome outcome;
  try {
    common::ProcessOptions options;
    options.shell_command = command;
    options.cwd = cwd.string();
    options.env_add = env;
    options.timeout = limit;
    options.max_output = MAX_HOOK_OUTPUT;
    // What the hook starts in a session of its own ends with it, and the
    // hook itself dies with this program, however that dies.
    options.contain = true;
    options.parent_death_signal = SIGKILL;
    // The work the hook serves was stopped, or the user asked the program to
    // stop (SIGINT, SIGTERM, SIGHUP) while the hook ran: it ends now, with
    // all it started, not at the time limit.
    const int stops_before = common::stop_count();
    options.should_cancel = [stops_before] {
      return thread_cancel_requested() || common::stop_count() != stops_before;
    };
    const common::ProcessResult result = common::run_process(options);
    if (result.spawn_failed) {
      outcome.error = "hook error: cannot start the command: " +
                      (result.error.empty() ? std::string("unknown failure") : result.error);
      return outcome;
    }
    if (result.cancelled) {
      outcome.error = "hook error: stopped";
      return outcome;
    }
    if (result.timed_out) {
      outcome.error = "hook error: timed out after " + describe_limit(limit);
      return outcome;
    }
    outcome.status = result.term_signal != 0 ? -result.term_signal : result.exit_code;
    outcome.output = common::trim(common::lossy_utf8(result.out + result.err));
  } catch (const std::exception& e) {
    outcome.error = std::string("hook error: ") + e.what();
  }
  return outcome;
}

/// The hook variables of one run, with values too large for the
/// environment moved into private temporary files that live as long as this
/// object.
class HookEnvironment {
 public:
  HookEnvironment(const std::vector<std::pair<std::string, std::string>>& variables,
                  std::size_t value_limit) {
    for (const auto& [name, value] : variables) {
      if (value.size() <= value_limit && value.find('\0') == std::string::npos) {
        env_[name] = value;
        // A file variable inherited from an enclosing hook run would point
        // at someone else's value.
        if (std::getenv((name + "_FILE").c_str()) != nullptr) env_[name + "_FILE"] = "";
        else env_.erase(name + "_FILE");
        continue;
      }
      // Starting the hook with the value would fail, and a refusing hook
      // that never runs would let the call through: pass the value in a
      // file the hook can read instead.
      env_[name] = "";
      std::string error;
      if (const auto file = write_temp(value, error)) {
        env_[name + "_FILE"] = *file;
        notices_.push_back("hook: " + name + " (" + std::to_string(value.size()) +
                           " bytes) is too large for the environment; it is passed in the file "
                           "named by " + name + "_FILE");
      } else {
        notices_.push_back("hook: " + name + " (" + std::to_string(value.size()) +
                           " bytes) is too large for the environment and could not be written "
                           "to a file (" + error + "); hooks see it empty");
      }
    }
  }
  ~HookEnvironment() {
    for (const std::string& file : files_) ::unlink(file.c_str());
  }
  HookEnvironment(const HookEnvironment&) = delete;
  HookEnvironment& operator=(const HookEnvironment&) = delete;

  const std::map<std::string, std::string>& env() const { return env_; }
  const std::vector<std::string>& notices() const { return notices_; }

 private:
  std::optional<std::string> write_temp(const std::string& value, std::string& error) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    std::string name = (folder / "kestrove-hook-XXXXXX").string();
    // mkstemp creates the file readable by this user only.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    files_.push_back(name);
    std::size_t done = 0;
    while (done < value.size()) {
      const ssize_t n = ::write(fd, value.data() + done, value.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = std::strerror(errno);
        ::close(fd);
        return std::nullopt;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    return name;
  }

  std::map<std::string, std::string> env_;
  std::vector<std::string> notices_;
  std::vector<std::string> files_;
};

/// An input field as text: a text as it is, missing or null empty, any other
/// value its JSON text.
std::string field_text(const Json& input, const char* field) {
  if (!input.is_object()) return {};
  const auto it = input.find(field);
  if (it == input.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return common::dump_compact(*it);
}

void add_file_rules(HookTable& table, const fs::path& path) {
  std::string text;
  std::error_code ec;
  if (!fs::exists(path, ec) || !common::read_file_capped(path, text, 4 << 20)) return;
  Json data;
  if (!common::try_parse(text, data) || !data.is_object()) return;
  const auto hooks = data.find("hooks");
  if (hooks == data.end() || !hooks->is_object()) return;
  for (auto event = hooks->begin(); event != hooks->end(); ++event) {
    if (!event->is_array()) continue;
    for (const Json& rule : *event) {
      if (!rule.is_object()) continue;
      const auto command = rule.find("command");
      if (command == rule.end() || !command->is_string()) continue;
      const auto matcher = rule.find("matcher");
      std::string matcher_text;
      if (matcher != rule.end() && !matcher->is_null()) {
        if (!matcher->is_string()) continue;
        matcher_text = matcher->get<std::string>();
      }
      table.add(event.key(), HookRule{command->get<std::string>(), matcher_text});
    }
  }
}

const std::vector<HookRule> NO_RULES;

}  // namespace

std::string hook_entry_problem(std::string_view event, std::size_t index, const Json& entry) {
  const std::string where = "\"hooks." + std::string(event) + "[" + std::to_string(index) + "]";
  if (!entry.is_object()) return where + "\" is not a JSON object";
  const auto command = entry.find("command");
  if (command == entry.end() || !command->is_string() || common::trim(command->get<std::string>()).empty())
    return where + ".command\" is not a non-empty text";
  // The shell would run the text only up to the NUL: a guard cut short.
  if (command->get_ref<const std::string&>().find('\0') != std::string::npos)
    return where + ".command\" holds a NUL character";
  const auto matcher = entry.find("matcher");
  if (matcher == entry.end() || matcher->is_null()) return {};
  if (!matcher->is_string()) return where + ".matcher\" is not a text";
  std::string error;
  if (!common::Regex::compile(matcher->get<std::string>(), {}, &error))
    return where + ".matcher\" is not a valid regular expression (" + error + ")";
  return {};
}

void HookTable::add(std::string_view event, HookRule rule) {
  if (rule.command.empty()) return;
  auto it = events_.find(event);
  if (it == events_.end()) it = events_.emplace(std::string(event), std::vector<HookRule>{}).first;
  it->second.push_back(std::move(rule));
}

const std::vector<HookRule>& HookTable::rules(std::string_view event) const {
  const auto it = events_.find(event);
  return it == events_.end() ? NO_RULES : it->second;
}

HookResult HookTable::run(std::string_view event, std::string_view tool, const Json& input,
                          const fs::path& cwd) const {
  HookResult result;
  const std::vector<HookRule>& event_rules = rules(event);
  if (event_rules.empty()) return result;
  try {
    const bool pre_tool = event == hook_event::PreToolUse;
    std::optional<HookEnvironment> environment;  // built when a rule first runs
    std::vector<std::string> messages;
    for (const HookRule& rule : event_rules) {
      const std::string pattern = rule.matcher.empty() ? ".*" : rule.matcher;
      const auto matcher = common::Regex::compile(pattern);
      if (!matcher || !matcher->search(tool)) continue;
      if (!environment) {
        environment.emplace(std::vector<std::pair<std::string, std::string>>{
                                {"KESTROVE_EVENT", std::string(event)},
                                {"KESTROVE_TOOL", std::string(tool)},
                                {"KESTROVE_TOOL_INPUT", common::dump_spaced(input)},
                                {"KESTROVE_FILE", field_text(input, "path")},
                            },
                            env_value_limit_);
        result.notices = environment->notices();
      }
      if (rule.command.find('\0') != std::string::npos) {
        // The shell would run the text only up to the NUL: a guard cut
        // short. Like any malformed guard, it refuses rather than passes.
        if (pre_tool) result.allowed = false;
        messages.push_back("hook command holds a NUL character: fix the settings file");
        continue;
      }
      const CommandOutcome outcome = run_command(rule.command, cwd, environment->env(), timeout_);
      if (outcome.error) {
        messages.push_back(*outcome.error);
      } else if (pre_tool && outcome.status != 0) {
        result.allowed = false;
        messages.push_back(outcome.output.empty()
                               ? "blocked by hook (exit " + std::to_string(outcome.status) + ")"
                               : common::cp_prefix(outcome.output, PRE_TOOL_MESSAGE_CHARS));
      } else if (!outcome.output.empty()) {
        messages.push_back(common::cp_prefix(outcome.output, TOOL_MESSAGE_CHARS));
      }
    }
    result.text = join(messages, "; ");
  } catch (const std::exception& e) {
    // The machinery failing never refuses a call by itself.
    result.text = std::string("hook error: ") + e.what();
  }
  return result;
}

HookResult HookTable::run_lifecycle(std::string_view event, const fs::path& cwd,
                                    const HookVariables& extra) const {
  HookResult result;
  const std::vector<HookRule>& event_rules = rules(event);
  if (event_rules.empty()) return result;
  try {
    const bool prompt = event == hook_event::UserPromptSubmit;
    std::vector<std::pair<std::string, std::string>> variables{{"KESTROVE_EVENT", std::string(event)}};
    variables.insert(variables.end(), extra.begin(), extra.end());
    const HookEnvironment environment(variables, env_value_limit_);
    result.notices = environment.notices();
    std::vector<std::string> parts;
    for (const HookRule& rule : event_rules) {
      if (rule.command.find('\0') != std::string::npos) {
        if (prompt) result.allowed = false;
        parts.push_back("hook command holds a NUL character: fix the settings file");
        continue;
      }
      const CommandOutcome outcome = run_command(rule.command, cwd, environment.env(), timeout_);
      if (outcome.error) {
        parts.push_back(*outcome.error);
      } else if (prompt && outcome.status != 0) {
        result.allowed = false;
        parts.push_back(outcome.output.empty()
                            ? "prompt blocked by hook (exit " + std::to_string(outcome.status) + ")"
                            : common::cp_prefix(outcome.output, PROMPT_BLOCK_CHARS));
      } else if (!outcome.output.empty()) {
        parts.push_back(common::cp_prefix(outcome.output, LIFECYCLE_TEXT_CHARS));
      }
    }
    result.text = join(parts, "\n");
  } catch (const std::exception& e) {
    result.text = std::string("hook error: ") + e.what();
  }
  return result;
}

HookTable load_hooks(const fs::path& cwd) {
  HookTable table;
  for (const std::string_view scope : {"user", "project"}) {
    try {
      add_file_rules(table, settings_path(scope, cwd));
    } catch (const std::exception&) {
      // A settings file that cannot be used adds nothing.
    }
  }
  return table;
}

void append_pending_context(std::string& pending, std::string_view text) {
  if (text.empty()) return;
  if (!pending.empty()) pending += '\n';
  pending += text;
}

}  // namespace kestrove::engine
