#include "kestrove_cli/link/agent_peers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::link {

namespace {

// Agents whose presence must go when the process exits without closing them.
std::mutex& live_mu() {
  static std::mutex mu;
  return mu;
}
std::set<AgentPeers*>& live() {
  static std::set<AgentPeers*> agents;
  return agents;
}

void shutdown_all_at_exit() {
  std::vector<AgentPeers*> agents;
  {
    std::lock_guard lk(live_mu());
    agents.assign(live().begin(), live().end());
  }
  for (AgentPeers* a : agents) a->shutdown();
}

void arm_exit_hook(AgentPeers* agent) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The registry exists before the hook is registered, so it is destroyed
    // only after the hook has run.
    live_mu();
    live();
    std::atexit(shutdown_all_at_exit);
  });
  std::lock_guard lk(live_mu());
  live().insert(agent);
}

void disarm_exit_hook(AgentPeers* agent) {
  std::lock_guard lk(live_mu());
  live().erase(agent);
}

// A name that arrived from the relay goes into the framing of the message
// block: without line breaks and brackets a sender cannot close the block
// and write text that reads as the user's or the system's.
std::string neutral_name(const std::string& raw) {
  std::string out;
  for (char c : raw)
    if (c != '\n' && c != '\r' && c != '[' && c != ']') out += c;
  return out;
}

std::string frame(const PeerMessage& m) {
  return "[message from peer agent '" + m.from_name + "']\n" + m.text + "\n[/message — reply with send_message(to='" +
         m.from_name + "', ...) if a response is wanted]";
}

}  // namespace

AgentPeers::AgentPeers() = default;

AgentPeers::~AgentPeers() { shutdown(); }

std::string AgentPeers::name() const {
  std::lock_guard lk(mu_);
  return name_;
}

bool AgentPeers::registered() const {
  std::lock_guard lk(mu_);
  return presence_written_;
}

std::optional<RemoteDirectory> AgentPeers::remote() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void AgentPeers::set_remote_directory(std::optional<RemoteDirectory> directory) {
  std::lock_guard lk(mu_);
  remote_ = std::move(directory);
}

// ---- registration and presence ------------------------------------------------

void AgentPeers::ensure_registered(const engine::TaskContext& ctx) {
  if (ctx.session_id.empty()) return;
  ensure_registered(PeerIdentity{ctx.session_id, ctx.config.cwd.string(), ctx.config.model});
}

void AgentPeers::ensure_registered(const PeerIdentity& identity) {
  {
    std::lock_guard lk(mu_);
    if (registered_ || identity.session_id.empty() || identity.cwd.empty()) return;
    // Set first: a failed registration is not tried again.
    registered_ = true;
    identity_ = identity;
  }
  try {
    const std::string name = derive_name(identity.cwd, identity.session_id);
    {
      std::lock_guard w(write_mu_);
      register_presence(identity.session_id, name, identity.cwd, identity.model);
    }
    std::lock_guard lk(mu_);
    name_ = name;
    presence_written_ = true;
  } catch (...) {
    return;  // silently: no heartbeat, no exit hook
  }
  arm_exit_hook(this);
  std::lock_guard lk(stop_mu_);
  stopping_ = false;
  heartbeat_ = std::thread([this] { heartbeat_loop(); });
}

void AgentPeers::heartbeat_loop() {
  std::unique_lock lk(stop_mu_);
  while (!stop_cv_.wait_for(lk, std::chrono::duration<double>(HEARTBEAT_SECONDS), [&] { return stopping_; })) {
    lk.unlock();
    std::string id, status, model;
    {
      std::lock_guard g(mu_);
      id = identity_.session_id;
      status = status_;
      model = identity_.model;
    }
    try {
      std::lock_guard w(write_mu_);
      heartbeat(id, status, model);
    } catch (...) {
    }
    lk.lock();
  }
}

void AgentPeers::set_status(const std::string& status) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    status_ = status;
    if (!presence_written_) return;
    id = identity_.session_id;
  }
  try {
    std::lock_guard w(write_mu_);
    heartbeat(id, status);
  } catch (...) {
  }
}

void AgentPeers::shutdown() {
  {
    std::lock_guard lk(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  std::thread hb;
  {
    std::lock_guard lk(stop_mu_);
    hb = std::move(heartbeat_);
  }
  if (hb.joinable()) {
    if (hb.get_id() == std::this_thread::get_id()) hb.detach();
    else hb.join();
  }
  disarm_exit_hook(this);
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (!presence_written_) return;
    presence_written_ = false;
    id = identity_.session_id;
  }
  try {
    std::lock_guard w(write_mu_);
    unregister_presence(id);
  } catch (...) {
  }
}

// ---- listing and sending --------------------------------------------------------

std::vector<Presence> AgentPeers::peer_list() {
  std::string self;
  {
    std::lock_guard lk(mu_);
    self = identity_.session_id;
  }
  std::vector<Presence> out;
  try {
    out = list_local(self);
  } catch (...) {
  }
  if (auto dir = remote(); dir && dir->list_remote) {
    try {
      for (Presence& p : dir->list_remote()) out.push_back(std::move(p));
    } catch (...) {
    }
  }
  return out;
}

std::vector<std::string> AgentPeers::list_rows(const engine::TaskContext& ctx) {
  ensure_registered(ctx);
  std::vector<std::string> rows;
  for (const Presence& p : peer_list()) rows.push_back(p.row());
  return rows;
}

std::string AgentPeers::send(const engine::TaskContext& ctx, const std::string& to, const std::string& text) {
  ensure_registered(ctx);
  return peer_send(to, text);
}

std::string AgentPeers::peer_send(const std::string& reference, const std::string& text) {
  PeerIdentity self;
  std::string self_name;
  {
    std::lock_guard lk(mu_);
    self = identity_;
    self_name = name_;
  }
  const std::optional<RemoteDirectory> dir = remote();
  std::optional<Presence> peer;
  try {
    peer = resolve(reference, self.session_id, dir ? &*dir : nullptr);
  } catch (...) {
  }
  if (!peer) {
    std::string names;
    for (const Presence& p : peer_list()) names += (names.empty() ? "" : ", ") + p.name;
    return "ERROR: no peer matches '" + reference + "'. Online peers: " + (names.empty() ? "(none online)" : names) +
           ". Call list_agents to see who is reachable.";
  }
  if (peer->scope == "remote") {
    bool ok = false;
    if (dir && dir->send_remote) {
      try {
        ok = dir->send_remote(peer->id, text);
      } catch (const std::exception& e) {
        return "ERROR: relay delivery to " + peer->name + " failed: " + e.what();
      } catch (...) {
        return "ERROR: relay delivery to " + peer->name + " failed: unknown error";
      }
    }
    if (!ok)
      return "ERROR: " + peer->name +
             " is on another device and the relay isn't available right now; it was not delivered.";
    return "Delivered to " + peer->name + " (on " + (peer->repo.empty() ? "another device" : peer->repo) +
           ", via relay). It will act on your message in its own session; any reply arrives back in your inbox.";
  }
  try {
    deliver_local(make_message(text, self.session_id, self_name, peer->id, peer->name, "local"));
  } catch (const std::exception& e) {
    return "ERROR: could not deliver to " + peer->name + ": " + e.what();
  }
  return "Delivered to " + peer->name + " (" + peer->repo + (peer->branch.empty() ? "" : " · " + peer->branch) +
         "). It will see your message on its next turn; any reply arrives back in your inbox.";
}

// ---- the relay ------------------------------------------------------------------

void AgentPeers::attach_remote_directory(RelayPeerLink& relay, const PeerIdentity& identity) {
  ensure_registered(identity);
  PeerIdentity self;
  std::string self_name;
  {
    std::lock_guard lk(mu_);
    self = identity_;
    self_name = name_;
  }
  if (relay.has_peer_identity()) {
    try {
      relay.set_peer_identity(self_name, repo_label(self.cwd), self.cwd, branch_of(self.cwd));
    } catch (...) {
    }
  }
  RemoteDirectory dir;
  dir.list_remote = [&relay] {
    std::vector<Presence> out;
    std::vector<PeerRow> rows;
    try {
      rows = relay.list_peers(std::chrono::seconds(6));
    } catch (...) {
      return out;
    }
    const double now = now_seconds();
    for (const PeerRow& r : rows) {
      Presence p;
      p.id = r.id;
      p.name = r.name.empty() ? name_from(r.repo, r.id) : r.name;
      p.cwd = r.cwd;
      p.repo = r.repo;
      p.branch = r.branch;
      p.pid = 0;
      p.device_id = r.id;
      p.scope = "remote";
      p.status = "idle";
      p.last_seen = now;
      out.push_back(std::move(p));
    }
    return out;
  };
  dir.send_remote = [&relay](const std::string& address, const std::string& text) {
    try {
      return relay.send_peer(address, text, "", std::chrono::seconds(6));
    } catch (...) {
      return false;
    }
  };
  set_remote_directory(std::move(dir));

  relay.on_peer_message([self, self_name](const common::Json& payload) {
    try {
      auto text_of = [&](const char* key) {
        auto it = payload.find(key);
        return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string from_name = neutral_name(text_of("from_name"));
      if (from_name.empty()) from_name = "a peer";
      deliver_local(
          make_message(text_of("message"), text_of("from_id"), from_name, self.session_id, self_name, "remote"));
    } catch (...) {
    }
  });
}

// ---- the inbox ------------------------------------------------------------------

void AgentPeers::drain_into_context(const engine::TaskContext& ctx, std::string& pending) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (!presence_written_) return;
    id = identity_.session_id;
  }
  std::vector<PeerMessage> messages;
  try {
    messages = drain_inbox(id);
  } catch (...) {
    return;
  }
  for (const PeerMessage& m : messages) {
    if (!pending.empty()) pending += "\n\n";
    pending += frame(m);
    try {
      ctx.ui.status("message from " + m.from_name, "cyan");
    } catch (...) {
    }
  }
}

}  // namespace kestrove::link
