// ctest-label: interop.sessions
#include "kestrove_cli/interop/claude_export.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/interop/claude_code.hpp"
#include "kestrove_cli/interop/json_lines.hpp"
#include "kestrove_cli/interop/store_interop.hpp"
#include "kestrove_cli/interop/test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::interop {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // Captured, fixture and the shared test helpers

// A folder that exists nowhere, so the golden files name the same folder on
// every machine.
constexpr const char* kGoldenCwd = "/nonexistent-kestrove/golden-proj";
constexpr double kBase = 1735732800;  // 2025-01-01T12:00:00Z

std::vector<Json> parse_lines(const std::string& text) {
  std::vector<Json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    out.push_back(Json::parse(text.substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

engine::SavedRecord record(const std::string& id, const std::vector<Json>& messages,
                           const std::string& cwd = kGoldenCwd, double created = kBase) {
  engine::SavedRecord r;
  r.id = id;
  r.created = created;
  r.updated = created + 60;
  r.model = "kimi-k3";
  r.provider = "fireworks";
  r.cwd = cwd;
  r.branch = "main";
  r.root = id;
  r.messages = messages;
  return r;
}

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_version_cache();
    ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
  }
  void TearDown() override {
    ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
    engine::set_session_interop(nullptr);
  }
};

TEST_F(MirrorTest, IdsAreNameBasedUuids) {
  // The standard example of a version-5 UUID.
  const unsigned char dns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(uuid_v5(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(mirror_namespace(), "ccc8bf32-3c7e-5667-ae31-5c81daba7971");
  EXPECT_EQ(claude_session_id("20250101-120000-a1b2c3"), "3fc85e16-397c-542d-817b-8b72fffbaa30");
  EXPECT_EQ(claude_session_id(""), claude_session_id(""));
  EXPECT_NE(claude_session_id("a"), claude_session_id("b"));
}

TEST_F(MirrorTest, Timestamps) {
  const std::vector<std::pair<double, std::string>> cases = {
      {kBase, "2025-01-01T12:00:00Z"},
      {kBase + 0.001, "2025-01-01T12:00:00.001000Z"},
      {kBase + 0.002, "2025-01-01T12:00:00.002000Z"},
      {kBase + 0.9999996, "2025-01-01T12:00:01Z"},
      {1700000000.123456, "2023-11-14T22:13:20.123456Z"},
      {0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(iso_utc(t), want) << t;
}

// The worked examples: both stored shapes, tool pairs repaired, images,
// thinking dropped, text outside ASCII escaped.
TEST_F(MirrorTest, GoldenFiles) {
  struct Golden {
    const char* id;
    const char* input;
    const char* golden;
  };
  for (const Golden& g : {Golden{"20250101-120000-a1b2c3", "mirror_chat_input.json", "mirror_chat.jsonl"},
                          Golden{"20250101-120000-d4e5f6", "mirror_blocks_input.json", "mirror_blocks.jsonl"}}) {
    const Json input = Json::parse(read_text(fixture(g.input)));
    std::vector<Json> messages(input.begin(), input.end());
    engine::SavedRecord r = record(g.id, messages);
    mirror_session(r);
    auto path = mirror_path(r);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path().filename(), "-nonexistent-kestrove-golden-proj");
    EXPECT_EQ(path->filename(), claude_session_id(g.id) + ".jsonl");
    const std::string first = read_text(*path);
    if (std::getenv("KESTROVE_UPDATE_GOLDEN")) write_text(fixture(g.golden), first);
    EXPECT_EQ(first, read_text(fixture(g.golden))) << g.golden;
    for (unsigned char c : first) ASSERT_LT(c, 0x80) << "mirror files are pure ASCII";
    mirror_session(r);
    EXPECT_EQ(read_text(*path), first);
    // Our own reader never offers it.
    EXPECT_FALSE(find_session(claude_session_id(g.id)));
  }
}

TEST_F(MirrorTest, LineShape) {
  std::vector<Json> msgs = {{{"role", "system"}, {"content", "sys"}},
                            {{"role", "user"}, {"content", "hi"}},
                            {{"role", "assistant"}, {"content", "hello"}}};
  const std::string text = mirror_text(record("20250101-120000-a1b2c3", msgs), "9.9.9");
  auto lines = parse_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = lines[1].begin(); it != lines[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"parentUuid", "isSidechain", "userType", "cwd",
                                            "sessionId", "version", "gitBranch", "type", "uuid",
                                            "timestamp", "kestroveMirror", "message"}));
  const std::string sid = "3fc85e16-397c-542d-817b-8b72fffbaa30";
  EXPECT_EQ(lines[0]["parentUuid"], nullptr);
  EXPECT_EQ(lines[0]["uuid"], "8b7b616d-a68d-5c44-aa7a-e3666da2aba4");
  EXPECT_EQ(lines[1]["parentUuid"], lines[0]["uuid"]);
  EXPECT_EQ(lines[1]["sessionId"], sid);
  EXPECT_EQ(lines[1]["version"], "9.9.9");
  EXPECT_EQ(lines[1]["timestamp"], "2025-01-01T12:00:00.001000Z");
  std::string hex = lines[1]["uuid"].get<std::string>();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  EXPECT_EQ(common::dump_compact(lines[1]["message"]),
            "{\"id\":\"msg_" + hex.substr(0, 24) +
                "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"kimi-k3\",\"content\":"
                "[{\"type\":\"text\",\"text\":\"hello\"}],\"stop_reason\":\"end_turn\","
                "\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,\"cache_creation_input_tokens\":0,"
                "\"cache_read_input_tokens\":0,\"output_tokens\":0}}");
  EXPECT_EQ(common::dump_compact(lines[0]["message"]), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"isSidechain\": false, \"userType\": \"external\""), std::string::npos);
}

// A session of the other program resumed here and carried on, mirrored
// back: each reply one assistant line with all its calls, the next line
// every result, none made up; old lines keep their times, lines a peer
// reads as numbers are numbers.
TEST_F(MirrorTest, AResumedSessionOfParallelCallsMirrorsMatchedPairs) {
  ClaudeConversation theirs = load_session(fixture("parallel_calls.jsonl"));
  std::vector<Json> msgs = theirs.messages;
  msgs.push_back({{"role", "user"}, {"content", "and now?"}});
  msgs.push_back(Json::parse(R"({"role": "assistant", "content": null, "tool_calls": [
      {"id": "call_9", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\": \"a\"}"}}]})"));
  msgs.push_back({{"role", "tool"}, {"tool_call_id", "call_9"}, {"content", "a text"}});
  msgs.push_back({{"role", "assistant"}, {"content", "done"}});
  const double created = 1765000000;  // the fork, long after the original lines
  const std::string text = mirror_text(record("20251206-050000-abcdef", msgs, kGoldenCwd, created), "2.0.1");
  const std::vector<Json> lines = parse_lines(text);

  std::vector<std::string> shape;
  for (const Json& l : lines) shape.push_back(l["type"].get<std::string>());
  EXPECT_EQ(shape, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user",
                                             "assistant", "user", "assistant", "user", "assistant"}));
  EXPECT_EQ(text.find("the turn was interrupted"), std::string::npos) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& m = lines[i]["message"];
    if (i > 0) {
      EXPECT_EQ(lines[i]["parentUuid"], lines[i - 1]["uuid"]);
    }
    if (m["role"] != "assistant") continue;
    ASSERT_TRUE(m["content"].is_array());
    EXPECT_FALSE(m["content"].empty());
    std::vector<std::string> calls, answers;
    for (const Json& b : m["content"])
      if (b["type"] == "tool_use") calls.push_back(b["id"].get<std::string>());
    EXPECT_EQ(m["stop_reason"], calls.empty() ? "end_turn" : "tool_use");
    for (const char* k : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
      EXPECT_TRUE(m["usage"][k].is_number_integer()) << k;
    if (calls.empty()) continue;
    ASSERT_LT(i + 1, lines.size());
    for (const Json& b : lines[i + 1]["message"]["content"])
      if (b["type"] == "tool_result") answers.push_back(b["tool_use_id"].get<std::string>());
    EXPECT_EQ(answers, calls);
  }
  // The original lines keep their times; the lines added here follow them.
  EXPECT_EQ(lines[0]["timestamp"], "2025-05-01T10:00:00.000Z");
  EXPECT_EQ(lines[1]["timestamp"], "2025-05-01T10:00:01.000Z");
  EXPECT_EQ(lines[2]["timestamp"], "2025-05-01T10:00:02.000Z");
  EXPECT_EQ(lines[6]["timestamp"], iso_utc(created + 0.006));
  EXPECT_FALSE(lines[2]["message"]["content"][1].contains("is_error"));  // no error made up
}

TEST_F(MirrorTest, ToolPairs) {
  auto call = [](const std::string& id) {
    return Json{{"id", id}, {"type", "function"},
                {"function", {{"name", "read_file"}, {"arguments", "{\"path\": \"a\"}"}}}};
  };
  auto convert = [](const std::vector<Json>& msgs) {
    return Json(to_anthropic_messages(msgs));
  };
  const Json interrupted = {{"type", "tool_result"}, {"tool_use_id", "c1"},
                            {"content", std::string(INTERRUPTED_RESULT)}, {"is_error", true}};

  // Two calls, one answered: a made-up error result first, then the real one.
  Json two = convert({{{"role", "assistant"}, {"content", ""}, {"tool_calls", {call("c1"), call("c2")}}},
                      {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "ok"}}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["content"].size(), 2u);
  EXPECT_EQ(two[0]["content"][0]["input"], Json({{"path", "a"}}));
  EXPECT_EQ(two[1]["content"],
            Json::array({interrupted, {{"type", "tool_result"}, {"tool_use_id", "c2"}, {"content", "ok"}}}));

  // A turn cut short ends in a made-up result.
  Json cut = convert({{{"role", "user"}, {"content", "go"}},
                      {{"role", "assistant"}, {"content", "on it"}, {"tool_calls", {call("c1")}}}});
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[2], Json({{"role", "user"}, {"content", Json::array({interrupted})}}));

  // Two assistant messages in a row: a result goes between them.
  Json row = convert({{{"role", "assistant"}, {"content", ""}, {"tool_calls", {call("c1")}}},
                      {{"role", "assistant"}, {"content", "next"}}});
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[1]["role"], "user");
  EXPECT_EQ(row[2]["content"][0]["text"], "next");

  // A user message then tool results: not merged. A text answer becomes a block list.
  Json sep = convert({{{"role", "assistant"}, {"content", ""}, {"tool_calls", {call("c1")}}},
                      {{"role", "user"}, {"content", "wait"}},
                      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "late"}}});
  ASSERT_EQ(sep.size(), 3u);
  EXPECT_EQ(sep[1]["content"], Json::array({interrupted, {{"type", "text"}, {"text", "wait"}}}));
  EXPECT_EQ(sep[2]["content"][0]["tool_use_id"], "c1");

  // Bad arguments become an empty input; an answered call is left alone.
  Json bad = convert({{{"role", "assistant"},
                       {"tool_calls", {{{"id", "c9"}, {"function", {{"arguments", "{not json"}}}}}}},
                      {{"role", "tool"}, {"tool_call_id", "c9"}, {"content", nullptr}}});
  EXPECT_EQ(bad[0]["content"][0],
            Json({{"type", "tool_use"}, {"id", "c9"}, {"name", "tool"}, {"input", Json::object()}}));
  EXPECT_EQ(bad[1]["content"], Json::array({{{"type", "tool_result"}, {"tool_use_id", "c9"}, {"content", ""}}}));
}

// A call's arguments are the model's text: what an outside reader mends (a
// surrogate pair cut in half, a number past a double) costs a character,
// not the whole input; a wide object keeps its keys in order (a repeated
// key where it came first, with its last value); what is not an object
// within the nesting limit is an empty input.
TEST_F(MirrorTest, CallArgumentsAreReadAsOutsideJson) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string((i * 7) % 40) + "\": " + std::to_string(i) + ", ";
  wide += "\"k3\": \"again\"}";
  const struct {
    std::string arguments;
    Json input;
  } cases[] = {
      {R"({"text": "smile \ud83d", "n": 1})", {{"text", "smile \xEF\xBF\xBD"}, {"n", 1}}},
      {R"({"size": 1e400, "path": "a"})", {{"size", "1e400"}, {"path", "a"}}},
      {wide, Json::parse(wide)},
      {"[1, 2]", Json::object()},
      {"{\"deep\": " + std::string(600, '[') + std::string(600, ']') + "}", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 60));
    const Json out = Json(to_anthropic_messages(std::vector<Json>{
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls", {{{"id", "c1"}, {"function", {{"name", "Write"}, {"arguments", c.arguments}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}}}));
    EXPECT_EQ(common::dump_compact(out[0]["content"][0]["input"]), common::dump_compact(c.input));
  }
}

TEST_F(MirrorTest, ContentForms) {
  const std::vector<Json> msgs = {
      {{"role", "user"},
       {"content",
        {{{"type", "text"}, {"text", "look"}},
         {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBOR"}}}},
         {{"type", "image_url"}, {"image_url", {{"url", "/tmp/shot.png"}}}},
         {{"type", "image_url"}, {"image_url", {{"url", "data:;base64,AAA"}}}},
         {{"type", "image_url"}, {"image_url", {{"url", "https://x.test/a.png"}}}},
         "plain",
         ""}}},
      {{"role", "assistant"},
       {"content",
        {{{"type", "thinking"}, {"thinking", "secret"}}, {{"type", "text"}, {"text", "answer"}},
         {{"type", "tool_use"}, {"id", "t1"}, {"name", "bash"}, {"input", {{"command", "ls"}}}}}}},
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "boom"}, {"is_error", true}}}}},
      {{"role", "user"}, {"content", nullptr}},
      {{"role", "user"}, {"content", 7}},
  };
  Json out = to_anthropic_messages(msgs);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]["content"], Json::parse(R"([
    {"type": "text", "text": "look"},
    {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBOR"}},
    {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAA"}},
    {"type": "image", "source": {"type": "url", "url": "https://x.test/a.png"}},
    {"type": "text", "text": "plain"}])"));
  EXPECT_EQ(out[1]["content"], Json::parse(R"([
    {"type": "text", "text": "answer"},
    {"type": "tool_use", "id": "t1", "name": "bash", "input": {"command": "ls"}}])"));
  EXPECT_EQ(out[2]["content"][0]["is_error"], true);
  EXPECT_EQ(out[3]["content"], "");
  EXPECT_EQ(out[4]["content"], "7");
  EXPECT_TRUE(to_anthropic_messages(std::vector<Json>{{{"role", "system"}, {"content", "x"}}}).empty());
}

TEST_F(MirrorTest, WritesPrivatelyAndOnlyWhenThereIsSomethingToWrite) {
  const fs::path proj = make_dir("proj");
  std::vector<Json> msgs = {{{"role", "user"}, {"content", "hi"}}};
  engine::SavedRecord r = record("20250101-120000-aaaaaa", msgs, proj.string());
  mirror_session(r);
  auto path = mirror_path(r);
  ASSERT_TRUE(fs::exists(*path));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& dir : {path->parent_path(), projects_root(), projects_root().parent_path()}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  // Nothing to convert, no id, no folder, switch off: the old mirror stays.
  const std::string before = read_text(*path);
  std::vector<Json> system_only = {{{"role", "system"}, {"content", "s"}}};
  mirror_session(record("20250101-120000-aaaaaa", system_only, proj.string()));
  EXPECT_EQ(read_text(*path), before);
  std::vector<Json> more = {{{"role", "user"}, {"content", "changed"}}};
  ::setenv("KESTROVE_NO_CLAUDE_COMPAT", "Yes ", 1);
  mirror_session(record("20250101-120000-aaaaaa", more, proj.string()));
  EXPECT_EQ(read_text(*path), before);
  ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
  mirror_session(record("", more, proj.string()));
  mirror_session(record("20250101-120000-bbbbbb", more, ""));
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);

  // An unwritable store is swallowed.
  fs::remove_all(projects_root());
  write_text(projects_root(), "not a folder");
  mirror_session(record("20250101-120000-cccccc", more, proj.string()));
}

TEST_F(MirrorTest, TimesFallBackFromCreatedToUpdated) {
  std::vector<Json> msgs = {{{"role", "user"}, {"content", "a"}}, {{"role", "assistant"}, {"content", "b"}}};
  engine::SavedRecord r = record("20250101-120000-a1b2c3", msgs);
  r.created = 0;
  r.updated = kBase;
  auto lines = parse_lines(mirror_text(r, "1"));
  EXPECT_EQ(lines[0]["timestamp"], "2025-01-01T12:00:00Z");
  EXPECT_EQ(lines[1]["timestamp"], "2025-01-01T12:00:00.001000Z");
  r.updated = 0;
  const std::string now_year = iso_utc(static_cast<double>(std::time(nullptr))).substr(0, 4);
  EXPECT_EQ(parse_lines(mirror_text(r, "1"))[0]["timestamp"].get<std::string>().substr(0, 4), now_year);
}

TEST_F(MirrorTest, VersionFromTheNewestGenuineFile) {
  auto put = [](const std::string& rel, const std::string& text, time_t mtime) {
    fs::path p = projects_root() / rel;
    write_text(p, text);
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
  };
  EXPECT_EQ(claude_version(), FALLBACK_VERSION);  // no store
  reset_version_cache();
  put("-a/old.jsonl", R"({"version":"1.0.0"})" "\n", 1000);
  put("-b/new.jsonl", "garbage\n{\"type\":\"x\"}\n{\"version\":\"2.0.5\",\"type\":\"user\"}\n", 2000);
  EXPECT_EQ(claude_version(), "2.0.5");
  put("-b/newer.jsonl", R"({"version":"3.0.0"})" "\n", 3000);
  EXPECT_EQ(claude_version(), "2.0.5") << "found once per process";

  reset_version_cache();
  put("-c/mirror.jsonl", R"({"version":"0.1","kestroveMirror":true})" "\n", 4000);
  EXPECT_EQ(claude_version(), FALLBACK_VERSION) << "the newest file holds only mirror lines";
  reset_version_cache();
  put("-c/mirror.jsonl",
      R"({"version":"0.1","kestroveMirror":true})" "\n" R"({"version":"4.4.4"})" "\n", 4000);
  EXPECT_EQ(claude_version(), "4.4.4");

  // What a look found is kept for the next run: with no folder changed the
  // store is not walked again (a doctored record shows it) ... Times within
  // a clock tick of a look are not relied on: the store is a moment old.
  for (const char* folder : {"-a", "-b", "-c"}) {
    struct timeval tv[2] = {{1000, 0}, {1000, 0}};
    ::utimes((projects_root() / folder).c_str(), tv);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  reset_version_cache();
  EXPECT_EQ(claude_version(), "4.4.4");
  reset_version_cache();
  const fs::path record = common::state_dir() / "interop-version.json";
  std::string kept = read_text(record);
  ASSERT_NE(kept.find("\"4.4.4\""), std::string::npos) << kept;
  kept.replace(kept.find("\"4.4.4\""), 7, "\"9.9.9\"");
  write_text(record, kept);
  EXPECT_EQ(claude_version(), "9.9.9");
  // ... and a session file added to a known folder is seen at once.
  reset_version_cache();
  put("-a/newest.jsonl", R"({"version":"5.0.0"})" "\n", 5000);
  EXPECT_EQ(claude_version(), "5.0.0");
}

// Bytes this process's read calls returned, as the kernel counts them.
std::uint64_t process_rchar() {
  const std::string io = read_text("/proc/self/io");
  const std::size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// The newest session file of the store is looked into only as far as its
// head, whatever it is: a sparse file of 2 GiB costs a few MiB of reading,
// and something other than a file is passed over.
TEST_F(MirrorTest, TheNewestFileIsReadOnlyAsFarAsItsHead) {
  const fs::path newest = projects_root() / "-b" / "new.jsonl";
  auto older = [] {
    const fs::path p = projects_root() / "-a" / "old.jsonl";
    write_text(p, R"({"version":"1.0.0"})" "\n");
    struct timeval tv[2] = {{1000, 0}, {1000, 0}};
    ::utimes(p.c_str(), tv);
  };
  const std::string long_line = R"({"type":"summary","text":")" + std::string(1 << 20, 'x') + "\"}\n";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"2 GiB of nothing",
       [&] {
         write_text(newest, "");
         fs::resize_file(newest, std::uintmax_t{2} << 30);
       },
       std::string(FALLBACK_VERSION)},
      // The control: the same file with the version on its first line is
      // the one looked into.
      {"2 GiB, version first",
       [&] {
         write_text(newest, R"({"version":"2.2.2"})" "\n");
         fs::resize_file(newest, std::uintmax_t{2} << 30);
       },
       "2.2.2"},
      {"version after a long line", [&] { write_text(newest, long_line + R"({"version":"3.3.3"})" "\n"); },
       "3.3.3"},
      {"version past the head",
       [&] {
         write_text(newest, R"({"type":"summary","text":")" + std::string(5 << 20, 'x') + "\"}\n" +
                                R"({"version":"4.4.4"})" "\n");
       },
       std::string(FALLBACK_VERSION)},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(newest.c_str(), 0600), 0); }, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(projects_root());
    fs::remove(common::state_dir() / "interop-version.json");
    reset_version_cache();
    older();
    fs::create_directories(newest.parent_path());
    c.make();
    const std::uint64_t before = process_rchar();
    EXPECT_EQ(claude_version(), c.version);
    EXPECT_LT(process_rchar() - before, std::uint64_t{8} << 20);
  }
  fs::remove_all(projects_root());
}

TEST_F(MirrorTest, SessionSavesMirrorTheSameBytesEachTime) {
  install_session_interop();
  const fs::path proj = make_dir("proj");
  engine::session::Session s("20250101-120000-a1b2c3");
  std::vector<Json> msgs = {{{"role", "user"}, {"content", "Caf\xC3\xA9 \xF0\x9F\x99\x82"}},
                            {{"role", "assistant"}, {"content", "Bonjour"}}};
  s.save(msgs, "kimi-k3", "fireworks", proj.string());
  fs::path mirror = projects_root() / peer_project_dir(proj.string()) /
                    (claude_session_id(s.id()) + ".jsonl");
  const std::string first = read_text(mirror);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.find("Caf\\u00e9 \\ud83d\\ude42"), std::string::npos);
  s.save(msgs, "kimi-k3", "fireworks", proj.string());
  EXPECT_EQ(read_text(mirror), first);
  // A longer conversation keeps the earlier lines byte for byte.
  msgs.push_back({{"role", "user"}, {"content", "more"}});
  s.save(msgs, "kimi-k3", "fireworks", proj.string());
  EXPECT_TRUE(read_text(mirror).starts_with(first));
}

// The mirror of a growing session is appended to; a change to what it
// already holds (a rewind, a compaction, another version, a tail a crash
// cut short) rewrites it whole. Either way the file is what mirror_text
// gives, byte for byte.
TEST_F(MirrorTest, GrowingSessionIsAppendedEarlierChangesRewriteIt) {
  const fs::path proj = make_dir("proj");
  const std::string id = "20250101-120000-d4e5f6";
  std::vector<Json> msgs = {{{"role", "user"}, {"content", "first"}},
                            {{"role", "assistant"}, {"content", "one"}}};
  auto save = [&](const std::vector<Json>& m) {
    engine::SavedRecord r = record(id, m, proj.string());
    mirror_session(r);
    return r;
  };
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto check = [&](const engine::SavedRecord& r, const char* when) {
    const auto path = mirror_path(r);
    EXPECT_EQ(read_text(*path), mirror_text(r, claude_version())) << when;
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << when;
    EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1)
        << when << ": no temporary file is left behind";
  };
  engine::SavedRecord r = save(msgs);
  const fs::path path = *mirror_path(r);
  check(r, "first save");
  const auto first = inode(path);

  // Grown by turns, one with a tool call answered later: the same file,
  // appended to.
  msgs.push_back({{"role", "user"}, {"content", "second"}});
  msgs.push_back({{"role", "assistant"}, {"content", "two"}});
  r = save(msgs);
  check(r, "grown");
  EXPECT_EQ(inode(path), first) << "a grown session is appended, not rewritten";
  ::chmod(path.c_str(), 0644);
  msgs.push_back({{"role", "assistant"},
                  {"content", ""},
                  {"tool_calls", Json::array({{{"id", "c1"},
                                               {"type", "function"},
                                               {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}})}});
  r = save(msgs);  // the unanswered call gets a made-up result line
  check(r, "a call not answered yet");
  EXPECT_EQ(inode(path), first);
  msgs.push_back({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "text"}});
  r = save(msgs);  // that line changes: the file is rewritten
  check(r, "the call answered");
  EXPECT_NE(inode(path), first);

  // A rewind and a compaction change what the file holds.
  const auto before_rewind = inode(path);
  std::vector<Json> rewound(msgs.begin(), msgs.begin() + 2);
  r = save(rewound);
  check(r, "rewound");
  EXPECT_NE(inode(path), before_rewind);
  std::vector<Json> compacted = {{{"role", "user"}, {"content", "summary of the conversation"}},
                                 {{"role", "assistant"}, {"content", "one"}}};
  r = save(compacted);
  check(r, "compacted");

  // A save cut short by a crash left part of a line, or a power cut left
  // zeros where the lines were to go: the complete lines still parse, and
  // the next save makes the file whole.
  compacted.push_back({{"role", "user"}, {"content", "after the crash"}});
  const std::string full = mirror_text(record(id, compacted, proj.string()), claude_version());
  const std::size_t held = read_text(path).size();
  for (const std::string& tail : {full.substr(held, 25), std::string(25, '\0')}) {
    write_text(path, full.substr(0, held) + tail);
    ::chmod(path.c_str(), 0600);
    const std::string torn = read_text(path);
    EXPECT_EQ(parse_lines(torn.substr(0, torn.rfind('\n') + 1)).size(), 2u);
    r = save(compacted);
    check(r, "after a torn tail");
    write_text(path, full.substr(0, held));
    ::chmod(path.c_str(), 0600);
  }

  // Saving what the file already holds writes nothing.
  save(compacted);
  const auto kept = inode(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto mtime = st.st_mtim;
  r = save(compacted);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(inode(path), kept);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);

  // A link planted at the mirror's name is replaced, never written through.
  const fs::path elsewhere = make_dir("elsewhere") / "target.jsonl";
  write_text(elsewhere, full.substr(0, full.find('\n') + 1));
  fs::remove(path);
  fs::create_symlink(elsewhere, path);
  compacted.push_back({{"role", "user"}, {"content", "again"}});
  r = save(compacted);
  check(r, "over a link");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_text(elsewhere), full.substr(0, full.find('\n') + 1));
}

// ---- export-sessions --------------------------------------------------------------------

void write_session(const std::string& id, const std::vector<Json>& messages, const std::string& cwd) {
  Json r = {{"id", id}, {"created", kBase}, {"updated", kBase}, {"model", "m"},
            {"provider", "fireworks"}, {"cwd", cwd}, {"branch", ""}, {"parent", nullptr},
            {"root", id}, {"messages", messages}};
  write_text(engine::session::sessions_dir() / (id + ".json"), common::dump_compact(r));
}

TEST_F(MirrorTest, ExportSessions) {
  const fs::path proj = make_dir("proj");
  const std::string root = projects_root().string();
  {
    Captured none;
    EXPECT_EQ(run_backfill({}, none.writer), 0);
    EXPECT_EQ(none.text(), "Mirrored 0 session(s) into " + root + ".\n");
  }
  write_session("20250101-000000-000001", {{{"role", "user"}, {"content", "one"}}}, proj.string());
  write_session("20250101-000000-000002", {{{"role", "user"}, {"content", "two"}}}, proj.string());
  write_session("20250101-000000-000003", {}, proj.string());
  write_text(engine::session::sessions_dir() / "broken.json", "{\"id\": ");
  // Another program's lone surrogate in a record costs one character.
  write_text(engine::session::sessions_dir() / "20250101-000000-000004.json",
             R"({"id": "20250101-000000-000004", "created": 1735732800, "cwd": ")" + proj.string() +
                 R"(", "messages": [{"role": "user", "content": "cut \ud83d"}]})");
  write_text(engine::session::sessions_dir() / "notes.txt", "ignored");

  {
    Captured dry;
    EXPECT_EQ(run_backfill({"-n", "--whatever"}, dry.writer), 0);
    EXPECT_EQ(dry.text(), "Would mirror 3 session(s) into " + root +
                              ".\nSkipped 1 empty session(s).\nCould not read 1 session file(s).\n");
    EXPECT_FALSE(fs::exists(projects_root()));
  }
  {
    Captured real;
    EXPECT_EQ(run_backfill({}, real.writer), 0);
    EXPECT_EQ(real.text(), "Mirrored 3 session(s) into " + root +
                               ".\nSkipped 1 empty session(s).\nCould not read 1 session file(s).\n"
                               "Run `claude --resume` to see them.\n");
  }
  const fs::path dir = projects_root() / peer_project_dir(proj.string());
  const std::string once = read_text(dir / (claude_session_id("20250101-000000-000001") + ".jsonl"));
  EXPECT_NE(once.find("\"content\": \"one\""), std::string::npos);
  EXPECT_NE(read_text(dir / (claude_session_id("20250101-000000-000004") + ".jsonl")).find("cut \\ufffd"),
            std::string::npos);
  Captured again;
  run_backfill({"--dry-run"}, again.writer);
  run_backfill({}, again.writer);
  EXPECT_EQ(read_text(dir / (claude_session_id("20250101-000000-000001") + ".jsonl")), once);

  ::setenv("KESTROVE_NO_CLAUDE_COMPAT", "yes", 1);
  Captured off;
  EXPECT_EQ(run_backfill({}, off.writer), 0);
  EXPECT_EQ(off.text(), "Claude Code interop is off (KESTROVE_NO_CLAUDE_COMPAT). Nothing to export.\n");
}

}  // namespace
}  // namespace kestrove::interop
