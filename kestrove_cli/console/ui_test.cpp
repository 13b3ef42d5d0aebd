#include "kestrove_cli/console/ui.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kestrove::console {
namespace {

using engine::AskAnswer;
using engine::Json;

// A ConsoleUI writing to memory and reading the given input.
class Console {
 public:
  explicit Console(std::string input = "", bool in_tty = false, bool ansi = false)
      : input_(std::move(input)) {
    out_ = open_memstream(&buf_, &len_);
    in_ = input_.empty() ? std::fopen("/dev/null", "r")
                         : fmemopen(input_.data(), input_.size(), "r");
    ui_ = std::make_unique<ConsoleUI>(out_, in_, ansi, in_tty);
  }
  ~Console() {
    ui_.reset();
    std::fclose(in_);
    std::fclose(out_);
    std::free(buf_);
  }
  ConsoleUI& ui() { return *ui_; }
  std::string text() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }

 private:
  std::string input_;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* out_;
  std::FILE* in_;
  std::unique_ptr<ConsoleUI> ui_;
};

TEST(ConsoleUI, StreamedAnswerEndsWithOneLineBreak) {
  Console c;
  c.ui().agent_text_end();
  EXPECT_EQ(c.text(), "") << "an end without text prints nothing";
  c.ui().agent_text("Hello, ");
  c.ui().agent_text("world");
  EXPECT_EQ(c.text(), "Hello, world") << "chunks are written at once, without line breaks";
  c.ui().agent_text_end();
  c.ui().agent_text_end();
  EXPECT_EQ(c.text(), "Hello, world\n");
}

TEST(ConsoleUI, ToolLines) {
  struct Case {
    const char* name;
    const char* detail;
    const char* want;
  } cases[] = {
      {"read_file", "src/main.cpp", "⏺ Read(src/main.cpp)\n"},
      {"run_command", "", "⏺ Bash\n"},
      {"todo_write", "3 item(s)", "⏺ Update Todos(3 item(s))\n"},
      {"mcp__github__search", "q", "⏺ mcp__github__search(q)\n"},
      {"grep", "app/[id]/page.tsx", "⏺ Search(app/[id]/page.tsx)\n"},
      {"edit_file", "[bold]x[/bold]", "⏺ Update([bold]x[/bold])\n"},
  };
  for (const auto& k : cases) {
    Console c;
    c.ui().tool_call(k.name, k.detail);
    EXPECT_EQ(c.text(), k.want) << k.name;
  }
  EXPECT_EQ(tool_display_label("multi_edit"), "Update");
  EXPECT_EQ(tool_display_label("kill_shell"), "Kill");
  EXPECT_EQ(tool_display_label("unknown"), "unknown");
}

TEST(ConsoleUI, ToolResultLines) {
  std::string long_summary;
  for (int i = 0; i < 250; ++i) long_summary += "é";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  struct Case {
    std::string summary;
    int extra_lines;
    bool is_error;
    std::string want;
  } cases[] = {
      {"12 files", 0, false, "  ⎿  12 files\n"},
      {"first line", 3, false, "  ⎿  first line (+3 lines)\n"},
      {"ERROR: no such file", 0, true, "  ⎿  ERROR: no such file\n"},
      {"", 0, false, "  ⎿  \n"},
      {long_summary, 1, false, "  ⎿  " + cut + " (+1 lines)\n"},
      {"see [id] and [/]", 0, false, "  ⎿  see [id] and [/]\n"},
  };
  for (const auto& k : cases) {
    Console c;
    c.ui().tool_result(k.summary, k.extra_lines, k.is_error, "whole output, unused");
    EXPECT_EQ(c.text(), k.want) << k.summary;
  }
}

TEST(ConsoleUI, ColoursOnATerminal) {
  Console c("", false, /*ansi=*/true);
  c.ui().tool_call("read_file", "a.txt");
  c.ui().tool_call("read_file", "");
  c.ui().tool_result("boom", 2, true);
  c.ui().status("careful", "yellow");
  EXPECT_EQ(c.text(),
            "\x1b[38;2;217;119;87m⏺\x1b[0m \x1b[1;38;2;233;228;221mRead\x1b[0m"
            "\x1b[38;2;143;135;125m(\x1b[0m\x1b[38;2;212;162;127ma.txt\x1b[0m"
            "\x1b[38;2;143;135;125m)\x1b[0m\n"
            "\x1b[38;2;217;119;87m⏺\x1b[0m \x1b[1;38;2;233;228;221mRead\x1b[0m\n"
            "  \x1b[38;2;107;100;92m⎿\x1b[0m  \x1b[38;2;214;98;95mboom\x1b[0m"
            "\x1b[38;2;107;100;92m (+2 lines)\x1b[0m\n"
            "\x1b[33m· careful\x1b[0m\n");
}

// Outside text must not be able to drive the terminal, least of all to
// disguise what an approval question is about.
TEST(ConsoleUI, ControlCharactersAreShownNotObeyed) {
  Console c("n\n", /*in_tty=*/true, /*ansi=*/true);
  c.ui().tool_call("run_command", "rm -rf ~\x1b[2K\rls");
  EXPECT_FALSE(c.ui().confirm("run command", "rm -rf ~\x1b]52;c;AAAA\x07"));
  std::string out = c.text();
  EXPECT_NE(out.find("rm -rf ~^[[2Kls"), std::string::npos) << out;
  EXPECT_NE(out.find("  Allow run command — rm -rf ~^[]52;c;AAAA^G? [y/N] "), std::string::npos)
      << out;
  EXPECT_EQ(printable("a\tb\nc\x7f\xc2\x9b"), "a\tb\nc^?\xef\xbf\xbd");
}

// A terminal draws direction controls and zero-width characters as nothing,
// or reorders the text around them: an approval names them instead.
TEST(ConsoleUI, InvisibleCharactersInAQuestionAreNamed) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"echo harmless \u202e; rm -rf ~/x", "echo harmless <U+202E>; rm -rf ~/x"},
      {"a\u2066b\u2069c\u200fd\u061c", "a<U+2066>b<U+2069>c<U+200F>d<U+061C>"},
      {"zero\u200bwidth\ufeff\u2060", "zero<U+200B>width<U+FEFF><U+2060>"},
      {"line\u2028para\u2029", "line<U+2028>para<U+2029>"},
      {"tag\U000E0041", "tag<U+E0041>"},
      {"cr\rover", "cr^Mover"},
      {"esc\x1b[2K\xc2\x9b", "esc^[[2K\ufffd"},
      {"bad \xff byte", "bad \ufffd byte"},
      {"plain ünïcode 日本 ✓\ttab\nline", "plain ünïcode 日本 ✓\ttab\nline"},
  };
  for (const auto& k : cases) EXPECT_EQ(revealed(k.in), k.want) << k.in;

  Console c("n\n", /*in_tty=*/true);
  EXPECT_FALSE(c.ui().confirm("run command", "echo harmless \u202e; rm -rf ~/x"));
  EXPECT_EQ(c.text().rfind("  Allow run command — echo harmless <U+202E>; rm -rf ~/x? [y/N] ", 0), 0u) << c.text();
}

TEST(ConsoleUI, StartStatusAndFinish) {
  {
    Console c;
    c.ui().start("kimi-k3", "fireworks", "/home/u/proj", "default");
    c.ui().status("compacted 4 earlier messages to fit the context window");
    EXPECT_EQ(c.text(),
              "Kestrove · kimi-k3 (fireworks) · /home/u/proj · mode=default\n\n"
              "· compacted 4 earlier messages to fit the context window\n");
  }
  struct Case {
    bool ok;
    std::optional<std::string> note;
    const char* want;
  } cases[] = {
      {true, std::nullopt, "\n✓ done\n"},
      {false, std::nullopt, "\nstopped\n"},
      {false, "interrupted", "· interrupted\n\nstopped\n"},
      {true, "response hit max_tokens; stopping this turn",
       "· response hit max_tokens; stopping this turn\n\n✓ done\n"},
  };
  for (const auto& k : cases) {
    Console c;
    c.ui().finish(k.ok, k.note);
    EXPECT_EQ(c.text(), k.want) << k.want;
  }
  Console c("", false, true);
  c.ui().finish();
  EXPECT_EQ(c.text(), "\n\x1b[32m✓ done\x1b[0m\n");
}

TEST(ConsoleUI, ConfirmAnswers) {
  struct Case {
    const char* input;
    bool want;
  } cases[] = {
      {"y\n", true},  {"Y\n", true}, {" yes \n", true}, {"YES\n", true}, {"y", true},
      {"n\n", false}, {"\n", false}, {"ok\n", false},   {"yep\n", false}, {"", false},
  };
  for (const auto& k : cases) {
    Console c(k.input, /*in_tty=*/true);
    EXPECT_EQ(c.ui().confirm("run command", "ls -la"), k.want) << '"' << k.input << '"';
    EXPECT_EQ(c.text().rfind("  Allow run command — ls -la? [y/N] ", 0), 0u) << c.text();
  }
}

TEST(ConsoleUI, NoTerminalToConfirmDenies) {
  Console c("y\n", /*in_tty=*/false);
  EXPECT_FALSE(c.ui().confirm("run command", "make"));
  EXPECT_FALSE(c.ui().confirm_diff("a.txt", "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-old\n+new\n"));
  EXPECT_EQ(c.text(),
            "· skipped (no TTY to confirm): run command make — re-run with --auto\n"
            "Proposed change — a.txt\n"
            "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-old\n+new\n"
            "· skipped (no TTY to confirm) — re-run with --auto\n");
}

// When the mode would have run the call, re-running with --auto changes
// nothing: the refusal names the reason instead, for that one question.
TEST(ConsoleUI, NoTerminalRefusalNamesTheReasonGiven) {
  Console c("", /*in_tty=*/false);
  c.ui().approval_reason("settings file /h/settings.json is ignored: the file is not valid JSON");
  EXPECT_FALSE(c.ui().confirm("run command", "make"));
  c.ui().approval_reason("the command matches a dangerous-command pattern");
  EXPECT_FALSE(c.ui().confirm_diff("a.txt", ""));
  EXPECT_FALSE(c.ui().confirm("run command", "ls"));
  EXPECT_EQ(c.text(),
            "· skipped (no TTY to confirm): run command make — settings file /h/settings.json is "
            "ignored: the file is not valid JSON\n"
            "Proposed change — a.txt\n"
            "· skipped (no TTY to confirm) — the command matches a dangerous-command pattern\n"
            "· skipped (no TTY to confirm): run command ls — re-run with --auto\n");
}

TEST(ConsoleUI, ConfirmDiffOnATerminal) {
  Console c(" Yes\n", /*in_tty=*/true, /*ansi=*/true);
  EXPECT_TRUE(c.ui().confirm_diff("a.txt", "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-old\n+new\n ctx"));
  EXPECT_EQ(c.text(),
            "\x1b[1;33mProposed change\x1b[0m — \x1b[36ma.txt\x1b[0m\n"
            "\x1b[1m--- a/a.txt\x1b[0m\n\x1b[1m+++ b/a.txt\x1b[0m\n"
            "\x1b[36m@@ -1 +1 @@\x1b[0m\n\x1b[31m-old\x1b[0m\n\x1b[32m+new\x1b[0m\n ctx\n"
            "  Apply this change? [y/N] ");
}

TEST(ConsoleUI, AskWithoutTerminalTakesRecommendedOrFirst) {
  Json questions = Json::parse(R"([
    {"question": "Which db?", "header": "DB", "multiSelect": false,
     "options": ["sqlite", {"label": "postgres", "description": "server", "recommended": true}]},
    {"question": "Anything else?"},
    {"question": "Style?", "options": [{"label": "tabs"}, "spaces"]}
  ])");
  Console c("1\n", /*in_tty=*/false);
  EXPECT_EQ(c.ui().ask(questions), (std::vector<AskAnswer>{
                                       {"Which db?", {"postgres"}},
                                       {"Anything else?", {}},
                                       {"Style?", {"tabs"}},
                                   }));
  EXPECT_EQ(c.text(),
            "Which db?\n  1. sqlite\n  2. postgres (Recommended) — server\n"
            "Anything else?\n"
            "Style?\n  1. tabs\n  2. spaces\n");

  Console none;
  EXPECT_TRUE(none.ui().ask(nullptr).empty());
  EXPECT_TRUE(none.ui().ask(Json::object()).empty());
  EXPECT_EQ(none.text(), "");
}

TEST(ConsoleUI, AskOnATerminalParsesTheAnswerLine) {
  const Json options = Json::array({"red", "green", "blue"});
  struct Case {
    bool multi;
    const char* input;
    std::vector<std::string> want;
  } cases[] = {
      {true, "1, 3,foo,,7\n", {"red", "blue", "foo", "7"}},
      {false, "2, 3\n", {"2, 3"}},
      {false, " 2 \n", {"green"}},
      {false, "02\n", {"green"}},
      {false, "0\n", {"0"}},
      {false, "4\n", {"4"}},
      {false, "99999999999999999999\n", {"99999999999999999999"}},
      {false, "purple\n", {"purple"}},
      {false, "   \n", {}},
      {true, ",,\n", {}},
      {true, "", {}},
  };
  for (const auto& k : cases) {
    Console c(k.input, /*in_tty=*/true);
    Json q = {{"question", "Colour?"}, {"multiSelect", k.multi}, {"options", options}};
    auto got = c.ui().ask(Json::array({q}));
    ASSERT_EQ(got.size(), 1u) << k.input;
    EXPECT_EQ(got[0].question, "Colour?");
    EXPECT_EQ(got[0].answers, k.want) << '"' << k.input << '"';
    std::string prompt = k.multi ? "  Choose numbers separated by commas (or type a custom answer): "
                                 : "  Choose a number (or type a custom answer): ";
    EXPECT_NE(c.text().find("  3. blue\n" + prompt), std::string::npos) << c.text();
  }
}

TEST(ConsoleUI, AskGoesOnAfterEndOfInput) {
  Console c("2\n", /*in_tty=*/true);
  Json questions = Json::parse(R"([{"question": "A?", "options": ["x", "y"]},
                                   {"question": "B?", "options": ["z"]}])");
  EXPECT_EQ(c.ui().ask(questions),
            (std::vector<AskAnswer>{{"A?", {"y"}}, {"B?", {}}}));
}

TEST(ConsoleUI, Replay) {
  Console empty;
  empty.ui().replay({});
  EXPECT_EQ(empty.text(), "") << "no \"resumed\" line for an empty conversation";

  std::string long_text(250, 'a');
  std::vector<Json> messages = {
      {{"role", "user"}, {"content", "  fix the [id] route \n"}},
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array()}},
      {{"role", "tool"}, {"tool_call_id", "c"}, {"name", "grep"}, {"content", "match"}},
      {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "with image"}}})}},
      {{"role", "assistant"}, {"content", "   "}},
      {{"role", "assistant"}, {"content", long_text}},
  };
  Console c;
  c.ui().replay(messages);
  EXPECT_EQ(c.text(), "you fix the [id] route\n" + std::string(200, 'a') + "\n— resumed —\n\n");

  Console only_tools;
  only_tools.ui().replay({{{"role", "tool"}, {"content", "x"}}});
  EXPECT_EQ(only_tools.text(), "— resumed —\n\n");
}

TEST(ConsoleUI, Todos) {
  Console empty;
  empty.ui().todos(Json::array());
  EXPECT_EQ(empty.text(), "");

  Json items = Json::parse(R"([{"content": "plan", "status": "completed"},
                               {"content": "build", "status": "in_progress"},
                               {"content": "test", "status": "pending"},
                               {"content": "ship", "status": "blocked"}])");
  Console plain;
  plain.ui().todos(items);
  EXPECT_EQ(plain.text(), "Todos\n  [x] plan\n  [~] build\n  [ ] test\n  [ ] ship\n");

  Console ansi("", false, true);
  ansi.ui().todos(items);
  EXPECT_EQ(ansi.text(),
            "\x1b[1mTodos\x1b[0m\n  \x1b[32m[x]\x1b[0m plan\n  \x1b[33m[~]\x1b[0m build\n"
            "  \x1b[2m[ ]\x1b[0m test\n  [ ] ship\n");
}

TEST(ConsoleUI, ArtifactCards) {
  struct Case {
    const char* what;
    Json meta;
    const char* want;
  } cases[] = {
      {"with a link",
       {{"title", "Plan"}, {"type", "html"}, {"version", 2}, {"url", "https://example.test/a/1"}},
       "◈ Plan · html v2 · ↗ click to open\n"},
      {"saved locally only",
       {{"title", "Plan"}, {"type", "markdown"}, {"version", ""}, {"local_path", "/tmp/p.md"}},
       "◈ Artifact Plan · markdown\n"
       "  saved locally · sign in with `kestrove login` to get a shareable link\n"},
      {"nothing known", Json::object(), "◈ Artifact Untitled · \n"},
  };
  for (const auto& k : cases) {
    Console c;
    c.ui().artifact(k.meta);
    EXPECT_EQ(c.text(), k.want) << k.what;
  }
  Console c("", false, true);
  c.ui().artifact({{"title", "Plan"}, {"type", "html"}, {"url", "https://example.test/a\x1b\\x"}});
  EXPECT_EQ(c.text(),
            "\x1b[38;2;255;166;43m◈\x1b[0m \x1b]8;;https://example.test/a\\x\x1b\\\x1b[1mPlan\x1b[0m"
            "\x1b]8;;\x1b\\\x1b[2m · html · ↗ click to open\x1b[0m\n");
}

// A Ctrl+C while the question waits denies it; the program goes on.
TEST(ConsoleUI, InterruptWhileAskingDenies) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* in = fdopen(fds[0], "r");
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  {
    ConsoleUI ui(out, in, false, true);
    // Sent from another thread, as a terminal's signal may land on any thread.
    std::thread sender([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGINT);
    });
    EXPECT_FALSE(ui.confirm("run command", "sleep 100"));
    sender.join();
    Json q = Json::parse(R"([{"question": "Go?", "options": ["a"]}])");
    std::thread sender2([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGINT);
    });
    EXPECT_EQ(ui.ask(q), (std::vector<AskAnswer>{{"Go?", {}}}));
    sender2.join();
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the default handling is restored";
  std::fclose(in);
  ::close(fds[1]);
  std::fclose(out);
  std::free(buf);
}

}  // namespace
}  // namespace kestrove::console
