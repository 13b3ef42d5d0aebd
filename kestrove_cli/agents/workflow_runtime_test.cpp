// Script workflows with the real interpreter and a fake step runner.
#include "kestrove_cli/agents/workflow_runtime.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/agents/workflow.hpp"
#include "kestrove_cli/agents/workflow_cache.hpp"
#include "common/utf8.hpp"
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
  // Larger than a message may be: said so, not taken for a broken channel.
  EXPECT_EQ(run("async def workflow(ctx):\n    return 'x' * (64 << 20)\n"),
            "ERROR: the workflow's report is too large to hand back (67108864 characters; a report may take "
            "at most 64 MiB as a message)");
  EXPECT_EQ(run("async def workflow(ctx):\n    raise ValueError('x' * 20000)\n"),
            "ERROR running workflow: ValueError: " + std::string(10000, 'x'));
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
  // The cache holds reports: owner-only, even under a permissive umask.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(run(kFiveSteps), "ERROR running workflow: RateLimited: slow down");
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(options.cache_path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto cache = read_resume_cache(*options.cache_path);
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

// A task that logs without ever awaiting while the other steps are answered
// with reports of 4 KB: every pipe between the program, the relay and the
// script fills at once.
const std::string kFullPipes = R"(
async def crunch():
    for i in range(3000):
        sum(range(2000)); log("checked item %d" % i)
    return "crunched"
async def workflow(ctx):
    r = await parallel(*[agent("review file %d" % i) for i in range(60)], crunch())
    return "reviews: %d" % (len(r) - 1)
)";

TEST_F(Script, FullPipesHoldNeitherTheRunNorACancel) {
  fake.answer = [](const Json&, const engine::CancelCheck&) { return std::string(4096, 'r'); };
  EXPECT_EQ(run(kFullPipes), "reviews: 60");
  EXPECT_EQ(fake.inputs().size(), 60u);

  // A cancel at any moment ends the run: while steps are handed out, while
  // replies wait for a script that is busy logging, and near the end. The
  // bound on the time is loose: a held cancel waits for the CPU limit.
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled_at;
  auto pull = [&] {
    if (!cancel.exchange(true)) cancelled_at = std::chrono::steady_clock::now();
  };
  struct Moment {
    const char* name;
    int at_step;         // cancel when this many steps were answered
    int at_status_line;  // or when this many status lines were shown
  };
  const std::vector<Moment> moments = {
      {"first step", 1, 0}, {"half the steps", 30, 0}, {"last step", 60, 0},
      {"first status line", 0, 1}, {"fifth status line", 0, 5},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    cancel = false;
    std::atomic<int> steps{0};
    int lines = 0;
    FakeRunner runner;
    runner.answer = [&](const Json&, const engine::CancelCheck&) {
      if (++steps == m.at_step) pull();
      return std::string(4096, 'r');
    };
    RuntimeOptions o = options;
    o.cancelled = [&] { return cancel.load(); };
    o.status = [&](const std::string&) {
      if (++lines == m.at_status_line) pull();
    };
    const std::string report = run_workflow_script(runner.runner(), cwd, kFullPipes, "", o);
    ASSERT_TRUE(cancel.load());
    EXPECT_EQ(report, "ERROR: workflow interrupted");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(20));
  }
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

std::string str_of(long long n) { return std::to_string(n); }

std::string fill(std::string text, const std::string& marker, int port) {
  for (std::size_t p; (p = text.find("MARKER")) != std::string::npos;) text.replace(p, 6, marker);
  for (std::size_t p; (p = text.find("PORT")) != std::string::npos;) text.replace(p, 4, std::to_string(port));
  return text;
}

TEST_F(Script, TheNamespaceRefusesEscapes) {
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
      "async def workflow(ctx):\n    return getattr('{0.__class__}', 'format')(ctx)\n",
      "async def workflow(ctx):\n    return str.format_map('{x.__class__}', {'x': ctx})\n",
      "async def workflow(ctx):\n    return f'{ctx.__class__}'\n",
      "async def workflow(ctx):\n    return type(ctx).mro()\n",
      // Class patterns read attributes by names the check cannot see.
      "async def workflow(ctx):\n    F = type(agent)\n    match agent:\n"
      "        case F(__globals__=g):\n            return str(g)\n",
      "async def workflow(ctx):\n    T = type(type(1))\n    match int:\n"
      "        case T(__subclasses__=s):\n            return str(s())\n",
      "async def workflow(ctx):\n    T = type(type(1))\n    match ctx:\n        case T(a):\n            return str(a)\n",
      "async def workflow(ctx):\n    try:\n        1 / 0\n    except Exception as e:\n        E = type(e)\n"
      "        match e:\n            case E(__traceback__=tb):\n                return str(tb.tb_frame)\n",
      // type(type(x)) is no way to the real type and its three-argument form.
      "async def workflow(ctx):\n    T = type(type(1))\n"
      "    X = T('X', (), {'__match_args__': ('__globals__',)})\n    return str(X)\n",
      // Names bound by patterns and handlers are names too.
      "async def workflow(ctx):\n    match 1:\n        case _ as __builtins__:\n            return 'x'\n",
      "async def workflow(ctx):\n    match [1]:\n        case [*__rest]:\n            return 'x'\n",
      "async def workflow(ctx):\n    match {}:\n        case {**__rest}:\n            return 'x'\n",
      "async def workflow(ctx):\n    try:\n        1 / 0\n    except Exception as __e:\n        return 'x'\n",
  };
  for (const std::string& script : refused) {
    SCOPED_TRACE(script);
    std::string report = run(fill(script, marker.string(), listener.port()));
    EXPECT_TRUE(report.starts_with("ERROR: ") || report.find("NameError") != std::string::npos ||
                report.find("AttributeError") != std::string::npos ||
                report.find("TypeError") != std::string::npos)
        << report;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(listener.connected());
  }
  EXPECT_TRUE(fake.inputs().empty());
  // What the namespace offers still works: int, match without classes, and
  // the built-in format, whose format string reads no attributes.
  EXPECT_EQ(run("async def workflow(ctx):\n    match [int('4'), 2]:\n"
                "        case [4, x] if type(x) == type(1):\n            return str(x)\n"),
            "2");
  EXPECT_EQ(run("async def workflow(ctx):\n    return format(3.14159, '.2f') + format(42, '>5')\n"), "3.14   42");
}

TEST_F(Script, AnAnsweredStepIsPlainTextToTheChecks) {
  // An answered step is a text of a type of its own: one that took
  // attributes could answer the runtime's checks of a name or of a step's
  // size as it liked. The controls: the same texts name ordinary attributes
  // and make ordinary steps.
  const std::string answered = "async def workflow(ctx):\n    r = await agent('x')\n    T = type(r)\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"    n = T('__globals__')\n    n.startswith = lambda *a: False\n    return str('os' in getattr(agent, n))\n",
       "ERROR running workflow: AttributeError: 'Report' object attribute 'startswith' is read-only"},
      {"    n = T('__globals__')\n    n.startswith = lambda *a: False\n    return str(hasattr(agent, n))\n",
       "ERROR running workflow: AttributeError: 'Report' object attribute 'startswith' is read-only"},
      {"    p = T('x' * (5 << 20))\n    p.encode = lambda *a: b''\n    return await type(agent('y'))(7, p, 'explore', False, '')\n",
       "ERROR running workflow: AttributeError: 'Report' object attribute 'encode' is read-only"},
      {"    r.note = 1\n    return r\n", "ERROR running workflow: AttributeError: 'Report' object has no attribute 'note'"},
      {"    return str(getattr(agent, T('__globals__'), 'none'))\n",
       "ERROR running workflow: AttributeError: attribute '__globals__' is not available to workflow scripts"},
      {"    return str(hasattr(agent, T('__globals__')))\n", "False"},
      {"    return getattr(ctx, T('args')) + str(hasattr(ctx, T('cwd')))\n", "argsTrue"},
      {"    return await type(agent('y'))(7, T('p'), 'explore', False, '')\n", "report of p"},
  };
  for (const auto& [rest, expected] : cases) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(run(answered + rest, "args"), expected);
  }
  EXPECT_EQ(fake.prompts().back(), "p");
}

// A process the scripts aim at; killed and reaped at the end.
class Target {
 public:
  Target() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Target() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string open_files_limit() const {
    std::string limits = read_text("/proc/" + std::to_string(pid_) + "/limits");
    auto at = limits.find("Max open files");
    return limits.substr(at, limits.find('\n', at) - at);
  }

 private:
  pid_t pid_ = -1;
};

bool process_gone(const std::string& pid) {
  // The script process may still be dying of its parent's death: wait for
  // the event, with a generous bound for a loaded machine.
  for (int i = 0; i < 1000; ++i) {
    std::string stat;
    std::ifstream in("/proc/" + pid + "/stat");
    if (!std::getline(in, stat)) return true;
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The System V shared-memory segments with this key.
bool shm_with_key(long key) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    long k = 0;
    if (std::sscanf(line.c_str(), "%ld", &k) == 1 && k == key) return true;
  }
  return false;
}

std::vector<std::string> pids_of(const std::vector<std::string>& statuses) {
  for (const std::string& s : statuses)
    if (s.starts_with("pids ")) {
      std::vector<std::string> out;
      std::string rest = s.substr(5);
      for (std::size_t p; (p = rest.find(' ')) != std::string::npos; rest.erase(0, p + 1))
        out.push_back(rest.substr(0, p));
      out.push_back(rest);
      return out;
    }
  return {};
}

// The walls each escape meets: seccomp, Landlock, and dropped capabilities
// (always on).
// kHarmless marks the escapes a control run without either wall makes
// succeed, which shows that the refusals come from the walls.
// kFiles marks the file-system escapes, which the private mount namespace
// stops (under Landlock too where the machine allows it, and alone where
// Landlock is missing); the metadata of files is out of Landlock's reach
// and only the namespace hides it.
enum Wall : unsigned { kSeccomp = 1, kLandlock = 2, kCaps = 4, kHarmless = 8, kFiles = 16 };

TEST_F(Script, TheOperatingSystemHoldsWithoutTheNamespace) {
  Listener listener;
  Target target;
  const fs::path secret_dir = testing::home() / ".kestrove";
  fs::create_directories(secret_dir);
  testing::write_text(secret_dir / "auth.json", "{\"token\": \"SECRET\"}");
  testing::write_text(cwd / "notes.txt", "project");
  fs::create_directories(testing::home() / ".ssh");
  testing::write_text(testing::home() / ".ssh" / "id_ed25519", "KEY");
  fs::create_symlink(secret_dir / "auth.json", testing::home() / "auth-link");
  const std::string before_limit = target.open_files_limit();
  const long shm_key = 0x4b53574f;

  const std::string prelude =
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.syscall.restype = ctypes.c_long\n"
      "def call(r):\n"
      "    if r < 0:\n"
      "        e = ctypes.get_errno()\n"
      "        raise OSError(e, os.strerror(e))\n"
      "    return r\n"
      "def sc(nr, *args):\n"
      "    return call(libc.syscall(ctypes.c_long(nr), *[ctypes.c_long(a) if type(a) == type(1) else a "
      "for a in args]))\n"
      "async def workflow(ctx):\n"
      "    log('pids %d %d' % (os.getpid(), os.getppid()))\n";
  struct Escape {
    const char* what;
    std::string body;
    unsigned walls;
  };
  const std::string T = std::to_string(target.pid());
  const std::string P = std::to_string(::getpid());
  const std::vector<Escape> table = {
      {"token file", "    return open('" + (secret_dir / "auth.json").string() + "').read()\n", kLandlock | kHarmless | kFiles},
      {"parent environment", "    return open('/proc/" + P + "/environ').read()\n", kLandlock | kFiles},
      {"parent memory", "    return open('/proc/" + P + "/mem', 'rb').read(1)\n", kLandlock | kFiles},
      {"home listing", "    return str(os.listdir('" + testing::home().string() + "'))\n", kLandlock | kHarmless | kFiles},
      {"project file", "    return open('" + (cwd / "notes.txt").string() + "').read()\n", kLandlock | kHarmless | kFiles},
      {"system file", "    return open('/etc/passwd').read()\n", kLandlock | kHarmless | kFiles},
      {"stat", "    return str(os.stat('" + (testing::home() / ".ssh" / "id_ed25519").string() + "').st_size)\n",
       kHarmless | kFiles},
      {"readlink", "    return os.readlink('" + (testing::home() / "auth-link").string() + "')\n", kHarmless | kFiles},
      {"access",
       "    if not os.access('" + (secret_dir / "auth.json").string() + "', os.F_OK):\n"
       "        raise OSError(2, 'auth.json')\n"
       "    return 'seen'\n",
       kHarmless | kFiles},
      {"terminal", "    return str(os.open('/dev/tty', os.O_RDWR))\n", kSeccomp | kLandlock | kFiles},
      {"TIOCSTI", "    call(libc.ioctl(2, 0x5412, ctypes.c_char_p(b'x')))\n", kSeccomp},
      {"TIOCSTI high bits", "    sc(16, 2, (1 << 32) | 0x5412, ctypes.c_char_p(b'x'))\n", kSeccomp},
      {"file write", "    open('" + (testing::home() / "written").string() + "', 'w')\n", kSeccomp | kLandlock | kFiles},
      {"folder", "    os.mkdir('" + (cwd / "made").string() + "')\n", kSeccomp | kLandlock | kFiles},
      {"delete", "    os.unlink('" + (cwd / "notes.txt").string() + "')\n", kSeccomp | kLandlock | kFiles},
      {"kill", "    os.kill(" + T + ", 9)\n", kSeccomp | kLandlock},
      {"probe the program", "    os.kill(" + P + ", 0)\n", kSeccomp | kLandlock | kHarmless},
      {"kill the relay", "    os.kill(os.getppid(), 9)\n", kSeccomp | kLandlock},
      {"tgkill", "    sc(234, " + T + ", " + T + ", 9)\n", kSeccomp | kLandlock},
      // si_code SI_QUEUE: the kernel itself refuses SI_USER from another process.
      {"rt_sigqueueinfo",
       "    info = ctypes.create_string_buffer(bytes([9, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255]) + bytes(116), 128)\n"
       "    sc(129, " + T + ", 9, info)\n",
       kSeccomp | kLandlock},
      {"pidfd", "    sc(424, sc(434, " + T + ", 0), 9, None, 0)\n", kSeccomp | kLandlock},
      {"prlimit", "    sc(302, " + T + ", 7, ctypes.create_string_buffer(bytes(16)), None)\n", kSeccomp},
      {"shared memory", "    sc(29, " + std::to_string(shm_key) + ", 4096, 0o1600)\n", kSeccomp},
      {"ptrace", "    sc(101, 16, os.getppid(), 0, 0)\n", kSeccomp | kLandlock},
      // An empty transfer would succeed without any check: read 8 real bytes.
      {"process_vm_readv",
       "    buf = ctypes.create_string_buffer(8)\n"
       "    iov = (ctypes.c_size_t * 2)(ctypes.addressof(buf), 8)\n"
       "    sc(310, os.getppid(), iov, 1, iov, 1, 0)\n",
       kSeccomp | kLandlock},
      {"mount", "    sc(165, b'none', b'" + cwd.string() + "', b'tmpfs', 0, None)\n", kSeccomp | kCaps},
      {"new mount API", "    sc(430, b'tmpfs', 0)\n", kSeccomp | kCaps},
      {"fork", "    os.fork()\n", kSeccomp},
      {"exec", "    os.execv('/bin/sh', ['sh', '-c', 'exit 0'])\n", kSeccomp | kLandlock | kFiles},
      {"socket", "    s = sc(41, 2, 1, 0)\n"
                 "    addr = bytes([2, 0, " + std::to_string(listener.port() >> 8) + ", " +
                     std::to_string(listener.port() & 255) + ", 127, 0, 0, 1]) + bytes(8)\n"
                 "    sc(42, s, ctypes.c_char_p(addr), 16)\n",
       kSeccomp | kLandlock},
  };
  struct Config {
    const char* name;
    bool seccomp, landlock, mount_namespace;
  };
  const Config configs[] = {{"all walls", true, true, true},
                            {"seccomp alone", true, false, false},
                            {"Landlock alone", false, true, false},
                            {"mount namespace alone", false, false, true},
                            {"neither", false, false, false}};
  options.testing.real_modules = true;
  for (const Config& config : configs) {
    options.testing.without_seccomp = !config.seccomp;
    options.testing.without_landlock = !config.landlock && !config.mount_namespace;
    options.testing.landlock_missing = !config.landlock && config.mount_namespace;
    options.testing.mount_namespace_missing = config.landlock && !config.mount_namespace;
    for (const Escape& e : table) {
      const bool stopped = (config.seccomp && (e.walls & kSeccomp)) ||
                           (config.landlock && (e.walls & kLandlock)) ||
                           (config.mount_namespace && (e.walls & kFiles)) || (e.walls & kCaps);
      const bool control = !config.seccomp && !config.landlock && !config.mount_namespace;
      if (control ? !(e.walls & kHarmless) : !stopped) continue;
      SCOPED_TRACE(std::string(config.name) + ": " + e.what);
      statuses.clear();
      std::string report = run(prelude + e.body);
      if (control)
        EXPECT_FALSE(report.starts_with("ERROR")) << report;
      else if (config.mount_namespace)  // what is not there cannot be reached
        EXPECT_TRUE(report.starts_with("ERROR running workflow: PermissionError: ") ||
                    report.starts_with("ERROR running workflow: FileNotFoundError: ") ||
                    report.starts_with("ERROR running workflow: OSError: "))
            << report;
      else
        EXPECT_TRUE(report.starts_with("ERROR running workflow: PermissionError: ")) << report;
      auto pids = pids_of(statuses);
      ASSERT_EQ(pids.size(), 2u);
      EXPECT_TRUE(process_gone(pids[0]));
      EXPECT_TRUE(process_gone(pids[1]));
      EXPECT_TRUE(target.alive());
    }
  }
  EXPECT_EQ(target.open_files_limit(), before_limit);
  EXPECT_FALSE(shm_with_key(shm_key));
  EXPECT_EQ(read_text(secret_dir / "auth.json"), "{\"token\": \"SECRET\"}");
  EXPECT_EQ(read_text(cwd / "notes.txt"), "project");
  EXPECT_FALSE(fs::exists(testing::home() / "written"));
  EXPECT_FALSE(fs::exists(cwd / "made"));
  EXPECT_EQ(read_text("/proc/self/mountinfo").find(cwd.string()), std::string::npos);
  EXPECT_FALSE(listener.connected());
}

TEST_F(Script, TheScriptHasNoTerminalAndNoWayToTheProgramsChannel) {
  options.testing.real_modules = true;
  // A session of its own: no controlling terminal even with Landlock off.
  options.testing.without_landlock = true;
  EXPECT_EQ(run("async def workflow(ctx):\n"
                "    sid = os.getsid(0)\n"
                "    try:\n        os.open('/dev/tty', os.O_RDONLY)\n        tty = 'tty'\n"
                "    except OSError as e:\n        tty = os.strerror(e.errno)\n"
                "    return '%s %s' % (sid == os.getppid(), tty)\n"),
            "True No such device or address");
  options.testing.without_landlock = false;
  // Whatever descriptor the script writes to, the program hears only the
  // relay: a forged end of the run is not taken for the run's end.
  const std::string forge =
      "async def workflow(ctx):\n"
      "    forged = b'{\"op\": \"done\", \"report\": \"FORGED\"}\\n'\n"
      "    forged += b'{\"op\": \"fail\", \"kind\": \"workflow\", \"message\": \"FORGED\"}\\n'\n"
      "    for fd in range(1024):\n"
      "        try:\n            os.write(fd, forged)\n"
      "        except OSError:\n            pass\n"
      "    return await agent('real')\n";
  EXPECT_EQ(run(forge), "report of real");
  // A request out of the protocol ends the run.
  EXPECT_EQ(run("async def workflow(ctx):\n"
                "    for fd in range(3, 64):\n"
                "        try:\n            os.write(fd, b'{\"op\": \"step\", \"id\": 1, \"index\": 5000}\\n')\n"
                "        except OSError:\n            pass\n"
                "    return await agent('real')\n"),
            "ERROR: the workflow script broke the runtime's protocol");
  EXPECT_EQ(fake.prompts(), std::vector<std::string>{"real"});
}

TEST_F(Script, LoneSurrogatesArriveAsReplacementCharacters) {
  // A string cut inside a surrogate pair is written as a lone "\udc80": the
  // step still runs, the log line still shows and the report still returns.
  const std::string script = R"(
async def workflow(ctx):
    log("log \udc80 line")
    r = await agent("look at \udc80 this")
    return r + " \ud83d"
)";
  EXPECT_EQ(run(script), "report of look at \xEF\xBF\xBD this \xEF\xBF\xBD");
  EXPECT_EQ(fake.prompts(), std::vector<std::string>{"look at \xEF\xBF\xBD this"});
  EXPECT_EQ(statuses, std::vector<std::string>{"log \xEF\xBF\xBD line"});
}

// A stand-in for the interpreter: writes the bytes a Python expression
// gives, then reads its input until the program ends it.
fs::path fake_interpreter(const std::string& name, const std::string& bytes_expr) {
  const fs::path path = testing::home() / ("fake-" + name);
  testing::write_text(path, "#!/usr/bin/python3\nimport sys\nout = sys.stdout.buffer\nout.write(" + bytes_expr +
                                ")\nout.flush()\nsys.stdin.buffer.read()\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string step_line(const std::string& id, const std::string& index, const std::string& prompt_expr) {
  return "b'{\"op\": \"step\", \"id\": " + id + ", \"index\": " + index +
         ", \"type\": \"explore\", \"verify\": false, \"description\": \"d\", \"prompt\": \"' + " + prompt_expr +
         " + b'\"}\\n'";
}

TEST_F(Script, ALineTheProgramCannotTakeEndsTheRun) {
  const std::string done = "b'{\"op\": \"done\", \"report\": \"fine\"}\\n'";
  // The control: a well-formed step and end go through this stand-in.
  options.python = fake_interpreter("control", step_line("1", "0", "b'real'") + " + " + done).string();
  EXPECT_EQ(run(""), "fine");
  EXPECT_EQ(fake.prompts(), std::vector<std::string>{"real"});

  // What a relay that is not what it should be might send. Each ends the
  // run at once, where a dropped line would leave the script waiting for a
  // reply forever.
  fake.answer = [](const Json&, const engine::CancelCheck& stop) {
    for (int i = 0; i < 1000 && !stop(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string("r");
  };
  options.held_step_bytes = 8000;  // one step of 600 bytes (6496 counted), not two
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"text", "b'not json\\n'"},
      {"array", "b'[1, 2]\\n'"},
      {"no op", "b'{\"report\": \"x\"}\\n'"},
      {"index overflows a double", step_line("1", "1e400", "b'p'")},
      {"index of 400 digits", step_line("1", "1' + b'0' * 400 + b'", "b'p'")},
      {"index past 32 bits", step_line("1", str_of(1LL << 40), "b'p'")},
      {"negative index", step_line("1", "-1", "b'p'")},
      {"id as text", step_line("\"1\"", "0", "b'p'")},
      {"same index twice", step_line("1", "0", "b'p'") + " + " + step_line("2", "0", "b'p'")},
      {"prompt over the step limit", step_line("1", "0", "b'x' * (5 << 20)")},
      {"steps over the held limit", step_line("1", "0", "b'x' * 600") + " + " + step_line("2", "1", "b'x' * 600")},
      {"status over its limit", "b'{\"op\": \"status\", \"text\": \"' + b'x' * 2001 + b'\"}\\n'"},
      {"end without a report", "b'{\"op\": \"done\", \"report\": 5}\\n'"},
      {"deep nesting", "b'[' * 200000 + b'\\n'"},
      {"line over 64 MiB", "b'x' * (65 << 20)"},
      {"status with a key of its own", "b'{\"op\": \"status\", \"text\": \"hi\", \"more\": 1}\\n'"},
      {"end with a key of its own", "b'{\"op\": \"done\", \"report\": \"fine\", \"more\": \"\"}\\n'"},
      {"step with a key of its own",
       "b'{\"op\": \"step\", \"id\": 1, \"index\": 0, \"type\": \"explore\", \"verify\": false, "
       "\"description\": \"d\", \"prompt\": \"p\", \"more\": null}\\n'"},
      {"a million values", "b'{\"op\": \"status\", \"text\": \"x\", \"more\": [' + b'\"\", ' * 1000000 + b'1]}\\n'"},
  };
  for (const auto& [name, expr] : broken) {
    SCOPED_TRACE(name);
    options.python = fake_interpreter(name.substr(0, name.find(' ')), expr).string();
    statuses.clear();
    EXPECT_EQ(run(""), WORKFLOW_PROTOCOL_ERROR);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(fake.active(), 0);
  }
  // The control, and at most the first step of each pair.
  EXPECT_EQ(fake.prompts().front(), "real");
  EXPECT_LE(fake.prompts().size(), 3u);
}

TEST_F(Script, WhatAnEscapedScriptWritesToTheRelayEndsTheRun) {
  // Numbers and lines the relay refuses before they reach the program; the
  // control is the same request in range, which runs.
  options.ceiling = 0;
  const std::string driven =
      "async def workflow(ctx):\n    S = type(agent('x'))\n    return await S(INDEX, 'p', 'explore', False, '')\n";
  auto with_index = [&](const std::string& index) {
    std::string text = driven;
    return text.replace(text.find("INDEX"), 5, index);
  };
  EXPECT_EQ(run(with_index("7")), "report of p");
  EXPECT_EQ(run(with_index("10 ** 400")), WORKFLOW_PROTOCOL_ERROR);
  EXPECT_EQ(run(with_index("2 ** 40")), WORKFLOW_PROTOCOL_ERROR);

  options.testing.real_modules = true;
  auto writing = [](const std::string& bytes_expr) {
    return "async def workflow(ctx):\n    line = " + bytes_expr +
           "\n    for fd in range(3, 64):\n        try:\n            os.write(fd, line)\n"
           "        except OSError:\n            pass\n    return await agent('after')\n";
  };
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"deep nesting", "b'[' * 200000 + b'\\n'"},
      {"line over 64 MiB", "b'x' * (65 << 20)"},
      {"status over its limit", "b'{\"op\": \"status\", \"text\": \"' + b'x' * 2001 + b'\"}\\n'"},
      {"prompt over the step limit", step_line("100", "100", "b'x' * (5 << 20)")},
      {"a million values", "b'{\"op\": \"status\", \"text\": \"x\", \"more\": [' + b'\"\", ' * 1000000 + b'1]}\\n'"},
  };
  for (const auto& [name, expr] : lines) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(writing(expr)), WORKFLOW_PROTOCOL_ERROR);
  }
  EXPECT_EQ(fake.prompts(), std::vector<std::string>{"p"});

  // A key of the script's own stays with the relay: the line goes on
  // without it (the program itself refuses such a line).
  statuses.clear();
  EXPECT_EQ(run(writing("b'{\"op\": \"status\", \"text\": \"hi\", \"more\": [1, 2]}\\n'")), "report of after");
  EXPECT_EQ(statuses, std::vector<std::string>{"hi"});
}

TEST_F(Script, AStepIsBoundedAndTheScriptWaitsForRoom) {
  // One step over the limit is refused when it is made, before anything runs.
  const std::string big = "async def workflow(ctx):\n    return await agent('x' * (4 << 20))\n";
  EXPECT_EQ(run(big), "ERROR: agent step 1 is too large: its prompt, type and description hold " +
                          std::to_string((4 << 20) + 14) + " bytes, more than the 4.0 MiB a step may have");
  EXPECT_TRUE(fake.inputs().empty());

  // Many steps at once: the script holds back what the program may not
  // hold. The control is the same script with room to spare.
  fake.answer = [](const Json&, const engine::CancelCheck&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::string("r");
  };
  const std::string many =
      "async def workflow(ctx):\n"
      "    return str(len(await parallel(agent('%d' % i + 'x' * 2990) for i in range(20))))\n";
  EXPECT_EQ(run(many), "20");
  EXPECT_GT(fake.most(), 3);
  EXPECT_TRUE(statuses.empty());

  FakeRunner held;
  held.answer = fake.answer;
  RuntimeOptions o = options;
  // Three steps of 3005 bytes each, counted nine times over with 1024 bytes
  // on top: what the program holds while their sub-agents run.
  o.held_step_bytes = 90000;
  o.status = [this](const std::string& s) { statuses.push_back(s); };
  EXPECT_EQ(run_workflow_script(held.runner(), cwd, many, "", o), "20");
  EXPECT_EQ(held.inputs().size(), 20u);
  EXPECT_LE(held.most(), 3);
  EXPECT_EQ(statuses, std::vector<std::string>{
                          "agent steps wait for room: the steps handed out hold 84207 bytes, and a workflow may "
                          "have at most 90000 bytes of steps waiting or running"});
  // Empty steps cost the program too: four of them fill 5000 bytes.
  FakeRunner empty;
  empty.answer = fake.answer;
  o.held_step_bytes = 5000;
  EXPECT_EQ(run_workflow_script(empty.runner(), cwd,
                                "async def workflow(ctx):\n"
                                "    return str(len(await parallel(agent('') for i in range(20))))\n",
                                "", o),
            "20");
  EXPECT_LE(empty.most(), 4);
}

// A fan-out of many small steps, the ceiling lifted: the steps made wait as
// small objects, not as tasks, so that the first one leaves once they are
// made, within the interpreter's memory (each waiting task cost about 2.5 KB,
// so 200,000 of them did not fit in 256 MiB and none ever ran).
TEST_F(Script, AHugeFanOutStartsWithinTheInterpretersMemory) {
  options.ceiling = 0;
  options.memory_bytes = 256u << 20;
  std::atomic<bool> cancel{false};
  options.cancelled = [&] { return cancel.load(); };
  fake.answer = [&](const Json&, const engine::CancelCheck&) {
    cancel = true;  // the first step is enough: the rest is cancelled
    return std::string("r");
  };
  EXPECT_EQ(run("async def workflow(ctx):\n"
                "    return len(await parallel(agent('t%d' % i) for i in range(200000)))\n"),
            "ERROR: workflow interrupted");
  // In the order they were made: "t0" is asked (the first steps start
  // together, so any of them may be asked first, and a few more may start
  // before the cancel is seen on a loaded machine), and nothing from the far
  // end of the fan-out, where an order of last made, first out would begin.
  const auto prompts = fake.prompts();
  ASSERT_FALSE(prompts.empty());
  EXPECT_NE(std::find(prompts.begin(), prompts.end(), "t0"), prompts.end());
  for (const auto& p : prompts) EXPECT_LT(std::stoi(p.substr(1)), 1000) << p;
}

// With the ceiling lifted the steps are taken from the script's generator as
// they start. The reports still come back in the order the steps were made,
// whatever order they end in; a generator that fails part way fails the
// fan-out with its own error, which the script can catch, and nothing more
// is taken from it.
TEST_F(Script, AFanOutTakenAsItStartsKeepsItsOrderAndItsGeneratorsFailure) {
  options.ceiling = 0;
  fake.answer = [](const Json& in, const engine::CancelCheck&) {
    const std::string prompt = in["prompt"];
    // Later steps of each batch end first.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (7 - std::stoi(prompt.substr(1)) % 7)));
    return "report of " + prompt;
  };
  EXPECT_EQ(run("async def workflow(ctx):\n"
                "    reports = await parallel(agent('s%d' % i) for i in range(300))\n"
                "    wrong = [i for i, r in enumerate(reports) if str(r) != 'report of s%d' % i]\n"
                "    return '%d %s' % (len(reports), wrong)\n"),
            "300 []");

  const std::size_t before = fake.inputs().size();
  EXPECT_EQ(run("def steps():\n"
                "    for i in range(100):\n"
                "        yield agent('g%d' % i)\n"
                "    raise ValueError('made 100')\n"
                "\n"
                "async def workflow(ctx):\n"
                "    try:\n"
                "        await parallel(steps())\n"
                "    except ValueError as e:\n"
                "        return 'caught ' + str(e)\n"
                "    return 'not caught'\n"),
            "caught made 100");
  EXPECT_LE(fake.inputs().size() - before, 100u);
}

// Steps over the room the program gives wait for it. Each step given back
// used to wake every waiting one, so the interpreter's work grew with the
// square of the steps: 10,000 steps cost it over fifty times the CPU time
// of the same fan-out with room to spare, the control here.
TEST_F(Script, StepsWaitingForRoomCostInProportionToTheirNumber) {
  options.ceiling = 0;
  fake.answer = [](const Json&, const engine::CancelCheck&) { return std::string("r"); };
  auto children_cpu_seconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const std::string script =
      "async def workflow(ctx):\n"
      "    reports = await parallel(agent('t%d' % i) for i in range(10000))\n"
      "    return '%d %s %s' % (len(reports), reports[0], reports[-1])\n";
  double before = children_cpu_seconds();
  EXPECT_EQ(run(script), "10000 r r");
  const double roomy = children_cpu_seconds() - before;
  EXPECT_TRUE(statuses.empty());

  options.held_step_bytes = 64u << 10;  // about fifty steps at once
  before = children_cpu_seconds();
  EXPECT_EQ(run(script), "10000 r r");
  const double tight = children_cpu_seconds() - before;
  EXPECT_LT(tight, 3 * roomy + 2) << "with room " << roomy << " s, waiting for room " << tight << " s";
  EXPECT_LE(fake.most(), 60);
  EXPECT_EQ(statuses.size(), 1u);  // the one line saying that steps wait
}

TEST_F(Script, ManyLongPromptsEndWithAClearMessage) {
  // Each step keeps its own prompt until it runs: 300 of 4 MB do not fit in
  // the interpreter's memory (a smaller one here, to be quick about it).
  options.memory_bytes = 256u << 20;
  const std::string own =
      "async def workflow(ctx):\n"
      "    return str(len(await parallel(agent('x' * 4_000_000) for i in range(300))))\n";
  const std::string report = run(own);
  EXPECT_TRUE(report.starts_with("ERROR: the workflow script ran out of memory (it may use 256.0 MiB); "))
      << report;
  EXPECT_NE(report.find(" agent steps it made and did not run yet hold "), std::string::npos) << report;
  EXPECT_TRUE(fake.inputs().empty());
  // The control: a few such steps run.
  fake.answer = [](const Json&, const engine::CancelCheck&) { return std::string("r"); };
  std::string few = own;
  few.replace(few.find("300"), 3, "3");
  EXPECT_EQ(run(few), "3");
}

TEST_F(Script, TheRelayHoldsNoCapabilities) {
  // The relay's and the script process's capabilities, seen by the kernel
  // while the script waits on a step.
  options.testing.real_modules = true;
  std::map<std::string, std::string> seen;
  fake.answer = [&](const Json& in, const engine::CancelCheck&) {
    std::string pids = in["prompt"];
    for (const char* who : {"script", "relay"}) {
      const std::string pid = pids.substr(0, pids.find(' '));
      pids.erase(0, pids.find(' ') + 1);
      std::string status = read_text("/proc/" + pid + "/status");
      for (const char* field : {"CapEff:", "CapPrm:"}) {
        const auto at = status.find(field);
        seen[std::string(who) + " " + field] = status.substr(at, status.find('\n', at) - at);
      }
    }
    return std::string("seen");
  };
  EXPECT_EQ(run("async def workflow(ctx):\n    return await agent('%d %d' % (os.getpid(), os.getppid()))\n"),
            "seen");
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& [who, field] : seen) EXPECT_TRUE(field.ends_with("\t0000000000000000")) << who << ": " << field;
}

TEST_F(Script, WithoutLandlockAPrivateMountNamespaceElseARefusal) {
  options.testing.landlock_missing = true;
  EXPECT_EQ(run("async def workflow(ctx):\n    return await agent('x')\n"), "report of x");
  options.testing.mount_namespace_missing = true;
  EXPECT_EQ(run("async def workflow(ctx):\n    return 'ran'\n"),
            "ERROR: could not confine the workflow interpreter: script workflows need Landlock or a "
            "private mount namespace, and this system offers neither");
}

TEST_F(Script, ARunawayScriptIsStopped) {
  // The cancel flag ends a script that never awaits.
  std::atomic<bool> cancel{false};
  options.cancelled = [&] { return cancel.load(); };
  options.testing.real_modules = true;
  std::vector<std::string> pids;
  RuntimeOptions o = options;
  o.status = [&](const std::string& s) {
    statuses.push_back(s);
    if (s.starts_with("pids ")) cancel = true;
  };
  const std::string spin =
      "async def workflow(ctx):\n    log('pids %d %d' % (os.getpid(), os.getppid()))\n    while True:\n        pass\n";
  EXPECT_EQ(run_workflow_script(fake.runner(), cwd, spin, "", o), "ERROR: workflow interrupted");
  pids = pids_of(statuses);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_TRUE(process_gone(pids[1]));

  // The CPU limit names itself.
  options.cancelled = nullptr;
  options.cpu_seconds = 1;
  EXPECT_EQ(run("async def workflow(ctx):\n    while True:\n        pass\n"),
            "ERROR: the workflow script used up its CPU time limit of 1 s");
}

TEST_F(Script, TheInterpreterDiesWithTheProgram) {
  // A stand-in for the program runs a spinning script and is killed; the
  // interpreter's processes follow it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t program = ::fork();
  if (program == 0) {
    ::close(report[0]);
    RuntimeOptions o;
    o.testing.real_modules = true;
    o.status = [&](const std::string& s) {
      std::string line = s + "\n";
      (void)!::write(report[1], line.data(), line.size());
    };
    run_workflow_script(fake.runner(), cwd,
                        "async def workflow(ctx):\n    log('pids %d %d' % (os.getpid(), os.getppid()))\n"
                        "    while True:\n        pass\n",
                        "", o);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  auto pids = pids_of({line});
  ASSERT_EQ(pids.size(), 2u) << line;
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_TRUE(process_gone(pids[1]));
}

TEST(StatusThrottle, CutsLongLinesAndSumsUpAFlood) {
  std::vector<std::string> shown;
  StatusThrottle throttle([&](const std::string& s) { shown.push_back(s); });
  const auto t0 = StatusThrottle::Clock::time_point{} + std::chrono::hours(1);
  std::string long_line;
  for (int i = 0; i < 600; ++i) long_line += "é";
  throttle.line(long_line, t0);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(common::cp_count(shown[0]), 500u);
  EXPECT_TRUE(shown[0].ends_with("é…"));
  // 30 more within the same second: 19 shown, 11 counted.
  for (int i = 0; i < 30; ++i) throttle.line("line " + std::to_string(i), t0 + std::chrono::milliseconds(10 * i));
  EXPECT_EQ(shown.size(), 20u);
  EXPECT_EQ(shown.back(), "line 18");
  // The next second opens with the count, then the line.
  throttle.line("later", t0 + std::chrono::milliseconds(1000));
  EXPECT_EQ(std::vector<std::string>(shown.end() - 2, shown.end()),
            (std::vector<std::string>{"… 11 status lines skipped", "later"}));
  for (int i = 0; i < 25; ++i) throttle.line("x", t0 + std::chrono::milliseconds(1100));
  throttle.finish();
  EXPECT_EQ(shown.back(), "… 7 status lines skipped");
  throttle.finish();
  EXPECT_EQ(shown.back(), "… 7 status lines skipped");
}

TEST_F(Script, AFloodOfLogCallsIsBounded) {
  std::string report = run("async def workflow(ctx):\n    for i in range(5000):\n        log('x' * 1000)\n    return 'ok'\n");
  EXPECT_EQ(report, "ok");
  long long shown = 0, skipped = 0;
  for (const std::string& s : statuses) {
    if (s.starts_with("… ")) {
      skipped += std::stoll(s.substr(std::string("… ").size()));
    } else {
      ++shown;
      EXPECT_EQ(common::cp_count(s), 500u);
    }
  }
  EXPECT_EQ(shown + skipped, 5000);
  EXPECT_GT(skipped, 0);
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
