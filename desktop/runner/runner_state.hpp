#pragma once
// The task runner's shared state, one instance for the life of the program.
// Every member but `connected` sits behind a lock of its own; no code holds
// two of these locks at once (a terminal's own lock inside `terminals`
// excepted), and none holds one across a relay emit, an approval wait, a
// child process or a file call.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "desktop/runner/locked.hpp"
#include "desktop/runner/result_cache.hpp"

namespace kestrove::socketio {
class Client;
}

namespace kestrove::desktop::runner {

/// One remote terminal.
struct TerminalSession;

/// The sending end of one approval being waited for. serial tells the
/// waiter's own entry from a later request under the same task id.
struct PendingApproval {
  std::uint64_t serial = 0;
  std::promise<bool> answer;
};

struct RunnerState {
  /// The current relay link, if any.
  Locked<std::shared_ptr<socketio::Client>> client;
  /// Task id -> the sending end of the approval being waited for.
  Locked<std::unordered_map<std::string, PendingApproval>> pending_approvals;
  /// Task id -> process id of its running child.
  Locked<std::unordered_map<std::string, std::uint32_t>> running;
  /// The project folder.
  Locked<std::optional<std::filesystem::path>> root;
  /// Approval mode: "approve", "auto" or "free".
  Locked<std::string> mode{"approve"};
  /// Terminal id -> open terminal.
  Locked<std::unordered_map<std::string, std::shared_ptr<TerminalSession>>> terminals;
  /// Task id -> result not yet acknowledged by the relay.
  Locked<ResultCache> results;
  /// True from a successful connect until the next close or disconnect.
  std::atomic<bool> connected{false};
  /// The folder the user chose with runner_set_root: a task payload may
  /// move the project folder only within it.
  Locked<std::optional<std::filesystem::path>> chosen_root;

  RunnerState() = default;
  /// Releases the members in declared order: the link goes first, before
  /// the approvals and processes it might still report on.
  ~RunnerState();
  RunnerState(const RunnerState&) = delete;
  RunnerState& operator=(const RunnerState&) = delete;
};

}  // namespace kestrove::desktop::runner
