// Signature checks with keys made at test time: our own signer for both
// algorithms and Debian's minisign, and the ways a signature must fail.
#include "desktop/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/process.hpp"
#include "desktop/updater/test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::updater {
namespace {

using testing::TestKey;

const std::string PACKAGE = std::string("package bytes\0with a zero", 25);

// The signature file with one of its four lines replaced.
std::string with_line(const std::string& file, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < file.size()) {
    auto nl = file.find('\n', pos);
    lines.push_back(file.substr(pos, nl - pos));
    pos = nl + 1;
  }
  lines[index] = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::optional<std::string> check(const TestKey& key, const std::string& sig_text, const std::string& data) {
  const auto k = parse_minisign_key(key.pubkey_b64());
  EXPECT_TRUE(k);
  std::string error;
  const auto sig = parse_minisign_signature(sig_text, &error);
  if (!sig) return "parse: " + error;
  const auto path = kestrove::testing::home() / "package";
  kestrove::testing::write_text(path, data);
  auto from_file = verify_minisign_file(*k, *sig, path);
  EXPECT_EQ(from_file, verify_minisign(*k, *sig, data)) << "file and memory checks agree";
  return from_file;
}

TEST(Minisign, BothAlgorithmsVerifyAndEveryTamperingFails) {
  const TestKey key, other;
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    const std::string good = key.sign(PACKAGE, prehashed);
    EXPECT_EQ(check(key, good, PACKAGE), std::nullopt);
    EXPECT_EQ(check(key, common::base64_encode(good), PACKAGE), std::nullopt) << "Base64 of the file";
    EXPECT_EQ(check(key, good, PACKAGE + "x"), "the update's signature does not match its contents");
    EXPECT_EQ(check(key, good, ""), "the update's signature does not match its contents");

    // Another key: its id differs.
    const auto wrong = check(key, other.sign(PACKAGE, prehashed), PACKAGE);
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->starts_with("the update was signed with another key (key id ")) << *wrong;

    // Another key that claims our id: the signature itself fails.
    TestKey forger;
    std::memcpy(forger.id, key.id, 8);
    EXPECT_EQ(check(key, forger.sign(PACKAGE, prehashed), PACKAGE),
              "the update's signature does not match its contents");

    // The trusted comment changed after signing.
    EXPECT_EQ(check(key, with_line(good, 2, "trusted comment: timestamp:1800000000\tfile:update.tar.gz"), PACKAGE),
              "the signature's trusted comment was not signed with the update key");
    // The algorithm flipped: ED over the bytes or Ed over the hash.
    const auto line1 = good.substr(good.find('\n') + 1);
    auto raw = *common::base64_decode(line1.substr(0, line1.find('\n')));
    raw[1] = prehashed ? 'd' : 'D';
    EXPECT_EQ(check(key, with_line(good, 1, common::base64_encode(raw)), PACKAGE),
              "the update's signature does not match its contents");
  }
}

TEST(Minisign, MalformedFilesAreRefusedWithAReason) {
  const TestKey key;
  const std::string good = key.sign(PACKAGE);
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "the update's signature is not a minisign signature"},
      {"not base64", "%%%", "the update's signature is not a minisign signature"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2)), "the update's signature is not a minisign signature"},
      {"no trusted prefix", with_line(good, 2, "comment: x"), "the update's signature is not a minisign signature"},
      {"short signature", with_line(good, 1, common::base64_encode("EDshort")), "the update's signature is not a minisign signature"},
      {"unknown algorithm", with_line(good, 1, common::base64_encode("XX" + std::string(72, 'a'))),
       "the update's signature uses an unknown algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(parse_minisign_signature(c.text, &error));
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_FALSE(parse_minisign_key("untrusted comment: x\nAAAA\n", &error));
  EXPECT_EQ(error, "the update key is not a minisign public-key file");
  EXPECT_FALSE(parse_minisign_key(common::base64_encode("untrusted comment: x\n" +
                                                        common::base64_encode("XY" + std::string(40, 'k')) + "\n"),
                                  &error));
  EXPECT_EQ(error, "the update key is not an Ed25519 minisign key");
  EXPECT_TRUE(parse_minisign_key(key.pubkey_file()));
}

TEST(Minisign, TheSignedVersionIsTheTrustedCommentsOneVersionField) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"version:0.3.54", "0.3.54"},
      {"timestamp:1700000000\tfile:update.tar.gz\tversion:1.2.3-rc.1+7\thashed", "1.2.3-rc.1+7"},
      {"timestamp:1700000000 version:2.0.0", "2.0.0"},
      {"timestamp:1700000000\tfile:update.tar.gz", std::nullopt},
      {"file:version:9.9.9", std::nullopt},
      {"release version:", std::nullopt},
      {"version:1.0.0 version:9.9.9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, version] : cases) {
    MinisignSignature sig;
    sig.trusted_comment = comment;
    EXPECT_EQ(signed_version(sig), version) << comment;
  }
}

// Debian's minisign makes the key pair and both kinds of signature.
TEST(Minisign, SignaturesOfTheMinisignProgramVerify) {
  const auto dir = kestrove::testing::make_dir("keys");
  auto run = [&](std::vector<std::string> argv) {
    common::ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = dir.string();
    o.timeout = std::chrono::seconds(30);
    const auto r = common::run_process(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  kestrove::testing::write_text(dir / "update.tar.gz", PACKAGE);
  run({"minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec"});
  run({"minisign", "-S", "-s", "key.sec", "-m", "update.tar.gz", "-t", "release 0.3.54"});
  run({"minisign", "-S", "-l", "-s", "key.sec", "-m", "update.tar.gz", "-x", "legacy.minisig"});
  const auto key = parse_minisign_key(kestrove::testing::read_text(dir / "key.pub"));
  ASSERT_TRUE(key);
  for (const char* file : {"update.tar.gz.minisig", "legacy.minisig"}) {
    SCOPED_TRACE(file);
    const auto sig = parse_minisign_signature(common::base64_encode(kestrove::testing::read_text(dir / file)));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->prehashed, std::string(file) != "legacy.minisig");
    EXPECT_EQ(verify_minisign_file(*key, *sig, dir / "update.tar.gz"), std::nullopt);
    kestrove::testing::write_text(dir / "changed", PACKAGE + ".");
    EXPECT_TRUE(verify_minisign_file(*key, *sig, dir / "changed"));
  }
}

}  // namespace
}  // namespace kestrove::desktop::updater
