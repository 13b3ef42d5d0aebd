#include "desktop/runner/runner_link.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/socketio/client.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "desktop/runner/approval.hpp"
#include "desktop/runner/event_table.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/task_frame.hpp"

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::string_view DEFAULT_NAME = "My machine";
constexpr std::chrono::milliseconds RECONNECT_MIN{2'000};
constexpr std::chrono::milliseconds RECONNECT_MAX{30'000};

Json status_up(const std::string& runner_id) {
  Json s = Json::object();
  s["connected"] = true;
  s["runner_id"] = runner_id;
  return s;
}

Json status_down() { return Json{{"connected", false}}; }

Json register_payload(const RunnerIdentity& id) {
  Json r = Json::object();
  r["name"] = id.name;
  r["platform"] = id.platform;
  r["runner_id"] = id.runner_id;
  return r;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::optional<std::string> host_name() {
  common::ProcessOptions o;
  o.argv = {"hostname"};
  o.timeout = std::chrono::seconds(5);
  o.max_output = 4096;
  const auto r = common::run_process(o);
  if (r.spawn_failed || r.exit_code != 0) return std::nullopt;
  std::string name = trim_white_space(common::lossy_utf8(r.out));
  if (name.size() >= 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string make_machine_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "runner-" + std::to_string(ns < 0 ? 0 : ns);
}

std::string runner_id_from_machine_file() {
  const auto home = home_dir();
  if (!home) return make_machine_id();
  const fs::path dir = *home / ".kestrove";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "machine_id";
  std::string text;
  if (common::read_state_file(file, text) && common::is_valid_utf8(text)) {
    std::string id = trim_white_space(text);
    if (!id.empty()) return id;
  }
  std::string id = make_machine_id();
  common::atomic_write(file, id);
  return id;
}

std::string runner_name(const std::optional<std::string>& chosen) {
  if (chosen && !trim_white_space(*chosen).empty() && *chosen != DEFAULT_NAME) return *chosen;
  if (auto h = host_name()) return *h;
  if (const char* c = std::getenv("COMPUTERNAME"); c && *c && common::is_valid_utf8(c)) return c;
  return std::string(DEFAULT_NAME);
}

std::optional<std::string> relay_address_problem(const std::string& url) {
  const auto u = common::Url::parse(url);
  if (!u || u->host.empty()) return "invalid relay address " + url;
  if (u->scheme == "https" || u->scheme == "wss") return std::nullopt;
  if ((u->scheme == "http" || u->scheme == "ws") && loopback_host(u->host)) return std::nullopt;
  if (u->scheme == "http" || u->scheme == "ws")
    return "the relay address must use https: the sign-in token is sent in clear over " + u->scheme +
           " (allowed only to this machine)";
  return "unsupported relay address scheme " + u->scheme;
}

Answer runner_connect(const std::shared_ptr<RunnerState>& state, const AppEvents& events, const ConnectArgs& args) {
  // The user's token must never travel in clear: refused before the old
  // link is touched.
  if (auto problem = relay_address_problem(args.url)) return Answer::fail("could not connect to Kestrove: " + *problem);

  state->client.with([&](std::shared_ptr<socketio::Client>& slot) {
    if (!slot) return;
    auto old = std::move(slot);
    slot.reset();
    // The page hears of the new link, not of the old one's closing.
    old->on_connect(nullptr);
    old->on_disconnect(nullptr);
    try {
      old->disconnect();
    } catch (const std::exception&) {
    }
    state->connected.exchange(false);
    old.reset();  // no handler of the old link runs after this
  });

  RunnerIdentity identity;
  identity.runner_id = runner_id_from_machine_file();
  identity.name = runner_name(args.runner_name);

  socketio::ClientOptions o;
  o.url = args.url;
  o.transports = {socketio::Transport::websocket};
  Json auth = Json::object();
  auth["token"] = args.token;
  auth["userId"] = args.user_id;
  o.auth = [auth] { return auth; };
  o.reconnection = true;
  o.reconnection_delay = RECONNECT_MIN;
  o.reconnection_delay_max = RECONNECT_MAX;

  std::shared_ptr<socketio::Client> client;
  try {
    client = std::make_shared<socketio::Client>(o);
  } catch (const std::exception& e) {
    return Answer::fail(std::string("could not connect to Kestrove: ") + e.what());
  }
  auto ctx = std::make_shared<LinkContext>();
  ctx->state = state;
  ctx->link = client_link(client);
  ctx->app_events = events;
  ctx->identity = identity;
  client->on_connect([ctx] { on_link_up(*ctx); });
  client->on_disconnect([ctx](const std::string&) { on_link_down(*ctx); });
  for (const auto& [event, handler] : runner_event_handlers()) {
    client->on(event, [ctx, h = handler](const Json& data, const socketio::Ack&) { h(*ctx, payload_to_json(data)); });
  }

  try {
    client->connect();
  } catch (const std::exception& e) {
    return Answer::fail(std::string("could not connect to Kestrove: ") + e.what());
  }
  if (!ctx->link->emit("runner.register", register_payload(identity)))
    return Answer::fail("connected but could not register: the link closed before the registration was sent");

  state->client.with([&](std::shared_ptr<socketio::Client>& slot) { slot = client; });
  state->connected.exchange(true);
  if (events) events("runner-status", status_up(identity.runner_id));
  return Answer::of(identity.runner_id);
}

Answer runner_disconnect(const std::shared_ptr<RunnerState>& state, const AppEvents& events) {
  state->client.with([&](std::shared_ptr<socketio::Client>& slot) {
    if (!slot) return;
    auto old = std::move(slot);
    slot.reset();
    try {
      old->disconnect();
    } catch (const std::exception&) {
    }
    old.reset();
  });
  state->connected.exchange(false);
  if (events) events("runner-status", status_down());
  return Answer::of(nullptr);
}

bool runner_status(const RunnerState& state) { return state.connected.load(); }

Answer runner_get_mode(RunnerState& state) {
  return Answer::of(state.mode.with([](const std::string& m) { return m; }));
}

Answer runner_set_mode(RunnerState& state, const std::string& mode) {
  if (mode != "approve" && mode != "auto" && mode != "free") return Answer::fail("invalid mode");
  audit_event("set_mode", "-", mode);
  state.mode.with([&](std::string& m) { m = mode; });
  return Answer::of(mode);
}

Answer runner_get_root(RunnerState& state) {
  const auto root = state.root.with([](const auto& r) { return r; });
  return Answer::of(root ? common::lossy_utf8(root->string()) : std::string());
}

Answer runner_set_root(RunnerState& state, const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    state.chosen_root.with([](auto& r) { r.reset(); });
    state.root.with([](auto& r) { r.reset(); });
    return Answer::of("");
  }
  std::error_code ec;
  if (!fs::is_directory(*path, ec) || ec) return Answer::fail("Not a directory");
  audit_event("set_root", "-", *path);
  state.chosen_root.with([&](auto& r) { r = fs::path(*path); });
  state.root.with([&](auto& r) { r = fs::path(*path); });
  return Answer::of(*path);
}

Answer runner_approve(RunnerState& state, const std::string& task_id, bool approved) {
  answer_approval(state, task_id, approved);
  return Answer::of(nullptr);
}

void on_link_up(const LinkContext& ctx) {
  ctx.link->emit("runner.register", register_payload(ctx.identity));
  ctx.state->connected.exchange(true);
  if (ctx.app_events) ctx.app_events("runner-status", status_up(ctx.identity.runner_id));
  audit_event("socket.connect", ctx.identity.runner_id, "registered");
  // Sent from a copy: results and acknowledgements are not held up by the
  // network meanwhile.
  const auto entries = ctx.state->results.with([](const ResultCache& c) { return c.snapshot(); });
  for (const auto& [id, result] : entries) ctx.link->emit("runner.result", result_event(id, result));
}

void on_link_down(const LinkContext& ctx) {
  ctx.state->connected.exchange(false);
  if (ctx.app_events) ctx.app_events("runner-status", status_down());
  audit_event("socket.close", "-", "disconnected; reconnecting");
}

void on_result_ack(RunnerState& state, const Json& data) {
  const auto id = text_field(payload_to_json(data), "task_id");
  if (!id) return;
  state.results.with([&](ResultCache& c) { c.remove(*id); });
}

}  // namespace kestrove::desktop::runner
