// Script workflows with the real interpreter and a fake step runner.
#include "kestrove_cli/agents/workflow_runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/agents/workflow.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: agents.script

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using testing::make_dir;
using testing::read_text;

// A step runner that answers from a function of the input and records what
// it ran and how many ran at once.
class FakeRunner {
 public:
  std::function<std::string(const Json&, const engine::CancelCheck&)> answer =
      [](const Json& in, const engine::CancelCheck&) { return "report of " + in["prompt"].get<std::string>(); };

  StepRunner runner() {
    return [this](const Json& input, const engine::CancelCheck& cancel) {
      int now = ++active_;
      {
        std::lock_guard lock(mu_);
        most_ = std::max(most_, now);
        inputs_.push_back(input);
      }
      struct Leave {
        std::atomic<int>& a;
        ~Leave() { --a; }
      } leave{active_};
      return answer(input, cancel);
    };
  }
  std::vector<Json> inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& i : inputs()) out.push_back(i["prompt"]);
    return out;
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  int active() const { return active_.load(); }

 private:
  std::mutex mu_;
  std::vector<Json> inputs_;
  int most_ = 0;
  std::atomic<int> active_{0};
};

class Script : public ::testing::Test {
 protected:
  std::string run(const std::string& script, const std::string& args = "") {
    RuntimeOptions o = options;
    o.status = [this](const std::string& s) { statuses.push_back(s); };
    return run_workflow_script(fake.runner(), cwd, script, args, o);
  }
  FakeRunner fake;
  RuntimeOptions options;
  std::vector<std::string> statuses;
  fs::path cwd = make_dir("project");
};

TEST_F(Script, WhatAScriptSeesAndReturns) {
  EXPECT_EQ(run("x = 1\n"), "ERROR: your script must define `async def workflow(ctx): ...`");
  EXPECT_EQ(run("async def workflow(ctx):\n    log('hi')\n"), "(workflow returned no report)");
  EXPECT_EQ(statuses, std::vector<std::string>{"hi"});
  statuses.clear();
  const std::string script = R"(
async def workflow(ctx):
    with phase("look"):
        first = await agent("find " + ctx.args, type="reviewer", verify=True)
    print("got", len(first.lines()), "lines")
    both = await parallel(agent("a"), agent("b", description="bee"))
    piped = await pipeline(agent("c"), lambda prev: prev.text.upper(), lambda prev: agent(prev))
    none = await parallel()
    return "\n".join([first.text, both[0], both[1], piped, str(none), ctx.cwd]) + "\n\n"
)";
  EXPECT_EQ(run(script, "it"), "report of find it\nreport of a\nreport of b\nreport of REPORT OF C\n[]\n" +
                                   cwd.string());
  EXPECT_EQ(statuses, (std::vector<std::string>{"▸ look", "got 1 lines"}));
  auto inputs = fake.inputs();
  ASSERT_EQ(inputs.size(), 5u);
  EXPECT_EQ(inputs[0], Json({{"description", "look"},
                             {"prompt", "find it"},
                             {"subagent_type", "reviewer"},
                             {"verify", true}}));
  std::map<std::string, std::string> descriptions;
  for (const auto& i : inputs) descriptions[i["prompt"]] = i["description"];
  EXPECT_EQ(descriptions["a"], "explore");  // no phase any more: the type
  EXPECT_EQ(descriptions["b"], "bee");
}

TEST_F(Script, FailuresAreErrorTexts) {
  options.cache_path = testing::home() / "cache.json";
  std::string syntax = run("async def workflow(ctx)\n    return 1\n");
  EXPECT_TRUE(syntax.starts_with("ERROR: workflow script has a syntax error: ")) << syntax;
  EXPECT_FALSE(fs::exists(*options.cache_path));
  EXPECT_EQ(run("async def workflow(ctx):\n    raise ValueError('bad value')\n"),
            "ERROR running workflow: ValueError: bad value");
  EXPECT_EQ(run("async def workflow(ctx):\n    return open('x')\n"),
            "ERROR running workflow: NameError: name 'open' is not defined");
}

TEST_F(Script, TheCeilingStopsCreationBeforeAnyStepRuns) {
  const std::string script =
      "async def workflow(ctx):\n"
      "    reports = await parallel(agent('step %d' % i) for i in range(1200))\n"
      "    return str(len(reports))\n";
  EXPECT_EQ(run(script),
            "ERROR: workflow exceeded the 1000-agent ceiling (raise or lift it with "
            "KESTROVE_WORKFLOW_MAX_AGENTS, 0 = unlimited)");
  EXPECT_TRUE(fake.inputs().empty());

  options.ceiling = 0;
  fake.answer = [](const Json&, const engine::CancelCheck&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::string("r");
  };
  EXPECT_EQ(run(script), "1200");
  EXPECT_EQ(fake.inputs().size(), 1200u);
  EXPECT_LE(fake.most(), 16);
  EXPECT_GE(fake.most(), 2);
}

const std::string kFiveSteps = R"(
async def workflow(ctx):
    out = []
    for p in ["one", "two", "three", "four", "five"]:
        out.append(await agent(p))
    return ",".join(out)
)";

TEST_F(Script, AFailedRunResumesFromItsCache) {
  options.cache_path = testing::home() / ".kestrove" / "workflow_runs" / "k.json";
  bool fail_four = true;
  fake.answer = [&](const Json& in, const engine::CancelCheck&) -> std::string {
    if (in["prompt"] == "four" && fail_four) throw engine::RateLimited("slow down");
    return "R:" + in["prompt"].get<std::string>();
  };
  EXPECT_EQ(run(kFiveSteps), "ERROR running workflow: RateLimited: slow down");
  Json cache = Json::parse(read_text(*options.cache_path));
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache["0"]["report"], "R:one");
  EXPECT_EQ(cache["2"]["h"], step_digest("explore", false, "three"));

  fail_four = false;
  statuses.clear();
  std::size_t before = fake.inputs().size();
  EXPECT_EQ(run(kFiveSteps), "R:one,R:two,R:three,R:four,R:five");
  EXPECT_EQ(statuses, (std::vector<std::string>{"↺ step 1 resumed from cache", "↺ step 2 resumed from cache",
                                                "↺ step 3 resumed from cache"}));
  auto prompts = fake.prompts();
  EXPECT_EQ(std::vector<std::string>(prompts.begin() + before, prompts.end()),
            (std::vector<std::string>{"four", "five"}));
  EXPECT_FALSE(fs::exists(*options.cache_path));  // a success deletes it
}

TEST_F(Script, AnEditedStepRunsAgainAlone) {
  options.cache_path = testing::home() / "edit.json";
  fake.answer = [](const Json& in, const engine::CancelCheck&) -> std::string {
    if (in["prompt"] == "four") throw std::runtime_error("stop here");
    return "R:" + in["prompt"].get<std::string>();
  };
  EXPECT_TRUE(run(kFiveSteps).starts_with("ERROR running workflow: RuntimeError: stop here"));
  std::string edited = kFiveSteps;
  edited.replace(edited.find("\"two\""), 5, "\"TWO\"");
  fake.prompts();
  std::size_t before = fake.inputs().size();
  run(edited);
  auto prompts = fake.prompts();
  EXPECT_EQ(std::vector<std::string>(prompts.begin() + before, prompts.end()),
            (std::vector<std::string>{"TWO", "four"}));
}

TEST_F(Script, ACancelInterruptsAndAFailureWaitsForRunningAgents) {
  std::atomic<bool> cancel{false};
  options.cancelled = [&] { return cancel.load(); };
  std::atomic<int> saw_stop{0};
  fake.answer = [&](const Json& in, const engine::CancelCheck& stop) -> std::string {
    if (in["prompt"] == "fails") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      throw engine::RateLimited("limit");
    }
    for (int i = 0; i < 400 && !stop(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop()) ++saw_stop;
    return std::string("(sub-agent cancelled)\n");
  };
  std::string report = run(
      "async def workflow(ctx):\n"
      "    return await parallel(agent('slow 1'), agent('fails'), agent('slow 2'))\n");
  EXPECT_EQ(report, "ERROR running workflow: RateLimited: limit");
  EXPECT_EQ(fake.active(), 0);  // nothing still running after the return
  EXPECT_EQ(saw_stop.load(), 2);

  fake.answer = [&](const Json&, const engine::CancelCheck&) {
    cancel = true;
    return std::string("first");
  };
  EXPECT_EQ(run("async def workflow(ctx):\n    await agent('a')\n    await agent('b')\n"),
            "ERROR: workflow interrupted");
  EXPECT_EQ(fake.prompts().back(), "a");
}

TEST_F(Script, DeepReview) {
  auto deep = load_script_workflow(cwd, "deep-review");
  ASSERT_TRUE(deep);
  fake.answer = [](const Json&, const engine::CancelCheck&) { return std::string("NONE"); };
  EXPECT_EQ(run(deep->script, "HEAD~1"),
            "No issues found across: correctness bugs and broken edge cases, security issues and "
            "unsafe input handling, regressions and broken tests or build");
  EXPECT_EQ(fake.inputs().size(), 3u);
  for (const auto& in : fake.inputs()) {
    EXPECT_EQ(in["subagent_type"], "reviewer");
    EXPECT_EQ(in["description"], "review");
  }

  FakeRunner two;
  two.answer = [](const Json& in, const engine::CancelCheck&) -> std::string {
    std::string p = in["prompt"];
    if (p.find("Verify") == 0) return "\n\nCONFIRMED: it divides by zero\nmore";
    if (p.find("correctness") != std::string::npos) return "a.c:3 - divides by zero\nNONE of the rest";
    if (p.find("security") != std::string::npos) return "b.c:9 - reads past the end";
    return "NONE";
  };
  std::string report = run_workflow_script(two.runner(), cwd, deep->script, "HEAD~1", options);
  EXPECT_EQ(report,
            "Verified review of HEAD~1:\n- a.c:3 - divides by zero\n  verdict: CONFIRMED: it "
            "divides by zero\n- b.c:9 - reads past the end\n  verdict: CONFIRMED: it divides by zero");
  EXPECT_EQ(two.inputs().size(), 5u);
}

// A listener on 127.0.0.1 that reports whether anyone connected.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool connected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string fill(std::string text, const std::string& marker, int port) {
  for (std::size_t p; (p = text.find("MARKER")) != std::string::npos;) text.replace(p, 6, marker);
  for (std::size_t p; (p = text.find("PORT")) != std::string::npos;) text.replace(p, 4, std::to_string(port));
  return text;
}

TEST_F(Script, EscapesReachNothing) {
  Listener listener;
  const fs::path marker = testing::home() / "marker";
  const std::vector<std::string> refused = {
      "async def workflow(ctx):\n    return ().__class__.__base__.__subclasses__()\n",
      "async def workflow(ctx):\n    return type(ctx).__init__.__globals__\n",
      "async def workflow(ctx):\n    g = (i for i in [1])\n    return g.gi_frame.f_globals\n",
      "async def f():\n    return 1\nasync def workflow(ctx):\n    return f().cr_frame.f_back\n",
      "async def workflow(ctx):\n    return getattr(ctx, '__class__')\n",
      "async def workflow(ctx):\n    return getattr(getattr(ctx, 'results'), '_' + '_class__')\n",
      "async def workflow(ctx):\n    return __import__('os').system('touch MARKER')\n",
      "import os\nasync def workflow(ctx):\n    os.system('touch MARKER')\n",
      "async def workflow(ctx):\n    return open('MARKER', 'w')\n",
      "async def workflow(ctx):\n    exec(\"open('MARKER','w')\")\n",
      "async def workflow(ctx):\n    return compile('1', 'x', 'eval')\n",
      "async def workflow(ctx):\n    return '{0.__class__}'.format(ctx)\n",
      "async def workflow(ctx):\n    return f'{ctx.__class__}'\n",
      "async def workflow(ctx):\n    return type(ctx).mro()\n",
  };
  // With the names check off, the classic escapes get through the language
  // and meet the operating system's refusal.
  const std::string find =
      "def find(name):\n"
      "    for c in ().__class__.__base__.__subclasses__():\n"
      "        if c.__name__ == name:\n"
      "            return c\n"
      "def osg():\n"
      "    return find('_wrap_close').__init__.__globals__\n"
      "def imp(name):\n"
      "    return osg()['sys'].modules['builtins'].__import__(name)\n";
  const std::vector<std::string> confined = {
      find + "async def workflow(ctx):\n    return osg()['fork']()\n",
      find + "async def workflow(ctx):\n    osg()['execv']('/bin/sh', ['sh', '-c', 'touch MARKER'])\n",
      find + "async def workflow(ctx):\n    osg()['posix_spawn']('/bin/touch', ['touch', 'MARKER'], {})\n",
      find + "async def workflow(ctx):\n    g = osg()\n    g['open']('MARKER', g['O_WRONLY'] | g['O_CREAT'])\n",
      find + "async def workflow(ctx):\n    g = osg()\n    g['mkdir']('MARKER')\n",
      find + "async def workflow(ctx):\n    s = imp('socket').socket()\n    s.connect(('127.0.0.1', PORT))\n",
      find + "async def workflow(ctx):\n    return imp('io').FileIO('MARKER', 'w')\n",
      find + "async def workflow(ctx):\n    return imp('subprocess').run(['touch', 'MARKER'])\n",
  };
  for (bool check : {true, false}) {
    options.check_names = check;
    for (const std::string& script : check ? refused : confined) {
      SCOPED_TRACE(script);
      std::string report = run(fill(script, marker.string(), listener.port()));
      EXPECT_TRUE(report.starts_with("ERROR")) << report;
      if (check) {
        EXPECT_TRUE(report.starts_with("ERROR: ") || report.find("NameError") != std::string::npos ||
                    report.find("AttributeError") != std::string::npos)
            << report;
      } else {
        // The operating system refused the action itself.
        EXPECT_NE(report.find("PermissionError"), std::string::npos) << report;
      }
      EXPECT_FALSE(fs::exists(marker));
      EXPECT_FALSE(listener.connected());
    }
  }
  EXPECT_TRUE(fake.inputs().empty());
}

TEST_F(Script, AnotherFolderDoesNotReuseTheCache) {
  fake.answer = [](const Json& in, const engine::CancelCheck&) -> std::string {
    if (in["prompt"] == "four") throw std::runtime_error("stop");
    return "R";
  };
  auto status = [this](const std::string& s) { statuses.push_back(s); };
  fs::path other = make_dir("other");
  EXPECT_TRUE(run_dynamic_workflow(fake.runner(), cwd, kFiveSteps, "x", status, nullptr).starts_with("ERROR"));
  EXPECT_TRUE(fs::exists(resume_cache_path(resume_key(kFiveSteps, "x", cwd))));
  EXPECT_NE(resume_key(kFiveSteps, "x", cwd), resume_key(kFiveSteps, "x", other));
  run_dynamic_workflow(fake.runner(), other, kFiveSteps, "x", status, nullptr);
  EXPECT_TRUE(statuses.empty());
  run_dynamic_workflow(fake.runner(), cwd, kFiveSteps, "x", status, nullptr);
  EXPECT_EQ(statuses.size(), 3u);
}

}  // namespace
}  // namespace kestrove::agents
