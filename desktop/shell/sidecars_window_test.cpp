// ctest-label: desktop.sidecars
// The sidecars of the real program in a real window: the program installed
// with a stand-in `kestrove` in its library folder, started, closed and
// killed as a user or a crash would; and the five sidecar commands called
// by a page through the command bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "desktop/testing/driver_process.hpp"
#include "desktop/testing/page_reports.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/test_env.hpp"
#include "desktop/testing/fake_core.hpp"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using kestrove::testing::home;
namespace xt = kestrove::desktop::testing;

using Run = xt::FakeRun;
std::vector<Run> runs() { return xt::fake_runs(); }

// The run whose arguments are args, the nth of them (from 0), waiting for it.
std::optional<Run> wait_run(const std::string& args, std::size_t nth = 0, std::chrono::milliseconds limit = 30s) {
  std::optional<Run> found;
  xt::eventually(
      [&] {
        std::size_t seen = 0;
        for (const auto& r : runs())
          if (r.args == args && seen++ == nth) found = r;
        return found.has_value();
      },
      limit);
  return found;
}

bool alive(pid_t pid) { return !kestrove::testing::live_group_members(pid).empty(); }

// The program as the install step lays it out: bin/kestrove-desktop and
// lib/kestrove-desktop/kestrove (here the stand-in).
fs::path install_layout() {
  const fs::path root = home() / "app";
  fs::create_directories(root / "bin");
  const fs::path built = kestrove::testing::binary_dir() / "desktop/kestrove-desktop";
  std::error_code ec;
  fs::create_hard_link(built, root / "bin/kestrove-desktop", ec);  // the program finds its folder from its own path
  if (ec) fs::copy_file(built, root / "bin/kestrove-desktop");
  xt::place_fake_core(root / "lib/kestrove-desktop");
  return root / "bin/kestrove-desktop";
}

std::unique_ptr<common::Child> start(const fs::path& program) {
  common::ProcessOptions o;
  o.argv = {program.string()};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = home().string();
  common::Child::Pipes pipes;
  pipes.stdout_pipe = false;
  pipes.stderr_pipe = false;
  auto child = common::Child::spawn(o, pipes);
  if (!child) throw std::runtime_error("cannot start the program");
  return child;
}

class SidecarWindow : public ::testing::Test {
 protected:
  void SetUp() override { kestrove::testing::become_subreaper(); }
  void TearDown() override {
    for (const auto& r : runs()) ::kill(-r.pid, SIGKILL), ::kill(r.pid, SIGKILL);
    kestrove::testing::reap_ended_children();
  }
};

TEST_F(SidecarWindow, ClosingTheWindowEndsTheHostsButNotThePrefetchAndACrashEndsThemToo) {
  const fs::path program = install_layout();
  kestrove::testing::write_text(home() / "fake-signed-in", "");
  const fs::path port_file = home() / ".kestrove/code-host.port";
  kestrove::testing::write_text(port_file, "1234");  // left behind by an earlier run

  auto desktop = start(program);
  const auto agent = wait_run("code-host");
  const auto host = wait_run("code-host --local-serve");
  const auto prefetch = wait_run("models pull all");
  ASSERT_TRUE(agent && host && prefetch) << kestrove::testing::read_text(home() / "fake-kestrove.log");
  EXPECT_TRUE(wait_run("whoami"));
  EXPECT_FALSE(host->had_port_file) << "the offline host started before the old port file was deleted";
  EXPECT_TRUE(xt::eventually([&] { return kestrove::testing::read_text(port_file) == "47001"; }, 10s));
  const auto log = home() / ".local/state/com.kestrove.desktop/logs/Kestrove.log";
  EXPECT_TRUE(xt::eventually(
      [&] {
        const auto text = kestrove::testing::read_text(log);
        return text.find("[kestrove_desktop_lib::core_sidecar][INFO] core_sidecar: local agent (code-host) started") !=
                   std::string::npos &&
               text.find("core_sidecar: offline local code host starting") != std::string::npos &&
               text.find("core_sidecar: prefetching on-device models in background") != std::string::npos;
      },
      10s))
      << kestrove::testing::read_text(log);

  const auto id = xt::wait_window("^Kestrove$", 30s);
  ASSERT_TRUE(id);
  // On a loaded machine the key can reach the window manager before the
  // window has the focus and be lost: while the program runs, the close is
  // asked again every few seconds, and its end is what the test waits for.
  const auto asked = std::chrono::steady_clock::now();
  while (desktop->running() && std::chrono::steady_clock::now() - asked < 90s) {
    int status = 0;  // a window already gone makes xdotool fail, harmlessly
    xt::x_tool({"xdotool", "windowactivate", "--sync", std::to_string(*id), "key", "alt+F4"}, &status);
    xt::eventually([&] { return !desktop->running(); }, 5s);
  }
  EXPECT_FALSE(desktop->running());
  EXPECT_EQ(desktop->exit_code(), 0);
  EXPECT_FALSE(alive(agent->pid)) << "the local agent outlived the program";
  EXPECT_FALSE(alive(host->pid)) << "the offline host outlived the program";
  EXPECT_TRUE(alive(prefetch->pid)) << "the model prefetch was stopped";

  // A crash: nothing stops the children but the kernel's parent-death signal.
  desktop = start(program);
  const auto agent2 = wait_run("code-host", 1);
  const auto host2 = wait_run("code-host --local-serve", 1);
  ASSERT_TRUE(agent2 && host2);
  // The host has written its port file (a busy machine can take a while).
  ASSERT_TRUE(xt::eventually([&] { return kestrove::testing::read_text(port_file) == "47001"; }, 10s));
  ::kill(desktop->pid(), SIGKILL);
  desktop->wait();
  EXPECT_TRUE(xt::eventually([&] { return !alive(agent2->pid) && !alive(host2->pid); }, 10s))
      << "children outlived a killed program";
  EXPECT_TRUE(fs::exists(port_file)) << "a killed host cannot remove its port file";

  // The next start deletes the stale port file before its offline host starts.
  desktop = start(program);
  const auto host3 = wait_run("code-host --local-serve", 2);
  ASSERT_TRUE(host3);
  EXPECT_FALSE(host3->had_port_file);
  ::kill(desktop->pid(), SIGKILL);
  desktop->wait();
}

TEST_F(SidecarWindow, ThePageReachesTheSidecarCommandsThroughTheBridge) {
  const fs::path resources = home() / "resources";
  xt::place_fake_core(resources);
  kestrove::testing::write_text(home() / "fake-login-ok", "");
  const fs::path folder = kestrove::testing::make_dir("project");

  xt::PageReports reports;
  xt::Driver driver({"bridge", reports.port(), "sidecars", "folder=" + folder.string()},
                    {{"KESTROVE_TEST_RESOURCE_DIR", resources.string()}});
  const json r = reports.wait("report");
  ASSERT_TRUE(r.is_object()) << driver.err();
  EXPECT_EQ(r["status0"], (json{{"ok", false}}));
  EXPECT_EQ(r["signedOut"], (json{{"ok", "login_required"}}));
  EXPECT_EQ(r["login"], (json{{"ok", "ok"}}));
  EXPECT_EQ(r["start"], (json{{"ok", "running"}}));
  EXPECT_EQ(r["again"], (json{{"ok", "running"}}));
  EXPECT_EQ(r["status1"], (json{{"ok", true}}));
  const std::string address = r["folderHost"].value("ok", "");
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << r.dump();
  EXPECT_TRUE(r["badRoot"].contains("err")) << r.dump();
  EXPECT_TRUE(r["noFolder"].contains("err")) << r.dump();
  EXPECT_EQ(r["stop"], (json{{"ok", nullptr}}));
  EXPECT_EQ(r["status2"], (json{{"ok", false}}));
  EXPECT_EQ(r["stopAgain"], (json{{"ok", nullptr}}));

  std::vector<std::string> args;
  for (const auto& run : runs()) args.push_back(run.args);
  const std::string port = address.substr(address.rfind(':') + 1);
  EXPECT_EQ(args, (std::vector<std::string>{"whoami", "login", "whoami", "code-host",
                                            "code-host --local-serve --cwd " + folder.string() + " --port " + port}));
}

}  // namespace
}  // namespace kestrove::desktop
