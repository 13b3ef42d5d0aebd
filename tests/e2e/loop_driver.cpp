// A test-only driver of the agent loop: builds a Config, runs one task with
// a UI that prints every AgentUI call as one JSON line on standard output,
// and exits 0 when the task finished ok, 1 otherwise (2 for a usage error).
//
//   kestrove_loop_driver --task TEXT [--script TURNS.json] [--cwd DIR]
//       [--mode MODE] [--max-iterations N] [--model ID] [--approve]
//       [--image PATH]... [--resume ID | --continue] [--fork]
//
// The agent is built as the program builds it (system prompt, rules, hooks,
// session store): --resume and --continue pick up a saved session of the
// test HOME, so two runs in one folder make one conversation.
//
// Without --script the model is the configuration's real provider adapter
// (the backend at KESTROVE_API_BASE, signed in through the token file).
// With --script it is replayed in process from a JSON list of turns in the
// stand-in service's turn format: text or chunks, reasoning, tool_calls
// [{id, name, arguments}], finish_reason ("stop", "tool_calls", "length"); a
// turn with status (and body) fails with that HTTP status, one with
// drop: true loses the connection, one with error: "<text>" fails with that
// text.
// SIGINT asks the task to stop, as an interrupt key would.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "tests/support/scripted_adapter.hpp"

namespace {

using kestrove::engine::Json;
namespace engine = kestrove::engine;
using kestrove::testing::ScriptedAdapter;
using kestrove::testing::ScriptedTurn;

// Prints each call as {"event": <name>, <arguments>...}. status may come
// from other threads, so every line is written under one lock.
class JsonLinesUI : public engine::AgentUI {
 public:
  explicit JsonLinesUI(bool approve) : approve_(approve) {}

  bool ok() const { return ok_; }

  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override {
    emit("start", {{"model", model}, {"provider", provider}, {"cwd", cwd}, {"mode", mode}});
  }
  void agent_text(const std::string& text) override { emit("agent_text", {{"text", text}}); }
  void agent_text_end() override { emit("agent_text_end", Json::object()); }
  void tool_call(const std::string& name, const std::string& detail) override {
    emit("tool_call", {{"name", name}, {"detail", detail}});
  }
  void tool_result(const std::string& summary, int extra_lines, bool is_error,
                   const std::optional<std::string>& full = std::nullopt) override {
    emit("tool_result", {{"summary", summary},
                         {"extra_lines", extra_lines},
                         {"is_error", is_error},
                         {"full", full ? Json(*full) : Json()}});
  }
  void status(const std::string& msg, const std::string& style = "dim") override {
    emit("status", {{"msg", msg}, {"style", style}});
  }
  bool confirm(const std::string& action, const std::string& detail) override {
    emit("confirm", {{"action", action}, {"detail", detail}, {"answer", approve_}});
    return approve_;
  }
  bool confirm_diff(const std::string& title, const std::string& diff) override {
    emit("confirm_diff", {{"title", title}, {"diff", diff}, {"answer", approve_}});
    return approve_;
  }
  std::vector<engine::AskAnswer> ask(const Json& questions) override {
    emit("ask", {{"questions", questions}});
    return {};
  }
  void artifact(const Json& meta) override { emit("artifact", {{"meta", meta}}); }
  void todos(const Json& items) override { emit("todos", {{"items", items}}); }
  void replay(const std::vector<Json>& messages) override {
    emit("replay", {{"messages", messages}});
  }
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override {
    ok_ = ok;
    emit("finish", {{"ok", ok}, {"note", note ? Json(*note) : Json()}});
  }
  bool has_thinking() const override { return true; }
  void thinking(const std::string& text) override { emit("thinking", {{"text", text}}); }

  void emit(const std::string& event, const Json& args) {
    Json line = {{"event", event}};
    for (auto it = args.begin(); it != args.end(); ++it) line[it.key()] = it.value();
    std::lock_guard lock(mu_);
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }

 private:
  bool approve_;
  bool ok_ = false;
  std::mutex mu_;
};

// Text in pieces of at most 8 code points, as a streaming provider sends it.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t n = kestrove::common::cp_count(text);
  for (std::size_t i = 0; i < n; i += 8) out.push_back(kestrove::common::cp_slice(text, i, 8));
  return out;
}

ScriptedTurn turn_from(const Json& t) {
  ScriptedTurn turn;
  if (t.contains("status")) {
    long status = t["status"].get<long>();
    std::string body = t.contains("body") ? (t["body"].is_string() ? t["body"].get<std::string>()
                                                                    : t["body"].dump())
                                          : "";
    turn.error = std::make_exception_ptr(kestrove::common::HttpStatusError(
        status, body, "HTTP " + std::to_string(status) + ": " + body));
    return turn;
  }
  if (t.value("drop", false)) {
    turn.error = std::make_exception_ptr(kestrove::common::NetworkError(
        kestrove::common::NetworkError::Kind::dropped, "connection dropped"));
    return turn;
  }
  if (t.contains("error")) {
    turn.error = std::make_exception_ptr(std::runtime_error(t["error"].get<std::string>()));
    return turn;
  }
  if (t.contains("chunks"))
    for (const auto& c : t["chunks"]) turn.pieces.push_back(c.get<std::string>());
  else if (t.contains("text"))
    turn.pieces = pieces_of(t["text"].get<std::string>());
  if (t.contains("reasoning")) turn.thinking = pieces_of(t["reasoning"].get<std::string>());
  int n = 0;
  for (const auto& c : t.value("tool_calls", Json::array())) {
    ++n;
    Json args = c.value("arguments", Json::object());
    if (args.is_string()) {
      Json parsed = Json::parse(args.get<std::string>(), nullptr, false);
      args = parsed.is_discarded() ? Json::object() : parsed;
    }
    turn.tool_calls.push_back(
        {c.value("id", "call_" + std::to_string(n)), c.value("name", ""), args});
  }
  std::string finish = t.value("finish_reason", "");
  if (finish == "length")
    turn.stop_reason = "max_tokens";
  else if (finish == "stop")
    turn.stop_reason = "end";
  else if (finish == "tool_calls")
    turn.stop_reason = "tool_use";
  return turn;
}

std::atomic<engine::Agent*> g_agent{nullptr};

extern "C" void on_interrupt(int) {
  // request_cancel only stores to a lock-free atomic: safe in a handler.
  if (engine::Agent* agent = g_agent.load()) agent->request_cancel();
}

int usage(const std::string& why) {
  std::cerr << "kestrove_loop_driver: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  engine::ConfigOptions options;
  std::string script_path;
  bool approve = false;
  std::vector<std::string> images;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--task")
        options.task = value();
      else if (a == "--script")
        script_path = value();
      else if (a == "--cwd")
        options.cwd = value();
      else if (a == "--mode")
        options.permission_mode = value();
      else if (a == "--max-iterations")
        options.max_iterations = std::stoi(value());
      else if (a == "--model")
        options.model = value();
      else if (a == "--image")
        images.push_back(value());
      else if (a == "--approve")
        approve = true;
      else if (a == "--resume")
        options.resume = value();
      else if (a == "--continue")
        options.resume = "__last__";
      else if (a == "--fork")
        options.fork = true;
      else
        return usage("unknown argument " + a);
    } catch (const std::exception& e) {
      return usage(e.what());
    }
  }
  Json turns;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    std::stringstream ss;
    ss << in.rdbuf();
    turns = Json::parse(ss.str(), nullptr, false);
    if (!in || turns.is_discarded() || !turns.is_array())
      return usage("the script must be a JSON list of turns");
  }

  JsonLinesUI ui(approve);
  std::optional<engine::SharedConfig> shared;
  std::unique_ptr<engine::Agent> agent;  // refers to *shared: destroyed first
  try {
    engine::SharedConfig& config = shared.emplace(engine::Config(options));
    engine::AgentDeps deps;
    if (!script_path.empty())
      deps.adapter_factory = [&turns](const engine::Config&, const std::string& system) {
        auto scripted = std::make_unique<ScriptedAdapter>(system);
        for (const auto& t : turns) scripted->push(turn_from(t));
        return std::unique_ptr<engine::Adapter>(std::move(scripted));
      };
    agent = engine::make_agent(config, ui, std::move(deps));
    g_agent = agent.get();
    std::signal(SIGINT, on_interrupt);
    agent->start_session();
    agent->run_task(config.snapshot().task, images);
    g_agent = nullptr;
    agent->close();
  } catch (const std::exception& e) {
    g_agent = nullptr;
    if (agent) agent->close();
    ui.emit("error", {{"message", e.what()}});
    return 1;
  }
  return ui.ok() ? 0 : 1;
}
