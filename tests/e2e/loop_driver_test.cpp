// The agent loop end to end: the test-only driver runs one task in a child
// process and prints every front-end event as one JSON line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::testing {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct DriverRun {
  int exit_code = -1;
  std::vector<Json> events;
  std::string err;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("event", ""));
    return out;
  }
  std::vector<Json> named(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }
};

class LoopDriver : public ::testing::Test {
 protected:
  fs::path project = make_dir("project");

  // Runs the driver with the turns replayed in process, or, when a service
  // is given, with the real backend adapter against it.
  DriverRun run(const Json& turns, std::vector<std::string> extra = {},
                FakeService* service = nullptr) {
    common::ProcessOptions opt;
    opt.argv = {KESTROVE_LOOP_DRIVER, "--task", "hello there", "--cwd", project.string()};
    if (service) {
      service->set_script(turns);
      write_text(home() / ".kestrove" / "auth.json", R"({"access_token": "tok-loop"})");
      opt.env_add["KESTROVE_API_BASE"] = service->base_url();
    } else {
      fs::path script = home() / "turns.json";
      write_text(script, turns.dump());
      opt.argv.insert(opt.argv.end(), {"--script", script.string()});
    }
    opt.argv.insert(opt.argv.end(), extra.begin(), extra.end());
    opt.timeout = std::chrono::seconds(60);
    auto r = common::run_process(opt);
    DriverRun out;
    out.exit_code = r.exit_code;
    out.err = r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not one JSON object per line: " << line;
      if (!j.is_discarded()) out.events.push_back(j);
    }
    return out;
  }
};

TEST_F(LoopDriver, StreamsAnAnswerAndExitsZero) {
  auto r = run(Json::array({{{"reasoning", "think"}, {"text", "The answer is forty-two."}}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto names = r.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "start");
  EXPECT_EQ(names.back(), "finish");
  std::string text;
  for (const auto& e : r.named("agent_text")) text += e["text"].get<std::string>();
  EXPECT_EQ(text, "The answer is forty-two.");
  EXPECT_GT(r.named("agent_text").size(), 1u);  // streamed in pieces
  EXPECT_EQ(r.named("thinking").size(), 1u);
  EXPECT_EQ(r.named("finish")[0]["ok"], true);
  EXPECT_EQ(r.named("finish")[0]["note"], nullptr);
}

TEST_F(LoopDriver, ToolCallsAnsweredThenFinalAnswer) {
  auto r = run(Json::array({
      {{"tool_calls", Json::array({{{"id", "c1"}, {"name", "ask_user"},
                                   {"arguments", {{"questions", Json::array({{{"question", "A or B?"}}})}}}},
                                  {{"id", "c2"}, {"name", "no_such_tool"}, {"arguments", "{}"}}})}},
      {{"text", "done"}},
  }));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto calls = r.named("tool_call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["name"], "ask_user");
  EXPECT_EQ(calls[0]["detail"], "1 question(s)");
  auto results = r.named("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["summary"], "User skipped the question(s); proceed with your best judgment.");
  EXPECT_EQ(results[1]["summary"], "ERROR: unknown tool 'no_such_tool'");
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_EQ(r.named("agent_text_end").size(), 2u);
}

TEST_F(LoopDriver, StoppedTasksExitOne) {
  struct Case {
    const char* what;
    Json turns;
    std::vector<std::string> extra;
    std::string note;
  } cases[] = {
      {"rate limit", Json::array({{{"status", 429}, {"body", {{"error", "quota"}}}}}), {},
       "rate limited"},
      {"step ceiling",
       Json::array({{{"tool_calls", Json::array({{{"name", "nothing"}}})}},
                    {{"tool_calls", Json::array({{{"name", "nothing"}}})}}}),
       {"--max-iterations", "2"},
       "stopped: hit your step ceiling (2 steps) before finishing — send 'continue' to resume, "
       "or raise --max-iterations / KESTROVE_MAX_ITERATIONS"},
  };
  for (const auto& c : cases) {
    auto r = run(c.turns, c.extra);
    EXPECT_EQ(r.exit_code, 1) << c.what << r.err;
    auto finish = r.named("finish");
    ASSERT_EQ(finish.size(), 1u) << c.what;
    EXPECT_EQ(finish[0]["ok"], false) << c.what;
    EXPECT_EQ(finish[0]["note"], c.note) << c.what;
  }
}

TEST_F(LoopDriver, ProviderErrorExitsOneWithoutFinish) {
  auto r = run(Json::array({{{"status", 401}, {"body", "bad key"}}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.named("finish").empty());
  auto errors = r.named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "HTTP 401: bad key");
}

TEST_F(LoopDriver, ProjectHookBlocksThePrompt) {
  write_text(project / ".kestrove" / "settings.json",
             R"({"hooks": {"UserPromptSubmit": [{"command": "echo \"no: $KESTROVE_PROMPT\"; exit 2"}]}})");
  auto r = run(Json::array({{{"text", "never"}}}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto status = r.named("status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["msg"], "prompt blocked by hook: no: hello there");
  EXPECT_EQ(status[0]["style"], "yellow");
  EXPECT_EQ(r.named("finish")[0]["note"], "blocked by UserPromptSubmit hook");
  EXPECT_TRUE(r.named("agent_text").empty());
}

TEST_F(LoopDriver, InterruptDuringTheNetworkWait) {
  fs::path script = home() / "turns.json";
  write_text(script, Json::array({{{"drop", true}}, {{"text", "never"}}}).dump());
  common::ProcessOptions opt;
  opt.argv = {KESTROVE_LOOP_DRIVER, "--task", "x", "--script", script.string(), "--cwd",
              project.string()};
  common::Child::Pipes pipes;
  pipes.stderr_pipe = false;
  auto child = common::Child::spawn(opt, pipes);
  ASSERT_TRUE(child);
  // Read until the offline notice, then interrupt the driver.
  std::string out;
  char buf[4096];
  while (out.find("offline") == std::string::npos) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  auto sent = std::chrono::steady_clock::now();
  ::kill(child->pid(), SIGINT);
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  int code = child->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find(R"("event":"finish","ok":false,"note":"interrupted")"), std::string::npos)
      << out;
}

// ---- against the stand-in service, through the real backend adapter ----

class LoopDriverOnService : public LoopDriver {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->reset(); }
  static FakeService* service_;
};

FakeService* LoopDriverOnService::service_ = nullptr;

TEST_F(LoopDriverOnService, ToolRoundTripReachesTheProviderAnswered) {
  auto r = run(Json::array({{{"tool_calls", Json::array({{{"id", "call_a"},
                                                          {"name", "no_such_tool"},
                                                          {"arguments", {{"x", 1}}}}})}},
                            {{"text", "All done here."}}}),
               {}, service_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string text;
  for (const auto& e : r.named("agent_text")) text += e["text"].get<std::string>();
  EXPECT_EQ(text, "All done here.");
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-loop");
  // The second request carries the tool call and its answer.
  bool answered = false;
  for (const auto& m : requests[1]["body"]["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_a") {
      answered = true;
      EXPECT_EQ(m["content"], "ERROR: unknown tool 'no_such_tool'");
    }
  EXPECT_TRUE(answered) << requests[1]["body"].dump();
}

TEST_F(LoopDriverOnService, RateLimitAndNetworkRecovery) {
  // Two refusals: the provider client retries a 429 once by itself.
  const Json refusal = {{"status", 429}, {"body", {{"error", "too many"}}}};
  auto limited = run(Json::array({refusal, refusal}), {}, service_);
  EXPECT_EQ(limited.exit_code, 1) << limited.err;
  ASSERT_EQ(limited.named("finish").size(), 1u);
  EXPECT_EQ(limited.named("finish")[0]["note"], "rate limited");

  // The first answer breaks off mid-stream; after the 2 s wait the turn is
  // asked again and the loop says it is back.
  auto dropped = run(Json::array({{{"text", "partial answer text"}, {"drop_after", 1}},
                                  {{"text", "full answer"}}}),
                     {}, service_);
  EXPECT_EQ(dropped.exit_code, 0) << dropped.err;
  std::vector<std::string> statuses;
  for (const auto& s : dropped.named("status")) statuses.push_back(s["msg"]);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0],
            "🌐 You appear to be offline — waiting for the connection… (retry 1 in 2s · Esc to stop)");
  EXPECT_EQ(statuses[1], "✓ back online — continuing");
  EXPECT_EQ(dropped.named("finish")[0]["ok"], true);
}

// Two runs in one folder make one conversation: the second picks up the
// session the first saved, and its first request carries the first run's
// messages.
TEST_F(LoopDriverOnService, SecondRunContinuesTheFirstRunsSession) {
  auto first = run(Json::array({{{"text", "The first answer."}}}), {"--task", "first question"},
                   service_);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path sessions = home() / ".kestrove" / "sessions";
  auto session_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(sessions))
      if (e.path().extension() == ".json") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(session_files().size(), 1u);
  const fs::path file = session_files()[0];
  const std::string id = file.stem().string();

  service_->reset();
  auto second = run(Json::array({{{"text", "The second answer."}}}),
                    {"--task", "second question", "--continue"}, service_);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& messages = requests[0]["body"]["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[1]["content"], "first question");
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["content"], "The first answer.");
  EXPECT_EQ(messages[3]["content"], "second question");
  bool resumed = false;
  for (const auto& s : second.named("status"))
    resumed = resumed || s["msg"] == "resumed session " + id + " (2 messages)";
  EXPECT_TRUE(resumed);
  ASSERT_EQ(second.named("replay").size(), 1u);
  EXPECT_EQ(second.named("replay")[0]["messages"].size(), 2u);
  // The second run wrote its conversation back under the same id.
  ASSERT_EQ(session_files(), std::vector<fs::path>{file});
  Json saved = Json::parse(read_text(file));
  EXPECT_EQ(saved["messages"].size(), 4u);

  // A forked third run branches off and leaves that file as it is.
  const std::string before = read_text(file);
  service_->reset();
  auto third = run(Json::array({{{"text", "The third answer."}}}),
                   {"--task", "third question", "--resume", id, "--fork"}, service_);
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(service_->requests()[0]["body"]["messages"].size(), 6u);
  EXPECT_EQ(read_text(file), before);
  auto files = session_files();
  ASSERT_EQ(files.size(), 2u);
  Json branch = Json::parse(read_text(files[0] == file ? files[1] : files[0]));
  EXPECT_EQ(branch["parent"], id);
  EXPECT_EQ(branch["root"], id);
  EXPECT_EQ(branch["messages"].size(), 6u);
}

}  // namespace
}  // namespace kestrove::testing
