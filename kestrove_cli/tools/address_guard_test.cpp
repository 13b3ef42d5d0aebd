// ctest-label: tools.web
#include "kestrove_cli/tools/address_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace kestrove::tools {
namespace {

struct Case {
  const char* address;
  bool refused;
};

TEST(AddressGuard, Ipv4Table) {
  const Case cases[] = {
      {"0.0.0.0", true},         {"0.255.1.2", true},        {"10.1.2.3", true},
      {"127.0.0.1", true},       {"127.255.255.254", true},  {"169.254.169.254", true},
      {"172.15.255.255", false}, {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.0", false},     {"192.0.0.1", true},        {"192.0.0.8", true},
      {"192.0.0.9", false},      {"192.0.0.10", false},      {"192.0.0.11", true},
      {"192.0.0.170", true},     {"192.0.0.171", true},      {"192.0.0.172", true},
      {"192.0.2.5", true},       {"192.88.99.1", false},     {"192.168.1.1", true},
      {"198.17.255.255", false}, {"198.18.0.1", true},       {"198.19.255.255", true},
      {"198.20.0.0", false},     {"198.51.100.7", true},     {"203.0.113.9", true},
      {"224.0.0.1", true},       {"239.255.255.255", true},  {"240.0.0.1", true},
      {"255.255.255.255", true}, {"100.64.0.1", false},      {"100.127.255.255", false},
      {"100.63.255.255", false}, {"8.8.8.8", false},         {"93.184.216.34", false},
      {"223.255.255.255", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_refused_address(c.address), c.refused) << c.address;
}

TEST(AddressGuard, Ipv6Table) {
  const Case cases[] = {
      {"::", true},
      {"::1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.64.0.1", false},
      {"::127.0.0.1", true},  // IPv4-compatible: outside 2000::/3
      {"64:ff9b::1.2.3.4", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"2001::1", true},
      {"2001:1::1", false},
      {"2001:1::2", false},
      {"2001:1::3", true},
      {"2001:2::1", true},
      {"2001:3::1", false},
      {"2001:4:112::1", false},
      {"2001:4:113::1", true},
      {"2001:20::1", false},
      {"2001:2f::1", false},
      {"2001:30::1", false},
      {"2001:40::1", true},
      {"2001:1ff::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2002::1", true},
      {"3fff::1", true},
      {"3fff:1000::1", false},
      {"2606:4700::1111", false},
      {"2a00:1450:4001::200e", false},
      {"4000::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_refused_address(c.address), c.refused) << c.address;
}

TEST(AddressGuard, TextThatIsNoAddressIsRefused) {
  for (const char* s : {"", "example.com", "1.2.3", "1.2.3.4.5", "256.1.1.1", "::g", "[::1]"})
    EXPECT_TRUE(is_refused_address(s)) << s;
  EXPECT_EQ(canonical_address("::FFFF:c0a8:0101"), "::ffff:192.168.1.1");
  EXPECT_EQ(canonical_address("nope"), "");
}

class GuardHost : public ::testing::Test {
 protected:
  void SetUp() override {
    guard_testing::set_resolver([this](const std::string& host) {
      ++lookups_;
      auto it = answers_.find(host);
      if (it == answers_.end()) return Resolution{{}, "Name or service not known"};
      return it->second;
    });
  }
  void TearDown() override { guard_testing::reset(); }
  std::map<std::string, Resolution> answers_;
  std::atomic<int> lookups_{0};
};

TEST_F(GuardHost, Verdicts) {
  answers_["public.test"] = {{"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}, ""};
  answers_["mixed.test"] = {{"93.184.216.34", "10.0.0.7"}, ""};
  answers_["mapped.test"] = {{"::ffff:192.168.1.1"}, ""};
  answers_["empty.test"] = {{}, ""};

  EXPECT_EQ(guard_host("", 80).reason, "no host in URL");
  EXPECT_EQ(guard_host("nowhere.test", 80).reason, "cannot resolve host: Name or service not known");
  EXPECT_EQ(guard_host("empty.test", 80).reason, "cannot resolve host: no addresses");
  EXPECT_EQ(guard_host("mixed.test", 80).reason,
            "refused internal/link-local address (10.0.0.7) — SSRF guard");
  EXPECT_EQ(guard_host("mapped.test", 80).reason,
            "refused internal/link-local address (::ffff:192.168.1.1) — SSRF guard");

  const GuardVerdict ok = guard_host("public.test", 443);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.addresses,
            (std::vector<std::string>{"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}));

  // Literal addresses are judged as they are, without a look-up.
  const int before = lookups_;
  EXPECT_EQ(guard_host("169.254.169.254", 80).reason,
            "refused internal/link-local address (169.254.169.254) — SSRF guard");
  EXPECT_EQ(guard_host("::1", 80).reason, "refused internal/link-local address (::1) — SSRF guard");
  EXPECT_TRUE(guard_host("100.64.1.1", 80).ok());
  EXPECT_EQ(lookups_, before);
}

TEST_F(GuardHost, LoopbackExemptionIsForOneAddressAndPort) {
  answers_["local.test"] = {{"127.0.0.1"}, ""};
  answers_["local6.test"] = {{"::1"}, ""};
  EXPECT_FALSE(guard_host("127.0.0.1", 4000).ok());
  guard_testing::allow_loopback_port(4000);
  EXPECT_TRUE(guard_host("127.0.0.1", 4000).ok());
  EXPECT_TRUE(guard_host("local.test", 4000).ok());
  EXPECT_FALSE(guard_host("127.0.0.1", 4001).ok());
  EXPECT_FALSE(guard_host("127.0.0.2", 4000).ok());
  EXPECT_FALSE(guard_host("local6.test", 4000).ok());
  guard_testing::reset();
  EXPECT_FALSE(guard_host("127.0.0.1", 4000).ok());
}

TEST(AddressGuardConnect, OnlyApprovedPublicAddresses) {
  const std::vector<std::string> approved{"93.184.216.34", "2606:2800:220:1::1946"};
  EXPECT_TRUE(connect_permitted("93.184.216.34", 80, approved));
  EXPECT_TRUE(connect_permitted("2606:2800:0220:0001:0:0:0:1946", 80, approved));
  // A second look-up that answers differently (DNS rebinding) is not followed.
  EXPECT_FALSE(connect_permitted("93.184.216.35", 80, approved));
  EXPECT_FALSE(connect_permitted("127.0.0.1", 80, approved));
  // Even an approved address is refused when it is internal.
  EXPECT_FALSE(connect_permitted("10.0.0.1", 80, {"10.0.0.1"}));
  EXPECT_FALSE(connect_permitted("garbage", 80, {"garbage"}));
}

TEST(AddressGuardResolve, SystemResolverReadsLiteralsAndReportsFailures) {
  const Resolution lit = system_resolve("127.0.0.1");
  ASSERT_TRUE(lit.error.empty());
  EXPECT_EQ(lit.addresses, std::vector<std::string>{"127.0.0.1"});
  // Numeric forms other programs accept still come out as the address they mean.
  const Resolution shorthand = system_resolve("2130706433");
  ASSERT_TRUE(shorthand.error.empty()) << shorthand.error;
  EXPECT_EQ(shorthand.addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(guard_host("0x7f000001", 80).ok());
}

}  // namespace
}  // namespace kestrove::tools
