#include "kestrove_cli/tools/diagnostics.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/tools/file_io.hpp"
#include "kestrove_cli/tools/tool_args.hpp"

namespace kestrove::tools {

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string run_checker(const std::string& cwd, const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout) {
  const std::string shown = "$ " + joined(argv);
  common::ProcessOptions options;
  options.argv = argv;
  options.cwd = cwd;
  options.timeout = timeout;
  // Kept generously above what is shown, so a flood cannot exhaust memory.
  options.max_output = 4 * 1024 * 1024;
  const common::ProcessResult r = common::run_process(options);
  if (r.spawn_failed)
    return shown + " \xE2\x80\x94 failed to run: " + (r.error.empty() ? "could not start" : r.error);
  if (r.timed_out) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
    return shown + " \xE2\x80\x94 failed to run: timed out after " + seconds + " s";
  }
  const int status = r.term_signal != 0 ? -r.term_signal : r.exit_code;
  std::string output = common::trim(common::lossy_utf8(r.out + r.err));
  output = common::cp_prefix(output, MAX_DIAGNOSTICS_CHARS);
  if (output.empty()) output = "(clean)";
  return shown + " (exit " + std::to_string(status) + ")\n" + output;
}

}  // namespace

std::string diagnostics_with_timeout(const std::string& cwd, const common::Json& args,
                                     std::chrono::milliseconds timeout) {
  try {
    ToolArgs a("diagnostics", args, {"path"});
    const std::string path = a.optional_string("path", "");
    if (!a.ok()) return a.error_text();
    const std::string root = tidy_path(cwd);
    const std::string target = path.empty() ? root : resolve_tool_path(cwd, path);

    const bool python = path.empty() || ends_with(target, ".py");
    const bool typescript = path.empty() || ends_with(target, ".ts") || ends_with(target, ".tsx") ||
                            ends_with(target, ".js") || ends_with(target, ".jsx");
    std::vector<std::vector<std::string>> commands;
    if (python) {
      if (!common::which("ruff").empty()) commands.push_back({"ruff", "check", target});
      else if (!common::which("pyflakes").empty()) commands.push_back({"pyflakes", target});
      if (!common::which("mypy").empty()) commands.push_back({"mypy", target});
    }
    if (typescript && file_kind(root + "/tsconfig.json") != FileKind::missing &&
        !common::which("npx").empty())
      commands.push_back({"npx", "tsc", "--noEmit"});
    if (commands.empty())
      return "No diagnostics tool found. Install one of: ruff, mypy (Python) or tsc (TypeScript).";

    std::string out;
    for (const auto& argv : commands) {
      if (!out.empty()) out += "\n\n";
      out += run_checker(root, argv, timeout);
    }
    return out;
  } catch (const std::exception& e) {
    return std::string("ERROR while running diagnostics: ") + e.what();
  }
}

std::string diagnostics(const std::string& cwd, const common::Json& args) {
  return diagnostics_with_timeout(cwd, args, DIAGNOSTICS_TIMEOUT);
}

}  // namespace kestrove::tools
