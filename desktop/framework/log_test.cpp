#include "desktop/framework/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/framework/context.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::framework {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string text = kestrove::testing::read_text(p), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_TRUE(line.empty()) << "a partial line in " << p;
  return out;
}

TEST(Log, InfoAndAboveReachEveryFileOnceAndDebugNowhere) {
  const auto dir = kestrove::testing::home() / "logs";
  log_configure({LogLevel::info,
                 {{LogTarget::Kind::file, dir / "A.log"}, {LogTarget::Kind::file, dir / "b.log"}},
                 4u << 20});
  log_debug("mod", "debug text");
  log_write(LogLevel::trace, "mod", "trace text");
  log_info("kestrove_desktop_lib::auth_proxy", "auth_proxy: listening");
  log_warn("mod", "two\nlines");
  log_error("mod", "failed");
  for (const char* name : {"A.log", "b.log"}) {
    const auto lines = lines_of(dir / name);
    ASSERT_EQ(lines.size(), 3u) << name;
    EXPECT_TRUE(lines[0].ends_with("[kestrove_desktop_lib::auth_proxy][INFO] auth_proxy: listening")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[mod][WARN] two lines")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("[mod][ERROR] failed")) << lines[2];
    EXPECT_EQ(lines[0].rfind("[20", 0), 0u) << "date first: " << lines[0];
  }
  log_configure({});
}

TEST(Log, FilePastItsLimitMovesAsideAndKeepsOneOld) {
  const auto file = kestrove::testing::home() / "logs" / "K.log";
  log_configure({LogLevel::info, {{LogTarget::Kind::file, file}}, 200});
  for (int i = 0; i < 12; ++i) log_info("t", "line number " + std::to_string(i));
  log_configure({});
  const auto current = lines_of(file);
  const auto old = lines_of(file.string() + ".1");
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(old.empty());
  EXPECT_LE(std::filesystem::file_size(file), 200u);
  EXPECT_TRUE(current.back().ends_with("line number 11"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".2"));
}

TEST(Log, FolderFollowsXdgStateHome) {
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(log_dir_for("com.kestrove.desktop"),
            kestrove::testing::home() / ".local/state/com.kestrove.desktop/logs");
  setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(log_dir_for("com.kestrove.desktop"), std::filesystem::path("/var/tmp/state/com.kestrove.desktop/logs"));
  setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
  EXPECT_EQ(log_dir_for("x"), kestrove::testing::home() / ".local/state/x/logs");
  unsetenv("XDG_STATE_HOME");
}

TEST(SemVer, ParsesStrictly) {
  const auto v = SemVer::parse("0.3.53");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 53u);
  EXPECT_TRUE(v->pre.empty() && v->build.empty());
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+build.5")->str(), "1.2.3-rc.1+build.5");
  for (const char* bad : {"", "0.3", "0.3.x", "01.2.3", "1.2.3.4", "1.2.3-", "1.2.3-01", "1..3", "v1.2.3",
                          "1.2.3+", "1.2.3-a..b", " 1.2.3"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

}  // namespace
}  // namespace kestrove::desktop::framework
