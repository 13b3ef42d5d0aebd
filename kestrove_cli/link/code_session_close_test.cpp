// ctest-label: link.code
// A Code session closed while its connection is still being announced (a
// user who quits right after start, or disconnects at once): the session
// ends cleanly, whatever point of the announcement the close meets.
#include "kestrove_cli/link/code_session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

TEST(CodeSessionClose, DestroyedRightAfterConnecting) {
  testing::FakeService service;
  testing::ScopedEnv env;
  env.set("KESTROVE_TWI_ISSUER", service.base_url().c_str());
  env.set("KESTROVE_API_BASE", service.base_url().c_str());
  account::reload_auth_settings();
  account::login_password("dev@example.com", "correct horse battery");
  CodeSessionOptions o;
  o.cwd = testing::make_dir("shop-app").string();
  // Each round leaves the close a different moment of the announcement
  // (registration, heartbeat start, the outbox flush) to meet.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto session = std::make_unique<CodeSession>(o);
    session->activity("message", Json{{"role", "user"}, {"content", "queued before the link"}});
    session->connect();
    session.reset();
  }
  account::reload_auth_settings();
}

}  // namespace
}  // namespace kestrove::link
