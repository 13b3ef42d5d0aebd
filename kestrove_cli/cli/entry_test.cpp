#include "kestrove_cli/cli/entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kestrove_cli/cli/cli_test_support.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

using kestrove::cli::testing::ScopedEnv;
using kestrove::testing::home;
using kestrove::testing::write_text;

std::string env_or(const char* name, const char* absent = "<absent>") {
  const char* v = std::getenv(name);
  return v ? v : absent;
}

TEST(CaBundle, PointsTheVariablesAtAShippedBundleOnlyWhenNeeded) {
  const auto bundle = home() / "cacert.pem";
  write_text(bundle, "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    const char* ssl_before;       // nullptr: absent
    const char* requests_before;  // nullptr: absent
    bool bundle_exists;
    std::string ssl_after;
    std::string requests_after;
  };
  const std::string b = bundle.string();
  const std::vector<Case> cases = {
      {nullptr, nullptr, true, b, b},
      {"", nullptr, true, b, b},                    // empty counts as unset
      {nullptr, "", true, b, ""},                   // present, even empty: kept
      {nullptr, "/other.pem", true, b, "/other.pem"},
      {"/mine.pem", nullptr, true, "/mine.pem", "<absent>"},
      {nullptr, nullptr, false, "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", c.ssl_before);
    env.set("REQUESTS_CA_BUNDLE", c.requests_before);
    ensure_ca_bundle(c.bundle_exists ? std::optional(bundle) : std::optional(home() / "none.pem"));
    EXPECT_EQ(env_or("SSL_CERT_FILE"), c.ssl_after);
    EXPECT_EQ(env_or("REQUESTS_CA_BUNDLE"), c.requests_after);
  }
  ScopedEnv env("SSL_CERT_FILE", nullptr);
  ensure_ca_bundle(std::nullopt);
  EXPECT_EQ(env_or("SSL_CERT_FILE"), "<absent>");
}

TEST(ErrorTypeName, LastComponentOfTheClassName) {
  EXPECT_EQ(error_type_name(engine::NotLoggedIn("x")), "NotLoggedIn");
  EXPECT_EQ(error_type_name(std::runtime_error("x")), "runtime_error");
  const std::exception& base = std::invalid_argument("x");
  EXPECT_EQ(error_type_name(base), "invalid_argument");
}

}  // namespace
}  // namespace kestrove::cli
