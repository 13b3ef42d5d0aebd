// ctest-label: account.device
#include "kestrove_cli/account/device.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::account {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using namespace std::chrono_literals;

bool is_hex_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Json stored_record() {
  Json j;
  EXPECT_TRUE(common::try_parse(read_text(device_file()), j)) << read_text(device_file());
  return j;
}

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class DeviceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("KESTROVE_DEVICE_NAME"); }
  kestrove::testing::ScopedEnv env_;
};

// ---- naming ---------------------------------------------------------------------

TEST(DeviceNaming, CleanNameTable) {
  const std::string eighty(80, 'x');
  std::string eighty_wide;
  for (int i = 0; i < 80; ++i) eighty_wide += "é";
  std::string sixty_wide;
  for (int i = 0; i < 60; ++i) sixty_wide += "é";
  struct Case {
    std::string in, want, why;
  };
  const std::vector<Case> cases = {
      {"Build Box", "Build Box", "plain"},
      {"  Build Box \n", "Build Box", "surrounding white space"},
      {"", "", "empty"},
      {"   \t  ", "", "blanks only"},
      {"\u00a0\u3000", "", "Unicode blanks only"},
      {"--help", "", "a leaked flag"},
      {"  -x box", "", "a flag after blanks"},
      {"/resume", "", "a slash command"},
      {"  /help me", "", "a slash command after blanks"},
      {"a/b", "a/b", "a slash inside"},
      {"a-b", "a-b", "a dash inside"},
      {eighty, std::string(60, 'x'), "80 characters"},
      {eighty_wide, sixty_wide, "80 two-byte characters cut by characters"},
      {"my\tbox", "mybox", "tab inside"},
      {"my\nbox\r\nnow", "myboxnow", "line breaks inside"},
      {"a\u200bb\u2060c\u00adD", "abcD", "format characters"},
      {"a\u00a0b\u2028c\u2029d", "abcd", "separators other than the space"},
      {"a\ue000b", "ab", "private use"},
      {"a\u0378b", "ab", "unassigned"},
      {"a\x7f" "b\x1b[31m", "ab[31m", "controls"},
      {"ab\xff\xfe", "ab", "bytes that are not UTF-8"},
      {"ok\xef\xbf\xbd", "ok\xef\xbf\xbd", "a real replacement character stays"},
      {"\u200b box \u200b", "box", "trimmed again after dropping"},
      {"Büro 🚀 1", "Büro 🚀 1", "letters and emoji are printable"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.want) << c.why;
}

TEST(DeviceNaming, DefaultNameTable) {
  struct Case {
    std::string env, host, platform, want;
  };
  const std::vector<Case> cases = {
      {"Build Box", "host-1", "linux", "Build Box"},
      {"   ", "host-1", "linux", "host-1"},
      {"\t--help", "host-1", "linux", "host-1"},
      {"", "", "linux", "linux device"},
      {"", "--weird", "Linux", "linux device"},
      {"", "", "Darwin", "darwin device"},
      {"", "", "", "unknown device"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_name_from(c.env, c.host, c.platform), c.want) << c.env << "|" << c.host;
}

TEST(DeviceNaming, PlatformIsLowerCaseSystemName) { EXPECT_EQ(platform_name(), "linux"); }

// ---- the record -------------------------------------------------------------

TEST_F(DeviceRecordTest, FirstUseCreatesCompactPrivateRecordAndKeepsIt) {
  const DeviceRecord d = load_or_create_device();
  ASSERT_TRUE(is_hex_id(d.device_id)) << d.device_id;
  EXPECT_EQ(d.device_id[12], '4');  // a version 4 UUID
  EXPECT_EQ(d.name, default_name());
  EXPECT_EQ(d.platform, "linux");
  EXPECT_FALSE(d.name_set);
  EXPECT_TRUE(d.connected);
  EXPECT_TRUE(d.stored);
  Json expected = Json::object();
  expected["device_id"] = d.device_id;
  expected["name"] = d.name;
  expected["platform"] = "linux";
  EXPECT_EQ(read_text(device_file()), common::dump_compact(expected));
  EXPECT_EQ(file_mode(device_file()), 0600u);

  EXPECT_EQ(load_or_create_device().device_id, d.device_id);
}

TEST_F(DeviceRecordTest, RewritesKeepKeyOrderOtherKeysAndMode) {
  write_text(device_file(),
             R"({"device_id":"0123456789abcdef0123456789abcdef","name":"box","platform":"linux","future":[1]})");
  ::chmod(device_file().c_str(), 0644);
  set_name("Büro 🚀", true);
  set_connected(false);
  EXPECT_EQ(read_text(device_file()),
            R"({"device_id":"0123456789abcdef0123456789abcdef","name":"B\u00fcro \ud83d\ude80",)"
            R"("platform":"linux","future":[1],"name_set":true,"connected":false})");
  EXPECT_EQ(file_mode(device_file()), 0600u);
  const DeviceRecord d = load_or_create_device();
  EXPECT_EQ(d.name, "Büro 🚀");
  EXPECT_TRUE(d.name_set);
  EXPECT_FALSE(d.connected);
  // Only the record and its lock: no temporary sibling left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(common::state_dir())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"device.json", "device.json.lock"}));
}

TEST_F(DeviceRecordTest, EnvironmentNameWinsAtEveryLoad) {
  set_name("Chosen", true);
  env_.set("KESTROVE_DEVICE_NAME", "  Build Box ");
  EXPECT_EQ(load_or_create_device().name, "Build Box");
  EXPECT_EQ(stored_record()["name"], "Build Box");
  EXPECT_EQ(set_name("Other", true).name, "Other");
  EXPECT_EQ(load_or_create_device().name, "Build Box");
  EXPECT_EQ(stored_record()["name"], "Build Box");

  env_.set("KESTROVE_DEVICE_NAME", "   ");  // blanks are ignored
  EXPECT_EQ(load_or_create_device().name, "Build Box");
}

TEST_F(DeviceRecordTest, UnusableStoredNameIsReplacedByDefault) {
  write_text(device_file(), R"({"device_id":"0123456789abcdef0123456789abcdef","name":"--help","platform":"linux"})");
  EXPECT_EQ(load_or_create_device().name, default_name());
  EXPECT_EQ(stored_record()["name"], default_name());
  EXPECT_EQ(stored_record()["device_id"], "0123456789abcdef0123456789abcdef");

  write_text(device_file(), R"({"device_id":"0123456789abcdef0123456789abcdef","name":7})");
  EXPECT_EQ(load_or_create_device().name, default_name());
}

TEST_F(DeviceRecordTest, SetNameSanitisesAndMarks) {
  set_name("Box One");
  EXPECT_FALSE(load_or_create_device().name_set);
  DeviceRecord d = set_name("  ", true);
  EXPECT_EQ(d.name, "Box One");
  EXPECT_TRUE(d.name_set);
  EXPECT_EQ(stored_record()["name_set"], true);
  EXPECT_EQ(set_name("new\tname\n").name, "newname");
  EXPECT_EQ(set_name(std::string(80, 'n')).name, std::string(60, 'n'));
  EXPECT_EQ(set_name("--force").name, std::string(60, 'n'));
}

TEST_F(DeviceRecordTest, ConnectedFlagReadings) {
  const std::string id = R"("device_id":"0123456789abcdef0123456789abcdef")";
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"{" + id + R"(,"connected":false})", false},
      {"{" + id + R"(,"connected":true})", true},
      {"{" + id + R"(,"connected":0})", true},
      {"{" + id + R"(,"connected":null})", true},
      {"{" + id + R"(,"connected":"no"})", true},
      {"{" + id + R"(,"connected":"false"})", true},
      {"{" + id + "}", true},
      {R"({"connected":false})", false},  // parses: the flag counts even without an id
      {R"({"device_id":"0123456789abcdef0123456789abcdef","connected":fal)", true},
      {"[false]", true},
      {"", true},
  };
  for (const auto& c : cases) {
    write_text(device_file(), c.text);
    EXPECT_EQ(is_connected(), c.want) << c.text;
  }
  write_text(device_file(), "{" + id + R"(,"connected":false})");
  EXPECT_FALSE(load_or_create_device().connected);
  write_text(device_file(), "{" + id + R"(,"connected":"no"})");
  EXPECT_TRUE(load_or_create_device().connected);
  fs::remove(device_file());
  EXPECT_TRUE(is_connected());
  EXPECT_FALSE(fs::exists(device_file()));  // reading the flag creates nothing

  set_connected(false);
  const std::string first = load_or_create_device().device_id;
  EXPECT_FALSE(is_connected());
  set_connected(true);
  EXPECT_TRUE(is_connected());
  EXPECT_EQ(stored_record()["connected"], true);
  EXPECT_EQ(load_or_create_device().device_id, first);
}

// The files a damaged record was kept aside as.
std::vector<fs::path> kept_aside() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(common::state_dir()))
    if (e.path().filename().string().starts_with("device.json.broken-")) out.push_back(e.path());
  return out;
}

void clear_aside() {
  for (const fs::path& p : kept_aside()) fs::remove_all(p);
}

// A record that cannot be used is moved aside, never written over; a whole id
// still visible in a torn record is kept.
TEST_F(DeviceRecordTest, BrokenRecordsAreKeptAsideAndWholeIdsSurvive) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool keeps_id;
    std::string words;
  };
  const std::vector<Case> cases = {
      {R"({"device_id":")" + id + R"(","name":"Bu)", true, "it is not valid JSON"},  // torn after the id
      {R"({"device_id" : ")" + id + R"(", "na)", true, "it is not valid JSON"},
      {R"({"device_id":"0123456789abcdef01)", false, "it is not valid JSON"},  // torn inside the id
      {"", false, "it is not valid JSON"},                                      // emptied
      {"garbage", false, "it is not valid JSON"},
      {R"({"name":"box"})", false, "it holds no device id"},
      {R"({"device_id":""})", false, "it holds no device id"},
      {R"([")" + id + R"("])", false, "it holds no device id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::create_directories(common::state_dir());
    fs::remove(device_file());
    clear_aside();
    write_text(device_file(), c.text);
    const DeviceRecord d = load_or_create_device();
    ASSERT_TRUE(is_hex_id(d.device_id));
    EXPECT_EQ(d.device_id == id, c.keeps_id);
    EXPECT_TRUE(d.stored);
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), c.text);
    EXPECT_EQ(take_device_notice(), "Could not use " + device_file().string() + " (" + c.words + "); kept it as " +
                                        aside[0].string() + " and made a new device record" +
                                        (c.keeps_id ? " with its id." : "."));
    EXPECT_EQ(stored_record()["device_id"], d.device_id);
    EXPECT_EQ(file_mode(device_file()), 0600u);
    EXPECT_EQ(load_or_create_device().device_id, d.device_id);
    EXPECT_EQ(take_device_notice(), "");  // told once
  }
}

// Something other than a record file in its place (each would have made a
// new id at every load, in silence) is named, kept aside as it is, and
// replaced by one record that every later load gives back. None is waited
// on or read through.
TEST_F(DeviceRecordTest, WhatIsNoRecordFileIsNamedKeptAsideAndReplacedOnce) {
  const fs::path file = device_file();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string words;
    std::function<bool(const fs::path&)> kept_as_made;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file",
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"folder",
       [&] {
         fs::create_directories(file);
         write_text(file / "inside", "x");
       },
       "it is not a regular file", [](const fs::path& p) { return read_text(p / "inside") == "x"; }},
      {"device link", [&] { fs::create_symlink("/dev/zero", file); }, "it is not a regular file",
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
      {"sparse 2 GiB",
       [&] {
         write_text(file, R"({"device_id":"0123456789abcdef0123456789abcdef"})");
         fs::resize_file(file, std::uintmax_t{2} << 30);
       },
       "it is larger than 1 MiB", [](const fs::path& p) { return fs::file_size(p) == std::uintmax_t{2} << 30; }},
      {"link loop", [&] { fs::create_symlink(file, file); }, "it cannot be read: Too many levels of symbolic links",
       [](const fs::path& p) { return fs::is_symlink(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(common::state_dir());
    fs::remove_all(file);
    clear_aside();
    (void)take_device_notice();
    c.make();
    const DeviceRecord d = load_or_create_device();
    ASSERT_TRUE(is_hex_id(d.device_id));
    EXPECT_TRUE(d.stored);
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(c.kept_as_made(aside[0]));
    EXPECT_EQ(take_device_notice(), "Could not use " + file.string() + " (" + c.words + "); kept it as " +
                                        aside[0].string() + " and made a new device record.");
    EXPECT_EQ(stored_record()["device_id"], d.device_id);
    EXPECT_EQ(load_or_create_device().device_id, d.device_id);
    EXPECT_EQ(set_name("box", true).device_id, d.device_id);
    EXPECT_EQ(take_device_notice(), "");
  }
}

// When the damaged file can be neither moved nor replaced, the run works
// with one record of its own (not a new id at each load), the file is left
// as it was, and the notice says so. Run by a user who cannot write the
// state folder (root drops to nobody; the control: root, who can write it,
// moves the same file aside).
// A record the run cannot read right now (here: no descriptor left) may hold
// a good id: it stays where it is, untouched, and the run uses one id of its
// own; once it can be read again its id is back.
TEST_F(DeviceRecordTest, ARecordThatCannotBeReadNowIsLeftAlone) {
  const std::string text = R"({"device_id":"0123456789abcdef0123456789abcdef","name":"box","platform":"linux"})";
  fs::create_directories(common::state_dir());
  write_text(device_file(), text);
  (void)take_device_notice();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;  // the lock file opens, the record does not
  DeviceRecord starved, again;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  try {
    starved = load_or_create_device();
    again = load_or_create_device();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(is_hex_id(starved.device_id));
  EXPECT_NE(starved.device_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(again.device_id, starved.device_id);
  EXPECT_FALSE(starved.stored);
  EXPECT_EQ(take_device_notice(), "Could not read " + device_file().string() +
                                      " (it cannot be read: Too many open files); left it as it is, and this run "
                                      "uses a device id of its own.");
  EXPECT_EQ(read_text(device_file()), text);
  EXPECT_TRUE(kept_aside().empty());
  EXPECT_EQ(load_or_create_device().device_id, "0123456789abcdef0123456789abcdef");
}

TEST_F(DeviceRecordTest, AFileThatCannotBeMovedGivesTheRunOneId) {
  // The owner of a folder of the state folder gets its bits back at the
  // first write: only another user is kept out of it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the loads as a user who cannot write the folder";
  const fs::path base = "/tmp/kestrove-device-" + std::to_string(::getpid());
  fs::remove_all(base);
  const fs::path state = base / ".kestrove";
  fs::create_directories(state);
  ASSERT_EQ(::mkfifo((state / "device.json").c_str(), 0644), 0);
  write_text(state / "device.json.lock", "");
  fs::permissions(state / "device.json.lock", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                  fs::perms::others_exec));
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(state, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::setenv("HOME", base.c_str(), 1);
    const DeviceRecord a = load_or_create_device();
    const std::string notice = take_device_notice();
    const DeviceRecord b = load_or_create_device();
    const DeviceRecord c = set_name("box", true);
    const std::string line = a.device_id + " " + b.device_id + " " + c.device_id + " " +
                             (a.stored || b.stored || c.stored ? "stored" : "memory") + " " + c.name + "\n" +
                             notice + "\n" + take_device_notice() + "\n";
    (void)!::write(out[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string all;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::size_t nl = all.find('\n');
  ASSERT_NE(nl, std::string::npos) << all;
  const std::string first = all.substr(0, nl);
  ASSERT_GE(first.size(), 32u);
  const std::string id = first.substr(0, 32);
  EXPECT_TRUE(is_hex_id(id));
  EXPECT_EQ(first, id + " " + id + " " + id + " memory box");
  const std::string file = (state / "device.json").string();
  EXPECT_NE(all.find("\nCould not use " + file + " (it is not a regular file) nor move it aside ("), std::string::npos)
      << all;
  EXPECT_NE(all.find("); this run uses a device id of its own.\n\n"), std::string::npos) << all;  // once
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(state / "device.json")));

  // The control: a user who can write the folder moves it aside.
  fs::permissions(state, fs::perms::owner_all);
  kestrove::testing::ScopedEnv env("HOME", base.string());
  EXPECT_TRUE(load_or_create_device().stored);
  EXPECT_NE(take_device_notice().find("kept it as"), std::string::npos);
  fs::remove_all(base);
}

TEST_F(DeviceRecordTest, ThreadsLoadingAtOnceAgreeOnOneId) {
  for (int round = 0; round < 20; ++round) {
    fs::remove(device_file());
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
      threads.emplace_back([&ids, i] { ids[i] = load_or_create_device().device_id; });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) ASSERT_EQ(id, ids[0]) << "round " << round;
    ASSERT_EQ(stored_record()["device_id"], ids[0]);
  }
}

TEST_F(DeviceRecordTest, ProcessesLoadingAtOnceAgreeOnOneId) {
  constexpr int kChildren = 6;
  for (int round = 0; round < 20; ++round) {
    fs::remove(device_file());
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(out[0]);
        char c;
        (void)!::read(go[0], &c, 1);  // wait until every child exists
        const std::string line = load_or_create_device().device_id + "\n";
        (void)!::write(out[1], line.data(), line.size());
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(out[1]);
    ::close(go[1]);  // start them all at once
    std::string all;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);

    std::set<std::string> ids;
    std::size_t lines = 0;
    for (std::size_t p = 0, nl; (nl = all.find('\n', p)) != std::string::npos; p = nl + 1, ++lines)
      ids.insert(all.substr(p, nl - p));
    ASSERT_EQ(lines, static_cast<std::size_t>(kChildren));
    ASSERT_EQ(ids.size(), 1u) << "round " << round << ": " << all;
    ASSERT_EQ(stored_record()["device_id"], *ids.begin());
  }
}

// ---- parsing --------------------------------------------------------------------

TEST(RepoParsing, RemoteAddressTable) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"git@github.com:team/app.git", "team/app"},
      {"  git@github.com:team/app.git\n", "team/app"},
      {"https://github.com/team/app", "team/app"},
      {"https://github.com/team/app.git/", "team/app"},
      {"https://gitlab.example/group/sub/app/", "sub/app"},
      {"ssh://git@host:2222/team/app.git", "team/app"},
      {"/srv/git/team/app.git", "team/app"},
      {"team/app", std::nullopt},
      {"https://github.com", std::nullopt},
      {"https://github.com/app", "github.com/app"},
      {"host:team/a:b", std::nullopt},
      {"https://host/team/app//", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_repo_from_remote(c.url), c.want) << c.url;
}

TEST(RepoParsing, NumstatTable) {
  struct Case {
    std::string text;
    DiffStats want;
  };
  const std::vector<Case> cases = {
      {"", {0, 0}},
      {"12\t3\tsrc/a.cpp\n", {12, 3}},
      {"12\t3\ta\n1\t0\tb\n0\t7\tc", {13, 10}},
      {"-\t-\timage.png\n5\t1\tx\n", {5, 1}},
      {"4\t-\tx\n-\t2\ty\n", {4, 2}},
      {"12\t3\n", {12, 3}},
      {"12\n", {0, 0}},
      {"+1\t-1\tx\n", {0, 0}},
      {"1a\t2 \tx\n", {0, 0}},
      {"99999999999999999999999\t1\tx\n", {0, 1}},
      {"\t\t\n", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_numstat(c.text), c.want) << c.text;
}

// ---- repositories ---------------------------------------------------------------

// Records every gh call (its folder, then its arguments, NUL-separated) and
// answers from the FAKE_GH_* variables.
constexpr const char* kFakeGh = R"(#!/bin/sh
{ printf 'CALL\0%s\0' "$PWD"; for a in "$@"; do printf '%s\0' "$a"; done; printf 'END\0'; } >> "$FAKE_GH_LOG"
case "$1 $2" in
  "auth status") exit "${FAKE_GH_AUTH_EXIT:-0}" ;;
  "pr create")
    printf '%s' "$FAKE_GH_PR_OUT"
    printf '%s' "$FAKE_GH_PR_ERR" >&2
    exit "${FAKE_GH_PR_EXIT:-0}" ;;
esac
exit 3
)";

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path home = kestrove::testing::home();
    env_.set("GIT_AUTHOR_NAME", "Test");
    env_.set("GIT_AUTHOR_EMAIL", "test@example.test");
    env_.set("GIT_COMMITTER_NAME", "Test");
    env_.set("GIT_COMMITTER_EMAIL", "test@example.test");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CEILING_DIRECTORIES", home.string());
    bin_ = make_dir("fakebin");
    write_text(bin_ / "gh", kFakeGh);
    fs::permissions(bin_ / "gh", fs::perms::owner_all);
    gh_log_ = home / "gh.log";
    env_.set("FAKE_GH_LOG", gh_log_.string());
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    for (const char* v : {"FAKE_GH_AUTH_EXIT", "FAKE_GH_PR_OUT", "FAKE_GH_PR_ERR", "FAKE_GH_PR_EXIT"})
      env_.unset(v);
  }

  static std::string git(const fs::path& dir, std::vector<std::string> args) {
    common::ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.string();
    o.timeout = 30s;
    const auto r = common::run_process(o);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    return r.out;
  }

  static fs::path new_repo(const std::string& name) {
    const fs::path dir = make_dir(name);
    git(dir, {"init", "-q", "-b", "main"});
    return dir;
  }

  static void commit_all(const fs::path& dir, const std::string& message) {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
  }

  // Each gh call: folder first, then the arguments.
  std::vector<std::vector<std::string>> gh_calls() const {
    const std::string log = read_text(gh_log_);
    std::vector<std::string> fields;
    for (std::size_t p = 0, z; (z = log.find('\0', p)) != std::string::npos; p = z + 1)
      fields.push_back(log.substr(p, z - p));
    std::vector<std::vector<std::string>> calls;
    for (const auto& f : fields) {
      if (f == "CALL") calls.emplace_back();
      else if (f != "END" && !calls.empty()) calls.back().push_back(f);
    }
    return calls;
  }

  kestrove::testing::ScopedEnv env_;
  fs::path bin_;
  fs::path gh_log_;
};

TEST_F(RepoTest, FolderOutsideAnyRepository) {
  const fs::path dir = make_dir("plain-folder");
  write_text(dir / "a.txt", "x\n");
  EXPECT_EQ(repo(dir.string()), "plain-folder");
  EXPECT_EQ(repo(dir.string() + "/"), "plain-folder");
  EXPECT_EQ(branch(dir.string()), "");
  EXPECT_EQ(diff_stats(dir.string()), (DiffStats{0, 0}));
  EXPECT_EQ(diff_patch(dir.string()), "");
  EXPECT_FALSE(github_connected(dir.string()));
  EXPECT_TRUE(gh_calls().empty());
  EXPECT_EQ(create_pr(dir.string()).message, GITHUB_NOT_CONNECTED_MESSAGE);
  EXPECT_EQ(repo("/"), "workspace");
  EXPECT_EQ(repo((dir / "missing").string()), "missing");  // git cannot start there
}

TEST_F(RepoTest, RepositoryWithoutCommitCountsAgainstTheIndex) {
  const fs::path dir = new_repo("fresh");
  write_text(dir / "a.txt", "1\n2\n3\n");
  git(dir, {"add", "a.txt"});
  write_text(dir / "a.txt", "1\n2\n3\n4\n5\n");
  write_text(dir / "untracked.txt", "u\nu\nu\n");
  EXPECT_EQ(branch(dir.string()), "");
  EXPECT_EQ(diff_stats(dir.string()), (DiffStats{2, 0}));
  const std::string patch = diff_patch(dir.string());
  EXPECT_NE(patch.find("+4\n+5\n"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("untracked"), std::string::npos);
  EXPECT_EQ(git(dir, {"ls-files"}), "a.txt\n");
}

TEST_F(RepoTest, TrackedChangesAgainstLastCommit) {
  const fs::path dir = new_repo("work");
  write_text(dir / "a.txt", "one\ntwo\nthree\n");
  write_text(dir / "b.txt", "keep\n\n");
  write_text(dir / "pic.bin", std::string("\0\1\2\3", 4));
  commit_all(dir, "first");
  write_text(dir / "a.txt", "one\nTWO\nthree\n");  // staged: +1 -1
  git(dir, {"add", "a.txt"});
  write_text(dir / "a.txt", "one\nTWO\nthree\nfour\n");  // unstaged on top: +1
  write_text(dir / "b.txt", "changed\n\n");               // +1 -1, ends in a blank context line
  write_text(dir / "pic.bin", std::string("\0\1\2\4\5", 5));  // binary: "-" counts
  write_text(dir / "new.txt", "n\nn\n");                  // untracked
  EXPECT_EQ(branch(dir.string()), "main");
  EXPECT_EQ(diff_stats(dir.string()), (DiffStats{3, 2}));
  const std::string patch = diff_patch(dir.string());
  EXPECT_NE(patch.find("+four\n"), std::string::npos);
  EXPECT_EQ(patch.find("new.txt"), std::string::npos);
  // The patch is git's own text, usable as it is (binary changes show as a
  // note only, so they are left out of the check).
  ASSERT_FALSE(patch.empty());
  EXPECT_EQ(patch.back(), '\n');
  common::ProcessOptions o;
  o.argv = {"git", "apply", "--check", "-R", "--exclude=pic.bin", "-"};
  o.cwd = dir.string();
  o.stdin_data = patch;
  const auto applied = common::run_process(o);
  EXPECT_EQ(applied.exit_code, 0) << applied.err << patch;
  EXPECT_EQ(git(dir, {"diff", "--cached", "--name-only"}), "a.txt\n");
}

TEST_F(RepoTest, DetachedHeadHasNoBranch) {
  const fs::path dir = new_repo("detached");
  write_text(dir / "a.txt", "a\n");
  commit_all(dir, "first");
  git(dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(branch(dir.string()), "");
  git(dir, {"checkout", "-q", "-b", "topic/x"});
  EXPECT_EQ(branch(dir.string()), "topic/x");
}

TEST_F(RepoTest, RepoNameFromOriginRemote) {
  const fs::path dir = new_repo("local-name");
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"git@github.com:team/app.git", "team/app"},
      {"https://gitlab.example/group/sub/app/", "sub/app"},
      {"team/app", "local-name"},
  };
  git(dir, {"remote", "add", "origin", "x"});
  for (const auto& c : cases) {
    git(dir, {"remote", "set-url", "origin", c.url});
    EXPECT_EQ(repo(dir.string()), c.want) << c.url;
  }
}

TEST_F(RepoTest, GithubConnectedNeedsOriginAndSignedInGh) {
  const fs::path dir = new_repo("gh");
  EXPECT_FALSE(github_connected(dir.string()));
  EXPECT_TRUE(gh_calls().empty());  // no origin: gh is not asked

  git(dir, {"remote", "add", "origin", "git@github.com:team/app.git"});
  EXPECT_TRUE(github_connected(dir.string()));
  const auto calls = gh_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{fs::current_path().string(), "auth", "status"}));

  env_.set("FAKE_GH_AUTH_EXIT", "1");
  EXPECT_FALSE(github_connected(dir.string()));

  // No gh at all.
  const fs::path only_git = make_dir("only-git");
  fs::create_symlink(common::which("git"), only_git / "git");
  env_.set("PATH", only_git.string());
  env_.unset("FAKE_GH_AUTH_EXIT");
  EXPECT_FALSE(github_connected(dir.string()));
}

class CreatePrTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    origin_ = make_dir("origin.git");
    git(origin_, {"init", "-q", "--bare"});
    work_ = new_repo("work");
    write_text(work_ / "a.txt", "a\n");
    commit_all(work_, "first");
    git(work_, {"remote", "add", "origin", origin_.string()});
    git(work_, {"checkout", "-q", "-b", "feature"});
    write_text(work_ / "a.txt", "a\nb\n");
    commit_all(work_, "second");
  }
  fs::path origin_, work_;
};

TEST_F(CreatePrTest, PushesThenOpensPullRequestWithArguments) {
  env_.set("FAKE_GH_PR_OUT", "https://example.test/team/app/pull/7\n");
  const PrResult r = create_pr(work_.string(), "-x: a title", "Body line\nsecond line");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "https://example.test/team/app/pull/7");
  // The branch reached origin with its upstream set.
  EXPECT_EQ(git(origin_, {"rev-parse", "refs/heads/feature"}), git(work_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(work_, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");
  const auto calls = gh_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{fs::current_path().string(), "auth", "status"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{work_.string(), "pr", "create", "--fill", "--title",
                                                "-x: a title", "--body", "Body line\nsecond line"}));

  fs::remove(gh_log_);
  create_pr(work_.string());
  create_pr(work_.string(), std::string(""), std::string("only body"));
  const auto more = gh_calls();
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[1], (std::vector<std::string>{work_.string(), "pr", "create", "--fill"}));
  EXPECT_EQ(more[3], (std::vector<std::string>{work_.string(), "pr", "create", "--fill", "--body", "only body"}));
}

TEST_F(CreatePrTest, GhOutcomeTable) {
  struct Case {
    std::string exit, out, err;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0", "https://example.test/pull/1\n", "", true, "https://example.test/pull/1"},
      {"0", "", "warning\n", true, "Pull request created."},
      {"1", "some output\n", "  a pull request already exists \n", false, "a pull request already exists"},
      {"1", " only output \n", "", false, "only output"},
      {"1", "", "", false, "gh pr create failed."},
  };
  for (const auto& c : cases) {
    env_.set("FAKE_GH_PR_EXIT", c.exit);
    env_.set("FAKE_GH_PR_OUT", c.out);
    env_.set("FAKE_GH_PR_ERR", c.err);
    const PrResult r = create_pr(work_.string());
    EXPECT_EQ(r.ok, c.ok) << c.exit << c.out << c.err;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(CreatePrTest, RejectedPushReportsFailureAndOpensNothing) {
  write_text(origin_ / "hooks" / "pre-receive", "#!/bin/sh\necho 'push refused by policy' >&2\nexit 1\n");
  fs::permissions(origin_ / "hooks" / "pre-receive", fs::perms::owner_all);
  const PrResult r = create_pr(work_.string(), std::string("title"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("git push failed: ", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("push refused by policy"), std::string::npos) << r.message;
  const auto calls = gh_calls();
  ASSERT_EQ(calls.size(), 1u);  // only "auth status"
  EXPECT_EQ(calls[0][1], "auth");
  EXPECT_EQ(git(origin_, {"for-each-ref", "refs/heads/feature"}), "");
}

TEST_F(CreatePrTest, NoOriginMeansNotConnected) {
  git(work_, {"remote", "remove", "origin"});
  const PrResult r = create_pr(work_.string(), std::string("t"), std::string("b"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, GITHUB_NOT_CONNECTED_MESSAGE);
  EXPECT_TRUE(gh_calls().empty());
}

TEST_F(CreatePrTest, DetachedHeadPushesHead) {
  git(work_, {"checkout", "-q", "--detach"});
  const PrResult r = create_pr(work_.string());
  // "HEAD" is not a branch name on the remote: git refuses and nothing opens.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(gh_calls().size(), 1u);
}

}  // namespace
}  // namespace kestrove::account
