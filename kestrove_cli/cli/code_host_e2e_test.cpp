// ctest-label: link.local
// `kestrove code-host` end to end: the real program in a temporary HOME,
// the npm socket.io-client 4.8 as the desktop page, the stand-in
// llama-server as the offline model and the stand-in service as the relay.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "common/desktop_origin.hpp"
#include "common/process.hpp"
#include "common/socketio/test_peer.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/offline/offline_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

extern char** environ;

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using kestrove::socketio::testing::NodePeer;
using kestrove::testing::home;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using Args = std::vector<std::string>;

fs::path state() { return home() / ".kestrove"; }
fs::path port_file() { return state() / "code-host.port"; }
fs::path token_file() { return state() / "code-host.token"; }

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The number of threads of a running process.
int threads_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// One running host: standard error collected, standard output dropped.
class Host {
 public:
  /// launcher: words before the program (a shell that sets a limit first).
  Host(const Args& args, const std::map<std::string, std::string>& env, const fs::path& cwd,
       const Args& launcher = {}) {
    common::ProcessOptions opt;
    opt.argv = launcher;
    opt.argv.insert(opt.argv.end(), {KESTROVE_PROGRAM, "code-host"});
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.cwd = cwd.string();
    opt.env = env;
    common::Child::Pipes pipes;
    pipes.stdout_pipe = false;
    std::string error;
    child_ = common::Child::spawn(opt, pipes, &error);
    if (!child_) throw std::runtime_error("cannot start kestrove: " + error);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
      drained_ = true;
    });
  }
  ~Host() {
    if (child_->running()) child_->kill_group(SIGKILL);
    child_->wait();
    reader_.join();
  }

  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  bool running() { return child_->running(); }
  int pid() const { return child_->pid(); }
  /// Sends sig to the program alone and waits for its exit code.
  int stop(int sig) {
    ::kill(child_->pid(), sig);
    if (!wait_until([&] { return !child_->running(); }, 40s)) {
      child_->kill_group(SIGKILL);
      return -1000;
    }
    return drain(child_->wait());
  }
  /// The exit code once it ended by itself.
  int wait_exit() {
    if (!wait_until([&] { return !child_->running(); }, 40s)) return -1000;
    return drain(child_->wait());
  }

 private:
  // The program's last lines can still be in the pipe when it has exited:
  // err() is whole once the reader has seen the end.
  int drain(int code) {
    wait_until([&] { return drained_.load(); }, 10s);
    return code;
  }

  std::unique_ptr<common::Child> child_;
  std::atomic<bool> drained_{false};
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

class CodeHostE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(socketio::testing::peers_installed()) << "run scripts/install-deps (npm ci in tests/peers)";
    service_ = new testing::FakeService();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    kestrove::testing::become_subreaper();
    service_->reset();
    project_ = kestrove::testing::make_dir("project");
    write_text(project_ / "notes.txt", "The secret word is kestrel.\n");
    record_ = home() / "llama.jsonl";
  }

  // Both offline models in place at stand-in sizes.
  void place_models(const Json& extra_models = Json::object()) {
    write_text(state() / "models" / "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "gguf");
    write_text(state() / "models" / "qwen2.5-3b-instruct-q4_k_m.gguf", "gguf3");
    Json models = {{"qwen2.5-7b", {{"size", 4}, {"sha256", std::string(64, '0')}}},
                   {"qwen2.5-3b", {{"size", 5}, {"sha256", std::string(64, '0')}}}};
    for (auto& [k, v] : extra_models.items()) models[k] = v;
    settings_["offline"]["models"] = models;
    write_settings();
  }
  void write_settings() { write_text(state() / "settings.json", settings_.dump()); }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e;
    for (char** p = environ; *p; ++p) {
      const std::string entry(*p);
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      if (name.rfind("KESTROVE_", 0) == 0 || name.rfind("FAKE_LLAMA_", 0) == 0) continue;
      e[name] = entry.substr(eq + 1);
    }
    e["HOME"] = home().string();
    e["KESTROVE_LLAMA_SERVER"] = FAKE_LLAMA_SERVER;
    e["KESTROVE_API_BASE"] = service_->base_url();
    e["KESTROVE_TWI_ISSUER"] = service_->base_url();
    e["KESTROVE_BROWSER"] = "off";
    e["KESTROVE_DEVICE_NAME"] = "e2e box";
    e["FAKE_LLAMA_RECORD"] = record_.string();
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::unique_ptr<Host> start(const Args& args, std::map<std::string, std::string> extra = {},
                              const Args& launcher = {}) {
    return std::make_unique<Host>(args, env(std::move(extra)), project_, launcher);
  }

  // Waits for the port file and answers the port it holds.
  int wait_port() {
    std::string text;
    wait_until([&] {
      text = read_text(port_file());
      return !text.empty() && fs::exists(token_file());
    });
    return text.empty() ? 0 : std::stoi(text);
  }

  std::unique_ptr<NodePeer> page(int port, const std::string& token, Json extra = Json::object()) {
    Json opts{{"url", "http://127.0.0.1:" + std::to_string(port)},
              {"auth", {{"token", token}}},
              {"extraHeaders", {{"Origin", std::string(common::DESKTOP_PAGE_ORIGIN)}}}};
    for (auto& [k, v] : extra.items()) opts[k] = v;
    return std::make_unique<NodePeer>("sio_client.js", opts);
  }

  static Json next_event(NodePeer& p, const std::string& name, std::chrono::milliseconds limit = 30s) {
    return p.wait_for([&](const Json& j) { return j.value("type", "") == "event" && j["event"] == name; },
                      limit)["args"][0];
  }
  static Json next_activity(NodePeer& p, const std::string& kind, std::chrono::milliseconds limit = 30s) {
    return p.wait_for(
        [&](const Json& j) {
          return j.value("type", "") == "event" && j["event"] == "code.activity" && j["args"][0]["kind"] == kind;
        },
        limit)["args"][0]["payload"];
  }
  static Json next_update_with(NodePeer& p, const std::string& key, std::chrono::milliseconds limit = 30s) {
    return p.wait_for(
        [&](const Json& j) {
          return j.value("type", "") == "event" && j["event"] == "code.session.update" && j["args"][0].contains(key);
        },
        limit)["args"][0];
  }
  static Json next_status(NodePeer& p, const std::string& msg, std::chrono::milliseconds limit = 30s) {
    return p.wait_for(
        [&](const Json& j) {
          return j.value("type", "") == "event" && j["event"] == "code.activity" &&
                 j["args"][0]["kind"] == "status" && j["args"][0]["payload"].value("msg", "") == msg;
        },
        limit)["args"][0]["payload"];
  }
  // Takes every line the page printed so far.
  static void drain(NodePeer& p) {
    try {
      for (;;) p.wait_for([](const Json&) { return true; }, 200ms);
    } catch (const std::exception&) {
    }
  }
  static void prompt(NodePeer& p, const std::string& text) {
    p.send({{"op", "emit"}, {"event", "code.prompt"}, {"data", {{"text", text}}}});
  }
  static void config(NodePeer& p, const Json& data) {
    p.send({{"op", "emit"}, {"event", "code.config"}, {"data", data}});
  }

  std::vector<Json> records() {
    std::vector<Json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }

  static testing::FakeService* service_;
  fs::path project_;
  fs::path record_;
  Json settings_ = Json::object();
};

testing::FakeService* CodeHostE2E::service_ = nullptr;

TEST_F(CodeHostE2E, OfflineHostServesThePageAndEndsCleanlyOnInterruptOrTermination) {
  place_models();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const bool full = sig == SIGINT;
    auto host = start({"--local-serve", "--port", "abc"},
                      {{"FAKE_LLAMA_TOOL", R"({"name": "read_file", "arguments": {"path": "notes.txt"}})"}});
    const int port = wait_port();
    ASSERT_GT(port, 0) << host->err();
    // Only the port: digits, nothing else.
    EXPECT_EQ(read_text(port_file()), std::to_string(port));
    const std::string token = read_text(token_file());

    auto stranger = page(port, std::string(64, '0'));
    EXPECT_EQ(stranger->wait_type("connect_error")["message"], "Not authorized");

    auto p = page(port, token);
    const Json hello = next_event(*p, "code.session.update");
    EXPECT_EQ(hello["offline"], true);
    EXPECT_EQ(hello["status"], "working");
    EXPECT_EQ(hello["title"], "project");
    EXPECT_EQ(hello["model"], "qwen2.5-7b");
    EXPECT_EQ(hello["mode"], "auto");

    if (full) {
      prompt(*p, "What does notes.txt say?");
      EXPECT_EQ(next_activity(*p, "message")["content"], "What does notes.txt say?");
      EXPECT_EQ(next_activity(*p, "tool_call")["name"], "read_file");
      EXPECT_EQ(next_activity(*p, "tool_result")["is_error"], false);
      const Json answer = next_activity(*p, "message");
      EXPECT_EQ(answer["role"], "assistant");
      EXPECT_NE(answer["content"].get<std::string>().find("kestrel"), std::string::npos) << answer.dump();
      EXPECT_EQ(next_activity(*p, "done")["ok"], true);

      // A page that connects late gets the transcript kept so far.
      auto late = page(port, token, {{"transports", {"websocket"}}});
      EXPECT_EQ(next_event(*late, "code.session.update")["status"], "completed");
      const Json items = next_event(*late, "code.session.history")["items"];
      std::vector<std::string> kinds;
      for (const Json& i : items) kinds.push_back(i["kind"]);
      EXPECT_EQ(kinds, (std::vector<std::string>{"message", "tool_call", "tool_result", "message"}));
      drain(*p);
    }

    EXPECT_EQ(host->stop(sig), 0) << host->err();
    EXPECT_EQ(next_update_with(*p, "status", 10s)["status"], "completed");
    EXPECT_FALSE(fs::exists(port_file()));
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_NE(host->err().find("Local code host ready — 127.0.0.1:" + std::to_string(port) +
                               " (offline model: qwen2.5-7b)\nServing the on-device model to the desktop app "
                               "with no internet. Ctrl+C to stop.\n"),
              std::string::npos)
        << host->err();
  }
}

TEST_F(CodeHostE2E, ASecondPromptDuringARunGetsTheBusyNotice) {
  place_models();
  // The model answers only once the gate exists, so the first run is still
  // going when the second prompt arrives, however slow the machine.
  const fs::path gate = home() / "chat-gate";
  auto host = start({"--local-serve"}, {{"FAKE_LLAMA_CHAT_GATE", gate.string()}});
  const int port = wait_port();
  auto p = page(port, read_text(token_file()));
  next_event(*p, "code.session.update");
  prompt(*p, "first");
  EXPECT_EQ(next_activity(*p, "message")["content"], "first");
  prompt(*p, "second");
  next_status(*p, "busy — finish the current task first");
  std::ofstream(gate).put('\n');
  EXPECT_EQ(next_activity(*p, "done")["ok"], true);
  // Not queued: after the first task the next user message is the third.
  drain(*p);
  prompt(*p, "third");
  const Json m = next_activity(*p, "message");
  EXPECT_EQ(m["role"], "user");
  EXPECT_EQ(m["content"], "third");
  EXPECT_EQ(next_activity(*p, "done")["ok"], true);
  EXPECT_EQ(host->stop(SIGINT), 0);
}

TEST_F(CodeHostE2E, AMissingModelIsFetchedWithThrottledProgressBeforeItsTask) {
  offline::testing::FileServer files;
  const std::string model(8 * 1048576 + 17, 'q');
  files.put("acme/q/resolve/r1/q.gguf", model);
  settings_["offline"]["hub_base"] = files.base() + "/files";
  settings_["offline"]["models"] = {
      {"qwen2.5-7b", {{"repo", "acme/q"}, {"revision", "r1"}, {"filename", "q.gguf"},
                      {"size", model.size()}, {"sha256", sha256_hex(model)}}},
      {"qwen2.5-3b", {{"repo", "acme/gone"}, {"revision", "r1"}, {"filename", "gone.gguf"},
                      {"size", 10}, {"sha256", std::string(64, '0')}}}};
  write_settings();
  auto host = start({"--local-serve", "--model", "local"});
  const int port = wait_port();
  auto p = page(port, read_text(token_file()));
  next_event(*p, "code.session.update");
  const auto asked = std::chrono::steady_clock::now();
  prompt(*p, "hello");

  std::vector<Json> reports;
  for (;;) {
    const Json r = next_activity(*p, "download_progress");
    reports.push_back(r);
    if (r["state"] != "downloading") break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  const auto total = static_cast<std::int64_t>(model.size());
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (Json{{"model", "qwen2.5-7b"}, {"done", 0}, {"total", total}, {"pct", 0.0},
                                   {"state", "downloading"}}));
  EXPECT_EQ(reports.back()["state"], "done");
  EXPECT_EQ(reports.back()["pct"], 100.0);
  // Nine pieces: the throttle lets through the first piece's report, then
  // at most one per half second the download took, then the last one.
  const Json& last = reports[reports.size() - 2];
  EXPECT_EQ(last["done"], total);
  const auto between = std::count_if(reports.begin(), reports.end(), [&](const Json& r) {
    return r["done"] > 0 && r["done"] < total;
  });
  EXPECT_GE(between, 1);
  EXPECT_LE(between, 1 + took.count() / 500) << took.count() << " ms: " << Json(reports).dump();
  EXPECT_EQ(next_activity(*p, "message")["content"], "hello");
  EXPECT_EQ(next_activity(*p, "done")["ok"], true);
  EXPECT_EQ(read_text(state() / "models" / "q.gguf").size(), model.size());

  // A model that cannot be fetched changes nothing but the mode.
  drain(*p);
  config(*p, {{"model", "qwen2.5-3b"}, {"mode", "plan"}});
  EXPECT_EQ(next_update_with(*p, "mode")["mode"], "plan");
  const Json failed = next_activity(*p, "download_progress");
  EXPECT_EQ(failed["state"], "downloading");
  EXPECT_EQ(next_activity(*p, "download_progress")["state"], "error");
  EXPECT_EQ(next_activity(*p, "status")["msg"].get<std::string>().rfind("download failed: ", 0), 0u)
      << "the mode's update comes first, then the failed download";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p->pending("event").empty() ||
              std::none_of(p->pending("event").begin(), p->pending("event").end(),
                           [](const Json& j) { return j["args"][0].contains("model"); }));
  EXPECT_EQ(host->stop(SIGINT), 0);
}

TEST_F(CodeHostE2E, AModelChangeRebuildsTheAgentAndClosesTheOldOne) {
  place_models();
  // A small MCP server that notes its process id.
  const fs::path pids = home() / "mcp-pids";
  const fs::path script = home() / "pid_mcp.js";
  write_text(script, R"JS(
const fs = require('fs');
fs.appendFileSync(process.argv[2], process.pid + "\n");
require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
  let m; try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  let result = {};
  if (m.method === 'initialize')
    result = { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'pid', version: '1' } };
  else if (m.method === 'tools/list') result = { tools: [] };
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + "\n");
});
)JS");
  write_text(state() / "mcp.json",
             Json{{"mcpServers", {{"pid", {{"command", "node"}, {"args", {script.string(), pids.string()}}}}}}}.dump());
  auto presences = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(state() / "agents", ec); !ec && it != fs::directory_iterator(); ++it)
      if (it->path().extension() == ".json") out.insert(it->path().filename().string());
    return out;
  };

  auto host = start({"--local-serve"});
  const int port = wait_port();
  auto p = page(port, read_text(token_file()));
  next_event(*p, "code.session.update");
  prompt(*p, "remember zanzibar");
  EXPECT_EQ(next_activity(*p, "done")["ok"], true);
  drain(*p);
  int first_mcp = 0;
  ASSERT_TRUE(wait_until([&] { return !read_text(pids).empty(); }));
  first_mcp = std::stoi(read_text(pids));
  EXPECT_TRUE(alive(first_mcp));
  // The server of the first model, as its stand-in noted it.
  auto server_pids = [&](const std::string& file) {
    std::vector<int> out;
    for (const Json& r : records())
      if (r.contains("pid") && r["argv"].dump().find(file) != std::string::npos) out.push_back(r["pid"]);
    return out;
  };
  const std::vector<int> first_server = server_pids("Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  ASSERT_EQ(first_server.size(), 1u);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(first_server[0])));
  const auto before = presences();
  ASSERT_EQ(before.size(), 1u);

  config(*p, {{"model", "qwen2.5-3b"}});
  EXPECT_EQ(next_update_with(*p, "model")["model"], "qwen2.5-3b");
  EXPECT_TRUE(wait_until([&] {
    kestrove::testing::reap_ended_children();
    return !alive(first_mcp);
  }));
  EXPECT_TRUE(wait_until([&] {
    const auto now = presences();
    return now.size() == 1 && now != before;
  })) << *before.begin();
  // The host moved away from the first model: its server is gone.
  EXPECT_TRUE(wait_until([&] {
    kestrove::testing::reap_ended_children();
    return !fs::exists("/proc/" + std::to_string(first_server[0]));
  }));
  // A late page is greeted with the model now served.
  auto late = page(port, read_text(token_file()));
  EXPECT_EQ(next_event(*late, "code.session.update")["model"], "qwen2.5-3b");

  // The same model again: no rebuild.
  drain(*p);
  config(*p, {{"model", "qwen2.5-3b"}});
  std::this_thread::sleep_for(500ms);
  for (const Json& j : p->pending("event")) EXPECT_FALSE(j["args"][0].contains("model")) << j.dump();

  prompt(*p, "again");
  EXPECT_EQ(next_activity(*p, "done")["ok"], true);
  const auto all = records();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["request"]["model"], "qwen2.5-3b-instruct-q4_k_m");
  EXPECT_EQ(server_pids("qwen2.5-3b-instruct-q4_k_m.gguf").size(), 1u);
  // The conversation came along to the new model.
  EXPECT_NE(all.back()["request"]["messages"].dump().find("zanzibar"), std::string::npos);
  EXPECT_EQ(host->stop(SIGINT), 0);
}

// The user started the host in default mode: a surface may tighten that,
// never loosen it. The kernel's view decides: the marker file.
TEST_F(CodeHostE2E, ASurfaceMayTightenTheStartingModeButNeverLoosenIt) {
  place_models();
  const std::map<std::string, std::string> touch = {
      {"FAKE_LLAMA_TOOL", R"({"name": "run_command", "arguments": {"command": "touch M"}})"}};
  auto with_mode = [&](const char* mode) {
    auto e = touch;
    e["KESTROVE_MODE"] = mode;
    return e;
  };
  auto host = start({"--local-serve"}, with_mode("default"));
  const int port = wait_port();
  const std::string token = read_text(token_file());
  auto p = page(port, token);
  EXPECT_EQ(next_event(*p, "code.session.update")["mode"], "default");

  struct Case {
    const char* asked;
    const char* runs;
  };
  for (const Case& c : {Case{"plan", "plan"}, Case{"acceptEdits", "default"}, Case{"plan", "plan"},
                        Case{"default", "default"}, Case{"bypassPermissions", "default"}, Case{"auto", "default"}}) {
    SCOPED_TRACE(c.asked);
    drain(*p);
    config(*p, {{"mode", c.asked}});
    EXPECT_EQ(next_update_with(*p, "mode")["mode"], c.runs);
    if (std::string(c.asked) != c.runs)
      next_status(*p, std::string("Permission mode ") + c.asked + " can't be chosen from the web; running in default mode.");
  }
  // The last change stands for a page that connects now.
  config(*p, {{"mode", "plan"}});
  EXPECT_EQ(next_update_with(*p, "mode")["mode"], "plan");
  auto late = page(port, token);
  EXPECT_EQ(next_event(*late, "code.session.update")["mode"], "plan");

  // After "auto" from the surface the command still waits for an approval;
  // a stop refuses it, ends the task and frees the host for the next prompt.
  config(*p, {{"mode", "auto"}});
  EXPECT_EQ(next_update_with(*p, "mode")["mode"], "default");
  drain(*p);
  prompt(*p, "touch it");
  const Json ask = next_activity(*p, "approval_request");
  EXPECT_NE(ask["detail"].get<std::string>().find("touch M"), std::string::npos) << ask.dump();
  EXPECT_FALSE(fs::exists(project_ / "M"));
  const auto stopped = std::chrono::steady_clock::now();
  p->send({{"op", "emit"}, {"event", "code.stop"}, {"data", Json::object()}});
  next_activity(*p, "done", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  EXPECT_FALSE(fs::exists(project_ / "M"));
  ASSERT_TRUE(wait_until([&] {
    drain(*p);
    prompt(*p, "hello again");
    try {
      p->wait_for([](const Json& j) {
        return j.value("type", "") == "event" && j["event"] == "code.activity" && j["args"][0]["kind"] == "message" &&
               j["args"][0]["payload"].value("content", "") == "hello again";
      }, 500ms);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }, 5s)) << "the run lock was released";
  const Json again = next_activity(*p, "approval_request");
  p->send({{"op", "emit"}, {"event", "code.approve"}, {"data", {{"request_id", again["request_id"]}, {"allow", false}}}});
  next_activity(*p, "done");
  EXPECT_FALSE(fs::exists(project_ / "M"));
  EXPECT_EQ(host->stop(SIGINT), 0);

  // The control: started in auto, the same request runs the command.
  auto open_host = start({"--local-serve"}, with_mode("auto"));
  const int open_port = wait_port();
  auto q = page(open_port, read_text(token_file()));
  EXPECT_EQ(next_event(*q, "code.session.update")["mode"], "auto");
  config(*q, {{"mode", "auto"}});
  EXPECT_EQ(next_update_with(*q, "mode")["mode"], "auto");
  prompt(*q, "touch it");
  next_activity(*q, "done");
  EXPECT_TRUE(fs::exists(project_ / "M"));
  EXPECT_EQ(open_host->stop(SIGINT), 0);
}

// A stop ends the prompt it follows whenever it comes: before the worker has
// taken the prompt up, while the task sets out, or while its approval waits.
// The kernel's view decides that nothing ran: the marker file.
TEST_F(CodeHostE2E, AStopAtAnyMomentOfAPromptEndsIt) {
  place_models();
  auto host = start({"--local-serve"},
                    {{"KESTROVE_MODE", "default"},
                     {"FAKE_LLAMA_TOOL", R"({"name": "run_command", "arguments": {"command": "touch M"}})"}});
  const int port = wait_port();
  auto p = page(port, read_text(token_file()));
  EXPECT_EQ(next_event(*p, "code.session.update")["mode"], "default");
  auto is_status = [](const Json& j, const std::string& msg) {
    return j.value("type", "") == "event" && j["event"] == "code.activity" && j["args"][0]["kind"] == "status" &&
           j["args"][0]["payload"].value("msg", "") == msg;
  };
  auto is_user_message = [](const Json& j, const std::string& text) {
    return j.value("type", "") == "event" && j["event"] == "code.activity" && j["args"][0]["kind"] == "message" &&
           j["args"][0]["payload"].value("content", "") == text;
  };
  const std::string busy = "busy — finish the current task first";
  // Sends a prompt, then after pause a stop when asked, and answers whether
  // the host took the prompt. The run before has said "done" but may still
  // be letting go of the host for a moment: a busy answer is tried again for
  // a while, never for as long as an approval waits.
  auto send = [&](const std::string& text, std::optional<std::chrono::milliseconds> stop_after) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      drain(*p);
      prompt(*p, text);
      if (stop_after) {
        if (stop_after->count() > 0) std::this_thread::sleep_for(*stop_after);
        p->send({{"op", "emit"}, {"event", "code.stop"}, {"data", Json::object()}});
      }
      try {
        const Json j = p->wait_for([&](const Json& e) { return is_user_message(e, text) || is_status(e, busy); }, 10s);
        if (is_user_message(j, text)) return true;
      } catch (const std::exception&) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  for (const int delay_ms : {0, 1, 5, 10, 50, 200}) {
    for (int run = 0; run < 3 && !HasFailure(); ++run) {
      SCOPED_TRACE("stop " + std::to_string(delay_ms) + " ms after the prompt, run " + std::to_string(run));
      const std::string text = "touch it " + std::to_string(delay_ms) + "/" + std::to_string(run);
      ASSERT_TRUE(send(text, std::chrono::milliseconds(delay_ms))) << "the host stayed busy";
      const Json done = next_activity(*p, "done", 15s);
      EXPECT_EQ(done["ok"], false) << done.dump();
      EXPECT_FALSE(fs::exists(project_ / "M"));
    }
  }
  // The host is free, and the stops did not outlive their prompts: the
  // next prompt's approval waits for an answer, and an allowed one runs.
  ASSERT_TRUE(send("touch it now", std::nullopt)) << "the host stayed busy";
  const Json ask = next_activity(*p, "approval_request");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(project_ / "M"));
  p->send({{"op", "emit"}, {"event", "code.approve"}, {"data", {{"request_id", ask["request_id"]}, {"allow", true}}}});
  EXPECT_EQ(next_activity(*p, "done")["ok"], true);
  EXPECT_TRUE(fs::exists(project_ / "M"));
  EXPECT_EQ(host->stop(SIGINT), 0);
}

// A mode name that misses is read as the mode meant, or as "default" when
// it names none: never as auto. The command still waits for an approval
// (the control, started in auto, is the test above), and an unknown name is
// told on the page, since the desktop program shows no host output.
TEST_F(CodeHostE2E, AModeNameThatIsNoModeNeverRunsFreerThanDefault) {
  place_models();
  struct Case {
    const char* env;
    const char* notice;  // "" when none
  };
  for (const Case& c : {Case{"Default ", ""}, Case{"autopilot", "Ignoring unknown KESTROVE_MODE \"autopilot\"; using default."}}) {
    SCOPED_TRACE(c.env);
    auto host = start({"--local-serve"},
                      {{"KESTROVE_MODE", c.env},
                       {"FAKE_LLAMA_TOOL", R"({"name": "run_command", "arguments": {"command": "touch M"}})"}});
    const int port = wait_port();
    auto p = page(port, read_text(token_file()));
    EXPECT_EQ(next_event(*p, "code.session.update")["mode"], "default");
    if (*c.notice) next_status(*p, c.notice);
    prompt(*p, "touch it");
    const Json ask = next_activity(*p, "approval_request");
    EXPECT_FALSE(fs::exists(project_ / "M"));
    p->send({{"op", "emit"}, {"event", "code.approve"}, {"data", {{"request_id", ask["request_id"]}, {"allow", false}}}});
    next_activity(*p, "done");
    EXPECT_FALSE(fs::exists(project_ / "M"));
    EXPECT_EQ(host->stop(SIGINT), 0);
  }
}

TEST_F(CodeHostE2E, AFloodOfConfigurationChangesIsAppliedByOneWorker) {
  place_models();
  auto host = start({"--local-serve"}, {{"KESTROVE_MODE", "default"},
                                        {"FAKE_LLAMA_TOOL", R"({"name": "run_command", "arguments": {"command": "touch x"}})"}});
  const int port = wait_port();
  auto p = page(port, read_text(token_file()));
  next_event(*p, "code.session.update");
  // A task that waits for its approval holds the run lock meanwhile.
  prompt(*p, "touch it");
  const Json ask = next_activity(*p, "approval_request");
  const int before = threads_of(host->pid());
  ASSERT_GT(before, 0);

  constexpr int N = 2000;
  for (int i = 0; i < N; ++i) config(*p, {{"model", "made-up-" + std::to_string(i)}, {"mode", "acceptEdits"}});
  // A real model, then the current one again: the later wish replaces the
  // earlier before it could apply.
  config(*p, {{"model", "qwen2.5-3b"}});
  config(*p, {{"model", "qwen2.5-7b"}, {"mode", "plan"}});
  p->wait_for(
      [](const Json& j) {
        return j.value("type", "") == "event" && j["event"] == "code.session.update" &&
               j["args"][0].value("mode", "") == "plan";
      },
      60s);
  EXPECT_LE(threads_of(host->pid()), before + 2) << "threads before the flood: " << before;
  next_status(*p, "unknown model: made-up-" + std::to_string(N - 1));
  // An id of any length is echoed cut short.
  config(*p, {{"model", "x" + std::string(500000, 'y')}});
  next_status(*p, "unknown model: x" + std::string(119, 'y') + "…");

  p->send({{"op", "emit"}, {"event", "code.approve"}, {"data", {{"request_id", ask["request_id"]}, {"allow", false}}}});
  next_activity(*p, "done");
  // The task reports done a moment before it lets go of the run lock.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100);
    prompt(*p, "again");
    const Json j = p->wait_for([](const Json& e) {
      if (e.value("type", "") != "event" || e["event"] != "code.activity") return false;
      const Json& a = e["args"][0];
      return (a["kind"] == "message" && a["payload"].value("content", "") == "again") ||
             (a["kind"] == "status" && a["payload"].value("msg", "") == "busy — finish the current task first");
    });
    if (j["args"][0]["kind"] == "message") break;
    std::this_thread::sleep_for(50ms);
  }
  next_activity(*p, "done");
  // No rebuild happened: no model was announced, the model served stayed.
  for (const Json& j : p->pending("event"))
    EXPECT_FALSE(j["event"] == "code.session.update" && j["args"][0].contains("model")) << j.dump();
  const auto all = records();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["request"]["model"], "Qwen2.5-7B-Instruct-Q4_K_M");
  EXPECT_EQ(host->stop(SIGINT), 0);
}

// Open descriptors of a running process, as the kernel counts them.
int descriptors_of(int pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// WebSocket upgrades that never join, reopened as soon as the host closes
// them, from a thread of their own.
class UpgradeFlood {
 public:
  UpgradeFlood(int port, std::size_t width) : port_(port), fds_(width, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~UpgradeFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t opened() const { return opened_; }

 private:
  int open_one() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    const std::string req =
        "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ++opened_;
    return fd;
  }
  void run() {
    while (!stop_) {
      for (int& fd : fds_) {
        if (fd >= 0) {
          // Closed by the host: read to the end, then open another.
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) == 1) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            ::close(fd);
            fd = -1;
          }
        }
        if (fd < 0) fd = open_one();
        if (stop_) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  const int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

TEST_F(CodeHostE2E, AFloodOfTokenlessUpgradesNeitherExhaustsDescriptorsNorLocksThePageOut) {
  place_models();
  // The host runs with few descriptors, as a tight limit would leave it.
  constexpr int LIMIT = 256;
  auto host = start({"--local-serve"}, {},
                    {"/bin/sh", "-c", "ulimit -n " + std::to_string(LIMIT) + " && exec \"$0\" \"$@\""});
  const int port = wait_port();
  ASSERT_GT(port, 0) << host->err();
  const std::string token = read_text(token_file());
  const int idle = descriptors_of(host->pid());
  ASSERT_GT(idle, 0);

  UpgradeFlood flood(port, 400);
  ASSERT_TRUE(wait_until([&] { return flood.opened() >= 1000; }, 60s)) << "the host closes the flood's upgrades";
  int most = 0;
  auto sample = [&] {
    most = std::max(most, descriptors_of(host->pid()));
    return false;
  };
  wait_until(sample, 1s);
  // The page with the token gets in while the flood goes on, with room to
  // spare. It tries again after a drop, as the real page's client does: on
  // a starved machine its first try can take longer than the grace a full
  // room gives it.
  auto p = page(port, token, {{"transports", {"websocket"}}, {"reconnection", true}});
  const auto asked = std::chrono::steady_clock::now();
  Json hello;
  std::atomic<bool> in{false};
  std::thread watch([&] {
    while (std::chrono::steady_clock::now() - asked < 20s && !in) {
      sample();
      std::this_thread::sleep_for(20ms);
    }
  });
  try {
    hello = next_event(*p, "code.session.update", 20s);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the page did not get in: " << e.what() << " after " << flood.opened() << " upgrades";
  }
  in = true;
  watch.join();
  EXPECT_EQ(hello.value("mode", ""), "auto");
  EXPECT_LT(most, idle + 64) << "descriptors at rest: " << idle;
  EXPECT_GE(most, idle + 16) << "the flood held connections up to the limit of unjoined ones";
  // And a polling page as well.
  auto polling = page(port, token, {{"transports", {"polling"}}});
  EXPECT_EQ(next_event(*polling, "code.session.update", 20s)["offline"], true);
  EXPECT_TRUE(host->running());
  EXPECT_EQ(host->stop(SIGINT), 0) << host->err();
}

TEST_F(CodeHostE2E, OnlineHostsKeepOneSessionIdPerFolder) {
  auto refused = start({});
  EXPECT_EQ(refused->wait_exit(), 1);
  EXPECT_EQ(refused->err(),
            "Not signed in. Run `kestrove login` first (the desktop app surfaces this on first launch).\n");

  kestrove::testing::ScopedEnv scoped;
  scoped.set("KESTROVE_TWI_ISSUER", service_->base_url().c_str());
  scoped.set("KESTROVE_API_BASE", service_->base_url().c_str());
  account::reload_auth_settings();
  account::login_password("dev@example.com", "correct horse battery");

  auto registrations = [&] {
    std::vector<Json> out;
    const Json log = service_->control_json("GET", "/__control/relay");
    for (const Json& e : log["events"])
      if (e["event"] == "code.session.register") out.push_back(e["data"]);
    return out;
  };
  // Two hosts started together in one folder.
  auto a = start({"--cwd", project_.string()});
  auto b = start({"--cwd", "."});
  ASSERT_TRUE(wait_until([&] { return registrations().size() >= 2; })) << a->err() << b->err();
  const auto regs = registrations();
  const std::string id = regs[0]["session_id"];
  EXPECT_EQ(regs[1]["session_id"], id);
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(regs[0]["title"], "project");
  const Json map = Json::parse(read_text(state() / "code_folder_sessions.json"));
  EXPECT_EQ(map, (Json{{project_.string(), id}}));

  // Another folder adds its own id and keeps the first.
  const fs::path other = kestrove::testing::make_dir("other");
  auto c = std::make_unique<Host>(Args{}, env(), other);
  ASSERT_TRUE(wait_until([&] { return registrations().size() >= 3; }));
  const std::string other_id = registrations()[2]["session_id"];
  EXPECT_NE(other_id, id);
  EXPECT_EQ(Json::parse(read_text(state() / "code_folder_sessions.json")),
            (Json{{project_.string(), id}, {other.string(), other_id}}));
  EXPECT_TRUE(wait_until([&] { return c->err().find("Hosting Code session — ") != std::string::npos; }));
  EXPECT_NE(c->err().find("/code?session=" + other_id + "\n"), std::string::npos) << c->err();

  for (auto* h : {a.get(), b.get(), c.get()}) EXPECT_EQ(h->stop(SIGTERM), 0) << h->err();
  bool completed = false;
  const Json log = service_->control_json("GET", "/__control/relay");
  for (const Json& e : log["events"])
    if (e["event"] == "code.session.update" && e["data"]["session_id"] == other_id &&
        e["data"].value("status", "") == "completed")
      completed = true;
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace kestrove::cli
