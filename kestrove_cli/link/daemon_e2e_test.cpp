// The real `kestrove daemon` against the relay stand-in: a surface starts a
// session in an allowed folder, another folder is refused, Ctrl-C stops it.
// ctest-label: e2e
// ctest-label: link.daemon
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using testing::home;
using testing::shell_quote;
using testing_support::wait_until;

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_stand_in(service_, env_);
  }

  std::map<std::string, std::string> child_env() const {
    return {{"HOME", home().string()},
            {"KESTROVE_API_BASE", service_.base_url()},
            {"KESTROVE_TWI_ISSUER", service_.base_url()},
            {"KESTROVE_BROWSER", "off"},
            {"KESTROVE_DISABLE_AUTOUPDATE", "1"},
            {"NO_COLOR", "1"}};
  }

  std::vector<Json> events(const std::string& name) { return service_.relay_events(name); }

  testing::FakeService service_;
  testing::ScopedEnv env_;
};

TEST_F(DaemonEndToEnd, WithoutFoldersItExplainsAndExits2) {
  common::ProcessOptions o;
  o.argv = {KESTROVE_PROGRAM, "daemon", "--allow", (home() / "missing").string(), "--allow"};
  o.env_add = child_env();
  o.timeout = 30s;
  auto r = common::run_process(o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "No allowed directories. The daemon only runs web-initiated sessions in\n"
                   "directories you explicitly allow. Pass --allow <dir> (repeatable), or add\n"
                   "  {\"allow\": [\"/path/to/repo\", \"…\"]}\n"
                   "to " + (home() / ".kestrove" / "daemon.json").string() + ".\n");

  // Folders but nobody signed in.
  o.argv = {KESTROVE_PROGRAM, "daemon", "--allow", home().string()};
  r = common::run_process(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("Not signed in. Run kestrove login first.\n")) << r.err;
}

TEST_F(DaemonEndToEnd, StartsAWebSessionAndStopsOnCtrlC) {
  account::login_password("dev@example.com", "correct horse battery");
  const fs::path repo = fs::canonical(testing::make_dir("web-repo"));
  const fs::path other = fs::canonical(testing::make_dir("private"));
  testing::write_text(home() / ".kestrove" / "daemon.json", R"({"allow": ["~/web-repo"]})");
  service_.set_script(Json::array({{{"text", "hello from the daemon"}}}));

  const fs::path err = home() / "daemon-err.txt";
  common::ProcessOptions o;
  o.shell_command = "exec " + shell_quote(KESTROVE_PROGRAM) + " daemon 2>" + shell_quote(err.string());
  o.env_add = child_env();
  common::Child::Pipes pipes;
  pipes.stdout_pipe = false;
  pipes.stderr_pipe = false;
  std::string error;
  auto child = common::Child::spawn(o, pipes, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(wait_until([&] { return testing::read_text(err).find("● daemon online") != std::string::npos; }))
      << testing::read_text(err);
  EXPECT_TRUE(testing::read_text(err).starts_with("Kestrove daemon — allowed directories:\n  • " + repo.string() +
                                                  "\n"))
      << testing::read_text(err);

  auto emit = [&](const std::string& event, const Json& data) { service_.relay_emit(event, data); };
  emit("code.session.start", {{"session_id", "web-e2e"}, {"prompt", "say hello"}});
  ASSERT_TRUE(wait_until([&] {
    for (const Json& a : events("code.activity"))
      if (a["kind"] == "message" && a["payload"]["content"] == "hello from the daemon") return true;
    return false;
  })) << testing::read_text(err);
  EXPECT_EQ(events("code.session.register").at(0)["session_id"], "web-e2e");
  EXPECT_EQ(events("device.register").at(0)["dirs"], Json::array({repo.string()}));

  emit("code.session.start", {{"session_id", "web-2"}, {"prompt", "look around"}, {"dir", other.string()}});
  ASSERT_TRUE(wait_until([&] {
    return testing::read_text(err).find("rejected web session in non-allowed dir: " + other.string() + "\n") !=
           std::string::npos;
  }));

  ::kill(child->pid(), SIGINT);
  EXPECT_EQ(child->wait(), 0);
  const std::string text = testing::read_text(err);
  EXPECT_NE(text.find("▶ web session web-e2e in " + repo.string() + "  · say hello\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\ndaemon stopped\n")) << text;
  // The run's agent left the peer directory as the daemon ended.
  bool presence_left = false;
  std::error_code ec;
  for (fs::directory_iterator it(home() / ".kestrove" / "agents", ec), end; !ec && it != end; it.increment(ec))
    presence_left |= it->path().extension() == ".json";
  EXPECT_FALSE(presence_left);
}

}  // namespace
}  // namespace kestrove::link
