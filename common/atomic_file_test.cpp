#include "common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::dead_pid;
using kestrove::testing::home;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every entry of dir, to spot temporary files left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The two whole-file writers differ only in syncing: both create folders,
// keep modes exactly and never show a torn file.
using WholeFileWrite = bool (*)(const fs::path&, std::string_view, std::optional<mode_t>, std::string*);
class WholeFileWrites : public ::testing::TestWithParam<WholeFileWrite> {
 protected:
  WholeFileWrite write = GetParam();
};
INSTANTIATE_TEST_SUITE_P(SyncedAndNot, WholeFileWrites, ::testing::Values(&atomic_write, &replace_unsynced),
                         [](const auto& info) {
                           return std::string(info.param == &atomic_write ? "AtomicWrite" : "ReplaceUnsynced");
                         });

TEST_P(WholeFileWrites, WritesReplacesAndCreatesFolders) {
  const auto path = home() / "a" / "b" / "state.json";
  std::string error;
  ASSERT_TRUE(write(path, "first", std::nullopt, &error)) << error;
  EXPECT_EQ(read_text(path), "first");
  ASSERT_TRUE(write(path, std::string("sec\0nd", 6), std::nullopt, nullptr));
  EXPECT_EQ(read_text(path), std::string("sec\0nd", 6));
  ASSERT_TRUE(write(path, "", std::nullopt, nullptr));
  EXPECT_EQ(read_text(path), "");
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"state.json"});
}

TEST_P(WholeFileWrites, ModeIsExactWhateverTheUmask) {
  const auto path = home() / "secret.json";
  {
    UmaskGuard permissive(0);
    ASSERT_TRUE(write(path, "{}", 0600, nullptr));
    EXPECT_EQ(mode_of(path), 0600u);
    // Rewriting keeps the mode: the new file never exists with looser bits.
    ASSERT_TRUE(write(path, "{\"k\":1}", 0600, nullptr));
    EXPECT_EQ(mode_of(path), 0600u);
  }
  {
    UmaskGuard strict(077);
    ASSERT_TRUE(write(path, "{}", 0644, nullptr));
    EXPECT_EQ(mode_of(path), 0644u);
  }
}

TEST(AtomicWrite, FailureLeavesTheOldFileAlone) {
  // Cases that fail even for root.
  write_text(home() / "blocker", "i am a file");
  std::string error;
  EXPECT_FALSE(atomic_write(home() / "blocker" / "x.json", "new", std::nullopt, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read_text(home() / "blocker"), "i am a file");

  fs::create_directories(home() / "adir" / "inside");
  error.clear();
  EXPECT_FALSE(atomic_write(home() / "adir", "new", std::nullopt, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_directory(home() / "adir" / "inside"));
  EXPECT_EQ(entries(home()), (std::vector<std::string>{"adir", "blocker"}));
}

TEST(AtomicWrite, ReadOnlyFolderFailsWithoutTouchingTheFile) {
  // Root ignores folder permissions, so the write is tried as nobody.
  const auto dir = home() / "ro";
  const auto path = dir / "config.json";
  write_text(path, "{\"old\":true}");
  ::chmod(home().c_str(), 0755);
  ::chmod(dir.c_str(), 0555);
  ::chmod(path.c_str(), 0644);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0)
        ::_exit(3);
    }
    std::string error;
    bool ok = atomic_write(path, "{\"new\":true}", std::nullopt, &error);
    ::_exit(ok ? 1 : (error.empty() ? 2 : 0));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges to nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: no error text";
  EXPECT_EQ(read_text(path), "{\"old\":true}");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

// The property the helpers exist for: two processes rewriting one file while
// a third reads it never produce a torn or half-written file.
TEST_P(WholeFileWrites, ConcurrentWritersNeverShowATornFile) {
  const auto dir = home() / "shared";
  const auto path = dir / "state.json";
  constexpr int kWrites = 500;

  auto writer = [&](int id) {
    for (int i = 0; i < kWrites; ++i) {
      // Sizes vary so that a mix of two versions cannot parse by accident.
      const std::size_t len = 1000 + static_cast<std::size_t>((i * 7919 + id * 104729) % 90000);
      nlohmann::json j = {{"writer", id}, {"seq", i}, {"len", len},
                          {"pad", std::string(len, id == 1 ? 'a' : 'b')}};
      if (!write(path, j.dump(), std::nullopt, nullptr)) ::_exit(1);
    }
    ::_exit(0);
  };
  pid_t w1 = ::fork();
  ASSERT_GE(w1, 0);
  if (w1 == 0) writer(1);
  pid_t w2 = ::fork();
  ASSERT_GE(w2, 0);
  if (w2 == 0) writer(2);

  int reads = 0, bad = 0, running = 2, status1 = -1, status2 = -1;
  std::string first_bad;
  while (running > 0) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      auto j = nlohmann::json::parse(text, nullptr, false);
      const bool ok = !j.is_discarded() && j.contains("pad") &&
                      j["pad"].get<std::string>().size() == j["len"].get<std::size_t>() &&
                      j["pad"].get<std::string>().find(j["writer"] == 1 ? 'b' : 'a') == std::string::npos;
      ++reads;
      if (!ok && bad++ == 0) first_bad = text.substr(0, 200);
    } else if (reads > 0) {
      ++bad;  // once it exists, the file never disappears
    }
    if (status1 < 0 && ::waitpid(w1, &status1, WNOHANG) == w1) --running;
    if (status2 < 0 && ::waitpid(w2, &status2, WNOHANG) == w2) --running;
  }
  EXPECT_TRUE(WIFEXITED(status1) && WEXITSTATUS(status1) == 0);
  EXPECT_TRUE(WIFEXITED(status2) && WEXITSTATUS(status2) == 0);
  EXPECT_GT(reads, 10);
  EXPECT_EQ(bad, 0) << "first bad read: " << first_bad;
  auto last = nlohmann::json::parse(read_text(path));
  EXPECT_EQ(last["seq"], kWrites - 1);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"state.json"});
}

TEST(AppendLine, LinesFromTwoProcessesStayWhole) {
  const auto path = home() / "logs" / "events.jsonl";
  constexpr int kLines = 500;
  pid_t pids[2];
  for (int id = 0; id < 2; ++id) {
    pids[id] = ::fork();
    ASSERT_GE(pids[id], 0);
    if (pids[id] == 0) {
      for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(id) + ":" + std::to_string(i) + ":" +
                           std::string(3000, id ? 'y' : 'x') + "\n";
        if (!append_line(path, line, 0600)) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream in(read_text(path));
  std::string line;
  int count[2] = {0, 0};
  while (std::getline(in, line)) {
    const int id = line[0] - '0';
    ASSERT_TRUE(id == 0 || id == 1) << line.substr(0, 40);
    EXPECT_EQ(line.size(), line.find(':', 2) + 1 + 3000) << line.substr(0, 40);
    EXPECT_EQ(line.find(id ? 'x' : 'y'), std::string::npos);
    ++count[id];
  }
  EXPECT_EQ(count[0], kLines);
  EXPECT_EQ(count[1], kLines);
  EXPECT_EQ(mode_of(path), 0600u);
}

// ---- the state folder is private --------------------------------------------

TEST(PrivateState, FilesAndFoldersUnderTheStateFolderAreOwnerOnly) {
  UmaskGuard permissive(0);
  const fs::path state = state_dir();
  // Folders and files that exist with looser bits are tightened as written.
  fs::create_directories(state / "sessions");
  ::chmod(state.c_str(), 0755);
  ::chmod((state / "sessions").c_str(), 0755);
  write_text(state / "sessions" / "old.json", "{}");
  ::chmod((state / "sessions" / "old.json").c_str(), 0644);
  write_text(state / "history.jsonl", "a\n");
  ::chmod((state / "history.jsonl").c_str(), 0644);

  ASSERT_TRUE(atomic_write(state / "sessions" / "old.json", "{\"k\":1}"));
  ASSERT_TRUE(atomic_write(state / "agents" / "inbox" / "m.json", "{}"));
  ASSERT_TRUE(atomic_write(state / "settings.json", "{}", 0644));  // asked loose: owner bits
  ASSERT_TRUE(append_line(state / "history.jsonl", "b\n"));
  ASSERT_TRUE(append_line(state / "logs" / "x.log", "c\n"));
  for (const fs::path& dir : {state, state / "sessions", state / "agents", state / "agents" / "inbox",
                             state / "logs"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const fs::path& file : {state / "sessions" / "old.json", state / "agents" / "inbox" / "m.json",
                              state / "settings.json", state / "history.jsonl", state / "logs" / "x.log"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_EQ(read_text(state / "history.jsonl"), "a\nb\n");

  // Elsewhere nothing changes: the usual default, folders as the umask has them.
  ASSERT_TRUE(atomic_write(home() / "project" / "out.txt", "x"));
  EXPECT_EQ(mode_of(home() / "project" / "out.txt"), 0644u);
  EXPECT_EQ(mode_of(home() / "project"), 0777u);
  // A folder merely named like the state folder is not it.
  ASSERT_TRUE(atomic_write(home() / ".kestrove-old" / "a.json", "x"));
  EXPECT_EQ(mode_of(home() / ".kestrove-old" / "a.json"), 0644u);
  EXPECT_TRUE(in_state_dir(state / "a" / ".." / "b"));
  EXPECT_FALSE(in_state_dir(state / ".." / "b"));
}

// ---- temporary siblings of writers that died ------------------------------------

TEST(StaleTemps, OnlyThoseOfGoneWritersAreRemoved) {
  const fs::path dir = home() / "d";
  const fs::path target = dir / "auth.json";
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> stale = {".auth.json." + dead + ".0.0123abcd.tmp",
                                          ".auth.json." + dead + ".17.ffffffff.tmp"};
  const std::vector<std::string> kept = {
      ".auth.json." + alive + ".0.0123abcd.tmp",  // a live writer's
      ".other.json." + dead + ".0.0123abcd.tmp",  // another file's
      ".auth.json.x." + dead + ".0.0123abcd.tmp",  // of "auth.json.x"
      ".auth.json." + dead + ".0.0123abcd.tmp.bak",
      ".auth.json." + dead + ".0.123.tmp",  // not our shape
      "auth.json.tmp",
  };
  for (const auto& name : stale) write_text(dir / name, "{\"refresh_token\":\"r\"}");
  for (const auto& name : kept) write_text(dir / name, "x");
  EXPECT_EQ(remove_stale_temps(target), 2);
  std::vector<std::string> left = kept;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(dir), left);
  // The next write clears them too.
  for (const auto& name : stale) write_text(dir / name, "x");
  ASSERT_TRUE(atomic_write(target, "{}"));
  left.push_back("auth.json");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(dir), left);
}

// Writers killed at random points of their writes: whatever they leave, the
// next write of the file leaves the target alone beside nothing.
TEST(StaleTemps, KillsDuringWritesLeaveNothingAfterTheNextWrite) {
  const fs::path target = home() / "k" / "auth.json";
  fs::create_directories(target.parent_path());
  const std::string payload(256 * 1024, 't');
  std::mt19937 rng(12345);
  int left_behind = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) atomic_write(target, payload, 0600);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    left_behind += static_cast<int>(entries(target.parent_path()).size()) - 1;
  }
  ASSERT_TRUE(atomic_write(target, "{}", 0600));
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"auth.json"})
      << left_behind << " copies were left during the rounds";
  EXPECT_EQ(read_text(target), "{}");
}

}  // namespace
}  // namespace kestrove::common
