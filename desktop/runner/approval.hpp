#pragma once
// The approval gate of the side-effecting runner operations: a fixed list of
// catastrophic commands refused in every mode, then the user's approval
// mode ("free" lets everything through, "auto" asks for risky or networked
// work, "approve" always asks). Asking sends runner.approval_request on the
// link and waits up to 600 s for runner.approve or the window's
// runner_approve, with a heartbeat every 5 s.
#include <array>
#include <string>
#include <string_view>

#include "common/json_forms.hpp"

namespace kestrove::desktop::runner {

struct RunnerState;
class Link;

/// The operations that pass the gate. What the gate judges and shows is
/// taken by the operation, never from whichever keys the payload carries.
enum class GatedOp { run_command, run_code, write_file, edit_file };

inline constexpr std::array<std::string_view, 10> CATASTROPHIC_PATTERNS = {
    "rm -rf /", "rm -rf ~", "rm -rf /*", "mkfs", ":(){", "dd if=", "> /dev/sd", "of=/dev/", "chmod -r 777 /",
    "chown -r"};

inline constexpr std::array<std::string_view, 15> RISKY_PATTERNS = {
    "rm ",        "rmdir", "sudo", "dd ", "chmod", "chown", "mv ",    "git push",
    "npm publish", "> /",  ">/",   "kill ", "pkill", "shutdown", "reboot"};

/// The text the gate judges: the command of a command, the code of a code
/// run, nothing for file writes and edits.
std::string gate_text(GatedOp op, const common::Json& payload);

/// Full Unicode lower case of text.
std::string unicode_lower(std::string_view text);

/// Whether text, lower-cased, holds one of RISKY_PATTERNS.
bool is_risky_command(std::string_view text);

/// True when the operation may go ahead. Blocks the calling task while the
/// user is asked (never call it on the link's event thread: the answer
/// arrives there). Audits "blocked.catastrophic". Any other thread.
bool check_approval(Link& link, RunnerState& state, GatedOp op, const common::Json& payload);

/// Asks the user and waits; true only for an explicit approval. A payload
/// without a task id is refused at once with nothing sent.
bool request_approval(Link& link, RunnerState& state, GatedOp op, const common::Json& payload);

/// The answer to the approval waited for under task_id, if any (from the
/// relay's runner.approve or the window's runner_approve). Any thread.
void answer_approval(RunnerState& state, const std::string& task_id, bool approved);

/// The runner.approve handler: {task_id, approved}; approved other than the
/// boolean true refuses.
void on_approve_event(RunnerState& state, const common::Json& payload);

}  // namespace kestrove::desktop::runner
