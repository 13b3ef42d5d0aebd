#include "kestrove_cli/link/code_events.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/best_effort.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::link {

using common::Json;

namespace {

// A string member, or nullopt when absent or not a string.
std::optional<std::string> string_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whatever a surface sent, shown in one bounded line.
std::string shown(const Json& value) {
  std::string s = value.is_string() ? value.get<std::string>() : value.dump();
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  if (s.size() > 60) s = s.substr(0, 60) + "…";
  return s;
}

}  // namespace

// ---- outbound -------------------------------------------------------------------

Json update_payload(const std::string& session_id, const SessionUpdate& f) {
  Json p{{"session_id", session_id}};
  if (f.status) p["status"] = *f.status;
  if (f.title) p["title"] = *f.title;
  if (f.model) p["model"] = *f.model;
  if (f.effort) p["effort"] = *f.effort;
  if (f.mode) p["mode"] = *f.mode;
  if (f.diff_added) p["diff_added"] = *f.diff_added;
  if (f.diff_removed) p["diff_removed"] = *f.diff_removed;
  return p;
}

Json message_payload(const std::string& role, const std::string& content, const Json& attachments) {
  Json p{{"role", role}, {"content", content}};
  if (attachments.is_array() && !attachments.empty()) p["attachments"] = attachments;
  return p;
}

Json download_progress_payload(const std::string& model, std::int64_t done, std::int64_t total,
                               const std::string& state) {
  const double pct = total == 0 ? 0.0
                                : std::round(static_cast<double>(done) / static_cast<double>(total) * 1000.0) / 10.0;
  return Json{{"model", model}, {"done", done}, {"total", total}, {"pct", pct}, {"state", state}};
}

account::DiffStats push_diff_of(CodeSessionBase& session, const std::string& cwd) {
  account::DiffStats d;
  common::best_effort("code diff counts", [&] { d = account::diff_stats(cwd); });
  SessionUpdate u;
  u.diff_added = d.added;
  u.diff_removed = d.removed;
  session.update(u);
  return d;
}

bool ask_surfaces(CodeSessionBase& session, ApprovalTable& table, const std::string& action,
                  const std::string& detail, std::chrono::milliseconds timeout,
                  const std::function<bool()>& still_open) {
  const std::string id = random_hex(32);
  auto rec = table.insert(id);
  if (rec->signalled()) {
    // Refused already (a stop came first): no surface is asked.
    table.remove(id);
    return rec->approved();
  }
  session.activity("approval_request", Json{{"request_id", id},
                                            {"kind", "confirm"},
                                            {"action", action},
                                            {"detail", detail},
                                            {"notify", true},
                                            {"summary", "Approve: " + action}});
  SessionUpdate needs;
  needs.status = "needs_input";
  session.update(needs);
  const bool answered = (!still_open || still_open()) && rec->wait_for(timeout);
  const bool decision = answered && rec->approved();
  table.remove(id);
  SessionUpdate working;
  working.status = "working";
  session.update(working);
  return decision;
}

// ---- inbound --------------------------------------------------------------------

void run_callback(const std::function<void()>& callback) {
  if (callback) common::best_effort("code surface callback", callback);
}

void dispatch_prompt(const Json& data, const CodePromptHandler& handler) {
  if (!data.is_object() || !handler) return;
  std::string text;
  if (auto it = data.find("text"); it != data.end() && !it->is_null())
    text = it->is_string() ? it->get<std::string>() : it->dump();
  Json attachments = Json::array();
  if (auto it = data.find("attachments"); it != data.end() && it->is_array()) attachments = *it;
  std::optional<std::int64_t> edit_index;
  if (auto it = data.find("edit_index"); it != data.end() && it->is_number_integer())
    edit_index = it->get<std::int64_t>();
  if (text.empty() && attachments.empty()) return;
  run_callback([&] { handler(text, attachments, edit_index); });
}

void dispatch_approve(ApprovalTable& table, const Json& data) {
  const std::optional<std::string> id = string_field(data, "request_id");
  if (!id) return;
  auto rec = table.find(*id);
  if (!rec) return;
  // Only a JSON true approves: a surface's "false" text or a stray 1 must
  // never run an action.
  const bool allow = data.value("allow", Json()) == Json(true);
  auto it = data.find("answers");
  rec->answer(allow, it == data.end() ? nullptr : &*it);
}

void dispatch_config(CodeSessionBase& session, const Json& data, const CodeConfigHandler& handler) {
  if (!data.is_object()) return;
  std::optional<std::string> mode;
  if (auto it = data.find("mode"); it != data.end() && !it->is_null()) {
    const bool known = it->is_string() && std::find(engine::ALL_MODES.begin(), engine::ALL_MODES.end(),
                                                    it->get_ref<const std::string&>()) != engine::ALL_MODES.end();
    if (known) mode = it->get<std::string>();
    else session.activity("status", Json{{"msg", "Ignored unknown permission mode: " + shown(*it)}});
  }
  std::optional<std::string> model = string_field(data, "model");
  std::optional<std::string> effort = string_field(data, "effort");
  if (handler) run_callback([&] { handler(model, effort, mode); });
}

}  // namespace kestrove::link
