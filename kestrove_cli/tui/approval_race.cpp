#include "kestrove_cli/tui/approval_race.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::tui {

namespace {

class CodeApprovalLink : public ApprovalLink {
 public:
  explicit CodeApprovalLink(link::CodeSession& s) : s_(s) {}
  std::shared_ptr<link::PendingApproval> enter(const std::string& id) override { return s_.approvals().insert(id); }
  void remove(const std::string& id) override { s_.approvals().remove(id); }
  void activity(const std::string& kind, const Json& payload) override { s_.activity(kind, payload); }
  void set_status(const std::string& status) override {
    link::SessionUpdate u;
    u.status = status;
    s_.update(u);
  }

 private:
  link::CodeSession& s_;
};

// Which side decided. Written under its lock together with the local
// answer, so the waiter, which takes the lock after waking, never reads it
// half-written.
struct Decider {
  std::mutex mu;
  bool local = false;
};

}  // namespace

std::shared_ptr<ApprovalLink> code_approval_link(link::CodeSession& session) {
  return std::make_shared<CodeApprovalLink>(session);
}

std::string new_request_id() { return link::random_hex(32); }

RaceResult race_approval(const std::shared_ptr<ApprovalLink>& remote, const Json& request, const DialogOps& ops) {
  const std::string id = new_request_id();
  std::shared_ptr<link::PendingApproval> event;
  bool entered = false;
  if (remote) {
    try {
      event = remote->enter(id);
      entered = event != nullptr;
      if (entered) {
        Json payload = Json::object();
        payload["request_id"] = id;
        for (const auto& [k, v] : request.items()) payload[k] = v;
        remote->activity("approval_request", payload);
        remote->set_status("needs_input");
      }
    } catch (...) {
      // Asking the surfaces failed: the local dialog answers alone, and no
      // entry is left behind for a surface to answer.
      if (entered) {
        try {
          remote->remove(id);
        } catch (...) {
        }
      }
      entered = false;
    }
  }
  if (!entered) event = std::make_shared<link::PendingApproval>();

  auto decider = std::make_shared<Decider>();
  LocalAnswer local = [event, decider](bool approved, const Json* answers) {
    std::lock_guard lock(decider->mu);
    if (event->answer(approved, answers)) decider->local = true;
  };

  termkit::ViewHandle dialog;
  try {
    dialog = ops.show(local);
  } catch (...) {
    // The application has left: nobody can answer here.
    local(false, nullptr);
  }
  while (!event->wait_for(std::chrono::hours(24))) {
  }

  RaceResult r;
  {
    std::lock_guard lock(decider->mu);
    r.local = decider->local;
  }
  r.approved = event->approved();
  r.answers = event->answers();
  if (entered) {
    try {
      remote->remove(id);
    } catch (...) {
    }
  }
  if (!r.local && dialog) {
    try {
      ops.close(dialog);
    } catch (...) {
    }
  }
  if (entered) {
    try {
      remote->set_status("working");
    } catch (...) {
    }
  }
  return r;
}

}  // namespace kestrove::tui
