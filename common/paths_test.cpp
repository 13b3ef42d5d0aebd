#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <unistd.h>

#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::home;

class CwdGuard {
 public:
  CwdGuard() : old_(fs::current_path()) {}
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Paths, ExpandUser) {
  kestrove::testing::ScopedEnv env("HOME", "/home/tester");
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester/"},
      {"~/a/b.txt", "/home/tester/a/b.txt"},
      {"~other/x", "~other/x"},  // another user's home is not looked up
      {"~~", "~~"},
      {"a/~/b", "a/~/b"},
      {"/abs/~", "/abs/~"},
      {"", ""},
      {"rel/path", "rel/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_user(in), want) << in;

  // HOME is read at every call.
  env.set("HOME", "/elsewhere");
  EXPECT_EQ(expand_user("~/x"), "/elsewhere/x");
  EXPECT_EQ(state_dir(), fs::path("/elsewhere/.kestrove"));
}

TEST(Paths, HomeFallsBackToThePasswordDatabase) {
  kestrove::testing::ScopedEnv env("HOME", nullptr);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
  env.set("HOME", "");  // empty counts as unset
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
}

TEST(Paths, ResolvePathFollowsLinksAndNormalises) {
  const fs::path real_home = fs::canonical(home());
  fs::create_directories(home() / "real" / "sub");
  fs::create_directory_symlink(home() / "real", home() / "link");
  fs::create_symlink("sub", home() / "real" / "rel-link");

  const std::pair<std::string, fs::path> cases[] = {
      {(home() / "link").string(), real_home / "real"},
      {(home() / "link" / "sub").string(), real_home / "real" / "sub"},
      {(home() / "link" / "rel-link").string(), real_home / "real" / "sub"},
      {"~/link", real_home / "real"},
      // Not there yet: made absolute and normalised, links before it resolved.
      {(home() / "link" / "new" / "file.txt").string(), real_home / "real" / "new" / "file.txt"},
      {(home() / "a" / "." / "b" / ".." / "c").string(), real_home / "a" / "c"},
      {(home() / "link" / ".." / "x").string(), real_home / "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve_path(in), want) << in;

  CwdGuard cwd;
  fs::current_path(home() / "real");
  EXPECT_EQ(resolve_path("sub"), real_home / "real" / "sub");
  EXPECT_EQ(resolve_path("missing/../other"), real_home / "real" / "other");
  EXPECT_EQ(resolve_path("."), real_home / "real");
}

TEST(Paths, CanonicalFolderFormsAndFallbacks) {
  fs::path real = fs::canonical(kestrove::testing::make_dir("real"));
  fs::create_directory_symlink(real, home() / "alias");
  CwdGuard cwd;
  fs::current_path(home());
  EXPECT_EQ(canonical_folder(real.string() + "/"), real.string());
  EXPECT_EQ(canonical_folder((home() / "alias").string()), real.string());
  EXPECT_EQ(canonical_folder("alias"), real.string());
  EXPECT_EQ(canonical_folder("~/real"), real.string());
  EXPECT_EQ(canonical_folder("./real/../real"), real.string());
  EXPECT_EQ(canonical_folder("/no/such/place/"), "/no/such/place");
  EXPECT_EQ(canonical_folder(""), "");
}

TEST(Paths, ReadFile) {
  const auto path = home() / "data.bin";
  const std::string bytes("a\0b\xff\n", 5);
  kestrove::testing::write_text(path, bytes);
  std::string out = "stale";
  ASSERT_TRUE(read_file(path, out));
  EXPECT_EQ(out, bytes);

  kestrove::testing::write_text(home() / "empty", "");
  ASSERT_TRUE(read_file(home() / "empty", out));
  EXPECT_EQ(out, "");

  EXPECT_FALSE(read_file(home() / "missing", out));
  EXPECT_FALSE(read_file(home(), out));  // a folder is not a readable file
}

}  // namespace
}  // namespace kestrove::common
