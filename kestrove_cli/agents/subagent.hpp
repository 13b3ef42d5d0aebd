#pragma once
// The sub-agent runner: one short-lived conversation with a model for one
// sub-task, under an agent type's persona and tool allow-list, run to its
// end without any user interaction; its last answer is the report.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/agents/agents.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::agents {

/// The step limit of a sub-agent run unless the caller gives another.
inline constexpr int SUBAGENT_MAX_ITERATIONS = 16;
/// The first line of the report of a sub-agent that was cancelled.
inline constexpr std::string_view CANCELLED_REPORT = "(sub-agent cancelled)";

/// What a sub-agent is built from. Empty members take their defaults: the
/// built-in tool table and engine::build_adapter.
struct RunnerDeps {
  std::shared_ptr<const engine::ToolTable> tools;
  engine::AdapterFactory build_adapter;
};

/// The permission inputs, limits and cancel check of one run.
struct RunOptions {
  std::string mode = "default";
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  int max_iterations = SUBAGENT_MAX_ITERATIONS;
  /// Polled before every turn and passed to the adapter; empty: never.
  engine::CancelCheck should_cancel;
};

/// The system prompt of a run: the type's prompt with every "{cwd}"
/// replaced by the run folder, two line breaks and "Sub-task: " with the
/// description (or "(unspecified)"). Pure.
std::string subagent_system_prompt(const AgentType& type, const std::string& description,
                                   const std::filesystem::path& run_folder);

/// Runs one sub-agent of type to completion in run_folder and returns its
/// report: the answer of its last turn ("(sub-agent returned no findings)"
/// when empty), or, after a cancel or at the step limit, "(sub-agent
/// cancelled)" or "(sub-agent reached its step limit)", a line break and
/// the last non-empty answer. The model is the type's pinned one or
/// pick_model's; the sub-agent works on a copy of parent with that model
/// and the run folder. Only the type's tools are offered and allowed;
/// side-effecting calls pass the permission decision with "ask" counting as
/// a refusal. A failure to build the adapter or of a model turn propagates.
/// Blocks; thread-safe (each run owns its adapter and configuration).
std::string run_typed_subagent(const engine::Config& parent, const AgentType& type,
                               const std::string& description, const std::string& prompt,
                               const std::filesystem::path& run_folder,
                               const RunOptions& options = {}, const RunnerDeps& deps = {});

/// Runs the type named web-researcher (as get_agent finds it for the
/// configuration's folder) on one research angle, in mode "plan" with at
/// most 8 steps. Throws when no such type exists or the run fails.
std::string run_research_subagent(const engine::Config& config, const std::string& angle,
                                  const RunnerDeps& deps = {});

}  // namespace kestrove::agents
