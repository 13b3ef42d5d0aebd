// ctest-label: desktop.sidecars
// The sidecar steps and commands against a stand-in `kestrove` script that
// records every run (desktop/testing/fake-kestrove).
#include "desktop/shell/core_sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/test_env.hpp"
#include "desktop/testing/fake_core.hpp"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;
namespace xt = kestrove::desktop::testing;
using namespace std::chrono_literals;
using kestrove::testing::home;
using kestrove::testing::write_text;

using Run = xt::FakeRun;
std::vector<Run> runs() { return xt::fake_runs(); }

std::vector<std::string> run_args() {
  std::vector<std::string> out;
  for (const auto& r : runs()) out.push_back(r.args);
  return out;
}

// The runs once n of them have written their line (a started child writes
// its own a moment later).
std::vector<Run> runs(std::size_t n) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       runs().size() < n && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  return runs();
}

std::vector<std::string> run_args(std::size_t n) {
  runs(n);
  return run_args();
}

bool alive(pid_t pid) { return !kestrove::testing::live_group_members(pid).empty(); }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SidecarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrove::testing::become_subreaper();  // the prefetch's orphan is reaped here once killed
    resources_ = home() / "resources";
    xt::place_fake_core(resources_);
    s_.state = std::make_shared<SidecarState>();
    s_.find_core_binary = [this] { return first_existing(core_candidates(resources_, std::nullopt, nullptr)); };
  }
  void TearDown() override {
    stop_all_sidecars(*s_.state);
    for (const auto& r : runs()) ::kill(-r.pid, SIGKILL), ::kill(r.pid, SIGKILL);
    kestrove::testing::reap_ended_children();
  }
  void sign_in() { write_text(home() / "fake-signed-in", ""); }
  std::optional<ChildRecord> agent() { return s_.state->local_agent.with([](auto& a) { return a; }); }

  fs::path resources_;
  Sidecars s_;
};

TEST(SidecarLookup, OnlyTheInstalledProgramUnlessTheDevelopmentLookupIsOn) {
  EXPECT_EQ(core_candidates("/opt/k/lib", std::nullopt, "/usr/bin:/bin"),
            (std::vector<fs::path>{"/opt/k/lib/kestrove"}));
  EXPECT_EQ(core_candidates("/opt/k/lib", fs::path("/src/build"), "/a::/b"),
            (std::vector<fs::path>{"/opt/k/lib/kestrove", "/src/build/kestrove", "/a/kestrove", "/b/kestrove"}));
  EXPECT_EQ(core_candidates("/opt/k/lib", fs::path("/src/build"), nullptr),
            (std::vector<fs::path>{"/opt/k/lib/kestrove", "/src/build/kestrove"}));
  EXPECT_EQ(core_candidates("", std::nullopt, nullptr), std::vector<fs::path>{});
}

TEST_F(SidecarsTest, AFolderNamedKestroveIsTakenAndFailsToStartWithTheSystemsError) {
  const auto bin = kestrove::testing::make_dir("path-entry");
  fs::create_directories(bin / "kestrove");
  s_.find_core_binary = [&] { return first_existing(core_candidates(home() / "none", home() / "dev", bin.c_str())); };
  EXPECT_EQ(s_.find_core_binary(), bin / "kestrove");
  const auto login = login_local_agent(s_);
  EXPECT_EQ(login.error, "could not start sign-in: Permission denied (os error 13)");
  EXPECT_EQ(start_folder_host(s_, "/tmp"), "");
}

TEST_F(SidecarsTest, WithoutTheProgramNothingStarts) {
  s_.find_core_binary = [] { return std::nullopt; };
  EXPECT_EQ(start_local_agent(s_, "").error, "kestrove core binary not found");
  EXPECT_EQ(login_local_agent(s_).error, "kestrove core binary not found");
  EXPECT_EQ(start_folder_host(s_, "/tmp"), "");
  auto_start_local_agent(s_);
  start_offline_host(s_);
  prefetch_models(s_);
  EXPECT_FALSE(local_agent_status(s_));
  EXPECT_TRUE(runs().empty());
}

TEST_F(SidecarsTest, ThePrefetchCanBeSwitchedOff) {
  for (const char* off : {"off", " OFF ", "0", "false", "no"}) {
    ::setenv("KESTROVE_MODEL_PREFETCH", off, 1);
    prefetch_models(s_);
  }
  ::unsetenv("KESTROVE_MODEL_PREFETCH");
  EXPECT_TRUE(runs().empty());
  ::setenv("KESTROVE_MODEL_PREFETCH", "on", 1);
  prefetch_models(s_);
  ::unsetenv("KESTROVE_MODEL_PREFETCH");
  EXPECT_EQ(runs(1).size(), 1u);  // any other value leaves it on
}

TEST_F(SidecarsTest, WhoamiDecidesTheSignInAndIsEndedPastItsLimit) {
  const auto binary = resources_ / "kestrove";
  EXPECT_FALSE(core_signed_in(binary));
  sign_in();
  EXPECT_TRUE(core_signed_in(binary));
  write_text(home() / "fake-whoami-delay", "30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core_signed_in(binary, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(eventually([&] { return !alive(runs().back().pid); })) << "the slow whoami was left running";
  EXPECT_EQ(run_args(), (std::vector<std::string>{"whoami", "whoami", "whoami"}));
}

TEST_F(SidecarsTest, LocalAgentStartsOnceForWhicheverRootAndStops) {
  // Signed out: the page is told to sign in, and no agent starts.
  EXPECT_EQ(start_local_agent(s_, "").value, "login_required");
  EXPECT_FALSE(local_agent_status(s_));
  sign_in();
  const auto first = start_local_agent(s_, "");
  EXPECT_EQ(first.value, "running");
  EXPECT_FALSE(first.error);
  // Running: another root changes nothing.
  EXPECT_EQ(start_local_agent(s_, "/elsewhere").value, "running");
  EXPECT_TRUE(local_agent_status(s_));
  EXPECT_EQ(run_args(3), (std::vector<std::string>{"whoami", "whoami", "code-host"}));
  const pid_t pid = agent()->pid;
  EXPECT_EQ(runs().back().pid, pid);

  // Ended on its own: the status says so and the slot is emptied.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !local_agent_status(s_); }));
  EXPECT_FALSE(agent());

  const auto root = kestrove::testing::make_dir("project with space");
  EXPECT_EQ(start_local_agent(s_, root.string()).value, "running");
  EXPECT_EQ(runs(5).back().args, "code-host --cwd " + root.string());
  const pid_t second = agent()->pid;
  stop_local_agent(s_);
  EXPECT_FALSE(agent());
  EXPECT_FALSE(alive(second));
  EXPECT_FALSE(local_agent_status(s_));
  stop_local_agent(s_);  // none: nothing happens
}

TEST_F(SidecarsTest, TwoStartsAtOnceStartOneAgent) {
  sign_in();
  write_text(home() / "fake-whoami-delay", "0.5");
  std::vector<SidecarAnswer> answers(3);
  std::thread a([&] { answers[0] = start_local_agent(s_, ""); });
  std::thread b([&] { answers[1] = start_local_agent(s_, "/x"); });
  std::thread c([&] { auto_start_local_agent(s_); });
  a.join();
  b.join();
  c.join();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answers[0].value, "running");
  EXPECT_EQ(answers[1].value, "running");
  int agents = 0;
  for (const auto& r : runs()) agents += r.args.rfind("code-host", 0) == 0;
  EXPECT_EQ(agents, 1) << ::testing::PrintToString(run_args());
}

TEST_F(SidecarsTest, AutoStartOnlyWhenSignedIn) {
  auto_start_local_agent(s_);
  EXPECT_FALSE(agent());
  sign_in();
  auto_start_local_agent(s_);
  ASSERT_TRUE(agent());
  auto_start_local_agent(s_);  // one already runs
  EXPECT_EQ(run_args(4), (std::vector<std::string>{"whoami", "whoami", "code-host", "whoami"}));
}

TEST_F(SidecarsTest, OfflineHostStartsAfterTheStalePortFileIsGoneAndOnlyOnce) {
  const auto port_file = home() / ".kestrove/code-host.port";
  write_text(port_file, "1234");  // left by a host killed in an earlier run
  // Started from a thread that ends at once: the host outlives that thread.
  std::thread([&] { start_offline_host(s_); }).join();
  const auto host = s_.state->offline_host.with([](auto& h) { return h; });
  ASSERT_TRUE(host);
  ASSERT_EQ(runs(1).size(), 1u);
  EXPECT_EQ(runs()[0].args, "code-host --local-serve");
  EXPECT_FALSE(runs()[0].had_port_file) << "the old port file was still there";
  EXPECT_TRUE(eventually([&] { return kestrove::testing::read_text(port_file) == "47001"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(host->pid));

  // Still running: nothing starts and the port file stays.
  start_offline_host(s_);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(fs::exists(port_file));

  // Ended: the next start deletes the file again and starts a new host.
  ::kill(host->pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(host->pid); }));
  write_text(home() / "fake-port", "47002");
  start_offline_host(s_);
  ASSERT_EQ(runs(2).size(), 2u);
  EXPECT_FALSE(runs()[1].had_port_file);
  EXPECT_TRUE(eventually([&] { return kestrove::testing::read_text(port_file) == "47002"; }));
}

TEST_F(SidecarsTest, FolderHostsRunOnTheChosenPortsOnePerRequest) {
  const auto folder = kestrove::testing::make_dir("site");
  const std::string a = start_folder_host(s_, folder.string());
  const std::string b = start_folder_host(s_, folder.string());
  ASSERT_EQ(a.rfind("http://127.0.0.1:", 0), 0u) << a;
  ASSERT_EQ(b.rfind("http://127.0.0.1:", 0), 0u) << b;
  EXPECT_NE(a, b);
  const auto port_a = a.substr(a.rfind(':') + 1), port_b = b.substr(b.rfind(':') + 1);
  // The two hosts note their starts themselves, in whichever order they ran.
  auto started = run_args(2);
  std::vector<std::string> wanted = {"code-host --local-serve --cwd " + folder.string() + " --port " + port_a,
                                     "code-host --local-serve --cwd " + folder.string() + " --port " + port_b};
  std::sort(started.begin(), started.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(started, wanted);
  EXPECT_EQ(s_.state->folder_hosts.with([](auto& l) { return l.size(); }), 2u);
  EXPECT_FALSE(fs::exists(home() / ".kestrove/code-host.port")) << "a folder host must not claim the port file";
}

TEST_F(SidecarsTest, LoginAnswersByItsExitStatus) {
  EXPECT_EQ(login_local_agent(s_).error, "sign-in did not complete");
  write_text(home() / "fake-login-ok", "");
  const auto ok = login_local_agent(s_);
  EXPECT_EQ(ok.value, "ok");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(run_args(), (std::vector<std::string>{"login", "login"}));
  EXPECT_FALSE(local_agent_status(s_)) << "signing in starts nothing by itself";
}

TEST_F(SidecarsTest, StopAllEndsTheKeptChildrenButNotThePrefetch) {
  sign_in();
  auto_start_local_agent(s_);
  start_offline_host(s_);
  start_folder_host(s_, "/tmp");
  start_folder_host(s_, "/tmp");
  prefetch_models(s_);
  ASSERT_EQ(runs(6).size(), 6u);  // whoami and five children
  std::this_thread::sleep_for(200ms);
  for (const auto& r : runs()) {
    if (r.args != "whoami") {
      EXPECT_TRUE(alive(r.pid)) << r.args;
    }
  }

  stop_all_sidecars(*s_.state);

  for (const auto& r : runs()) {
    if (r.args == "whoami") continue;
    if (r.args == "models pull all") {
      EXPECT_TRUE(alive(r.pid)) << "the prefetch was stopped";
    } else {
      EXPECT_FALSE(alive(r.pid)) << r.args << " outlived the stop";
    }
  }
  EXPECT_FALSE(agent());
  EXPECT_FALSE(s_.state->offline_host.with([](auto& h) { return h.has_value(); }));
  EXPECT_TRUE(s_.state->folder_hosts.with([](auto& l) { return l.empty(); }));
}

// A child leading its own process group, with a grandchild in it.
ChildRecord spawn_group() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", "sleep 300 & sleep 300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return {pid, false};
}

TEST(Sidecars, StopAllKillsAndReapsEveryGroupAndEmptiesTheSlots) {
  kestrove::testing::become_subreaper();  // the killed shells' orphans are reaped here
  SidecarState state;
  const ChildRecord agent = spawn_group(), host = spawn_group(), f1 = spawn_group(), f2 = spawn_group();
  state.local_agent.with([&](auto& s) { s = agent; });
  state.offline_host.with([&](auto& s) { s = host; });
  state.folder_hosts.with([&](auto& l) { l = {f1, f2}; });
  usleep(200 * 1000);  // let each shell start its grandchild

  stop_all_sidecars(state);

  for (const auto& c : {agent, host, f1, f2}) {
    EXPECT_EQ(::waitpid(c.pid, nullptr, WNOHANG), -1) << "already reaped: " << c.pid;
    EXPECT_TRUE(kestrove::testing::wait_group_gone(c.pid, std::chrono::seconds(5)))
        << "group " << c.pid << " outlived the stop";
  }
  EXPECT_FALSE(state.local_agent.with([](auto& s) { return s.has_value(); }));
  EXPECT_FALSE(state.offline_host.with([](auto& s) { return s.has_value(); }));
  EXPECT_TRUE(state.folder_hosts.with([](auto& l) { return l.empty(); }));

  stop_all_sidecars(state);  // nothing left: nothing happens
}

TEST(Sidecars, ChildThatEndedAlreadyIsOnlyReaped) {
  ChildRecord c = spawn_group();
  ::kill(-c.pid, SIGKILL);
  usleep(100 * 1000);
  kill_and_wait(c);
  EXPECT_TRUE(c.waited);
  kill_and_wait(c);  // a second time does nothing
}

TEST(Sidecars, FreeLocalPortCanBeBound) {
  const auto port = free_local_port();
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace kestrove::desktop
