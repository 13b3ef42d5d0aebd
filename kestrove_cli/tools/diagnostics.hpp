#pragma once
// The diagnostics tool: runs the project's type and lint checkers that are
// installed (ruff or pyflakes, mypy, npx tsc) and reports their output.
#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"

namespace kestrove::tools {

/// Time one checker may run.
inline constexpr std::chrono::seconds DIAGNOSTICS_TIMEOUT{180};
/// Characters (code points) of one checker's output kept.
inline constexpr std::size_t MAX_DIAGNOSTICS_CHARS = 8000;

/// `path` (default "": the whole project). Python checks for "" or a ".py"
/// target, the TypeScript check for "" or a ".ts"/".tsx"/".js"/".jsx" target
/// (when the run folder holds tsconfig.json). Each selected checker runs in
/// the run folder, in turn; answers "$ <command> (exit <status>)" and its
/// output per checker, separated by blank lines. Blocks the calling thread
/// for the checkers' run time; thread-safe; never throws.
std::string diagnostics(const std::string& cwd, const common::Json& args);

/// As diagnostics, with another limit per checker (for tests).
std::string diagnostics_with_timeout(const std::string& cwd, const common::Json& args,
                                     std::chrono::milliseconds timeout);

}  // namespace kestrove::tools
