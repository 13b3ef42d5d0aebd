// ctest-label: tui.dialogs
// The agent's questions in the real program as a person meets them in tmux,
// in the default approval mode with a scripted model from the local stand-in
// service: a command refused and one allowed, a change applied and one
// rejected, an interview cancelled; and, on a pseudo-terminal read byte by
// byte, a letter that arrives the moment a dialog appears, which must not
// approve it. HOME is the test's own folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeService;
using testing::make_dir;
using testing::Tmux;
using testing::wait_file;
using testing::write_text;

std::string q(const std::string& s) { return testing::shell_quote(s); }
std::string trimmed(const fs::path& p) { return testing::read_trimmed(p); }

TEST(DialogsE2E, ApprovalsChangesAndQuestionsInTmux) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  write_text(project / "a.txt", "alpha\nbeta\ngamma\n");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo one > r1.txt"}}]},
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo two > r2.txt"}}]},
    {"tool_calls": [{"name": "edit_file", "arguments": {"path": "a.txt", "old_string": "beta", "new_string": "BETA"}}]},
    {"tool_calls": [{"name": "edit_file", "arguments": {"path": "a.txt", "old_string": "gamma", "new_string": "GAMMA"}}]},
    {"tool_calls": [{"name": "ask_user", "arguments": {"questions": [
        {"question": "Which colour?", "header": "Colour", "options": ["Red", "Green"]},
        {"question": "Which size?", "header": "Size", "options": ["Small", "Large"]}]}}]},
    {"text": "All finished."}
  ])"));
  const fs::path dir = make_dir("run");
  const std::string script = testing::program_run_line(
      KESTROVE_PROGRAM, project, testing::service_env(service, "KESTROVE_CODE=off"), " --default", dir);

  Tmux t("kestrove-dialogs");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 110 -y 40 " + q("sh -c " + q(script))), 0);
  t.wait_for("shift+tab to cycle");
  t.keys("'go' Enter");

  // A command: n refuses it.
  std::string screen = t.wait_for("Permission needed");
  ASSERT_NE(screen.find("Permission needed"), std::string::npos) << screen;
  EXPECT_NE(screen.find("echo one > r1.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Allow  (y)"), std::string::npos) << screen;
  std::this_thread::sleep_for(400ms);  // past the dialog's key grace
  t.keys("n");
  // The next one: y runs it.
  screen = t.wait_for("echo two > r2.txt");
  ASSERT_NE(screen.find("Permission needed"), std::string::npos) << screen;
  std::this_thread::sleep_for(400ms);
  t.keys("y");

  // A change: a applies it. (Waits for the dialog's last row: a slow
  // machine can show a frame whose lower rows are still being written.)
  screen = t.wait_for("Apply  (a)");
  ASSERT_NE(screen.find("Proposed change — a.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("+BETA"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Apply  (a)"), std::string::npos) << screen;
  EXPECT_TRUE(fs::exists(project / "r2.txt"));
  EXPECT_FALSE(fs::exists(project / "r1.txt"));
  std::this_thread::sleep_for(400ms);
  t.keys("a");
  // The next: Escape leaves the file as it is.
  screen = t.wait_for("+GAMMA");
  ASSERT_NE(screen.find("Proposed change — a.txt"), std::string::npos) << screen;
  EXPECT_EQ(testing::read_text(project / "a.txt"), "alpha\nBETA\ngamma\n");
  std::this_thread::sleep_for(400ms);
  t.keys("Escape");

  // The interview: the tabs line, 2 picks and moves on, Escape cancels.
  screen = t.wait_for("Which colour?");
  ASSERT_NE(screen.find("▣ Colour"), std::string::npos) << screen;
  EXPECT_NE(screen.find("☐ Size  Submit →"), std::string::npos) << screen;
  EXPECT_EQ(testing::read_text(project / "a.txt"), "alpha\nBETA\ngamma\n");
  std::this_thread::sleep_for(400ms);
  t.keys("2");
  screen = t.wait_for("Which size?");
  EXPECT_NE(screen.find("✓ Colour   ▣ Size"), std::string::npos) << screen;
  t.keys("Escape");

  screen = t.wait_for("✓ done", true, 30000);
  ASSERT_NE(screen.find("All finished."), std::string::npos) << screen;
  EXPECT_EQ(testing::read_text(project / "r2.txt"), "two\n");

  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(trimmed(dir / "code"), "0");
  EXPECT_EQ(trimmed(dir / "before"), trimmed(dir / "after")) << "terminal settings not restored";
  screen = t.capture();
  EXPECT_EQ(screen.find("Kestrove CLI"), std::string::npos) << "the alternate screen was not left\n" << screen;
}

// A person typing a prompt at 100 ms a key while the agent works: the
// change dialog opens mid-word and the letters go on (a, y among them). They
// land in the composer, not on the dialog; Enter on the command dialog
// queues the prompt instead of allowing the command. Only keys after a pause
// answer.
TEST(DialogsE2E, TypingOnAsADialogOpensNeverAnswersIt) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  constexpr int grace_ms = 1500;  // a loaded machine's pauses stay well under it
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"tool_calls": [{"name": "write_file", "arguments": {"path": "w.txt", "content": "new\n"}}], "delay_ms": 800},
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo ran > r.txt"}}]},
    {"text": "All finished."},
    {"text": "queued prompt answered"}
  ])"));
  const fs::path dir = make_dir("run");
  const std::string script = testing::program_run_line(
      KESTROVE_PROGRAM, project,
      testing::service_env(service, "KESTROVE_CODE=off KESTROVE_DIALOG_GRACE_MS=" + std::to_string(grace_ms)),
      " --default", dir);
  Tmux t("kestrove-dialogs-typing");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 110 -y 40 " + q("sh -c " + q(script))), 0);
  t.wait_for("shift+tab to cycle");
  t.keys("'go' Enter");

  const std::string words = "apply yes and again apply yes ready ";
  std::string typed;
  int after_dialog = -1;
  for (std::size_t i = 0; i < 400 && after_dialog < 12; ++i) {
    const char c = words[i % words.size()];
    t.keys("-l " + q(std::string(1, c)));
    typed += c;
    std::this_thread::sleep_for(100ms);
    if (after_dialog >= 0) ++after_dialog;
    else if (t.capture().find("Proposed change") != std::string::npos) after_dialog = 0;
  }
  ASSERT_GE(after_dialog, 12) << "the dialog never opened\n" << t.capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms + 300));
  std::string screen = t.capture();
  EXPECT_NE(screen.find("Proposed change — w.txt"), std::string::npos) << "a typed letter answered the dialog\n"
                                                                        << screen;
  EXPECT_FALSE(fs::exists(project / "w.txt"));
  t.keys("r");  // after a pause: the dialog's own key

  screen = t.wait_for("Permission needed");
  ASSERT_NE(screen.find("echo ran > r.txt"), std::string::npos) << screen;
  t.keys("Enter");  // at once: the prompt's Enter, not Allow
  std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms + 300));
  EXPECT_FALSE(fs::exists(project / "r.txt")) << "Enter allowed the command";
  EXPECT_NE(t.capture().find("Permission needed"), std::string::npos);
  t.keys("n");

  screen = t.wait_for("queued prompt answered", true, 30000);
  ASSERT_NE(screen.find("queued prompt answered"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(project / "w.txt"));
  EXPECT_FALSE(fs::exists(project / "r.txt"));
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  std::string trimmed_typed = typed;
  while (!trimmed_typed.empty() && trimmed_typed.back() == ' ') trimmed_typed.pop_back();
  EXPECT_NE(requests.back()["body"].dump().find(trimmed_typed), std::string::npos)
      << "the composer lost letters: " << typed;

  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(trimmed(dir / "code"), "0");
}

// Where text starts in a captured pane, in cells (column, row); (-1, -1)
// when absent.
std::pair<int, int> cell_of(const std::string& screen, const std::string& text) {
  int row = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = screen.find('\n', from);
    const std::string line = screen.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (const auto at = line.find(text); at != std::string::npos)
      return {static_cast<int>(common::display_width(line.substr(0, at))), row};
    if (end == std::string::npos) return {-1, -1};
    from = end + 1;
    ++row;
  }
}

// A left click as the terminal reports it (SGR mouse, 1-based cells).
std::string click_keys(std::pair<int, int> at) {
  const std::string pos = std::to_string(at.first + 1) + ";" + std::to_string(at.second + 1);
  return "-l " + q("\x1b[<0;" + pos + "M\x1b[<0;" + pos + "m");
}

// A click on Allow as the dialog appears is kept from it, like a key; the
// same click after a pause approves (the control).
TEST(DialogsE2E, AClickAsTheDialogAppearsNeverAnswersItAndOneAfterAPauseDoes) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  constexpr int grace_ms = 1500;  // a loaded machine's pauses stay well under it
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo ran > r.txt"}}]},
    {"text": "All finished."}
  ])"));
  const fs::path dir = make_dir("run");
  const std::string script = testing::program_run_line(
      KESTROVE_PROGRAM, project,
      testing::service_env(service, "KESTROVE_CODE=off KESTROVE_DIALOG_GRACE_MS=" + std::to_string(grace_ms)),
      " --default", dir);
  Tmux t("kestrove-dialogs-click");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 110 -y 40 " + q("sh -c " + q(script))), 0);
  t.wait_for("shift+tab to cycle");
  ASSERT_NE(t.display("#{mouse_any_flag}#{mouse_button_flag}#{mouse_standard_flag}").find('1'), std::string::npos)
      << "the program did not turn mouse reporting on";
  t.keys("'go' Enter");

  std::string screen = t.wait_for("Allow  (y)");
  const auto allow = cell_of(screen, "Allow  (y)");
  ASSERT_GE(allow.second, 0) << screen;
  // Three clicks 300 ms apart from the moment it shows, all within the pause.
  for (int i = 0; i < 3; ++i) {
    t.keys(click_keys({allow.first + 1, allow.second}));
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms + 500));
  EXPECT_FALSE(fs::exists(project / "r.txt")) << "a click within the pause allowed the command";
  screen = t.capture();
  ASSERT_NE(screen.find("Allow  (y)"), std::string::npos) << "the dialog went\n" << screen;
  EXPECT_EQ(cell_of(screen, "Allow  (y)"), allow) << screen;

  t.keys(click_keys({allow.first + 1, allow.second}));  // after a pause: the dialog's own click
  screen = t.wait_for("All finished.", true, 30000);
  ASSERT_NE(screen.find("All finished."), std::string::npos) << screen;
  EXPECT_EQ(testing::read_trimmed(project / "r.txt"), "ran");

  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(trimmed(dir / "code"), "0");
}

// The grace needs a key that provably arrives within it: read the
// program's output as it is written and answer the instant the dialog is
// drawn.
class Terminal {
 public:
  Terminal(const fs::path& cwd, const std::vector<std::string>& env, const std::vector<std::string>& args) {
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 110;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv{const_cast<char*>(KESTROVE_PROGRAM)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KESTROVE_PROGRAM, argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }
  // Reads until text shows after what was seen before (or ms pass).
  bool read_until(const std::string& text, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (auto at = out_.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
  }
  // Keeps reading for ms (the program must not block on its output).
  void drain(int ms) { read_until("\x01never\x01", ms); }
  void type(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Waits by the clock, not by a count of reads: a program that keeps
  // drawing makes every read return at once.
  int wait_exit(int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      read_some(10);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -99;
  }
  const std::string& output() const { return out_; }

 private:
  bool read_some(int ms) {
    struct pollfd p {master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[8192];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string out_;
  std::size_t seen_ = 0;
};

// Rewind puts back what was typed and attached, not the message the model
// was sent: a resend carries a mentioned file once, and an image again.
TEST(DialogsE2E, RewindOffersWhatWasTypedInTmux) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  write_text(project / "notes.txt", "the notes say kestrel\n");
  write_text(project / "one.png", testing::tiny_png());
  service.set_script(nlohmann::ordered_json::parse(R"([{"text": "read them"}, {"text": "saw it"}])"));
  const fs::path dir = make_dir("run");
  Tmux t("kestrove-dialogs");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service), "", dir), 110,
                    40),
            0);
  t.wait_for("shift+tab to cycle");
  t.keys("'@notes.txt what do these say' Enter");
  t.wait_for("read them", true, 30000);
  t.wait_for("esc to interrupt", false);
  t.keys("'/image one.png' Enter");
  t.wait_for("Attached image #1");
  t.keys("'describe it' Enter");
  t.wait_for("saw it", true, 30000);
  t.wait_for("esc to interrupt", false);

  // The newest first: the image prompt comes back with its image.
  t.keys("Escape Escape");
  std::string screen = t.wait_for("Rewind to a message");
  ASSERT_NE(screen.find("Rewind to a message"), std::string::npos) << screen;
  EXPECT_NE(screen.find("#1  @notes.txt what do these say"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Referenced file"), std::string::npos) << screen;
  t.keys("Enter");
  screen = t.wait_for("Rewind to a message", false);
  screen = t.wait_for("📎 attached: ");
  EXPECT_NE(screen.find("📎 attached: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("one.png"), std::string::npos) << screen;
  EXPECT_NE(screen.find("describe it"), std::string::npos) << screen;

  // Back to the first prompt: the mention, not the file's text.
  t.keys("C-u");
  t.wait_for("describe it", false);
  t.keys("Escape Escape");
  t.wait_for("Rewind to a message");
  t.keys("Enter");
  screen = t.wait_for("Rewind to a message", false);
  screen = t.wait_for("@notes.txt what do these say");
  EXPECT_EQ(screen.find("Referenced file"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("kestrel"), std::string::npos) << screen;
  service.reset();
  service.set_script(nlohmann::ordered_json::parse(R"([{"text": "read them again"}])"));
  t.keys("Enter");
  t.wait_for("read them again", true, 30000);
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  const std::string body = requests.back()["body"].dump();
  EXPECT_EQ(testing::count_of(body, "--- Referenced file: notes.txt ---"), 1u) << body;

  t.keys("C-q");
  wait_file(dir / "after");
  EXPECT_EQ(trimmed(dir / "code"), "0");
}

TEST(DialogsE2E, ACrowdedResumePickerFindsItsOldestSessionInTmux) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = fs::canonical(make_dir("project"));
  // More sessions than the picker's first screen reads: the oldest comes
  // with the rest, read after the first frame.
  const fs::path sessions = testing::home() / ".kestrove" / "sessions";
  const double now = static_cast<double>(std::time(nullptr));
  for (int i = 0; i < 300; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20260101-000000-%06d", i);
    const double updated = now - (300 - i) * 60.0;
    nlohmann::ordered_json r = {{"id", id},          {"created", updated}, {"updated", updated},
                                {"model", "m"},      {"provider", "fireworks"}, {"cwd", project.string()},
                                {"branch", ""},      {"parent", nullptr},  {"root", id},
                                {"messages", {{{"role", "user"}, {"content", i == 0 ? std::string("the oldest needle session")
                                                                                     : "task number " + std::to_string(i)}}}}};
    const fs::path file = sessions / (std::string(id) + ".json");
    write_text(file, r.dump());
    const struct timespec t[2] = {{static_cast<time_t>(updated), 0}, {static_cast<time_t>(updated), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
  }
  const fs::path dir = make_dir("run");
  Tmux t("kestrove-dialogs");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service), " --resume", dir),
                    110, 40),
            0);
  std::string screen = t.wait_for("Resume a session");
  ASSERT_NE(screen.find("task number 299"), std::string::npos) << screen;
  t.keys("/ 'oldest needle'");
  screen = t.wait_for("the oldest needle session");
  ASSERT_NE(screen.find("the oldest needle session"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("task number"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Loading more sessions"), std::string::npos) << screen;
  // A lone Escape is told from an Alt chord by a pause after it; a loaded
  // machine can leave the program's reads far behind the keys, so the pause
  // is long.
  t.keys("Escape");
  std::this_thread::sleep_for(1500ms);
  t.keys("Enter");
  t.wait_for("Resume a session", false);
  screen = t.wait_for("shift+tab to cycle");
  EXPECT_NE(screen.find("the oldest needle session"), std::string::npos) << screen;
  t.keys("C-q");
  wait_file(dir / "after");
  EXPECT_EQ(trimmed(dir / "code"), "0") << t.capture();
}

TEST(DialogsE2E, ALetterArrivingAsTheDialogAppearsDoesNotApproveIt) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo three > r3.txt"}}]},
    {"text": "All finished."}
  ])"));
  const std::string home = testing::home().string();
  Terminal term(project,
                {"HOME=" + home, "KESTROVE_API_BASE=" + service.base_url(), "KESTROVE_TWI_ISSUER=" + service.base_url(),
                 "KESTROVE_BROWSER=off", "KESTROVE_CODE=off", "KESTROVE_DEVICE_NAME=e2e",
                 "KESTROVE_DISABLE_AUTOUPDATE=1", "TERM=xterm-256color"},
                {"--default"});
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.read_until("shift+tab to cycle")) << term.output();
  term.drain(300);
  term.type("go\r");
  ASSERT_TRUE(term.read_until("Permission needed")) << term.output();
  term.type("y");
  term.drain(600);
  EXPECT_FALSE(fs::exists(project / "r3.txt")) << "a key within the grace approved the command";
  // The dialog is still up; past the grace its keys work.
  term.type("n");
  ASSERT_TRUE(term.read_until("✓ done")) << term.output().substr(term.output().size() > 3000 ? term.output().size() - 3000 : 0);
  EXPECT_FALSE(fs::exists(project / "r3.txt"));
  term.drain(300);
  term.type("\x11");
  EXPECT_EQ(term.wait_exit(), 0);
}

}  // namespace
}  // namespace kestrove::tui
