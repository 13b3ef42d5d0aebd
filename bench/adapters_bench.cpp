// The chat-completions adapter's own work, without a network:
//  - parsing and assembling a streamed answer of 10,000 chunks (the budget:
//    under 5 % of one core at 50 chunks per second, i.e. under 1 ms a chunk,
//    reported as seconds_per_chunk);
//  - compaction's local work on a 10,000-message conversation (under 50 ms):
//    estimate, cut, transcript, summary request body and the rebuilt history,
//    with the summary answered at once by an in-memory transport.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "kestrove_cli/engine/adapters/kestrove_adapter.hpp"
#include "kestrove_cli/engine/auth_services.hpp"

namespace {

using kestrove::engine::Json;
namespace engine = kestrove::engine;
namespace common = kestrove::common;

// Answers every request from memory: a stream as fixed SSE pieces, a whole
// completion as one JSON body.
class MemoryTransport : public common::HttpTransport {
 public:
  std::vector<std::string> pieces;
  std::string completion;

  common::HttpResponse send(const common::HttpRequest&) override {
    throw std::logic_error("not used");
  }
  void stream(const common::HttpRequest& request, const std::function<void(std::string_view)>& on_chunk,
              const std::function<bool()>& should_cancel) override {
    if (request.body.find("\"stream\":true") == std::string::npos) {
      on_chunk(completion);
      return;
    }
    for (const auto& p : pieces) {
      if (should_cancel && should_cancel()) throw common::NetworkError(common::NetworkError::Kind::cancelled, "cancelled");
      on_chunk(p);
    }
  }
};

void install_token() {
  engine::AuthServices s;
  s.is_logged_in = [] { return true; };
  s.get_access_token = [] { return std::string("bench-token"); };
  engine::install_auth_services(s);
}

std::string sse(const Json& delta, const char* finish = nullptr) {
  Json chunk = {{"id", "chatcmpl-bench"},
                {"object", "chat.completion.chunk"},
                {"model", "kimi-k3"},
                {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? Json(finish) : Json()}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// 9,000 text pieces and 1,000 fragments of two tool calls.
std::vector<std::string> answer_stream() {
  std::vector<std::string> out;
  for (int i = 0; i < 9000; ++i) out.push_back(sse({{"content", "word " + std::to_string(i) + " "}}));
  out.push_back(sse({{"tool_calls", Json::array({{{"index", 0}, {"id", "call_a"}, {"function", {{"name", "write_file"}, {"arguments", ""}}}}})}}));
  out.push_back(sse({{"tool_calls", Json::array({{{"index", 1}, {"id", "call_b"}, {"function", {{"name", "read_file"}, {"arguments", ""}}}}})}}));
  out.push_back(sse({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", "{\"content\":\""}}}}})}}));
  for (int i = 0; i < 996; ++i)
    out.push_back(sse({{"tool_calls", Json::array({{{"index", i % 2 ? 1 : 0}, {"function", {{"arguments", "abcdefgh"}}}}})}}));
  out.push_back(sse({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", "\"}"}}}}})}}, "tool_calls"));
  out.push_back("data: {\"choices\":[],\"usage\":{\"total_tokens\":12345}}\n\n");
  out.push_back("data: [DONE]\n\n");
  return out;
}

void BM_StreamedTurn10000Chunks(benchmark::State& state) {
  install_token();
  MemoryTransport transport;
  transport.pieces = answer_stream();
  engine::ClientOverrides o;
  o.transport = &transport;
  engine::KestroveAdapter adapter("You are a coding assistant.", "kimi-k3", 32000, "http://127.0.0.1:1", o);
  std::size_t shown = 0;
  for (auto _ : state) {
    adapter.add_user("go");
    auto r = adapter.run_turn({}, [&](const std::string& t) { shown += t.size(); }, [] { return false; });
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    adapter.rewind_to(0);
    state.ResumeTiming();
  }
  state.counters["chunks"] = static_cast<double>(transport.pieces.size());
  // Seconds of work per chunk (rate inverted: elapsed / chunks); the
  // budget of 5 % of a core at 50 chunks a second is 1 ms a chunk.
  state.counters["seconds_per_chunk"] = benchmark::Counter(
      static_cast<double>(transport.pieces.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamedTurn10000Chunks)->Unit(benchmark::kMillisecond);

// 10,000 messages: prompts, tool calls with arguments, results, answers.
std::vector<Json> long_conversation() {
  std::vector<Json> out;
  for (int i = 0; out.size() < 10000; ++i) {
    const std::string id = "call_" + std::to_string(i);
    out.push_back({{"role", "user"}, {"content", "Please change function " + std::to_string(i) + std::string(200, 'p')}});
    out.push_back({{"role", "assistant"},
                   {"content", "Looking at it."},
                   {"tool_calls", Json::array({{{"id", id}, {"type", "function"},
                                                {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"src/f.cpp\"}"}}}}})}});
    out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"name", "read_file"}, {"content", std::string(2000, 'c')}});
    out.push_back({{"role", "assistant"}, {"content", "Done: " + std::string(300, 'a')}});
  }
  return out;
}

void BM_Compact10000Messages(benchmark::State& state) {
  install_token();
  MemoryTransport transport;
  transport.completion =
      R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"A brief."},"finish_reason":"stop"}]})";
  engine::ClientOverrides o;
  o.transport = &transport;
  const std::vector<Json> history = long_conversation();
  const bool aggressive = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto adapter = std::make_unique<engine::KestroveAdapter>("sys", "kimi-k3", 32000, "http://127.0.0.1:1", o);
    adapter->restore_messages(history);
    state.ResumeTiming();
    auto n = adapter->maybe_compact(aggressive ? 128000 : 1, aggressive);
    if (!n) state.SkipWithError("nothing compacted");
    state.PauseTiming();
    adapter.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Compact10000Messages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ForceFit10000Messages(benchmark::State& state) {
  install_token();
  MemoryTransport transport;
  engine::ClientOverrides o;
  o.transport = &transport;
  std::vector<Json> history = long_conversation();
  for (std::size_t i = 2; i < history.size(); i += 40) history[i]["content"] = std::string(20000, 'L');
  for (auto _ : state) {
    state.PauseTiming();
    auto adapter = std::make_unique<engine::KestroveAdapter>("sys", "kimi-k3", 32000, "http://127.0.0.1:1", o);
    adapter->restore_messages(history);
    state.ResumeTiming();
    benchmark::DoNotOptimize(adapter->force_fit(128000));
    state.PauseTiming();
    adapter.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ForceFit10000Messages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
