// How long a page holding the token takes to join a Socket.IO server with
// the local Code host's limits (32 unjoined connections, 256 polling
// sessions) under a tokenless flood, against the same with no flood: each
// kind of flood with 1,000 connections queued before the page, and with
// connections still arriving at 1,000 a second while it joins. The page is
// our own client, over WebSocket (`/0`) or polling first (`/1`). Wall time
// per join (manual time); run on an idle machine and record nproc and the
// load with the figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/socketio/flood_peer.hpp"
#include "common/socketio/server.hpp"

namespace {

using namespace std::chrono_literals;
using kestrove::socketio::Server;
using kestrove::socketio::ServerOptions;
using kestrove::socketio::Transport;
using kestrove::socketio::testing::Flood;
using kestrove::socketio::testing::FloodKind;

ServerOptions guarded() {
  ServerOptions o;
  o.max_unjoined = 32;
  o.max_unjoined_polling = 256;
  o.connect_timeout = 10s;
  o.admit = [](const kestrove::socketio::Handshake& h) {
    return !h.auth || h.auth->value("token", "") == "ours";
  };
  return o;
}

std::vector<Transport> transports(int polling) {
  if (polling) return {Transport::polling, Transport::websocket};
  return {Transport::websocket};
}

void run(benchmark::State& state, std::optional<FloodKind> kind, int per_second) {
  kestrove::socketio::testing::raise_descriptor_limit(4096);
  for (auto _ : state) {
    Server s(guarded());
    s.start();
    std::optional<Flood> flood;
    if (kind) flood.emplace(s.port(), *kind, 1000, per_second);
    auto joined = kestrove::socketio::testing::join_page(s.port(), "ours", transports(state.range(0)), 30s);
    if (!joined) {
      state.SkipWithError("the page did not get in within 30 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(joined->took).count());
  }
}

void NoFlood(benchmark::State& state) { run(state, std::nullopt, 0); }
void PollingHandshakes(benchmark::State& state) { run(state, FloodKind::polling, 0); }
void WebSocketsNeverJoining(benchmark::State& state) { run(state, FloodKind::websocket, 0); }
void Slowloris(benchmark::State& state) { run(state, FloodKind::slowloris, 0); }
void HalfHeaders(benchmark::State& state) { run(state, FloodKind::half_headers, 0); }
void Mixed(benchmark::State& state) { run(state, FloodKind::mixed, 0); }
void SlowlorisStillArriving(benchmark::State& state) { run(state, FloodKind::slowloris, 1000); }
void WebSocketsStillArriving(benchmark::State& state) { run(state, FloodKind::websocket, 1000); }
void PollingStillArriving(benchmark::State& state) { run(state, FloodKind::polling, 1000); }

#define FLOOD_BENCH(f) BENCHMARK(f)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)
FLOOD_BENCH(NoFlood);
FLOOD_BENCH(PollingHandshakes);
FLOOD_BENCH(WebSocketsNeverJoining);
FLOOD_BENCH(Slowloris);
FLOOD_BENCH(HalfHeaders);
FLOOD_BENCH(Mixed);
FLOOD_BENCH(SlowlorisStillArriving);
FLOOD_BENCH(WebSocketsStillArriving);
FLOOD_BENCH(PollingStillArriving);

}  // namespace

BENCHMARK_MAIN();
