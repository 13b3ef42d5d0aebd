#include "kestrove_cli/console/clipboard.hpp"

#include <cstdlib>

#include "common/process.hpp"
#include "common/utf8.hpp"

namespace kestrove::console {

std::vector<ClipboardTool> clipboard_copy_tools() {
  std::vector<ClipboardTool> tools;
  const std::vector<std::vector<std::string>> candidates = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
  for (const auto& argv : candidates) {
    const std::string path = common::which(argv.front());
    if (path.empty()) continue;
    ClipboardTool t;
    t.argv = argv;
    t.argv.front() = path;
    tools.push_back(std::move(t));
  }
  return tools;
}

CopyOutcome copy_with_tools(const std::string& text, const std::vector<ClipboardTool>& tools,
                            std::chrono::milliseconds limit) {
  CopyOutcome out;
  try {
    const std::string data = common::lossy_utf8(text);
    for (const auto& tool : tools) {
      if (tool.argv.empty()) continue;
      common::ProcessOptions o;
      o.argv = tool.argv;
      o.stdin_data = data;
      o.timeout = limit;
      o.max_output = 4096;
      // The selection lives only as long as the program that serves it.
      o.outlive_program = true;
      const common::ProcessResult r = common::run_process(o);
      if (!r.spawn_failed && !r.timed_out && r.exit_code == 0) {
        out.ok = true;
        out.tool = tool.argv.front();
        return out;
      }
    }
  } catch (...) {
  }
  return out;
}

bool inside_tmux() {
  const char* t = std::getenv("TMUX");
  return t && *t;
}

}  // namespace kestrove::console
