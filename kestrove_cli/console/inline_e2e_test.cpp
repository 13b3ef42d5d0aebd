// ctest-label: console.inline
// The inline front end of the real program as a person meets it in tmux:
// the banner, a prompt and its rendered answer, slash commands, a shell
// command, completion, Ctrl+C during a slow answer, attached images reaching
// the model, Ctrl+D, and the terminal put back as it was. The model is the
// local stand-in service; HOME is the test's own folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeService;
using testing::home;
using testing::make_dir;
using testing::Tmux;
using testing::wait_file;
using testing::write_text;

std::string trimmed(const fs::path& p) { return testing::read_trimmed(p); }
std::string q(const std::string& s) { return testing::shell_quote(s); }

TEST(InlineE2E, APersonUsesTheInlineFrontEnd) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  write_text(project / "one.png", testing::tiny_png());
  // The clipboard: a fake xclip first on PATH that holds an image.
  const fs::path bin = make_dir("bin");
  testing::write_fake_program(bin, "xclip",
                              "case \"$*\" in *image/png*) cat " + q((project / "one.png").string()) +
                                  ";; *) printf 'clip text';; esac\n");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"text": "# Greeting\n\nHello **there**, a list:\n\n- first item\n- second item\n"},
    {"chunks": ["slow ", "answer ", "that ", "keeps ", "coming ", "in ", "small ", "pieces ", "until ", "the ",
                "very ", "end."], "delay_ms": 600},
    {"text": "I see two pictures."}
  ])"));
  const std::string env =
      "-u WAYLAND_DISPLAY " + testing::service_env(service, "PATH=" + q(bin.string() + ":/usr/bin:/bin"));
  const fs::path dir = make_dir("run");
  // The shell around the program catches Ctrl+C (a shell without job
  // control shares the program's process group) so it outlives the turn's
  // interrupt; the program still starts with the default handling.
  const std::string script = "trap : INT; " + testing::program_run_line(KESTROVE_PROGRAM, project, env, " --inline", dir);

  Tmux t("kestrove-inline");
  ASSERT_EQ(t.start(script, 100, 30), 0);
  std::string screen = t.wait_for("/help for commands");
  ASSERT_NE(screen.find("Kestrove CLI v"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" — kimi-k3 (fireworks) · "), std::string::npos) << screen;
  screen = t.wait_for(" kimi-k3 · auto · ");  // the toolbar
  EXPECT_NE(screen.find(" kimi-k3 · auto · "), std::string::npos) << screen;

  // A prompt: the echo, the working line and the answer rendered as Markdown.
  t.keys("'hello' Enter");
  screen = t.wait_for("✓ done");
  EXPECT_NE(screen.find("› hello\n· working… (Ctrl+C to interrupt)\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Greeting"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("# Greeting"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Hello there, a list:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("• first item"), std::string::npos) << screen;

  // Commands are case-blind; the model in use is not switched again.
  t.keys("'/MODEL kimi-k3' Enter");
  screen = t.wait_for("already on kimi-k3");
  EXPECT_NE(screen.find("already on kimi-k3"), std::string::npos) << screen;

  t.keys("'!echo hi' Enter");
  screen = t.wait_for("\nhi\n");
  EXPECT_NE(screen.find("$ echo hi\nhi\n"), std::string::npos) << screen;

  // Completion while typing shows the commands with their descriptions; Tab
  // takes the first.
  t.keys("'/mo'");
  screen = t.wait_for("/mode ");
  EXPECT_NE(screen.find("approval mode"), std::string::npos) << screen;
  t.keys("Tab");
  screen = t.wait_for("› /model");
  EXPECT_NE(screen.find("› /model"), std::string::npos) << screen;
  t.keys("C-c");  // discards the entry
  screen = t.wait_for("› /model", false);
  EXPECT_EQ(screen.find("› /model"), std::string::npos) << screen;

  // Ctrl+C during a slow answer stops the turn.
  t.keys("'go slowly' Enter");
  t.wait_for("› go slowly");
  std::this_thread::sleep_for(1500ms);
  t.keys("C-c");
  screen = t.wait_for("stopped");
  EXPECT_NE(screen.find("stopped"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("very end."), std::string::npos) << screen;
  // The terminal did not echo the key into the answer.
  EXPECT_EQ(screen.find("^C"), std::string::npos) << screen;

  // A session row tells its age once.
  t.keys("'/resume' Enter");
  screen = t.wait_for("  Pick a number (blank to cancel):");
  {
    const std::size_t at = screen.find("\n   1 ");
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string row = screen.substr(at + 1, screen.find('\n', at + 1) - at - 1);
    EXPECT_EQ(row.rfind("   1 just now  ·  project  ·  kimi-k3  ·  ", 0), 0u) << row;
    EXPECT_EQ(testing::count_of(row, "just now"), 1u) << row;
  }
  t.keys("Enter");
  t.wait_for("  Pick a number (blank to cancel):", false);

  t.keys("'/schedule every 24h :: run the tests' Enter");
  screen = t.wait_for("scheduled ");
  EXPECT_NE(screen.find(" · every 24h"), std::string::npos) << screen;
  t.keys("'/schedule foo' Enter");
  screen = t.wait_for("usage: /schedule <when> :: <prompt>");
  EXPECT_NE(screen.find("usage: /schedule <when> :: <prompt>"), std::string::npos) << screen;
  t.keys("'/unattended' Enter");
  screen = t.wait_for("unknown command /unattended (/help)");
  EXPECT_NE(screen.find("unknown command /unattended (/help)"), std::string::npos) << screen;

  // An image attached by path, one that is not there.
  t.keys("'/image \"~/nothing.png\"' Enter");
  screen = t.wait_for("usage: /image <path-to-image> (or Ctrl+V to paste)");
  EXPECT_NE(screen.find("usage: /image <path-to-image> (or Ctrl+V to paste)"), std::string::npos) << screen;
  t.keys("'/image \"one.png\"' Enter");
  screen = t.wait_for("attached one.png — send a message to include it");
  EXPECT_NE(screen.find(" · 📎 1 image(s)"), std::string::npos) << screen;

  // Two pasted images: the toolbar counts three; all reach the model.
  t.keys("C-v");
  t.wait_for(" · 📎 2 image(s)");
  t.keys("C-v");
  screen = t.wait_for(" · 📎 3 image(s)");
  EXPECT_NE(screen.find(" · 📎 3 image(s)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("› [image kestrove-clip-"), std::string::npos) << screen;
  service.reset();
  service.set_script(nlohmann::ordered_json::parse(R"([{"text": "I see two pictures."}])"));
  t.keys("'what are these' Enter");
  screen = t.wait_for("I see two pictures.");
  EXPECT_NE(screen.find("I see two pictures."), std::string::npos) << screen;
  screen = t.wait_for(" · 📎 3 image(s)", false);
  EXPECT_EQ(screen.find("📎"), std::string::npos) << screen;
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(testing::count_of(requests.back()["body"].dump(), "data:image/png;base64,"), 3u);

  // The entries are in the shared history file, and Up recalls the newest.
  const std::string history = testing::read_text(home() / ".kestrove" / "prompt_history");
  EXPECT_NE(history.find("\"/MODEL kimi-k3\""), std::string::npos) << history;
  t.keys("Up");
  screen = t.wait_for("› [image kestrove-clip-");
  EXPECT_NE(screen.find("what are these"), std::string::npos) << screen;
  t.keys("C-c");

  // A numbered picker: a blank line cancels without a word, a number picks.
  t.keys("'/rewind' Enter");
  screen = t.wait_for("Rewind to before which message?");
  EXPECT_NE(screen.find("   1 hello\n   2 go slowly\n"), std::string::npos) << screen;
  screen = t.wait_for("  Pick a number (blank to cancel):");
  t.keys("'q' Enter");
  screen = t.wait_for("  Pick a number (blank to cancel):", false);
  t.keys("'/rewind' Enter");
  t.wait_for("  Pick a number (blank to cancel):");
  t.keys("'2' Enter");
  screen = t.wait_for("rewound — dropped ");
  EXPECT_NE(screen.find("rewound — dropped "), std::string::npos) << screen;

  t.keys("'/help' Enter");
  screen = t.wait_for("Ctrl+V paste image · Ctrl+C interrupt");
  EXPECT_NE(screen.find("  /schedule — "), std::string::npos) << screen;

  // Ctrl+D leaves with "bye", status 0 and the terminal as it was.
  t.keys("C-d");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(trimmed(dir / "code"), "0");
  EXPECT_EQ(trimmed(dir / "before"), trimmed(dir / "after")) << "terminal settings not restored";
  screen = t.capture();
  EXPECT_NE(screen.find("bye"), std::string::npos) << screen;

  // Nothing was drawn on an alternate screen: the transcript is all in the
  // terminal's own scroll-back.
  const std::string all = t.capture(false, true);
  const std::size_t banner = all.find("Kestrove CLI v");
  ASSERT_NE(banner, std::string::npos) << all;
  EXPECT_EQ(screen.find("Kestrove CLI v"), std::string::npos) << "the banner should have scrolled off";
  EXPECT_LT(banner, all.find("› hello"));
  EXPECT_LT(all.find("› hello"), all.find("already on kimi-k3"));
  EXPECT_LT(all.find("I see two pictures."), all.rfind("bye"));
}

// The front end's own commands, one after another in one session: what each
// answers, and that the session goes on after each.
TEST(InlineE2E, SlashCommandsAnswer) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  write_text(project / ".kestrove" / "commands" / "greet.md", "Say hello to $ARGUMENTS.");
  service.set_script(nlohmann::ordered_json::parse(R"([{"text": "custom ran"}])"));
  const fs::path dir = make_dir("run");
  const std::string script = "trap : INT; cd " + q(project.string()) + "; env " +
                             // Code off for this run: /rc and /disconnect say so.
                             testing::service_env(service, "KESTROVE_CODE=0") + " " + q(KESTROVE_PROGRAM) +
                             " --inline; echo $? > " + q((dir / "code").string()) + "; sleep 60";
  Tmux t("kestrove-inline-cmds");
  ASSERT_EQ(t.start(script, 120, 30), 0);
  t.wait_for(" kimi-k3 · auto · ");

  const struct {
    std::string entry;
    std::string answer;
  } cases[] = {
      {"/mode plan", "mode → plan"},
      {"/mode sideways", "mode: plan. Use /mode default|acceptEdits|plan|auto"},
      {"/model", "Models (current: kimi-k3)"},
      {"", "  Pick a number (blank to cancel):"},
      {"/model bogus-model", "bogus-model is not a known model — it will be sent as given."},
      {"/model kimi-k3", "model → kimi-k3"},
      {"/vim", "vim mode on"},
      {"/vim", "vim mode off"},
      {"/version", "Kestrove CLI v"},
      {"/cwd", project.string()},
      {"/artifacts", "No artifacts yet."},
      {"/artifact show x", "usage: /artifact open <id>"},
      {"/schedule", "No scheduled jobs. Usage: /schedule <when> :: <prompt>  (e.g. 'in 2h :: run the tests')"},
      {"/schedule in 2h :: run the tests", "scheduled "},
      {"/schedule", "Scheduled"},
      {"/schedule at yesterday :: x", "use: 'in 2h' | 'every 24h' | 'at 2026-09-24T02:00'"},
      {"/workflows", "Workflows"},
      {"/permissions", "  allow: —"},
      {"/design", "usage: /design <brief>"},
      {"/research", "usage: /research <question>"},
      {"/undo", "Nothing to undo."},
      {"/rewind", "Nothing to rewind to yet."},
      {"/compact", "nothing to compact yet"},
      {"/scroll", "The inline UI uses your terminal's native scroll and selection — no toggle needed."},
      {"/resume", "No saved sessions for this folder."},
      {"/rc", "Remote/Code isn't available. Sign in first: kestrove login"},
      {"/disconnect", "Not connected to Code."},
      {"/image", "usage: /image <path-to-image> (or Ctrl+V to paste)"},
      {"/chrome what", "Chrome control drives your installed Chrome with a persistent profile at "},
      {"/clear", "— cleared —"},
      {"/greet the team", "custom ran"},
  };
  for (const auto& c : cases) {
    if (!c.entry.empty()) t.keys(q(c.entry) + " Enter");
    const std::string screen = t.wait_for(c.answer);
    EXPECT_NE(screen.find(c.answer), std::string::npos) << c.entry << "\n" << screen;
    if (c.entry.empty()) t.keys("Enter");  // a blank line cancels the picker
  }
  const std::string screen = t.wait_for(" kimi-k3 · plan · ");  // the mode outlived /clear
  EXPECT_NE(screen.find(" kimi-k3 · plan · "), std::string::npos) << screen;
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back()["body"].dump().find("Say hello to the team."), std::string::npos);

  // Ctrl+C at an approval question refuses it; the turn goes on.
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo ran-anyway"}}]},
    {"text": "after the refusal"}
  ])"));
  t.keys("'/mode default' Enter");
  t.wait_for("mode → default");
  t.keys("'run it' Enter");
  std::string asked = t.wait_for("? [y/N]");
  ASSERT_NE(asked.find("Allow run command — echo ran-anyway? [y/N]"), std::string::npos) << asked;
  t.keys("C-c");
  asked = t.wait_for("after the refusal");
  EXPECT_NE(asked.find("after the refusal"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("⎿"), std::string::npos) << asked;

  // Ctrl+D (end of input) refuses too, on an empty answer or after a
  // letter, and what follows starts on a line of its own.
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo at-the-end > eof1.txt"}}]},
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo at-the-end > eof2.txt"}}]},
    {"text": "after the end of input"}
  ])"));
  t.keys("'run it once more' Enter");
  for (const auto& [file, keys] : {std::pair<std::string, std::string>{"eof1.txt", "C-d"}, {"eof2.txt", "x C-d C-d"}}) {
    SCOPED_TRACE(keys);
    const std::string question = "echo at-the-end > " + file + "? [y/N]";
    asked = t.wait_for(question);
    ASSERT_NE(asked.find("Allow run command — " + question), std::string::npos) << asked;
    std::this_thread::sleep_for(1s);  // past the question's pause for keys typed ahead
    t.keys(keys);
    asked = t.wait_for(file == "eof1.txt" ? "eof2.txt? [y/N]" : "after the end of input");
    const std::size_t at = asked.find(question);
    ASSERT_NE(at, std::string::npos) << asked;
    std::string rest = asked.substr(at + question.size());
    rest = rest.substr(0, rest.find('\n'));
    EXPECT_EQ(rest.find_first_not_of(file == "eof1.txt" ? " " : " x"), std::string::npos)
        << "the question's line goes on: " << rest << "\n" << asked;
  }
  EXPECT_FALSE(fs::exists(project / "eof1.txt"));
  EXPECT_FALSE(fs::exists(project / "eof2.txt"));

  t.keys("'/quit' Enter");
  ASSERT_TRUE(wait_file(dir / "code")) << t.capture();
  EXPECT_EQ(trimmed(dir / "code"), "0");
}

}  // namespace
}  // namespace kestrove::console
