#include "kestrove_cli/termkit/terminal_setup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <plist/plist.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/style.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::termkit {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string text;
};

Outcome run_setup(bool ansi = false) {
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  int status;
  {
    common::StyledWriter out(f, ansi ? 1 : 0);
    status = setup_terminal(out);
  }
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  return {status, text};
}

fs::path prefs_dir() { return testing::home() / "Library" / "Preferences"; }
fs::path prefs_file() { return prefs_dir() / "com.googlecode.iterm2.plist"; }

std::vector<fs::path> backups() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(prefs_dir()))
    if (e.path().filename().string().rfind("com.googlecode.iterm2.kestrove-bak-", 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

fs::path install_fixture(const std::string& name, mode_t mode = 0640) {
  fs::create_directories(prefs_dir());
  const fs::path target = prefs_file();
  fs::copy_file(testing::source_dir() / "tests" / "fixtures" / "termkit" / name, target,
                fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), mode);
  const timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, target.c_str(), old_times, 0);
  return target;
}

struct PlistHolder {
  plist_t p = nullptr;
  explicit PlistHolder(const std::string& data) {
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &p);
  }
  ~PlistHolder() {
    if (p) plist_free(p);
  }
};

std::vector<std::string> keys_in_order(plist_t dict) {
  std::vector<std::string> keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  while (it) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(dict, it, &key, &val);
    if (!key) break;
    keys.emplace_back(key);
    std::free(key);
  }
  std::free(it);
  return keys;
}

uint64_t uint_at(plist_t dict, const char* key) {
  uint64_t v = 0;
  plist_t n = plist_dict_get_item(dict, key);
  if (n && plist_get_node_type(n) == PLIST_UINT) plist_get_uint_val(n, &v);
  return v;
}

std::string string_at(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return "<missing>";
  char* s = nullptr;
  plist_get_string_val(n, &s);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

const char* const HEADER = "Kestrove — terminal setup for Shift+Enter\n\n";
const char* const FOOTER = "\nIn the CLI: Enter sends · Shift+Enter (or Ctrl+J, or \\+Enter) inserts a newline.\n";
const char* const RESTART =
    "Restart iTerm2 for it to take effect: fully quit (⌘Q) and reopen.\n"
    "  If Shift+Enter still submits after restarting, quit iTerm2 first, then run `kestrove setup-terminal` "
    "again (iTerm2 can overwrite prefs on quit).\n";

class SetupTerminal : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TERM_PROGRAM", "iTerm.app", 1); }
  void TearDown() override { ::unsetenv("TERM_PROGRAM"); }
};

// The binding is added, the rest of the preferences is kept, a backup is
// left, and a second run reports that the terminal is already configured.
void configure_twice(const std::string& fixture) {
  const fs::path prefs = install_fixture(fixture);
  const std::string original = testing::read_text(prefs);

  Outcome first = run_setup();
  ASSERT_EQ(first.status, 0) << first.text;
  auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(first.text, std::string(HEADER) + "✓ Configured iTerm2: Shift+Enter → newline.\n  Backup: " +
                            made[0].string() + "\n" + RESTART + FOOTER);

  // The backup is the untouched file, with its mode and times.
  EXPECT_EQ(testing::read_text(made[0]), original);
  struct stat b {}, p {};
  ASSERT_EQ(::stat(made[0].c_str(), &b), 0);
  ASSERT_EQ(::stat(prefs.c_str(), &p), 0);
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(b.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(p.st_mode & 07777, 0640u);

  const std::string written = testing::read_text(prefs);
  EXPECT_EQ(written.rfind("<?xml", 0), 0u) << "written back as XML";
  PlistHolder now(written), before(original);
  ASSERT_TRUE(now.p);
  EXPECT_EQ(keys_in_order(now.p), (std::vector<std::string>{"AppIcon", "Default Bookmark Guid", "GlobalKeyMap",
                                                            "LastUpdateCheck", "New Bookmarks",
                                                            "SUEnableAutomaticChecks"}));
  plist_t keymap = plist_dict_get_item(now.p, "GlobalKeyMap");
  EXPECT_EQ(keys_in_order(keymap),
            (std::vector<std::string>{"0xd-0x20000", "0xd-0x20000-0x24", "0xf703-0x260000"}));
  plist_t entry = plist_dict_get_item(keymap, "0xd-0x20000-0x24");
  EXPECT_EQ(keys_in_order(entry), (std::vector<std::string>{"Action", "Keycode", "Modifiers", "Text", "Version"}));
  EXPECT_EQ(uint_at(entry, "Action"), 12u);
  EXPECT_EQ(string_at(entry, "Text"), "\\n");
  EXPECT_EQ(uint_at(entry, "Keycode"), 13u);
  EXPECT_EQ(uint_at(entry, "Modifiers"), 131072u);
  EXPECT_EQ(uint_at(entry, "Version"), 1u);
  plist_t short_entry = plist_dict_get_item(keymap, "0xd-0x20000");
  EXPECT_EQ(keys_in_order(short_entry), (std::vector<std::string>{"Action", "Text", "Version"}));
  // What was there before is all still there.
  for (const char* key : {"AppIcon", "Default Bookmark Guid", "LastUpdateCheck", "SUEnableAutomaticChecks"})
    EXPECT_TRUE(plist_compare_node_value(plist_dict_get_item(now.p, key), plist_dict_get_item(before.p, key)))
        << key;
  plist_t old_binding = plist_dict_get_item(keymap, "0xf703-0x260000");
  EXPECT_EQ(string_at(old_binding, "Text"), "[1;6C");
  plist_t profile = plist_array_get_item(plist_dict_get_item(now.p, "New Bookmarks"), 0);
  EXPECT_EQ(keys_in_order(profile), (std::vector<std::string>{"Columns", "Name", "Transparency"}));
  EXPECT_EQ(uint_at(profile, "Columns"), 80u);
  EXPECT_EQ(string_at(profile, "Name"), "Default");
  double transparency = 0;
  plist_get_real_val(plist_dict_get_item(profile, "Transparency"), &transparency);
  EXPECT_EQ(transparency, 0.25);

  Outcome second = run_setup();
  ASSERT_EQ(second.status, 0);
  made = backups();
  ASSERT_EQ(made.size(), 2u) << "every run leaves its own backup";
  const fs::path newest = made[0] == made[1] ? made[0] : (testing::read_text(made[0]) == original ? made[1] : made[0]);
  EXPECT_EQ(second.text, std::string(HEADER) + "✓ iTerm2 already configured — Shift+Enter sends a newline.\n  Backup: " +
                             newest.string() + "\n" + RESTART + FOOTER);
  EXPECT_EQ(testing::read_text(newest), written);
  EXPECT_EQ(testing::read_text(prefs), written);
}

TEST_F(SetupTerminal, ConfiguresXmlPreferencesOnceThenReportsConfigured) { configure_twice("iterm2_prefs.xml"); }

TEST_F(SetupTerminal, ConfiguresBinaryPreferences) { configure_twice("iterm2_prefs_binary.plist"); }

TEST_F(SetupTerminal, ReplacesAChangedBindingButKeepsTheShortOne) {
  fs::create_directories(prefs_dir());
  testing::write_text(prefs_file(),
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>GlobalKeyMap</key><dict>"
                      "<key>0xd-0x20000-0x24</key><dict><key>Action</key><integer>11</integer></dict>"
                      "<key>0xd-0x20000</key><dict><key>Action</key><integer>11</integer>"
                      "<key>Text</key><string>0x0d</string></dict>"
                      "</dict></dict></plist>");
  Outcome run = run_setup();
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.text.find("✓ Configured iTerm2: Shift+Enter → newline."), std::string::npos);
  PlistHolder now(testing::read_text(prefs_file()));
  plist_t keymap = plist_dict_get_item(now.p, "GlobalKeyMap");
  EXPECT_EQ(uint_at(plist_dict_get_item(keymap, "0xd-0x20000-0x24"), "Action"), 12u);
  EXPECT_EQ(string_at(plist_dict_get_item(keymap, "0xd-0x20000"), "Text"), "0x0d");

  // A preference file without any key map gets one.
  testing::write_text(prefs_file(), "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  ASSERT_EQ(run_setup().status, 0);
  PlistHolder fresh(testing::read_text(prefs_file()));
  EXPECT_EQ(keys_in_order(plist_dict_get_item(fresh.p, "GlobalKeyMap")),
            (std::vector<std::string>{"0xd-0x20000", "0xd-0x20000-0x24"}));
}

TEST_F(SetupTerminal, MissingOrUnreadablePreferencesFail) {
  Outcome missing = run_setup();
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.text, std::string(HEADER) + "iTerm2 preferences not found — open iTerm2 once, then re-run.\n" + FOOTER);
  EXPECT_FALSE(fs::exists(prefs_file()));

  fs::create_directories(prefs_dir());
  for (const char* garbage : {"", "not a plist at all", "bplist00\x01\x02"}) {
    testing::write_text(prefs_file(), garbage);
    Outcome bad = run_setup();
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.text, std::string(HEADER) + "Couldn't read iTerm2 preferences: not a property list\n" + FOOTER);
    EXPECT_EQ(testing::read_text(prefs_file()), garbage) << "left untouched";
  }
  testing::write_text(prefs_file(), "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_NE(run_setup().text.find("Couldn't read iTerm2 preferences: not a dictionary"), std::string::npos);
  EXPECT_TRUE(backups().empty());

  // Styling: the part up to the colon in red.
  testing::write_text(prefs_file(), "junk");
  EXPECT_NE(run_setup(true).text.find("\x1b[31mCouldn't read iTerm2 preferences:\x1b[0m not a property list"),
            std::string::npos);

  fs::remove(prefs_file());
  fs::create_directory(prefs_file());
  Outcome dir = run_setup();
  EXPECT_EQ(dir.status, 1);
  EXPECT_NE(dir.text.find("Couldn't read iTerm2 preferences: Is a directory\n"), std::string::npos) << dir.text;
}

TEST_F(SetupTerminal, UnwritablePreferencesFailAndStayAsTheyWere) {
  const fs::path prefs = install_fixture("iterm2_prefs.xml", 0644);
  const std::string original = testing::read_text(prefs);
  // Root writes anywhere, so the run drops to an unprivileged user.
  for (fs::path p = prefs_dir(); p != testing::home().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod(prefs_dir().c_str(), 0555);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    Outcome run = run_setup();
    [[maybe_unused]] ssize_t n = ::write(pipefd[1], run.text.data(), run.text.size());
    ::_exit(run.status);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(prefs_dir().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 99) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("Couldn't write iTerm2 preferences: "), std::string::npos) << text;
  EXPECT_EQ(text.find("Backup:"), std::string::npos);
  EXPECT_EQ(testing::read_text(prefs), original);
}

TEST(SetupTerminalOther, TerminalAppStepsAndGenericText) {
  ::setenv("TERM_PROGRAM", "Apple_Terminal", 1);
  Outcome app = run_setup();
  EXPECT_EQ(app.status, 0);
  EXPECT_EQ(app.text, std::string(HEADER) +
                          "macOS Terminal.app — one-time setup (30s):\n"
                          "  1. Terminal → Settings → Profiles → Keyboard\n"
                          "  2. Click +, set Key: Return, Modifier: Shift\n"
                          "  3. Action: Send Text, and type \\012 (a line feed)\n"
                          "  4. Close Settings. Shift+Enter now inserts a newline.\n"
                          "  (Tip: iTerm2/Ghostty/Kitty handle Shift+Enter automatically — no setup needed.)\n" +
                          FOOTER);
  EXPECT_NE(run_setup(true).text.find("Profiles → \x1b[1mKeyboard\x1b[0m"), std::string::npos);

  const std::string generic_tail =
      " — no automatic setup needed / available.\n"
      "Modern terminals (iTerm2 3.5+, Ghostty, Kitty, WezTerm) report Shift+Enter automatically and it already "
      "works. If yours doesn't, map Shift+Enter to send a line feed (LF / \\n) in its key settings.\n";
  ::setenv("TERM_PROGRAM", "WezTerm", 1);
  Outcome wez = run_setup();
  EXPECT_EQ(wez.status, 0);
  EXPECT_EQ(wez.text, std::string(HEADER) + "WezTerm" + generic_tail + FOOTER);

  ::unsetenv("TERM_PROGRAM");
  Outcome none = run_setup();
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.text, std::string(HEADER) + "your terminal" + generic_tail + FOOTER);
  EXPECT_NE(run_setup(true).text.find("\x1b[1;32mKestrove — terminal setup for Shift+Enter\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::termkit
