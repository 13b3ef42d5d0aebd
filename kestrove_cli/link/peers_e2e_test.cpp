// Peer agents between real headless `kestrove` processes sharing one HOME
// in two folders, with the stand-in service as their model.
// ctest-label: e2e
// ctest-label: link.peers
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "kestrove_cli/link/peers.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using kestrove::testing::FakeService;
using kestrove::testing::home;
using kestrove::testing::make_dir;

class PeersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrove::testing::sign_in_for_tests();
    api_ = make_dir("peer-api-folder");
    web_ = make_dir("peer-web-folder");
  }

  common::ProcessOptions run(const fs::path& folder, std::vector<std::string> args) {
    common::ProcessOptions opt;
    opt.argv = {KESTROVE_PROGRAM};
    for (auto& a : args) opt.argv.push_back(std::move(a));
    opt.cwd = folder.string();
    opt.env_add = {{"HOME", home().string()},
                   {"KESTROVE_API_BASE", service_.base_url()},
                   {"KESTROVE_BROWSER", "off"},
                   {"NO_COLOR", "1"}};
    opt.timeout = 60s;
    return opt;
  }

  // The presence of the session running in folder, once written.
  std::optional<Presence> presence_in(const fs::path& folder) {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      for (fs::directory_iterator it(agents_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        Json j;
        if (!common::try_parse(kestrove::testing::read_text(it->path()), j)) continue;
        auto p = Presence::from_json(j);
        if (p && fs::path(p->cwd) == folder) return p;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  FakeService service_;
  fs::path api_, web_;
};

TEST_F(PeersEndToEnd, AMessageReachesTheOtherProcessesNextModelRequest) {
  const std::string api_match = api_.string();
  const std::string web_match = web_.string();
  service_.set_script(Json::array({
      {{"match", api_match}, {"text", "first task done"}},
      {{"match", api_match}, {"text", "still thinking"}, {"delay_ms", 30000}},
  }));

  // The receiving session exists (its first run stored it) and is busy in
  // its second run while the sender looks for it.
  auto first = common::run_process(run(api_, {"-p", "set things up"}));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::string error;
  common::Child::Pipes quiet;
  quiet.stdout_pipe = false;
  quiet.stderr_pipe = false;
  auto busy = common::Child::spawn(run(api_, {"-c", "-p", "keep going"}), quiet, &error);
  ASSERT_TRUE(busy) << error;
  std::optional<Presence> receiver = presence_in(api_);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->pid, busy->pid());
  EXPECT_EQ(receiver->name.substr(0, 16), "peer-api-folder-");

  service_.append_script(Json::array({
      {{"match", web_match}, {"tool_calls", Json::array({Json{{"name", "list_agents"}, {"arguments", Json::object()}}})}},
      {{"match", web_match},
       {"tool_calls", Json::array({Json{{"name", "send_message"},
                                        {"arguments", {{"to", receiver->name}, {"message", "please rebase on main"}}}}})}},
      {{"match", web_match}, {"text", "told them"}},
  }));
  auto sender = common::run_process(run(web_, {"-p", "ask the api session to rebase"}));
  ASSERT_EQ(sender.exit_code, 0) << sender.out << sender.err;
  const Json requests = service_.requests();
  std::string web_requests;
  for (const Json& r : requests)
    if (r["body"].dump().find(web_match) != std::string::npos) web_requests += r["body"].dump();
  EXPECT_NE(web_requests.find("1 peer agent(s) you can message with send_message:"), std::string::npos);
  EXPECT_NE(web_requests.find(receiver->name + " — peer-api-folder"), std::string::npos) << web_requests;
  EXPECT_NE(web_requests.find("Delivered to " + receiver->name), std::string::npos) << web_requests;
  EXPECT_FALSE(fs::is_empty(inbox_dir(receiver->id)));
  EXPECT_TRUE(list_local(receiver->id).empty()) << "the sender left the directory when it ended";

  // Killed without its exit steps, the receiver stops being listed at once
  // (its process is gone); its inbox stays for the session.
  busy->kill_group(SIGKILL);
  busy->wait();
  EXPECT_TRUE(list_local().empty());
  EXPECT_FALSE(fs::exists(agents_dir() / (receiver->id + ".json"))) << "a dead process's presence is pruned";
  EXPECT_FALSE(fs::is_empty(inbox_dir(receiver->id)));

  // The session's next run takes the message into its first model request.
  service_.append_script(Json::array({{{"match", api_match}, {"text", "rebasing now"}}}));
  const std::size_t before = service_.requests().size();
  auto next = common::run_process(run(api_, {"-c", "-p", "carry on"}));
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  const Json after = service_.requests();
  ASSERT_GT(after.size(), before);
  const std::string sent = after[before]["body"].dump();
  const std::string sender_name = "peer-web-folder-";
  EXPECT_NE(sent.find("[message from peer agent '" + sender_name), std::string::npos) << sent;
  EXPECT_NE(sent.find("please rebase on main"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[/message — reply with send_message(to='" + sender_name), std::string::npos) << sent;
  EXPECT_NE(next.out.find("rebasing now"), std::string::npos) << next.out;
  EXPECT_NE((next.out + next.err).find("message from peer-web-folder-"), std::string::npos) << next.out << next.err;
  EXPECT_FALSE(fs::exists(inbox_dir(receiver->id))) << "taken, and the inbox left with the session";
}

}  // namespace
}  // namespace kestrove::link
