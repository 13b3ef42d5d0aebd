// ctest-label: interop.sessions
#include "kestrove_cli/interop/claude_code.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/interop/json_lines.hpp"
#include "kestrove_cli/interop/store_interop.hpp"
#include "kestrove_cli/interop/test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::interop {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // Captured, fixture and the shared test helpers

fs::path store() { return projects_root(); }

std::string jline(const Json& j) { return common::dump_compact(j) + "\n"; }

// A session file written from lines; returns its path.
fs::path session_file(const std::string& folder, const std::string& name, const std::vector<Json>& lines,
                      double mtime = 0) {
  std::string text;
  for (const auto& l : lines) text += jline(l);
  fs::path dest = store() / folder / name;
  write_text(dest, text);
  if (mtime > 0) {
    struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ::utimes(dest.c_str(), tv);
  }
  return dest;
}

Json user_line(const std::string& uuid, const std::string& parent, const Json& content,
               const std::string& cwd = "", const std::string& sid = "") {
  Json l = {{"parentUuid", parent.empty() ? Json(nullptr) : Json(parent)},
            {"type", "user"},
            {"message", {{"role", "user"}, {"content", content}}},
            {"uuid", uuid},
            {"timestamp", "2025-01-01T00:00:00Z"}};
  if (!cwd.empty()) l["cwd"] = cwd;
  if (!sid.empty()) l["sessionId"] = sid;
  return l;
}

// The messages without the times kept from the lines they came from.
Json without_times(const std::vector<Json>& messages) {
  Json out = Json::array();
  for (Json m : messages) {
    m.erase("timestamp");
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<ClaudeSession>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.session_id);
  return out;
}

class ScopedCompat {
 public:
  explicit ScopedCompat(const char* value) {
    if (value) ::setenv("KESTROVE_NO_CLAUDE_COMPAT", value, 1);
    else ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
  }
  ~ScopedCompat() { ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT"); }
};

// ---- conversion -------------------------------------------------------------------

TEST(ClaudeReader, ActivePathFollowsTheNewestLeafAndSkipsSideLines) {
  ClaudeConversation c = load_session(fixture("branches.jsonl"));
  EXPECT_EQ(c.session_id, "branches");
  EXPECT_EQ(c.title, "Parser fix");
  EXPECT_EQ(c.cwd, "/work/proj");
  // The later branch, without the older branch's turns after the fork, the
  // side conversation or the meta line (which is the newest leaf itself).
  const Json want = Json::parse(R"([
    {"role": "user", "content": "Fix the parser"},
    {"role": "assistant", "content": "New branch answer"},
    {"role": "user", "content": "new follow-up"}])");
  EXPECT_EQ(without_times(c.messages), want);

  // A trailing line that is no turn, newer than every leaf, decides the branch.
  std::string text = read_text(fixture("branches.jsonl"));
  text += jline({{"parentUuid", "u2"}, {"type", "system"}, {"subtype", "stop"},
                 {"uuid", "sys1"}, {"timestamp", "2025-03-01T12:00:00.000Z"}});
  fs::path flipped = make_dir("f") / "flipped.jsonl";
  write_text(flipped, text);
  const Json old_branch = Json::parse(R"([
    {"role": "user", "content": "Fix the parser"},
    {"role": "assistant", "content": "Old branch answer"},
    {"role": "user", "content": "old follow-up"}])");
  EXPECT_EQ(without_times(load_session(flipped).messages), old_branch);
}

TEST(ClaudeReader, ParentCycleEndsTheWalk) {
  ClaudeConversation c = load_session(fixture("cycle.jsonl"));
  const Json want = Json::parse(R"([
    {"role": "user", "content": "first"},
    {"role": "assistant", "content": "second"},
    {"role": "user", "content": "third"}])");
  EXPECT_EQ(without_times(c.messages), want);
  EXPECT_EQ(c.title, "(imported Claude Code session)");
}

TEST(ClaudeReader, BlocksBecomeChatMessages) {
  ClaudeConversation c = load_session(fixture("blocks.jsonl"));
  const Json want = Json::parse(R"([
    {"role": "user", "content": "hi"},
    {"role": "assistant", "content": "Let me look.", "tool_calls": [
      {"id": "toolu_1", "type": "function",
       "function": {"name": "Read", "arguments": "{\"file_path\": \"/work/proj/a.txt\"}"}},
      {"id": "toolu_2", "type": "function",
       "function": {"name": "Bash", "arguments": "{\"command\": \"ls caf\\u00e9\"}"}}]},
    {"role": "tool", "tool_call_id": "toolu_1", "content": "line one\nline two"},
    {"role": "tool", "tool_call_id": "toolu_2", "content": "a.txt"},
    {"role": "user", "content": [
      {"type": "text", "text": "What is in this picture?"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}}]},
    {"role": "assistant", "content": "A cat."},
    {"role": "user", "content": "one\ntwo"}])");
  const Json got = without_times(c.messages);
  ASSERT_EQ(got.size(), want.size()) << got.dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // Key order is part of the stored form; each message keeps its line's time.
  EXPECT_EQ(common::dump_compact(c.messages[2]),
            R"({"role":"tool","tool_call_id":"toolu_1","content":"line one\nline two","timestamp":"2025-03-01T08:00:03Z"})");
}

// The other program writes one line per block of a reply (thinking, text,
// each call: one message id), and each result on a line of its own, at
// times between the calls; a sub-agent's side lines can be the newest.
TEST(ClaudeReader, OneMessagePerReplyAlongTheMainChain) {
  ClaudeConversation c = load_session(fixture("parallel_calls.jsonl"));
  const Json want = Json::parse(R"([
    {"role": "user", "content": "run the three checks", "timestamp": "2025-05-01T10:00:00.000Z"},
    {"role": "assistant", "content": "Running them.", "tool_calls": [
      {"id": "toolu_A", "type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"make lint\"}"}},
      {"id": "toolu_B", "type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"make test\"}"}},
      {"id": "toolu_C", "type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"make docs\"}"}}],
     "timestamp": "2025-05-01T10:00:01.000Z"},
    {"role": "tool", "tool_call_id": "toolu_A", "content": "lint ok", "timestamp": "2025-05-01T10:00:02.000Z"},
    {"role": "tool", "tool_call_id": "toolu_B", "content": "2 failed", "timestamp": "2025-05-01T10:00:03.000Z"},
    {"role": "tool", "tool_call_id": "toolu_C", "content": "docs ok", "timestamp": "2025-05-01T10:00:04.000Z"},
    {"role": "assistant", "content": "Two tests failed.", "timestamp": "2025-05-01T10:00:05.000Z"},
    {"role": "user", "content": "look into the failures with a sub-agent", "timestamp": "2025-05-01T10:00:07.000Z"},
    {"role": "assistant", "content": "On it.", "timestamp": "2025-05-01T10:00:08.000Z"}])");
  ASSERT_EQ(c.messages.size(), want.size()) << Json(c.messages).dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(c.messages[i], want[i]) << i;

  // Lines of one id only join when they follow each other along the branch
  // (results of their calls between them); a reply id seen again after
  // another turn starts a message of its own.
  std::vector<Json> lines;
  for (const char* l : {
           R"({"type":"user","uuid":"1","message":{"role":"user","content":"q"}})",
           R"({"type":"assistant","uuid":"2","parentUuid":"1","message":{"id":"m","role":"assistant","content":[{"type":"text","text":"a"}]}})",
           R"({"type":"user","uuid":"3","parentUuid":"2","message":{"role":"user","content":"q2"}})",
           R"({"type":"assistant","uuid":"4","parentUuid":"3","message":{"id":"m","role":"assistant","content":[{"type":"text","text":"b"}]}})",
           R"({"type":"assistant","uuid":"5","parentUuid":"4","message":{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}})"})
    lines.push_back(Json::parse(l));
  EXPECT_EQ(Json(to_messages(lines)), Json::parse(R"([
    {"role": "user", "content": "q"}, {"role": "assistant", "content": "a"},
    {"role": "user", "content": "q2"}, {"role": "assistant", "content": "b"}])"));
}

// Parallel calls of newer files: the second call chains through a progress
// line, and the first call's result hangs off the call line (its parent, or
// only sourceToolAssistantUUID, names it), off the path from the newest
// line. Every call still gets its result, in one message per reply.
TEST(ClaudeReader, ResultsHangingOffACallLineAreFoundForParallelCalls) {
  auto line = [](const char* text) { return Json::parse(text); };
  const Json want = Json::parse(R"([
    {"role": "user", "content": "run both"},
    {"role": "assistant", "content": "", "tool_calls": [
      {"id": "A", "type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"a\"}"}},
      {"id": "B", "type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"b\"}"}}]},
    {"role": "tool", "tool_call_id": "A", "content": "out a"},
    {"role": "tool", "tool_call_id": "B", "content": "out b"},
    {"role": "assistant", "content": "both done"}])");
  // Where the first result hangs: its parent the call line; or its parent a
  // progress line off the path, and sourceToolAssistantUUID the call line.
  for (const char* first_result_parent : {"a1", "p2"}) {
    SCOPED_TRACE(first_result_parent);
    std::vector<Json> lines = {
        line(R"({"type":"user","uuid":"u1","timestamp":"1","message":{"role":"user","content":"run both"}})"),
        line(R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2","message":{"id":"M","role":"assistant","content":[{"type":"tool_use","id":"A","name":"Bash","input":{"command":"a"}}]}})"),
        line(R"({"type":"progress","uuid":"p1","parentUuid":"a1","timestamp":"3"})"),
        line(R"({"type":"progress","uuid":"p2","parentUuid":"a1","timestamp":"3"})"),
        line(R"({"type":"assistant","uuid":"a2","parentUuid":"p1","timestamp":"4","message":{"id":"M","role":"assistant","content":[{"type":"tool_use","id":"B","name":"Bash","input":{"command":"b"}}]}})"),
        line(R"({"type":"user","uuid":"r1","timestamp":"5","sourceToolAssistantUUID":"a1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"out a"}]}})"),
        line(R"({"type":"user","uuid":"r2","parentUuid":"a2","timestamp":"6","sourceToolAssistantUUID":"a2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"B","content":"out b"}]}})"),
        line(R"({"type":"assistant","uuid":"a3","parentUuid":"r2","timestamp":"7","message":{"id":"N","role":"assistant","content":[{"type":"text","text":"both done"}]}})"),
    };
    lines[5]["parentUuid"] = first_result_parent;
    EXPECT_EQ(without_times(to_messages(lines)), want);
  }
}

// Newer files go on from the first call's result: the reply's second call
// line and its result hang off the first call line, off the path from the
// newest line. The reply's lines share its message id and come back with
// it, each with its result, in file order.
TEST(ClaudeReader, ReplyLinesOffThePathComeBackWithTheirResults) {
  ClaudeConversation c = load_session(fixture("parallel_off_path.jsonl"));
  EXPECT_EQ(without_times(c.messages), Json::parse(R"([
    {"role": "user", "content": "run the linter and the tests"},
    {"role": "assistant", "content": "Running both.", "tool_calls": [
      {"id": "toolu_A", "type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"make lint\"}"}},
      {"id": "toolu_B", "type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"make test\"}"}}]},
    {"role": "tool", "tool_call_id": "toolu_B", "content": "12 passed"},
    {"role": "tool", "tool_call_id": "toolu_A", "content": "lint ok"},
    {"role": "assistant", "content": "Both pass."},
    {"role": "user", "content": "thanks"}])"));

  // Lines of the reply off the path come back only with a line of that reply
  // on it: a side conversation's line with the same id, or a reply of a
  // branch left behind, stays out.
  auto line = [](const char* text) { return Json::parse(text); };
  const std::vector<Json> lines = {
      line(R"({"type":"user","uuid":"u1","timestamp":"1","message":{"role":"user","content":"go"}})"),
      line(R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2","message":{"id":"M","role":"assistant","content":[{"type":"tool_use","id":"A","name":"Read","input":{}}]}})"),
      line(R"({"type":"assistant","uuid":"s1","parentUuid":"a1","timestamp":"2","isSidechain":true,"message":{"id":"M","role":"assistant","content":[{"type":"tool_use","id":"S","name":"Read","input":{}}]}})"),
      line(R"({"type":"assistant","uuid":"x1","parentUuid":"u1","timestamp":"2","message":{"id":"X","role":"assistant","content":[{"type":"text","text":"old branch"}]}})"),
      line(R"({"type":"user","uuid":"r1","parentUuid":"a1","timestamp":"3","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"A","content":"read"}]}})"),
      line(R"({"type":"assistant","uuid":"a2","parentUuid":"r1","timestamp":"4","message":{"id":"N","role":"assistant","content":"done"}})"),
  };
  EXPECT_EQ(without_times(to_messages(lines)), Json::parse(R"([
    {"role": "user", "content": "go"},
    {"role": "assistant", "content": "", "tool_calls": [
      {"id": "A", "type": "function", "function": {"name": "Read", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "A", "content": "read"},
    {"role": "assistant", "content": "done"}])"));
}

// A file of a sub-agent's side lines alone is no session to resume; a
// session whose newest lines are a sub-agent's is listed and resumes its
// main conversation.
TEST(ClaudeReader, SideConversationsAloneAreNotSessions) {
  const std::string cwd = "/work/proj";
  const fs::path dir = store() / peer_project_dir(cwd);
  fs::create_directories(dir);
  fs::copy_file(fixture("parallel_calls.jsonl"), dir / "7f3c2a10-0000-4000-8000-000000000001.jsonl");
  fs::copy_file(fixture("sidechain_only.jsonl"), dir / "agent-0a1b2c3d.jsonl");
  EXPECT_EQ(ids_of(discover_sessions(cwd, true)),
            std::vector<std::string>{"7f3c2a10-0000-4000-8000-000000000001"});
  // Found by name, it resumes to nothing (the session store then says so).
  auto side = find_session("agent-0a1b2c3d");
  ASSERT_TRUE(side);
  EXPECT_TRUE(load_session(*side).messages.empty());
}

TEST(ClaudeReader, DamagedLinesArePassedOver) {
  ClaudeConversation c = load_session(fixture("damaged.jsonl"));
  ASSERT_EQ(c.messages.size(), 2u) << Json(c.messages).dump();
  EXPECT_EQ(c.messages[0]["content"], "caf\xEF\xBF\xBD au lait");
  EXPECT_EQ(c.messages[1]["content"], "served");

  // A string cut inside a surrogate pair, as JavaScript writes it, costs
  // one character, not the line.
  const fs::path cut = make_dir("cut") / "cut.jsonl";
  write_text(cut, R"({"type":"user","uuid":"1","message":{"role":"user","content":"smile \ud83d then"}})" "\n"
                  R"({"type":"assistant","uuid":"2","parentUuid":"1","message":{"role":"assistant","content":"ok \udc80"}})" "\n");
  const ClaudeConversation mended = load_session(cut);
  ASSERT_EQ(mended.messages.size(), 2u);
  EXPECT_EQ(mended.messages[0]["content"], "smile \xEF\xBF\xBD then");
  EXPECT_EQ(mended.messages[1]["content"], "ok \xEF\xBF\xBD");

  // Unreadable: empty, titled, named by the file.
  ClaudeConversation none = load_session(home() / "nope" / "gone.jsonl");
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(none.title, "(imported Claude Code session)");
  EXPECT_EQ(none.session_id, "gone");
  EXPECT_EQ(none.cwd, "");
}

TEST(ClaudeReader, ToolResultTextForms) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"plain", "plain"},
      {nullptr, ""},
      {42, "42"},
      {Json::parse(R"([{"type":"text","text":"a"},{"type":"text"},"b",
                       {"type":"tool_result","content":[{"type":"text","text":"c"}]},
                       {"type":"image","source":{}}])"),
       "a\nb\nc"},
  };
  for (const auto& [content, want] : cases) {
    Json line = user_line("x", "", Json::array({{{"type", "tool_result"}, {"content", content}}}));
    auto msgs = to_messages({line});
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["content"], want) << content.dump();
    EXPECT_EQ(msgs[0]["tool_call_id"], "");
  }
}

// ---- listing --------------------------------------------------------------------

TEST(ClaudeReader, HeadMetadataAndTitles) {
  const std::string folder = "-work-proj";
  // No title line, a meta user line first, then a text with runs of blanks.
  std::string long_text(300, 'x');
  session_file(folder, "t1.jsonl",
               {{{"type", "user"}, {"isMeta", true}, {"message", {{"role", "user"}, {"content", "meta"}}},
                 {"cwd", "/work/proj"}, {"sessionId", "t1-session"}, {"gitBranch", "dev"}},
                user_line("a", "", Json::array({{{"type", "tool_result"}, {"content", "r"}}})),
                user_line("b", "a", "  Fix\n\n the   tests \t now " + long_text)});
  auto t1 = session_meta(store() / folder / "t1.jsonl");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->session_id, "t1-session");
  EXPECT_EQ(t1->git_branch, "dev");
  EXPECT_EQ(t1->title, ("Fix the tests now " + long_text).substr(0, 200));

  // A summary line names the session before any prompt does; without one,
  // the first prompt that is more than command or editor markup does.
  session_file(folder, "t2.jsonl",
               {{{"type", "summary"}, {"summary", "Fixing the  flaky\n tests"}, {"leafUuid", "x"}},
                user_line("a", "", "<command-name>/context</command-name><command-args></command-args>", "/work/proj",
                          "t2")});
  EXPECT_EQ(session_meta(store() / folder / "t2.jsonl")->title, "Fixing the flaky tests");
  EXPECT_EQ(load_session(store() / folder / "t2.jsonl").title, "Fixing the flaky tests");
  session_file(folder, "t3.jsonl",
               {user_line("a", "", "<command-name>/context</command-name>\n<command-message>context</command-message>",
                          "/work/proj", "t3"),
                user_line("b", "a",
                          Json::array({{{"type", "text"}, {"text", "<ide_selection>int x;</ide_selection>"}},
                                       {{"type", "text"}, {"text", "explain this"}}})),
                user_line("c", "b", "later prompt")});
  EXPECT_EQ(session_meta(store() / folder / "t3.jsonl")->title, "explain this");

  // Neither title nor user text.
  session_file(folder, "abcdefghijkl.jsonl",
               {{{"type", "system"}, {"cwd", "/work/proj"}, {"sessionId", "abcdefghijkl"}}});
  EXPECT_EQ(session_meta(store() / folder / "abcdefghijkl.jsonl")->title,
            "Claude Code session abcdefgh");

  // Names nothing: not listed, but found by name and loaded.
  session_file(folder, "bare.jsonl", {user_line("u", "", "hello there")});
  EXPECT_FALSE(session_meta(store() / folder / "bare.jsonl"));
  ASSERT_TRUE(find_session("bare"));
  EXPECT_EQ(load_session(*find_session("bare")).messages.size(), 1u);
}

// The first user words name a session: not a sub-agent's prompt written on
// a side line, and a command's arguments are the user's words (the
// interruption notice that follows a bare command is not).
TEST(ClaudeReader, TitleFromTheUsersOwnWords) {
  const std::string folder = "-work-proj";
  Json side = user_line("s", "", "Search the code base for the login flow", "/work/proj", "side");
  side["isSidechain"] = true;
  const Json interrupted = user_line("i", "a", Json::array({{{"type", "text"}, {"text", "[Request interrupted by user]"}}}));
  const struct {
    const char* name;
    std::vector<Json> lines;
    const char* title;
  } cases[] = {
      {"side line first", {side, user_line("a", "", "why does login fail", "/work/proj", "side")},
       "why does login fail"},
      {"command with arguments",
       {user_line("a", "",
                  "<command-message>review is running\u2026</command-message>\n<command-name>/review</command-name>\n"
                  "<command-args>the  login\nchanges</command-args>",
                  "/work/proj", "args"),
        interrupted},
       "the login changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = session_file(folder, std::string(c.name) + ".jsonl", c.lines);
    ASSERT_TRUE(session_meta(file));
    EXPECT_EQ(session_meta(file)->title, c.title);
  }
}

TEST(ClaudeReader, TitleWindowOfTheLast64KiB) {
  const std::string folder = "-work-proj";
  const Json head = user_line("u", "", "first user words", "/work/proj", "big");
  const Json title1 = {{"type", "ai-title"}, {"aiTitle", "Early title"}};
  const Json filler = {{"type", "progress"}, {"data", std::string(1000, 'f')}};
  std::vector<Json> lines = {head, title1};
  for (int i = 0; i < 1000; ++i) lines.push_back(filler);  // ~1 MB
  session_file(folder, "big.jsonl", lines);
  EXPECT_EQ(session_meta(store() / folder / "big.jsonl")->title, "first user words");

  lines.push_back({{"type", "ai-title"}, {"aiTitle", "Late title"}});
  lines.push_back(filler);
  lines.push_back({{"type", "ai-title"}, {"aiTitle", "Latest title"}});
  session_file(folder, "big.jsonl", lines);
  EXPECT_EQ(session_meta(store() / folder / "big.jsonl")->title, "Latest title");

  // The window's first line is dropped even when the window starts at a line.
  const std::string cut = jline({{"type", "ai-title"}, {"aiTitle", "Cut"}});
  const std::string text =
      jline(head) + cut + std::string(TITLE_WINDOW_BYTES - cut.size(), '\n');
  write_text(store() / folder / "edge.jsonl", text);
  EXPECT_EQ(session_meta(store() / folder / "edge.jsonl")->title, "first user words");
}

TEST(ClaudeReader, ListingReadsHeadsNotWholeFiles) {
  const std::string folder = "-work-proj";
  std::vector<Json> lines = {user_line("u", "", "hello", "/work/proj", "s-big"),
                             {{"type", "ai-title"}, {"aiTitle", "Big one"}}};
  for (int i = 0; i < 20; ++i)
    lines.push_back({{"type", "progress"}, {"data", std::string(100000, 'p')}});
  lines.push_back({{"type", "ai-title"}, {"aiTitle", "Big one"}});
  fs::path file = session_file(folder, "s-big.jsonl", lines);
  const auto size = fs::file_size(file);
  ASSERT_GT(size, 2'000'000u);

  const auto before = session_bytes_read();
  auto found = discover_sessions("/work/proj", true, 10);
  const auto listed = session_bytes_read() - before;
  ASSERT_EQ(ids_of(found), std::vector<std::string>{"s-big"});
  EXPECT_EQ(found[0].title, "Big one");
  EXPECT_LT(listed, 400'000u) << "a listing read " << listed << " of " << size << " bytes";

  const auto before_load = session_bytes_read();
  load_session(file);
  EXPECT_GE(session_bytes_read() - before_load, size);
}

// Bytes this process's read calls returned, as the kernel counts them.
std::uint64_t process_rchar() {
  const std::string io = read_text("/proc/self/io");
  const std::size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// No file in the store costs a listing more than its head, however large:
// one that is 2 GiB of nothing is passed over, one whose real head is
// followed by 2 GiB without a line end is listed from its head. The
// control: a plain session beside them is listed as usual.
TEST(ClaudeReader, ListingReadsNoFurtherThanTheHeadOfAnyFile) {
  const std::string folder = "-work-proj";
  session_file(folder, "plain.jsonl", {user_line("p", "", "plain one", "/work/proj", "plain")}, 1000);
  struct Case {
    std::string name;
    std::string head;  // written before the file is stretched to 2 GiB
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {"plain"}},
      {"a head, then no line end", jline(user_line("h", "", "hello", "/work/proj", "headed")), {"headed", "plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path big = store() / folder / "big.jsonl";
    write_text(big, c.head);
    fs::resize_file(big, std::uintmax_t{2} << 30);
    const std::uint64_t before = process_rchar();
    const auto found = discover_sessions("/work/proj", false, 10);
    EXPECT_LT(process_rchar() - before, std::uint64_t{64} << 20);
    EXPECT_EQ(ids_of(found), c.listed);
    fs::remove(big);
  }
}

TEST(ClaudeReader, MirrorsAreNeverOfferedButGenuineFilesAre) {
  const Json mirror = {{"parentUuid", nullptr}, {"kestroveMirror", true}, {"type", "user"},
                       {"cwd", "/work/proj"}, {"sessionId", "same-id"},
                       {"message", {{"role", "user"}, {"content", "mirrored"}}}, {"uuid", "m"}};
  session_file("-aaa", "same-id.jsonl", {mirror});
  EXPECT_FALSE(find_session("same-id"));
  EXPECT_TRUE(discover_sessions("/work/proj", true).empty());

  session_file("-zzz", "same-id.jsonl", {user_line("g", "", "genuine", "/work/proj", "same-id")});
  auto found = find_session("same-id");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path().filename(), "-zzz");
  EXPECT_EQ(ids_of(discover_sessions("/work/proj", true)), std::vector<std::string>{"same-id"});
}

TEST(ClaudeReader, LookupById) {
  session_file("-p", "file-name.jsonl", {user_line("a", "", "x", "/work/proj", "recorded-id")});
  auto listed = discover_sessions("/work/proj", true);
  ASSERT_EQ(ids_of(listed), std::vector<std::string>{"recorded-id"});
  EXPECT_EQ(find_session("recorded-id"), store() / "-p" / "file-name.jsonl");
  EXPECT_EQ(load_session(*find_session("recorded-id")).session_id, "file-name");
  for (const char* bad : {"", ".", "..", "-p/file-name", "../x"}) EXPECT_FALSE(find_session(bad)) << bad;
  fs::remove_all(store());
  EXPECT_FALSE(find_session("recorded-id"));
  EXPECT_TRUE(discover_sessions("/work/proj").empty());
}

TEST(ClaudeReader, DiscoveryByFolder) {
  const fs::path proj = make_dir("my.proj_x y");
  const std::string cwd = fs::canonical(proj).string();
  const std::string own = peer_project_dir(cwd);
  // Only the folder's own store folder, when it exists.
  session_file(own, "a.jsonl", {user_line("1", "", "a", cwd, "a")}, 1000);
  session_file(own, "b.jsonl", {user_line("1", "", "b", "/elsewhere", "b")}, 3000);
  session_file(own, "c.jsonl", {{{"type", "system"}, {"sessionId", "c"}}}, 2000);
  session_file("-other", "d.jsonl", {user_line("1", "", "d", cwd, "d")}, 4000);
  EXPECT_EQ(ids_of(discover_sessions(cwd)), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids_of(discover_sessions(cwd, false, 1)), std::vector<std::string>{"c"});
  EXPECT_EQ(ids_of(discover_sessions(cwd, true)), (std::vector<std::string>{"d", "b", "c", "a"}));

  // A folder written under the older rule is searched too.
  const std::string older = engine::encode_project_dir(cwd);
  ASSERT_NE(older, own);
  session_file(older, "e.jsonl", {user_line("1", "", "e", cwd, "e")}, 5000);
  EXPECT_EQ(ids_of(discover_sessions(cwd)), (std::vector<std::string>{"e", "c", "a"}));

  // Without either folder, every folder: sessions recording this folder or none.
  fs::remove_all(store() / own);
  fs::remove_all(store() / older);
  session_file("-x", "f.jsonl", {{{"type", "system"}, {"gitBranch", "main"}}}, 500);
  EXPECT_EQ(ids_of(discover_sessions(cwd)), (std::vector<std::string>{"d", "f"}));
}

TEST(ClaudeReader, SymlinkedFolderMatchesTheResolvedPath) {
  const fs::path real = make_dir("real");
  const fs::path link = home() / "link";
  fs::create_directory_symlink(real, link);
  const std::string resolved = fs::canonical(real).string();
  session_file("-r", "r.jsonl", {user_line("1", "", "r", resolved, "r")});
  session_file("-l", "l.jsonl", {user_line("1", "", "l", link.string(), "l")});
  EXPECT_EQ(ids_of(discover_sessions(link.string())), std::vector<std::string>{"r"});
}

TEST(ClaudeReader, PeerFolderNames) {
  const fs::path base = fs::canonical(home());
  const std::string b = peer_project_dir(base.string());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "-"},
      {"/src/my.app", "-src-my-app"},
      {"/src/a_b c", "-src-a-b-c"},
      {"/src/caf\xC3\xA9", "-src-caf-"},
      {"/src/\xF0\x9F\x99\x82x", "-src---x"},  // beyond U+FFFF: two UTF-16 units
      {"/src/x/", "-src-x"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(peer_project_dir(path), want) << path;
  // "~" is expanded and the result is absolute.
  EXPECT_EQ(peer_project_dir("~"), b);
  EXPECT_EQ(b.find_first_not_of("-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
}

// ---- through the session store -----------------------------------------------------

TEST(ClaudeReader, SessionStoreListsFindsAndResumesAsFork) {
  install_session_interop();
  const fs::path proj = make_dir("proj");
  const std::string cwd = fs::canonical(proj).string();
  session_file(peer_project_dir(cwd), "cc-1.jsonl",
               {user_line("1", "", "from the other side", cwd, "cc-1"),
                {{"type", "ai-title"}, {"aiTitle", "Other side"}}});

  struct Case {
    const char* value;
    bool listed;
  };
  for (const Case& c : {Case{nullptr, true}, Case{" TRUE ", false}, Case{"yes", false},
                        Case{"1", false}, Case{"on", true}, Case{"0", true}, Case{"y", true}}) {
    ScopedCompat env(c.value);
    auto rows = engine::session::sessions_for_picker(cwd);
    bool seen = !rows.empty() && rows[0].id == "cc-1";
    EXPECT_EQ(seen, c.listed) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(engine::session::load("cc-1").has_value(), c.listed);
  }
  auto rec = engine::session::load("cc-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->source, "claude-code");
  EXPECT_EQ(rec->title, "Other side");
  ASSERT_TRUE(rec->messages);
  EXPECT_EQ(rec->messages->size(), 1u);
  EXPECT_NE(engine::session::session_row(*rec).find("Claude Code"), std::string::npos);
  auto latest = engine::session::latest_for_cwd(cwd);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, "cc-1");
  engine::session::Session forked = engine::session::fork(*rec);
  EXPECT_EQ(forked.parent(), "cc-1");
  EXPECT_EQ(forked.root(), "cc-1");
  engine::set_session_interop(nullptr);
}

}  // namespace
}  // namespace kestrove::interop
