#pragma once
// Deep research: one question answered with a cited Markdown report. A
// model turn plans research angles; one web-researcher sub-agent per angle
// investigates it, up to five at once; a model turn cross-checks the
// findings; a last turn writes the report with inline citations and a
// sources list. The research sub-command and the front ends' /research
// call it and save the report themselves.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/agents/subagent.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::agents {

/// What deep_research answers when the writing turn wrote nothing: no
/// report, so callers save no file for it.
inline constexpr std::string_view NO_REPORT = "(no report produced)";

/// Most angles researched at once.
inline constexpr std::size_t MAX_PARALLEL_ANGLES = 5;

/// The breadth research uses for a requested one: 0 (or absent) is 5, then
/// held between 2 and 8. Pure.
int research_breadth(int requested);

/// The angles of a planning answer: each line without a leading bullet
/// ("-", "*", "•") or number ("1." or "1)") and the blanks around it,
/// trimmed; non-empty lines kept, at most breadth of them. When no line is
/// kept, the whole answer, trimmed, is the one angle; an empty answer gives
/// none. Pure.
std::vector<std::string> research_angles(std::string_view answer, int breadth);

/// Researches question and returns the written report (NO_REPORT when
/// the writing turn answered nothing). Status lines go to
/// status (when given) on the calling thread only. A failing angle becomes
/// "(angle failed: <why>)" in the findings and the research goes on; a
/// failure of the planning, checking or writing turn propagates, and so
/// does a planning answer with no angle in it (std::runtime_error). Blocks
/// until every angle has finished; watches no cancel flag. deps: how
/// adapters and tools are made (defaults: the program's own). Thread-safe.
std::string deep_research(const engine::Config& config, const std::string& question,
                          int breadth = 5,
                          const std::function<void(const std::string&)>& status = {},
                          const RunnerDeps& deps = {});

}  // namespace kestrove::agents
