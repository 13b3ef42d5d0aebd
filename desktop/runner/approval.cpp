#include "desktop/runner/approval.hpp"

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/utf8.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/task_frame.hpp"
#include "desktop/runner/timing.hpp"

namespace kestrove::desktop::runner {

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PREVIEW_CHARS = 600;

std::atomic<std::uint64_t> next_serial{1};

// Each White_Space character becomes one blank (runs are kept), then the
// text is lower-cased.
std::string normalise_gate_text(std::string_view text) {
  std::string blanked;
  blanked.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::decode_cp(text, pos);
    if (is_white_space(cp))
      blanked.push_back(' ');
    else
      blanked.append(text.substr(start, pos - start));
  }
  return unicode_lower(blanked);
}

void remove_own_entry(RunnerState& state, const std::string& task_id, std::uint64_t serial) {
  state.pending_approvals.with([&](auto& m) {
    const auto it = m.find(task_id);
    // A later request under the same id keeps its own entry.
    if (it != m.end() && it->second.serial == serial) m.erase(it);
  });
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = common::decode_cp(text, pos);
    if (cp == 0xFFFD && pos - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out.push_back(text[start]);  // an invalid byte stays as it is
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x130) {
      common::append_utf8(out, U'i');  // the one unconditional full mapping of two characters
      common::append_utf8(out, 0x307);
    } else {
      common::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string gate_text(GatedOp op, const Json& payload) {
  switch (op) {
    case GatedOp::run_command: return text_field(payload, "command").value_or("");
    case GatedOp::run_code: return text_field(payload, "code").value_or("");
    case GatedOp::write_file:
    case GatedOp::edit_file: return "";
  }
  return "";
}

bool is_risky_command(std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (const auto p : RISKY_PATTERNS)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

bool check_approval(Link& link, RunnerState& state, GatedOp op, const Json& payload) {
  const std::string text = gate_text(op, payload);
  const std::string normalised = normalise_gate_text(text);
  for (const auto p : CATASTROPHIC_PATTERNS) {
    if (normalised.find(p) != std::string::npos) {
      audit_event("blocked.catastrophic", task_id_of(payload), text);
      return false;
    }
  }
  // Only a command says whether it needs the network.
  const bool network = op == GatedOp::run_command && flag_field(payload, "network");
  const std::string mode = state.mode.with([](const std::string& m) { return m; });
  if (mode == "free") return true;
  if (mode == "auto" && !network && !is_risky_command(text)) return true;
  return request_approval(link, state, op, payload);
}

bool request_approval(Link& link, RunnerState& state, GatedOp op, const Json& payload) {
  const std::string task_id = task_id_of(payload);
  if (task_id.empty()) return false;

  PendingApproval entry;
  entry.serial = next_serial.fetch_add(1);
  const std::uint64_t serial = entry.serial;
  std::future<bool> answer = entry.answer.get_future();
  // A waiting request under the same id loses its sending end: it ends refused.
  state.pending_approvals.with([&](auto& m) { m[task_id] = std::move(entry); });

  std::string kind, shown;
  switch (op) {
    case GatedOp::run_command:
      shown = text_field(payload, "command").value_or("");
      kind = flag_field(payload, "network") ? "command-network" : "command";
      break;
    case GatedOp::run_code:
      shown = text_field(payload, "code").value_or("");
      kind = "code";
      break;
    case GatedOp::write_file:
    case GatedOp::edit_file: {
      const auto preview = common::cp_prefix(
          text_field(payload, op == GatedOp::write_file ? "content" : "new_string").value_or(""), PREVIEW_CHARS);
      shown = text_field(payload, "path").value_or("");
      if (!preview.empty()) shown += "\n\n" + preview;
      kind = "file";
      break;
    }
  }
  Json request = Json::object();
  request["code"] = shown;
  request["kind"] = kind;
  request["task_id"] = task_id;
  link.emit("runner.approval_request", request);

  // The heartbeats go out from this task while it waits: the first one a
  // pause after the request, none after the decision.
  Json beat = Json::object();
  beat["kind"] = "heartbeat";
  beat["task_id"] = task_id;
  const auto deadline = Clock::now() + scaled(APPROVAL_LIMIT);
  auto next_beat = Clock::now() + scaled(HEARTBEAT_EVERY);
  for (;;) {
    const auto until = std::min(next_beat, deadline);
    if (answer.wait_until(until) == std::future_status::ready) break;
    if (Clock::now() >= deadline) {
      remove_own_entry(state, task_id, serial);
      return false;
    }
    link.emit("runner.progress", beat);
    next_beat = Clock::now() + scaled(HEARTBEAT_EVERY);
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // Replaced by a later request under the same id.
    remove_own_entry(state, task_id, serial);
    return false;
  }
}

void answer_approval(RunnerState& state, const std::string& task_id, bool approved) {
  std::optional<PendingApproval> entry;
  state.pending_approvals.with([&](auto& m) {
    const auto it = m.find(task_id);
    if (it == m.end()) return;
    entry = std::move(it->second);
    m.erase(it);
  });
  if (!entry) return;
  try {
    entry->answer.set_value(approved);
  } catch (const std::future_error&) {
  }
}

void on_approve_event(RunnerState& state, const Json& data) {
  const Json payload = payload_to_json(data);
  const auto task_id = text_field(payload, "task_id");
  if (!task_id) return;
  answer_approval(state, *task_id, flag_field(payload, "approved"));
}

}  // namespace kestrove::desktop::runner
