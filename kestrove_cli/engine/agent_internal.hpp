#pragma once
// Private to the agent's own files (agent.cpp: the loop; agent_tools.cpp: the
// tool calls; agent_lifecycle.cpp: building, opening and closing an agent).
// Nothing outside them includes this header.
#include <atomic>
#include <filesystem>
#include <string>
#include <utility>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/hooks.hpp"

namespace kestrove::engine {

// One task's snapshot of the configuration and its front end.
struct Agent::Task {
  Task(Config cfg, AgentUI& u, std::string sid, const PermissionLists& rules,
       const std::atomic<bool>& cancel)
      : config(std::move(cfg)),
        ui(u),
        session_id(std::move(sid)),
        cwd(config.cwd),
        ctx{config, ui, [&cancel] { return cancel.load(); }, session_id, rules, nullptr, {}} {}

  Config config;
  AgentUI& ui;
  std::string session_id;
  std::filesystem::path cwd;
  TaskContext ctx;
};

namespace agent_internal {

using common::is_blank;
using common::join;
using common::trim;

inline void show_notices(AgentUI& ui, const HookResult& result) {
  for (const auto& notice : result.notices) ui.status(notice, "yellow");
}

inline std::filesystem::path resolve_against(const std::filesystem::path& cwd,
                                             const std::string& path) {
  std::filesystem::path p(common::expand_user(path));
  return p.is_absolute() ? p : cwd / p;
}

}  // namespace agent_internal

}  // namespace kestrove::engine
