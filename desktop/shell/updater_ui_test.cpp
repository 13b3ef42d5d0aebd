// ctest-label: desktop.update
// The update flow without a window: which versions are offered, the
// progress throttle, the events of one run against a loopback HTTPS feed,
// and the relaunch loop.
#include "desktop/shell/updater_ui.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/framework/context.hpp"
#include "desktop/updater/test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;
using framework::SemVer;
using nlohmann::json;
using updater::testing::HttpsFeed;
using updater::testing::make_package;
using updater::testing::TestKey;
using updater::testing::TrustTestAuthority;
using kestrove::testing::read_text;
using namespace std::chrono_literals;

TEST(UpdaterVersions, OnlyANewerVersionIsOffered) {
  struct Case {
    const char* current;
    const char* remote;
    bool offered;
  } cases[] = {
      {"0.3.53", "0.3.54", true},        {"0.3.53", "0.4.0", true},         {"0.3.53", "1.0.0", true},
      {"0.3.53", "0.3.53", false},       {"0.3.53", "0.3.52", false},       {"0.3.53", "0.2.99", false},
      // Build metadata alone makes nothing newer (nor older).
      {"0.3.53", "0.3.53+2", false},     {"0.3.53+2", "0.3.53+1", false},
      // Pre-releases rank below their release and by their identifiers.
      {"0.3.53", "0.3.53-rc.1", false},  {"0.3.53-rc.1", "0.3.53", true},   {"0.3.53-rc.1", "0.3.53-rc.2", true},
      {"0.3.53-rc.2", "0.3.53-rc.10", true}, {"0.3.53-rc.10", "0.3.53-rc.9", false},
      {"0.3.53-1", "0.3.53-alpha", true}, {"0.3.53-alpha", "0.3.53-alpha.1", true},
      {"0.3.53-alpha.1", "0.3.53-alpha", false}, {"0.3.53-beta", "0.3.53-alpha", false},
      {"0.3.53", "0.3.54-rc.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(*SemVer::parse(c.current), *SemVer::parse(c.remote)), c.offered)
        << c.current << " -> " << c.remote;
  }
}

// Feeds chunks and returns the payloads that would be sent, in order.
std::vector<std::string> throttle(const std::vector<std::uint64_t>& chunks, std::optional<std::uint64_t> total) {
  ProgressThrottle t;
  std::vector<std::string> out;
  for (auto n : chunks)
    if (auto p = t.on_chunk(n, total)) out.push_back(*p);
  return out;
}

TEST(UpdaterProgress, OneEventForTheFirstChunkThenOnePerPercentOrMiB) {
  // No length: the first chunk reports with total null, then each whole MiB.
  EXPECT_EQ(throttle({100, 100, 1048376, 10, 1048576}, std::nullopt),
            (std::vector<std::string>{"{\"downloaded\":100,\"total\":null}",
                                      "{\"downloaded\":1048576,\"total\":null}",
                                      "{\"downloaded\":2097162,\"total\":null}"}));
  // A length of 0 counts MiB too, and is sent as 0.
  EXPECT_EQ(throttle({5, 5}, 0u), (std::vector<std::string>{"{\"downloaded\":5,\"total\":0}"}));
  // 1000 bytes in chunks of 3: one event each time floor(d*100/1000) moves.
  std::vector<std::uint64_t> threes(334, 3);
  const auto events = throttle(threes, 1000u);
  ASSERT_EQ(events.size(), 101u);  // 0 % for the first chunk, then 1 % .. 100 %
  EXPECT_EQ(events.front(), "{\"downloaded\":3,\"total\":1000}");
  EXPECT_EQ(events[1], "{\"downloaded\":12,\"total\":1000}");
  EXPECT_EQ(events[100], "{\"downloaded\":1002,\"total\":1000}");
  // More than announced: the marker passes 100 and events go on.
  EXPECT_EQ(throttle({10, 10, 1}, 10u).size(), 3u);
  EXPECT_EQ(throttle({10, 1}, 10u).back(), "{\"downloaded\":11,\"total\":10}");
  // A huge count saturates instead of wrapping round.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 50;
  EXPECT_EQ(throttle({huge}, huge).size(), 1u);
}

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = kestrove::testing::make_dir("apps/Kestrove");
    kestrove::testing::write_text(app_ / "VERSION", "0.3.53");
    package_ = make_package({{"Kestrove/"}, {"Kestrove/VERSION", "0.3.54"},
                             {"Kestrove/data", std::string(3 << 20, 'd')}});
    feed_.server().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/gzip");
    });
    feed_.server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      if (manifest_.is_null()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest_.dump(), "application/json");
    });
    feed_.start();
  }
  void offer(const std::string& version, const std::string& signature) {
    manifest_ = {{"version", version},
                 {"platforms", {{"linux-x86_64", {{"url", feed_.url("/pkg.tar.gz")}, {"signature", signature}}}}}};
  }
  // One run; the events as "name payload".
  std::pair<std::optional<std::string>, std::vector<std::string>> run() {
    updater::UpdaterConfig c;
    c.endpoints = {feed_.url("/feed.json")};
    c.pubkey = pubkey_.empty() ? key_.pubkey_b64() : pubkey_;
    c.current_version = "0.3.53";
    c.install_dir = app_;
    c.comparator = is_newer_version;
    c.before_swap = [this] { events_.push_back("before-swap"); };
    std::string error;
    const auto u = updater::Updater::build(c, &error);
    if (!u) throw std::runtime_error(error);
    events_.clear();
    auto r = run_update(*u, [this](std::string_view e, const std::string& p) {
      events_.push_back(std::string(e) + " " + p);
    });
    return {r, events_};
  }
  // The events with the progress ones counted and folded into one.
  static std::vector<std::string> folded(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const bool progress = e.starts_with("updater://progress ");
      if (progress && !out.empty() && out.back() == "progress...") continue;
      out.push_back(progress ? "progress..." : e);
    }
    return out;
  }

  TrustTestAuthority trust_;
  HttpsFeed feed_;
  TestKey key_;
  std::string pubkey_;  // the configured key when not key_'s
  fs::path app_;
  std::string package_;
  json manifest_;
  std::vector<std::string> events_;
};

TEST_F(UpdateRun, AGoodUpdateSendsProgressInstallingReady) {
  offer("0.3.54", key_.sign_b64(package_, "0.3.54"));
  const auto [result, events] = run();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(folded(events), (std::vector<std::string>{"progress...", "updater://installing null", "before-swap",
                                                      "updater://ready null"}));
  const auto first = json::parse(events[0].substr(events[0].find(' ') + 1));
  EXPECT_EQ(first["total"], package_.size());
  EXPECT_LE(events.size(), 101u + 3u) << "at most one event per percent";
  EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.54");
}

TEST_F(UpdateRun, ABadSignatureSendsInstallingThenErrorAndKeepsTheInstall) {
  const TestKey stranger;
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another key", stranger.sign_b64(package_, "0.3.54"), "the update was signed with another key"},
      {"other bytes", key_.sign_b64(package_ + "x", "0.3.54"), "the update's signature does not match its contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.3.54", c.signature);
    const auto [result, events] = run();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->starts_with(c.error)) << *result;
    EXPECT_EQ(folded(events), (std::vector<std::string>{"progress...", "updater://installing null",
                                                        "updater://error " + json(*result).dump()}));
    EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53");
  }
  // A trusted comment changed after signing (the untrusted one may change).
  std::string sig = key_.sign(package_);
  const auto at = sig.find("\ntrusted comment: ") + 18;
  sig.insert(at, "x");
  offer("0.3.54", common::base64_encode(sig));
  const auto [result, events] = run();
  EXPECT_EQ(result, "the signature's trusted comment was not signed with the update key");
  EXPECT_EQ(events.back(), "updater://error \"the signature's trusted comment was not signed with the update key\"");
  EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53");
}

// The manifest's version is not signed: what is compared, installed and
// announced is the version in the signature's trusted comment. Signed here
// with Debian's minisign, as a release pipeline signs.
TEST_F(UpdateRun, OnlyTheSignedVersionCounts) {
  const updater::testing::MinisignTool signer;
  pubkey_ = signer.pubkey_b64();
  struct Case {
    const char* name;
    const char* offered;
    const char* trusted;
    std::string error;
  } cases[] = {
      {"an old release passed off as newer", "0.3.99", "timestamp:1700000000 version:0.3.40",
       "the update is signed as version 0.3.40, not the 0.3.99 the feed offers"},
      {"a release under another number", "0.3.54", "version:0.3.55",
       "the update is signed as version 0.3.55, not the 0.3.54 the feed offers"},
      {"other build metadata", "0.3.54", "version:0.3.54+7",
       "the update is signed as version 0.3.54+7, not the 0.3.54 the feed offers"},
      {"no version signed", "0.3.54", "timestamp:1700000000\tfile:update.tar.gz",
       "the update's signature does not name its version (no `version:` in its trusted comment)"},
      {"a version that is none", "0.3.54", "version:0.3", "the update's signed version \"0.3\" is not a semantic version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.offered, signer.sign_b64(package_, c.trusted));
    const auto [result, events] = run();
    EXPECT_EQ(result, c.error);
    EXPECT_EQ(folded(events), (std::vector<std::string>{"progress...", "updater://installing null",
                                                        "updater://error " + json(c.error).dump()}));
    EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53");
  }
  offer("0.3.54", signer.sign_b64(package_, "timestamp:1700000000\tfile:update.tar.gz\tversion:0.3.54"));
  const auto [result, events] = run();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(events.back(), "updater://ready null");
  EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.54");
}

TEST_F(UpdateRun, NothingNewerIsUpToDateAndAFailedCheckSendsNothing) {
  // A replayed older release, genuinely signed, is not installed.
  offer("0.3.52", key_.sign_b64(package_, "0.3.52"));
  auto [result, events] = run();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(events, (std::vector<std::string>{"updater://uptodate null"}));
  EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53");
  manifest_ = nullptr;  // 204
  std::tie(result, events) = run();
  EXPECT_EQ(events, (std::vector<std::string>{"updater://uptodate null"}));
  manifest_ = {{"version", "0.3.54"}};
  std::tie(result, events) = run();
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("the update manifest has no `url` for this platform"), std::string::npos) << *result;
  EXPECT_TRUE(events.empty());
}

TEST(UpdaterRelaunch, TheLoopWaitsForTheProcessAndNeverRunsThePathAsScript) {
  // A program in a folder whose name is a command substitution.
  const auto home = kestrove::testing::home();
  const auto dir = home / "$(touch x)" / "Kestrove";
  const auto program = dir / "kestrove-desktop";
  kestrove::testing::write_text(program, "#!/bin/sh\necho \"started $*\" > \"$HOME/relaunched\"\n");
  fs::permissions(program, fs::perms::owner_all);
  const pid_t waited = ::fork();
  if (waited == 0) {
    ::usleep(600 * 1000);
    ::_exit(0);
  }
  const auto cwd = fs::current_path();
  fs::current_path(home);
  ASSERT_TRUE(spawn_relaunch(waited, program));
  fs::current_path(cwd);
  ::usleep(300 * 1000);
  EXPECT_FALSE(fs::exists(home / "relaunched")) << "started while the old process still ran";
  ::waitpid(waited, nullptr, 0);
  // The shell creates the file before it writes the line: wait for the
  // whole line, with a limit a loaded machine meets.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto line = [&] { return fs::exists(home / "relaunched") ? read_text(home / "relaunched") : std::string(); };
  while (!line().ends_with('\n') && std::chrono::steady_clock::now() < until) ::usleep(50 * 1000);
  EXPECT_EQ(line(), "started \n");
  EXPECT_FALSE(fs::exists(home / "x"));
  EXPECT_FALSE(fs::exists(home / "$(touch x)" / "x"));
  EXPECT_FALSE(spawn_relaunch(::getpid(), program, "/nonexistent/sh"));
}

TEST(UpdaterRelaunch, InstallFolderAndPageAddress) {
  EXPECT_EQ(install_dir_of("/opt/Kestrove/bin/kestrove-desktop"), fs::path("/opt/Kestrove"));
  EXPECT_EQ(install_dir_of("/bin/kestrove-desktop"), std::nullopt);
  EXPECT_EQ(install_dir_of("/kestrove-desktop"), std::nullopt);
  EXPECT_EQ(install_dir_of("bin/kestrove-desktop"), std::nullopt);
  EXPECT_EQ(updater_page_url("0.3.53", "0.4.0+7"), "updater.html?current=0.3.53&available=0.4.0%2B7");
  const auto exe = startup_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "desktop.shell_updater_ui_test");
}

// The update swaps the whole install folder: only a folder that holds this
// program and nothing else qualifies.
TEST(UpdaterRelaunch, OnlyAFolderOfItsOwnIsReplaced) {
  const auto prefix = kestrove::testing::make_dir("opt/Kestrove");
  const auto exe = prefix / "bin/kestrove-desktop";
  const auto res = prefix / "lib/kestrove-desktop";
  kestrove::testing::write_text(exe, "program");
  kestrove::testing::write_text(res / "kestrove", "core");
  kestrove::testing::write_text(res / "models/a.bin", "model");
  EXPECT_TRUE(is_own_install_folder(prefix, exe, res));
  struct Case {
    const char* extra;
    const char* made;  // the first new entry
    bool own;
  } cases[] = {{"bin/other-program", "bin/other-program", false},
               {"lib/python3/x.py", "lib/python3", false},
               {"share/doc/readme", "share", false},
               {"README", "README", false},
               {"lib/kestrove-desktop/more", "lib/kestrove-desktop/more", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    kestrove::testing::write_text(prefix / c.extra, "x");
    EXPECT_EQ(is_own_install_folder(prefix, exe, res), c.own);
    fs::remove_all(prefix / c.made);
  }
  fs::remove_all(res);
  EXPECT_TRUE(is_own_install_folder(prefix, exe, res)) << "no resources yet";
  // A link where the program's folder should be does not count as its own.
  fs::remove_all(prefix / "lib");
  fs::create_directory_symlink("/usr/lib", prefix / "lib");
  EXPECT_FALSE(is_own_install_folder(prefix, exe, res));
}

}  // namespace
}  // namespace kestrove::desktop
