// ctest-label: tools.mcp
#include "kestrove_cli/tools/mcp_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using common::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const MARK_VAR = "KESTROVE_MCP_TEST_MARK";

std::string node() { return common::which("node"); }

fs::path fake_server() { return testing::source_dir() / "tests/fixtures/mcp/fake_server.js"; }

fs::path peer_entry(const std::string& package) {
  return testing::source_dir() / "tests/mcp_peers/node_modules/@modelcontextprotocol" / package /
         "dist/index.js";
}

// A value no other test uses, put into each server's environment so that its
// processes (and their children) can be found in the process table.
std::string new_mark() {
  static std::atomic<int> n{0};
  return "m" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Live processes whose environment holds MARK_VAR=mark (zombies have none).
int count_marked(const std::string& mark) {
  const std::string needle = std::string(MARK_VAR) + "=" + mark;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string env = ss.str();
    std::size_t pos = 0;
    while (pos < env.size()) {
      std::size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, end - pos, needle) == 0) {
        ++count;
        break;
      }
      pos = end + 1;
    }
  }
  return count;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

McpOptions quick() {
  McpOptions o;
  o.ready_wait = 15s;
  o.call_timeout = 15s;
  return o;
}

std::vector<std::string> names_of(const std::vector<Json>& schemas) {
  std::vector<std::string> out;
  for (const Json& s : schemas) out.push_back(s["name"].get<std::string>());
  return out;
}

class McpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (node().empty()) GTEST_SKIP() << "node is not installed";
    mark_ = new_mark();
  }
  void TearDown() override {
    if (!mark_.empty()) {
      mgr_.close();
      EXPECT_TRUE(eventually([&] { return count_marked(mark_) == 0; }, 5s))
          << "server processes left behind";
    }
  }

  // A launch definition of the fake server with these options.
  Json fake(Json opts = Json::object()) const {
    return Json{{"command", node()},
                {"args", {fake_server().string(), opts.dump()}},
                {"env", {{MARK_VAR, mark_}}}};
  }
  Json peer(const std::string& package, std::vector<std::string> extra = {}) const {
    const fs::path entry = peer_entry(package);
    if (!fs::exists(entry)) {
      ADD_FAILURE() << entry << " is missing: run scripts/install-deps (npm ci in tests/mcp_peers)";
    }
    Json args = Json::array({entry.string()});
    for (auto& a : extra) args.push_back(a);
    return Json{{"command", node()}, {"args", args}, {"env", {{MARK_VAR, mark_}}}};
  }
  std::string error_of(const std::string& name) const {
    for (const auto& [n, e] : mgr_.errors()) {
      if (n == name) return e;
    }
    return "(no error)";
  }

  std::string mark_;
  StdioMcpServers mgr_{quick()};
};

// ---- real servers ------------------------------------------------------------

TEST_F(McpClientTest, EverythingServerToolsAreOfferedAndEchoAnswers) {
  auto up = mgr_.connect(Json{{"everything", peer("server-everything")}});
  ASSERT_EQ(up, std::vector<std::string>{"everything"}) << error_of("everything");
  EXPECT_EQ(mgr_.status("everything"), McpServerStatus::connected);

  const auto tools = mgr_.tools();
  ASSERT_GT(tools.size(), 3u);
  const Json* echo = nullptr;
  for (const Json& t : tools) {
    EXPECT_TRUE(t["name"].get<std::string>().starts_with("mcp__everything__")) << t["name"];
    EXPECT_EQ(t.size(), 3u) << t.dump();  // name, description, input_schema only
    if (t["name"] == "mcp__everything__echo") echo = &t;
  }
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ((*echo)["description"], "Echoes back the input string");
  EXPECT_EQ((*echo)["input_schema"]["properties"]["message"]["type"], "string");
  EXPECT_EQ(mgr_.server_tools("everything").size(), tools.size());
  // The loop reaches the servers through the engine's interface.
  engine::McpServers& as_loop_sees_it = mgr_;
  EXPECT_EQ(as_loop_sees_it.tool_schemas().size(), tools.size());

  const std::string answer = as_loop_sees_it.call("mcp__everything__echo", Json{{"message", "hello ✓ there"}});
  EXPECT_NE(answer.find("hello ✓ there"), std::string::npos) << answer;
  EXPECT_FALSE(answer.starts_with("ERROR")) << answer;
  EXPECT_EQ(count_marked(mark_), 1);
}

TEST_F(McpClientTest, FilesystemServerRefusesReadsOutsideItsRoot) {
  const fs::path root = testing::make_dir("root");
  testing::write_text(root / "inside.txt", "inside text\n");
  testing::write_text(testing::home() / "secret.txt", "secret\n");
  auto up = mgr_.connect(Json{{"fs", peer("server-filesystem", {root.string()})}});
  ASSERT_EQ(up, std::vector<std::string>{"fs"}) << error_of("fs");

  EXPECT_EQ(mgr_.call("mcp__fs__read_text_file", Json{{"path", (root / "inside.txt").string()}}),
            "inside text\n");
  const std::string outside =
      mgr_.call("mcp__fs__read_text_file", Json{{"path", (testing::home() / "secret.txt").string()}});
  EXPECT_TRUE(outside.starts_with("ERROR: ")) << outside;
  EXPECT_EQ(outside.find("secret\n"), std::string::npos) << outside;
}

// ---- tool entries ------------------------------------------------------------

TEST_F(McpClientTest, ToolEntriesFollowTheListingAcrossPages) {
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake({{"pageSize", 3}, {"toolCount", 20}})}}),
            std::vector<std::string>{"fake"})
      << error_of("fake");
  const auto tools = mgr_.server_tools("fake");
  ASSERT_EQ(tools.size(), 35u);  // 15 fixed tools and t1..t20, over 12 pages
  EXPECT_EQ(tools[0]["name"], "mcp__fake__echo");
  EXPECT_EQ(tools[34]["name"], "mcp__fake__t20");
  EXPECT_EQ(names_of(mgr_.tools()), names_of(tools));

  auto by_name = [&](const std::string& n) {
    for (const Json& t : tools)
      if (t["name"] == "mcp__fake__" + n) return t;
    return Json();
  };
  const Json default_schema = {{"type", "object"}, {"properties", Json::object()}};
  EXPECT_EQ(by_name("echo")["input_schema"]["required"], Json::array({"text"}));
  EXPECT_EQ(by_name("nodesc")["description"], "");
  EXPECT_EQ(by_name("nodesc")["input_schema"], default_schema);
  EXPECT_EQ(by_name("emptyschema")["input_schema"], default_schema);
  const std::string longdesc = by_name("longdesc")["description"];
  EXPECT_EQ(common::cp_count(longdesc), 1000u);  // 1500 two-byte characters cut by character
  EXPECT_EQ(longdesc.size(), 2000u);

  EXPECT_TRUE(mgr_.is_mcp_tool("mcp__fake__echo"));
  EXPECT_TRUE(mgr_.is_mcp_tool("mcp__"));
  EXPECT_FALSE(mgr_.is_mcp_tool("read_file"));
  EXPECT_FALSE(mgr_.is_mcp_tool("mcp_fake"));
}

TEST(McpToolSchema, NamesAreNotEscaped) {
  Json s = mcp_tool_schema("play wright", Json{{"name", "navi__gate"}, {"inputSchema", "bad"}});
  EXPECT_EQ(s["name"], "mcp__play wright__navi__gate");
  EXPECT_EQ(s["input_schema"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(s["description"], "");
}

// ---- results ---------------------------------------------------------------

TEST_F(McpClientTest, ResultsBecomeText) {
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake()}}).size(), 1u) << error_of("fake");
  struct Case {
    std::string tool;
    Json input;
    std::string want;
  } cases[] = {
      {"echo", {{"text", "a\nb"}}, "a\nb"},
      {"fail", Json::object(), "ERROR: not found"},
      {"empty", Json::object(), "(no content)"},
      {"nocontent", Json::object(), "(no content)"},
      {"mixed", Json::object(),
       "first\n[image image/png, 8 bytes]\n[audio audio/wav, 4 bytes]\nresource text\n"
       "[resource application/octet-stream, file:///blob.bin, 3 bytes]\n"
       "[resource link file:///other.txt]"},
      {"args", Json(), "{}"},                        // no arguments are sent as {}
      {"args", Json::array({1}), "{}"},              // nor is anything but an object
      {"args", {{"k", {1, 2}}}, R"({"k":[1,2]})"},
      {"nope", Json::object(), "ERROR: unknown MCP tool mcp__fake__nope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mgr_.call("mcp__fake__" + c.tool, c.input), c.want) << c.tool;
  }
}

TEST(McpResultText, ItemsWithoutTheExpectedFields) {
  EXPECT_EQ(mcp_result_text(Json::array()), "(no content)");
  EXPECT_EQ(mcp_result_text(Json{{"content", Json::array()}, {"isError", true}}), "ERROR: (no content)");
  EXPECT_EQ(mcp_result_text(Json{{"content", {{{"type", "text"}}}}}), R"({"type":"text"})");
  EXPECT_EQ(mcp_result_text(Json{{"content", {{{"type", "video"}, {"x", 1}}}}}),
            R"({"type":"video","x":1})");
  EXPECT_EQ(mcp_result_text(Json{{"content", {{{"type", "text"}, {"text", "t"}}}}, {"isError", "yes"}}),
            "t");
}

TEST_F(McpClientTest, ConcurrentCallsGetTheirOwnAnswers) {
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake()}}).size(), 1u) << error_of("fake");
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Later calls answer sooner, so the answers come back out of order.
    threads.emplace_back([&, i] { answers[i] = mgr_.call("mcp__fake__slow", Json{{"ms", 400 - 50 * i}}); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i], "slept " + std::to_string(400 - 50 * i));
}

// ---- the handshake ---------------------------------------------------------

TEST_F(McpClientTest, MessagesBeforeTheInitializeReplyAreHandled) {
  const fs::path log = testing::home() / "received.log";
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake({{"notifyFirst", true}, {"log", log.string()}})}}),
            std::vector<std::string>{"fake"})
      << error_of("fake");
  EXPECT_EQ(mgr_.call("mcp__fake__echo", Json{{"text", "ok"}}), "ok");

  std::vector<Json> got;
  std::istringstream lines(testing::read_text(log));
  for (std::string line; std::getline(lines, line);) got.push_back(Json::parse(line));
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[0]["params"]["clientInfo"]["name"], "kestrove");
  // The server's ping is answered, its roots request refused (no roots).
  EXPECT_EQ(got[1], (Json{{"jsonrpc", "2.0"}, {"id", "s1"}, {"result", Json::object()}}));
  EXPECT_EQ(got[2]["id"], "s2");
  EXPECT_EQ(got[2]["error"]["code"], -32601);
  EXPECT_EQ(got[3], (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_EQ(got[4]["method"], "tools/list");
}

TEST_F(McpClientTest, SlowServerIsMissingFromTheAnswerButItsToolsFollow) {
  // The waits run one after another: up to 5 s for quick (a loaded machine
  // can take seconds to start node), then 5 s for slow, which answers only
  // after 14 s.
  StdioMcpServers mgr(McpOptions{.ready_wait = 5s});
  auto up = mgr.connect(Json{{"quick", fake()}, {"slow", fake({{"readyAfterMs", 14000}})}});
  EXPECT_EQ(up, std::vector<std::string>{"quick"});
  EXPECT_EQ(mgr.status("slow"), McpServerStatus::starting);
  EXPECT_TRUE(mgr.server_tools("slow").empty());
  EXPECT_FALSE(mgr.server_tools("quick").empty());
  ASSERT_TRUE(eventually([&] { return !mgr.server_tools("slow").empty(); }, 25s));
  EXPECT_EQ(mgr.status("slow"), McpServerStatus::connected);
  EXPECT_EQ(mgr.call("mcp__slow__echo", Json{{"text", "late"}}), "late");
  EXPECT_TRUE(mgr.errors().empty());
  mgr.close();
}

TEST_F(McpClientTest, StartFailuresAreRecordedWithTheirCause) {
  const std::string stack =
      "/x/index.js:3\n  throw e;\n\nError: browser is not installed\n    at launch (/x/index.js:3:9)\n"
      "\nNode.js v20.0.0\n";
  Json bad_auto = fake({{"exitAtStart", {{"code", 1}, {"stderr", stack}}}});
  bad_auto["_auto"] = true;
  Json definitions = {
      {"good", fake()},
      {"nocommand", {{"args", {"x"}}}},
      {"notfound", {{"command", "kestrove-no-such-mcp-server"}}},
      {"badargs", {{"command", node()}, {"args", "x"}}},
      {"badenv", {{"command", node()}, {"env", {{"A", 1}}}}},
      {"notobject", "npx"},
      {"auto", bad_auto},
      {"crash", fake({{"crashAfterInitialize", true}})},
  };
  EXPECT_EQ(mgr_.connect(definitions), std::vector<std::string>{"good"});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"nocommand", "no command given"},
      {"notfound", "command not found: kestrove-no-such-mcp-server"},
      {"badargs", "args must be a list of texts"},
      {"badenv", "env must be an object of texts (A)"},
      {"notobject", "the server definition is not a JSON object"},
      {"auto", "the server exited with status 1: Error: browser is not installed"},
      {"crash", "the server exited with status 3: fake server: crashing after initialize"},
  };
  auto errors = mgr_.errors();
  std::sort(errors.begin(), errors.end());
  auto sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(errors, sorted);
  for (const auto& [name, why] : want) EXPECT_EQ(mgr_.status(name), McpServerStatus::failed) << name;
  EXPECT_EQ(mgr_.auto_servers(), std::set<std::string>{"auto"});
  EXPECT_EQ(names_of(mgr_.tools()), names_of(mgr_.server_tools("good")));
  EXPECT_TRUE(mgr_.connect(Json::object()).empty());
}

// A server in a few lines of shell: it reads the initialize request and does
// what script says, then reads its input to the end without a word more
// (its output stays open).
Json sh_peer(const std::string& mark, const std::string& script) {
  return Json{{"command", "/bin/sh"},
              {"args", {"-c", "read -r line; " + script + "; while read -r line; do :; done"}},
              {"env", {{MARK_VAR, mark}}}};
}

TEST_F(McpClientTest, EveryWayAStartFailsIsRecordedByTheStartTimeOut) {
  // ready_wait is short so that connect answers before the start time-out
  // ends: the failures below come after connect stopped waiting, as they
  // would for a server that hangs. "late" answers after 2 s, well within
  // the start time-out, and works.
  StdioMcpServers mgr(McpOptions{.ready_wait = 200ms, .call_timeout = 120s, .start_timeout = 10s});
  const std::string init_reply =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})";
  const Json definitions = {
      {"silent", sh_peer(mark_, ":")},
      {"chatter", sh_peer(mark_, "echo 'starting up...'")},
      {"nolist", sh_peer(mark_, "echo '" + init_reply + "'")},
      {"refuses", sh_peer(mark_, R"(echo '{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"no licence"}}')")},
      {"garbage", sh_peer(mark_, R"(echo '{"jsonrpc":"2.0","id":1,"resu')")},
      {"exits", sh_peer(mark_, "echo 'cannot open the database' >&2; exit 4")},
      {"late", fake({{"readyAfterMs", 2000}})},
  };
  mgr.connect(definitions);
  ASSERT_TRUE(mgr.wait_started());
  EXPECT_TRUE(mgr.starting().empty());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"silent", "the server did not start within 10 seconds (no answer to initialize)"},
      {"chatter", "the server did not start within 10 seconds (no answer to initialize)"},
      {"nolist", "the server did not start within 10 seconds (no answer to tools/list)"},
      {"refuses", "MCP error -32603: no licence"},
      {"garbage", R"(the server sent a line that is not JSON: {"jsonrpc":"2.0","id":1,"resu)"},
      {"exits", "the server exited with status 4: cannot open the database"},
  };
  auto errors = mgr.errors();
  std::sort(errors.begin(), errors.end());
  auto sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(errors, sorted);
  for (const auto& [name, why] : want) EXPECT_EQ(mgr.status(name), McpServerStatus::failed) << name;
  EXPECT_EQ(mgr.status("late"), McpServerStatus::connected);
  EXPECT_EQ(mgr.call("mcp__late__echo", Json{{"text", "in time"}}), "in time");
  // The kernel's view: every failed server's processes (the shell and its
  // cat) are gone; only the late server still runs.
  EXPECT_TRUE(eventually([&] { return count_marked(mark_) == 1; })) << count_marked(mark_);
  mgr.close();
}

TEST(McpOptionsFromEnv, StartTimeOutComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds want;
  } cases[] = {{nullptr, 120s}, {"1500", 1500ms}, {"", 120s}, {"0", 120s}, {"-5", 120s}, {"2s", 120s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("KESTROVE_MCP_START_TIMEOUT_MS", c.value, 1);
    else
      ::unsetenv("KESTROVE_MCP_START_TIMEOUT_MS");
    EXPECT_EQ(mcp_options_from_env().start_timeout, c.want);
  }
  ::unsetenv("KESTROVE_MCP_START_TIMEOUT_MS");
}

TEST_F(McpClientTest, BannersAndBlankLinesOnStandardOutputAreSkipped) {
  const Json banner = Json::array({"Server listening on stdio", "[debug] tools loaded: 15", "  "});
  ASSERT_EQ(mgr_.connect(Json{{"talky", fake({{"banner", banner}, {"blankBefore", true}})}}).size(), 1u)
      << error_of("talky");
  EXPECT_EQ(mgr_.call("mcp__talky__echo", Json{{"text", "heard"}}), "heard");
  EXPECT_EQ(mgr_.server_tools("talky").size(), 15u);
}

// JSON on standard output that is no message for this client (a structured
// log line, an answer to a notification, a bare value) is left out like a
// banner; answers whose ids come back written as text are still ours.
TEST_F(McpClientTest, JsonThatIsNoMessageForUsIsSkippedAndTextIdsAreTaken) {
  const Json noise = Json::array({R"({"level":"info","msg":"server started","time":1712345678})",
                                  R"({"jsonrpc":"2.0","result":{}})", "42", R"(["not", "messages"])"});
  struct Case {
    const char* name;
    Json options;
  } cases[] = {
      {"log objects and stray answers", {{"banner", noise}}},
      {"ids as text", {{"stringIds", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mgr_.connect(Json{{"noisy", fake(c.options)}}).size(), 1u) << error_of("noisy");
    EXPECT_EQ(mgr_.call("mcp__noisy__echo", Json{{"text", "heard"}}), "heard");
    EXPECT_EQ(mgr_.status("noisy"), McpServerStatus::connected);
    mgr_.disconnect("noisy");
  }
}

TEST_F(McpClientTest, OnlyProtocolVersionsTheClientSpeaksAreAccepted) {
  struct Case {
    const char* name;
    Json version;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {"current", "2025-06-18", ""},
      {"older", "2025-03-26", ""},
      {"oldest", "2024-11-05", ""},
      {"unknown", "1999-01-01",
       "the server speaks MCP protocol version 1999-01-01, which this client does not support (it supports "
       "2025-06-18, 2025-03-26 and 2024-11-05)"},
      {"not text", 7,
       "the server speaks MCP protocol version 7, which this client does not support (it supports "
       "2025-06-18, 2025-03-26 and 2024-11-05)"},
  };
  Json servers = Json::object();
  for (const auto& c : cases) servers[c.name] = fake({{"protocolVersion", c.version}});
  mgr_.connect(servers);
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(mgr_.status(c.name), McpServerStatus::connected) << c.name << ": " << error_of(c.name);
    } else {
      EXPECT_EQ(mgr_.status(c.name), McpServerStatus::failed) << c.name;
      EXPECT_EQ(error_of(c.name), c.error) << c.name;
      EXPECT_TRUE(mgr_.server_tools(c.name).empty()) << c.name;
    }
  }
}

TEST_F(McpClientTest, EachToolNameIsOfferedOnceWhateverTheListingRepeats) {
  ASSERT_EQ(mgr_.connect(Json{{"dup", fake({{"pageSize", 4}, {"toolCount", 5}, {"duplicateTools", true}})},
                              {"loop", fake({{"pageSize", 4}, {"repeatCursor", true}})}})
                .size(),
            2u);
  for (const char* server : {"dup", "loop"}) {
    const auto names = names_of(mgr_.server_tools(server));
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << server;
    EXPECT_EQ(names.front(), std::string("mcp__") + server + "__echo") << server;
  }
  EXPECT_EQ(mgr_.server_tools("dup").size(), 20u);  // all 20 tools, over 5 pages
  EXPECT_EQ(mgr_.server_tools("loop").size(), 8u);   // the first page and the one it kept naming
  const auto all = names_of(mgr_.tools());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST_F(McpClientTest, ALoneSurrogateInAReplyReadsAsAReplacementCharacter) {
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake()}}).size(), 1u);
  EXPECT_EQ(mgr_.call("mcp__fake__halfemoji", Json::object()), "cut \xEF\xBF\xBD");
  EXPECT_EQ(mgr_.status("fake"), McpServerStatus::connected);
}

TEST_F(McpClientTest, StandardErrorFloodDoesNotStallTheServer) {
  ASSERT_EQ(mgr_.connect(Json{{"noisy", fake({{"stderrFlood", 2 * 1024 * 1024}})}}).size(), 1u)
      << error_of("noisy");
  EXPECT_EQ(mgr_.call("mcp__noisy__echo", Json{{"text", "still here"}}), "still here");
}

TEST_F(McpClientTest, ServersGetOnlyTheirOwnEnvironment) {
  ::setenv("KESTROVE_TEST_SECRET_TOKEN", "s3cret", 1);
  Json definition = fake();
  definition["env"]["EXTRA_SETTING"] = "on";
  ASSERT_EQ(mgr_.connect(Json{{"fake", definition}}).size(), 1u) << error_of("fake");
  ::unsetenv("KESTROVE_TEST_SECRET_TOKEN");
  const Json env = Json::parse(mgr_.call("mcp__fake__env", Json::object()));
  EXPECT_FALSE(env.contains("KESTROVE_TEST_SECRET_TOKEN"));
  EXPECT_EQ(env.value("EXTRA_SETTING", ""), "on");
  EXPECT_EQ(env.value("HOME", ""), testing::home().string());
  EXPECT_EQ(env.value("PATH", ""), std::string(std::getenv("PATH")));
}

// ---- failures during calls ---------------------------------------------------

TEST_F(McpClientTest, CrashDuringACallWithdrawsThatServerOnly) {
  ASSERT_EQ(mgr_.connect(Json{{"a", fake()}, {"b", fake()}}).size(), 2u);
  EXPECT_EQ(mgr_.call("mcp__a__crash", Json::object()),
            "ERROR: MCP call failed: the server exited with status 7: fake server: crashed on purpose");
  EXPECT_TRUE(mgr_.server_tools("a").empty());
  EXPECT_EQ(mgr_.status("a"), McpServerStatus::failed);
  EXPECT_EQ(error_of("a"), "the server exited with status 7: fake server: crashed on purpose");
  EXPECT_EQ(mgr_.call("mcp__a__echo", Json{{"text", "x"}}), "ERROR: unknown MCP tool mcp__a__echo");
  EXPECT_EQ(mgr_.call("mcp__b__echo", Json{{"text", "x"}}), "x");
  EXPECT_EQ(count_marked(mark_), 1);
}

TEST_F(McpClientTest, GarbageAndOversizedLinesFailTheCallNotTheServer) {
  StdioMcpServers mgr(McpOptions{.max_message_bytes = 1024 * 1024});
  ASSERT_EQ(mgr.connect(Json{{"fake", fake()}}).size(), 1u);
  const auto t0 = Clock::now();
  EXPECT_EQ(mgr.call("mcp__fake__garbage", Json::object()).rfind(
                "ERROR: MCP call failed: the server sent a line that is not JSON: {\"jsonrpc\":\"2.0\",\"id\":", 0),
            0u);
  EXPECT_EQ(mgr.call("mcp__fake__huge", Json{{"bytes", 3 * 1024 * 1024}}),
            "ERROR: MCP call failed: the server sent a message longer than 1048576 bytes");
  EXPECT_LT(Clock::now() - t0, 10s);
  // The stream is back in step after the skipped line.
  EXPECT_EQ(mgr.call("mcp__fake__echo", Json{{"text", "after"}}), "after");
  EXPECT_EQ(mgr.call("mcp__fake__huge", Json{{"bytes", 1000}}), std::string(1000, 'x'));
  EXPECT_EQ(mgr.status("fake"), McpServerStatus::connected);
  mgr.close();
}

TEST_F(McpClientTest, DefaultLimitRefusesALineOfSeveralMegabytes) {
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake()}}).size(), 1u);
  EXPECT_EQ(mgr_.call("mcp__fake__huge", Json{{"bytes", 2 * 1024 * 1024}}).size(), 2u * 1024 * 1024);
  EXPECT_EQ(mgr_.call("mcp__fake__huge", Json{{"bytes", 12 * 1024 * 1024}}),
            "ERROR: MCP call failed: the server sent a message longer than 8388608 bytes");
  EXPECT_EQ(mgr_.call("mcp__fake__echo", Json{{"text", "after"}}), "after");
}

TEST_F(McpClientTest, CallTimeOutCancelsTheRequest) {
  StdioMcpServers mgr(McpOptions{.call_timeout = 1500ms});
  const fs::path log = testing::home() / "received.log";
  // The handshake shares the short time-out, and a loaded machine can start
  // node slower than that: a failed connect is retried (reconnecting a name
  // replaces the failed server).
  std::size_t connected = 0;
  for (int attempt = 0; attempt < 5 && connected != 1; ++attempt)
    connected = mgr.connect(Json{{"fake", fake({{"log", log.string()}})}}).size();
  ASSERT_EQ(connected, 1u);
  const auto t0 = Clock::now();
  EXPECT_EQ(mgr.call("mcp__fake__slow", Json{{"ms", 8000}}),
            "ERROR: MCP call failed: timed out after 1500 ms");
  EXPECT_LT(Clock::now() - t0, 6000ms);
  EXPECT_EQ(mgr.call("mcp__fake__echo", Json{{"text", "next"}}), "next");

  Json call_id, cancelled;
  std::istringstream lines(testing::read_text(log));
  for (std::string line; std::getline(lines, line);) {
    Json m = Json::parse(line);
    if (m.value("method", "") == "tools/call" && m["params"]["name"] == "slow") call_id = m["id"];
    if (m.value("method", "") == "notifications/cancelled") cancelled = m["params"];
  }
  ASSERT_FALSE(call_id.is_null());
  EXPECT_EQ(cancelled["requestId"], call_id);
  mgr.close();
}

// ---- lifecycle -------------------------------------------------------------

TEST_F(McpClientTest, ReconnectingARunningNameLeavesOneProcessAndOneToolSet) {
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake()}}).size(), 1u);
  const std::size_t n = mgr_.server_tools("fake").size();
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake()}}), std::vector<std::string>{"fake"});
  EXPECT_EQ(mgr_.server_tools("fake").size(), n);
  EXPECT_EQ(mgr_.tools().size(), n);
  EXPECT_EQ(count_marked(mark_), 1);
  EXPECT_EQ(mgr_.call("mcp__fake__echo", Json{{"text", "x"}}), "x");
}

TEST_F(McpClientTest, ReconnectClearsAnEarlierFailure) {
  EXPECT_TRUE(mgr_.connect(Json{{"fake", fake({{"crashAfterInitialize", true}})}}).empty());
  EXPECT_NE(error_of("fake"), "(no error)");
  EXPECT_EQ(mgr_.connect(Json{{"fake", fake()}}), std::vector<std::string>{"fake"});
  EXPECT_TRUE(mgr_.errors().empty());
}

TEST_F(McpClientTest, DisconnectStopsOneServer) {
  ASSERT_EQ(mgr_.connect(Json{{"a", fake()}, {"b", fake()}}).size(), 2u);
  EXPECT_EQ(count_marked(mark_), 2);
  mgr_.disconnect("a");
  EXPECT_EQ(count_marked(mark_), 1);
  EXPECT_TRUE(mgr_.server_tools("a").empty());
  EXPECT_EQ(mgr_.status("a"), McpServerStatus::none);
  EXPECT_EQ(names_of(mgr_.tools()), names_of(mgr_.server_tools("b")));
  EXPECT_EQ(mgr_.call("mcp__b__echo", Json{{"text", "b"}}), "b");
  mgr_.disconnect("a");        // twice is harmless
  mgr_.disconnect("unknown");  // as is a name never started
}

TEST_F(McpClientTest, DisconnectWhileStartingKeepsItsToolsOut) {
  StdioMcpServers mgr(McpOptions{.ready_wait = 100ms});
  EXPECT_TRUE(mgr.connect(Json{{"slow", fake({{"readyAfterMs", 800}})}}).empty());
  mgr.disconnect("slow");
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(mgr.tools().empty());
  EXPECT_EQ(count_marked(mark_), 0);
  mgr.close();
}

TEST_F(McpClientTest, CloseEndsEveryProcessAndChildren) {
  Json definition = fake({{"spawnChild", true}});
  definition["_auto"] = true;
  ASSERT_EQ(mgr_.connect(Json{{"one", definition}, {"two", fake({{"spawnChild", true}})}}).size(), 2u);
  ASSERT_TRUE(eventually([&] { return count_marked(mark_) == 4; })) << count_marked(mark_);
  EXPECT_TRUE(mgr_.connect(Json{{"broken", {{"command", ""}}}}).empty());

  mgr_.close();
  EXPECT_EQ(count_marked(mark_), 0);
  EXPECT_TRUE(mgr_.tools().empty());
  EXPECT_EQ(mgr_.call("mcp__one__echo", Json{{"text", "x"}}), "ERROR: unknown MCP tool mcp__one__echo");
  EXPECT_EQ(mgr_.status("one"), McpServerStatus::none);
  EXPECT_EQ(mgr_.auto_servers(), std::set<std::string>{"one"});  // kept, as are errors
  EXPECT_EQ(error_of("broken"), "no command given");
  mgr_.close();  // twice is harmless

  // A later connect starts a new loop.
  EXPECT_EQ(mgr_.connect(Json{{"one", fake()}}), std::vector<std::string>{"one"});
  EXPECT_EQ(mgr_.call("mcp__one__echo", Json{{"text", "again"}}), "again");
}

TEST_F(McpClientTest, CallRacingCloseAnswersAnError) {
  const fs::path log = testing::home() / "received.log";
  ASSERT_EQ(mgr_.connect(Json{{"fake", fake({{"log", log.string()}})}}).size(), 1u);
  std::string answer;
  std::thread caller([&] { answer = mgr_.call("mcp__fake__slow", Json{{"ms", 5000}}); });
  EXPECT_TRUE(eventually([&] { return testing::read_text(log).find("\"slow\"") != std::string::npos; }));
  const auto t0 = Clock::now();
  mgr_.close();
  caller.join();
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_EQ(answer, "ERROR: MCP call failed: the server was stopped");
}

}  // namespace
}  // namespace kestrove::tools
