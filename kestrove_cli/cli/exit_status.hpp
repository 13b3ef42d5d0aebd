#pragma once
// The program's exit statuses, shared by the entry and every sub-command.

namespace kestrove::cli {

/// What the process ends with.
enum class ExitStatus : int {
  ok = 0,            ///< success
  failure = 1,       ///< failure; also when sign-in is needed and cannot happen here
  usage = 2,         ///< usage error: nothing to do, a bad option, a sub-command's usage
  interrupted = 130  ///< the user's interrupt during a run
};

/// The integer a handler returns for status.
constexpr int code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace kestrove::cli
