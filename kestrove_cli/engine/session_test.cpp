// ctest-label: engine.sessions
#include "kestrove_cli/engine/session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json_forms.hpp"
#include "common/process.hpp"
#include "common/regex.hpp"
#include "kestrove_cli/engine/interop.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine::session {
namespace {

namespace fs = std::filesystem;
using common::dump_compact;

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}; }

// Writes a record file directly (fast set-up of many sessions).
void write_record(const std::string& id, double updated, const std::string& cwd,
                  std::vector<Json> messages = {}, const std::string& root = "",
                  const std::string& branch = "", const std::string& model = "m") {
  Json r = Json::object();
  r["id"] = id;
  r["created"] = updated;
  r["updated"] = updated;
  r["model"] = model;
  r["provider"] = "fireworks";
  r["cwd"] = cwd;
  r["branch"] = branch;
  r["parent"] = nullptr;
  r["root"] = root.empty() ? id : root;
  r["messages"] = messages;
  testing::write_text(sessions_dir() / (id + ".json"), dump_compact(r));
}

std::string id_n(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "20240101-000000-%06x", n);
  return buf;
}

void run_ok(const std::vector<std::string>& argv, const fs::path& cwd) {
  common::ProcessOptions o;
  o.argv = argv;
  o.cwd = cwd.string();
  o.merge_stderr = true;
  auto r = common::run_process(o);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.out;
}

// Relative folders resolve against the process's folder: tests that use
// them step into HOME and back.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() {
    std::error_code ec;
    fs::current_path(before_, ec);
  }

 private:
  fs::path before_;
};

fs::path fixture(const std::string& name) {
  return testing::source_dir() / "tests/fixtures/sessions" / name;
}

void install_fixture(const std::string& name, const std::string& id) {
  fs::create_directories(sessions_dir());
  fs::copy_file(fixture(name), sessions_dir() / (id + ".json"),
                fs::copy_options::overwrite_existing);
}

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
    fake_ = std::make_shared<FakeSessionInterop>();
    set_session_interop(fake_);
    project_ = fs::canonical(testing::make_dir("proj"));
  }
  void TearDown() override {
    set_session_interop(nullptr);
    ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
  }

  // A session of the other assistant whose file really exists, so a test can
  // prove it is never written.
  ClaudeSession add_claude(const std::string& id, double updated, const std::string& cwd,
                           std::vector<Json> messages) {
    ClaudeSession s;
    s.session_id = id;
    s.cwd = cwd;
    s.title = "claude " + id;
    s.updated = updated;
    s.git_branch = "dev";
    s.path = testing::home() / ".claude/projects/p" / (id + ".jsonl");
    testing::write_text(s.path, "{\"sessionId\":\"" + id + "\"}\n");
    ClaudeConversation c;
    c.messages = std::move(messages);
    c.title = s.title;
    c.cwd = cwd;
    c.session_id = id;
    fake_->add(s, c);
    return s;
  }

  std::shared_ptr<FakeSessionInterop> fake_;
  fs::path project_;
};

// ---- ids ----------------------------------------------------------------------

TEST_F(SessionStore, NewIdsHaveTheTimestampFormatAndAreUnique) {
  auto re = common::Regex::compile(R"(^[0-9]{8}-[0-9]{6}-[0-9a-f]{6}$)");
  ASSERT_TRUE(re);
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    Session s = new_session();
    EXPECT_EQ(s.id().size(), 22u);
    EXPECT_TRUE(re->full_match(s.id())) << s.id();
    EXPECT_EQ(s.root(), s.id());
    EXPECT_FALSE(s.parent());
    EXPECT_EQ(s.path(), sessions_dir() / (s.id() + ".json"));
    seen.insert(s.id());
  }
  EXPECT_EQ(seen.size(), 300u);

  Session child = new_session(std::string("p-1"), std::string("r-1"));
  EXPECT_EQ(child.parent(), "p-1");
  EXPECT_EQ(child.root(), "r-1");
}

TEST_F(SessionStore, IdsThatAreNotPlainFileNamesAreRefused) {
  // A record one level up that a traversal would reach.
  testing::write_text(testing::home() / ".kestrove/evil.json",
                      R"({"id":"evil","updated":1,"messages":[]})");
  testing::write_text(testing::home() / "secret.json", R"({"id":"secret","messages":[]})");
  const std::vector<std::string> bad = {
      "",      "../evil", "..",       ".",         "a/b",         "/etc/passwd",
      "a\\b",  ".hidden", "x..y",     "sp ace",    "new\nline",   std::string("nul\0x", 5),
      "..%2f", "~",       "../../secret", std::string(129, 'a'),
  };
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_valid_session_id(id));
    EXPECT_FALSE(load(id));
    EXPECT_THROW(Session{id}, std::invalid_argument);
  }
  // Refused before the other store is asked.
  EXPECT_EQ(fake_->read_calls(), 0);
  for (const std::string& id : std::vector<std::string>{"20240101-000000-abcdef",
                                                        "0b8f3c2e-6a1d-4c2b-9f3e-1a2b3c4d5e6f",
                                                        "a.b_c-d", std::string(128, 'a')}) {
    EXPECT_TRUE(is_valid_session_id(id)) << id;
  }
}

TEST_F(SessionStore, ARecordWhoseStoredIdIsUnsafeIsNeverResumed) {
  testing::write_text(sessions_dir() / "20240101-000000-000001.json",
                      R"({"id":"../../escape","updated":5,"root":"x","messages":[]})");
  EXPECT_FALSE(load("20240101-000000-000001"));
  EXPECT_TRUE(list_sessions().empty());
}

// ---- saving -------------------------------------------------------------------

TEST_F(SessionStore, SaveWritesOneCompactLineWithKeysInOrder) {
  Session s = new_session(std::string("parent-1"), std::string("root-1"));
  std::vector<Json> msgs = {user("héllo \"wörld\"\n😀"), assistant("ok")};
  s.save(msgs, "gpt-x", "fireworks", project_.string());

  std::string text = testing::read_text(s.path());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << "non-ASCII must be escaped";
  Json j = Json::parse(text);
  EXPECT_EQ(text, dump_compact(j));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "updated", "model", "provider", "cwd",
                                            "branch", "parent", "root", "messages"}));
  EXPECT_EQ(j["id"], s.id());
  EXPECT_EQ(j["parent"], "parent-1");
  EXPECT_EQ(j["root"], "root-1");
  EXPECT_EQ(j["model"], "gpt-x");
  EXPECT_EQ(j["provider"], "fireworks");
  EXPECT_EQ(j["cwd"], project_.string());
  EXPECT_EQ(j["branch"], "");
  EXPECT_EQ(j["messages"], Json(msgs));
  EXPECT_TRUE(j["created"].is_number_float());

  Session orphan = new_session();
  orphan.save({}, "m", "local", project_.string());
  EXPECT_TRUE(Json::parse(testing::read_text(orphan.path()))["parent"].is_null());
}

TEST_F(SessionStore, TextThatEscapesToManyTimesItsSizeIsSavedWhole) {
  // Terminal output is full of control characters and emoji, which the
  // record escapes to three to six times their bytes: more than the room
  // reserved up front, so the output has to grow while it is written.
  Session s = new_session();
  std::string colours;
  for (int i = 0; i < 8000; ++i) colours += "\x1b[3" + std::to_string(i % 8) + "m\x01😀";
  std::vector<Json> msgs = {user("run it"), assistant(colours), user("é")};
  s.save(msgs, "m", "fireworks", project_.string());
  Json j = Json::parse(testing::read_text(s.path()));
  EXPECT_EQ(j["messages"], Json(msgs));
  auto back = load(s.id());
  ASSERT_TRUE(back);
  EXPECT_EQ(Json(*back->messages), Json(msgs));
}

TEST_F(SessionStore, SecondSaveKeepsCreatedAndMovesUpdated) {
  Session s = new_session();
  s.save({user("one")}, "m", "fireworks", project_.string());
  Json first = Json::parse(testing::read_text(s.path()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.save({user("one"), assistant("two")}, "m", "fireworks", project_.string());
  Json second = Json::parse(testing::read_text(s.path()));
  EXPECT_EQ(second["created"].get<double>(), first["created"].get<double>());
  EXPECT_GT(second["updated"].get<double>(), first["updated"].get<double>());
  EXPECT_EQ(second["messages"].size(), 2u);
}

TEST_F(SessionStore, ResaveDropsKeysOfOtherWritersAndKeepsTheirCreated) {
  const std::string id = "20240301-101500-a1b2c3";
  install_fixture("imported.json", id);
  auto rec = load(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->title, "Planning the été release");
  EXPECT_EQ(rec->provider, "import:chatgpt");
  EXPECT_EQ(preview(*rec), "Planning the été release");  // no user text: the title

  Session s(rec->id, rec->parent, rec->root);
  s.save(*rec->messages, "m", "fireworks", project_.string());
  Json j = Json::parse(testing::read_text(s.path()));
  EXPECT_FALSE(j.contains("title"));
  EXPECT_EQ(j["created"].get<double>(), 1709288100.5);
}

TEST_F(SessionStore, BrokenOrIncompleteExistingFileLosesOnlyCreated) {
  Session s = new_session();
  // No created key: the save's time.
  testing::write_text(s.path(), R"({"id":"x","updated":3})");
  double before = now_s();
  s.save({user("a")}, "m", "fireworks", project_.string());
  Json j = Json::parse(testing::read_text(s.path()));
  EXPECT_GE(j["created"].get<double>(), before - 1);
  EXPECT_EQ(j["created"], j["updated"]);

  // Does not parse: replaced by the live conversation, created is now.
  testing::write_text(s.path(), "{\"id\":\"x\",\"created\":");
  s.save({user("a"), assistant("b")}, "m", "fireworks", project_.string());
  j = Json::parse(testing::read_text(s.path()));
  EXPECT_EQ(j["created"], j["updated"]);
  EXPECT_EQ(j["messages"].size(), 2u);
}

TEST_F(SessionStore, AnUnparsableFileIsNeverReplacedByAnEmptySession) {
  const std::string id = "20240303-090000-deadbe";
  install_fixture("truncated.json", id);
  const std::string before = testing::read_text(fixture("truncated.json"));
  Session s(id);
  EXPECT_THROW(s.save({}, "m", "fireworks", project_.string()), std::runtime_error);
  EXPECT_EQ(testing::read_text(s.path()), before);
  // Such a file is not resumable and not listed.
  EXPECT_FALSE(load(id));
  EXPECT_TRUE(list_sessions().empty());
}

TEST_F(SessionStore, SaveThatCannotWriteRaisesAndLeavesWhatWasThere) {
  Session s = new_session();
  // The target is a folder: the rename fails.
  fs::create_directories(s.path() / "keep");
  EXPECT_THROW(s.save({user("x")}, "m", "fireworks", project_.string()), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(s.path() / "keep"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(sessions_dir())) left.push_back(e.path());
  EXPECT_EQ(left.size(), 1u) << "no temporary file left behind";

  // The sessions folder is a file: nothing can be created.
  fs::remove_all(sessions_dir());
  testing::write_text(sessions_dir(), "not a folder");
  EXPECT_THROW(new_session().save({user("x")}, "m", "fireworks", project_.string()),
               std::runtime_error);
  EXPECT_EQ(testing::read_text(sessions_dir()), "not a folder");
}

TEST_F(SessionStore, BranchComesFromRealGit) {
  if (common::which("git").empty()) GTEST_SKIP() << "git not installed";
  fs::path repo = testing::make_dir("repo");
  run_ok({"git", "init", "-q", "-b", "feature/sessions"}, repo);
  run_ok({"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
          "--allow-empty", "-m", "init"},
         repo);
  fs::path sub = repo / "src";
  fs::create_directories(sub);

  Session s = new_session();
  auto branch_after_save = [&](const fs::path& cwd) {
    s.save({user("x")}, "m", "fireworks", cwd.string());
    return Json::parse(testing::read_text(s.path()))["branch"].get<std::string>();
  };
  EXPECT_EQ(branch_after_save(repo), "feature/sessions");
  EXPECT_EQ(branch_after_save(sub), "feature/sessions");
  run_ok({"git", "checkout", "-q", "--detach"}, repo);
  EXPECT_EQ(branch_after_save(repo), "") << "a detached checkout has no branch";
  EXPECT_EQ(branch_after_save(project_), "") << "not a repository";
  EXPECT_EQ(branch_after_save(testing::home() / "missing"), "");
  EXPECT_EQ(branch_after_save(""), "");
}

TEST_F(SessionStore, LoadGivesTheRecordWithItsMessages) {
  Session s = new_session();
  std::vector<Json> msgs = {user("u1"), assistant("a1"),
                            Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "r"}}};
  s.save(msgs, "model-a", "local", project_.string());
  auto rec = load(s.id());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, s.id());
  EXPECT_EQ(rec->model, "model-a");
  EXPECT_EQ(rec->provider, "local");
  EXPECT_EQ(rec->cwd, project_.string());
  EXPECT_EQ(rec->root, s.id());
  EXPECT_FALSE(rec->parent);
  EXPECT_TRUE(rec->source.empty());
  ASSERT_TRUE(rec->messages);
  EXPECT_EQ(*rec->messages, msgs);
  EXPECT_GT(rec->updated, 0);
  EXPECT_FALSE(load("20991231-235959-ffffff"));
}

TEST_F(SessionStore, ListingSkipsWhatIsNotARecordAndSortsNewestFirst) {
  write_record(id_n(1), 100, "/a", {user("old")});
  write_record(id_n(2), 300, "/a", {user("new")});
  write_record(id_n(3), 200, "/b", {user("mid")});
  install_fixture("truncated.json", "20240303-090000-deadbe");
  testing::write_text(sessions_dir() / "array.json", "[1,2]");
  testing::write_text(sessions_dir() / "empty.json", "");
  testing::write_text(sessions_dir() / "notes.txt", "{}");
  testing::write_text(sessions_dir() / ("." + id_n(9) + ".json.1.2.tmp"), "{\"id\":\"x\"}");
  fs::create_directories(sessions_dir() / "dir.json");
  // No updated at all: sorts as 0, last.
  testing::write_text(sessions_dir() / (id_n(4) + ".json"),
                      "{\"id\":\"" + id_n(4) + "\",\"messages\":[]}");

  auto all = list_sessions();
  std::vector<std::string> ids;
  for (const auto& r : all) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{id_n(2), id_n(3), id_n(1), id_n(4)}));
  EXPECT_FALSE(all[0].messages) << "listing reads heads only";
  EXPECT_EQ(preview(all[0]), "new");

  auto two = list_sessions(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, id_n(3));
}

TEST_F(SessionStore, ListingReadsRecordsInAnyKeyOrderAndLongHeads) {
  install_fixture("reordered.json", "20240302-080000-0f0f0f");
  // A head longer than the first block read.
  Json big = Json::object();
  big["id"] = id_n(5);
  big["title"] = std::string(40000, 't');
  big["updated"] = 50.0;
  big["cwd"] = "/long";
  big["root"] = id_n(5);
  big["messages"] = Json::array({user("after a long head")});
  testing::write_text(sessions_dir() / (id_n(5) + ".json"), dump_compact(big));

  auto all = list_sessions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "20240302-080000-0f0f0f");
  EXPECT_EQ(all[0].updated, 1709366400);
  EXPECT_EQ(all[0].cwd, "/work/reordered");
  EXPECT_EQ(all[0].branch, "main");
  EXPECT_EQ(all[0].facts().message_count, 2u);
  EXPECT_EQ(preview(all[0]), "first question");
  EXPECT_EQ(all[1].id, id_n(5));
  EXPECT_EQ(all[1].cwd, "/long");
  EXPECT_EQ(preview(all[1]), "after a long head");
}

// What a row shows must be the same whether it comes from the conversation in
// memory or from skimming the file.
TEST_F(SessionStore, RowFactsFromTheFileMatchTheLoadedConversation) {
  struct Case {
    std::string name;
    std::vector<Json> messages;
    std::string preview;
    std::size_t count;
  };
  const std::string long_text(70, 'x');
  const std::vector<Case> cases = {
      {"first user text", {user("  Fix the\nparser  "), assistant("ok")}, "Fix the parser", 2},
      {"blank user text skipped", {user(" \n\t "), user("second")}, "second", 2},
      {"assistant first", {assistant("hi"), user("question")}, "question", 2},
      {"cut to 60 characters", {user(long_text)}, std::string(60, 'x'), 1},
      {"cut counts characters", {user(std::string(59, 'a') + "éé")}, std::string(59, 'a') + "é", 1},
      {"crlf and escapes", {user("a\r\nb \"q\" \\ c")}, "a b \"q\" \\ c", 1},
      {"list content skipped",
       {Json{{"role", "user"}, {"content", Json::array({Json{{"type", "image"}}})}}},
       "(no messages)",
       1},
      {"no messages", {}, "(no messages)", 0},
      {"odd elements counted", {Json(1), Json("x"), Json::array(), user("late")}, "late", 4},
      {"tool calls and nesting",
       {Json{{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls", Json::array({Json{{"function", Json{{"arguments", "{\"a\":[1,{\"b\":\"]}\"}]}"}}}}})}},
        Json{{"content", "before role"}, {"role", "user"}}},
       "before role",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::reset_home();
    Session s = new_session();
    s.save(c.messages, "m", "fireworks", "/w");
    auto listed = list_sessions();
    ASSERT_EQ(listed.size(), 1u);
    auto loaded = load(s.id());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(preview(listed[0]), c.preview);
    EXPECT_EQ(preview(*loaded), c.preview);
    EXPECT_EQ(listed[0].facts().message_count, c.count);
    EXPECT_EQ(loaded->facts().message_count, c.count);
    EXPECT_TRUE(listed[0].facts().readable);
  }
}

TEST_F(SessionStore, ARecordWhoseOnlyUserMessageIsImagesPreviewsAsNoMessages) {
  install_fixture("images_only.json", "20240304-120000-abcdef");
  auto rows = list_sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(preview(rows[0]), "(no messages)");
  EXPECT_EQ(preview(*load("20240304-120000-abcdef")), "(no messages)");
}

TEST_F(SessionStore, ARowWhoseFileIsGoneOrNoLongerAFileAfterListingIsUnreadable) {
  // Listed while whole, then the file is taken away before its row is made.
  const std::vector<std::pair<const char*, void (*)(const fs::path&)>> cases = {
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"a folder now", [](const fs::path& f) { fs::remove(f), fs::create_directory(f); }},
  };
  for (const auto& [what, take_away] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(sessions_dir());
    write_record(id_n(1), 10, "/a", {user("x"), assistant("y")});
    auto rows = list_sessions();
    ASSERT_EQ(rows.size(), 1u);
    take_away(sessions_dir() / (id_n(1) + ".json"));
    EXPECT_FALSE(rows[0].facts().readable);
    EXPECT_EQ(preview(rows[0]), "(unreadable)");
  }
}

TEST_F(SessionStore, ARecordDamagedInsideItsConversationIsListedAsUnreadable) {
  write_record(id_n(1), 10, "/a", {user("x"), assistant("y")});
  // Head and closing brace intact, the conversation's brackets are not.
  fs::path file = sessions_dir() / (id_n(1) + ".json");
  std::string text = testing::read_text(file);
  auto at = text.find("[{\"role\"");
  ASSERT_NE(at, std::string::npos);
  testing::write_text(file, text.replace(at, 2, "[{{"));
  auto rows = list_sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].facts().readable);
  EXPECT_EQ(rows[0].facts().message_count, 0u);
  EXPECT_EQ(preview(rows[0]), "(unreadable)");
  EXPECT_FALSE(load(id_n(1)));
  EXPECT_FALSE(latest_for_cwd("/a"));
}

TEST_F(SessionStore, ALoneSurrogateAnotherProgramWroteReadsAsAReplacementCharacter) {
  // A file written by a JavaScript program holding a string cut inside an
  // emoji, in the title and in the conversation.
  const std::string id = id_n(1);
  testing::write_text(sessions_dir() / (id + ".json"),
                      "{\"id\":\"" + id + "\",\"title\":\"t \\ud83d\",\"updated\":5,\"cwd\":\"/a\",\"root\":\"" + id +
                          "\",\"messages\":[{\"role\":\"user\",\"content\":\"half \\ud83d emoji\"},"
                          "{\"role\":\"assistant\",\"content\":\"pair \\ud83d\\ude00\"}]}");
  const std::string fffd = "\xEF\xBF\xBD";
  auto rows = list_sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].facts().readable);
  EXPECT_EQ(preview(rows[0]), "half " + fffd + " emoji");
  auto rec = load(id);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->messages);
  EXPECT_EQ((*rec->messages)[0]["content"], "half " + fffd + " emoji");
  EXPECT_EQ((*rec->messages)[1]["content"], "pair 😀");
}

// A long record's text is given back while it is parsed; whether the fast
// reader gets to its end or gives up near it (a lone surrogate), the whole
// conversation loads.
TEST_F(SessionStore, ALongRecordLoadsWholeEvenWhenTheFastReaderGivesUpLate) {
  std::vector<Json> msgs;
  for (int i = 0; i < 1200; ++i)
    msgs.push_back(i % 2 ? assistant(std::to_string(i) + std::string(1000, 'a'))
                         : user(std::to_string(i) + std::string(1000, 'u')));
  const std::string id = id_n(1);
  write_record(id, 5, "/a", msgs);
  const fs::path file = sessions_dir() / (id + ".json");
  ASSERT_GT(fs::file_size(file), std::size_t{1} << 20);
  auto rec = load(id);
  ASSERT_TRUE(rec && rec->messages);
  EXPECT_TRUE(*rec->messages == msgs);

  std::string text = testing::read_text(file);
  const std::string last = "\"1199" + std::string(1000, 'a') + "\"";
  const std::size_t at = text.rfind(last);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, last.size(), "\"half \\ud83d\"");
  testing::write_text(file, text);
  rec = load(id);
  ASSERT_TRUE(rec && rec->messages);
  ASSERT_EQ(rec->messages->size(), msgs.size());
  EXPECT_EQ(rec->messages->back()["content"], "half \xEF\xBF\xBD");
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) ASSERT_EQ((*rec->messages)[i], msgs[i]) << i;
}

TEST_F(SessionStore, PickerListsAFoldersSessionsOlderThanTheGlobalCut) {
  fs::path other = testing::make_dir("other");
  for (int i = 0; i < 55; ++i) write_record(id_n(100 + i), 1000 + i, other.string(), {user("o")});
  // Mine are older than all 55, and recorded through a trailing slash and a link.
  fs::create_directory_symlink(project_, testing::home() / "link");
  write_record(id_n(1), 10, project_.string() + "/", {user("mine 1")});
  write_record(id_n(2), 30, (testing::home() / "link").string(), {user("mine 2")});
  write_record(id_n(3), 20, project_.string(), {user("mine 3")});
  add_claude("c-old", 25, project_.string(), {user("from claude")});

  auto global = list_sessions(50);
  for (const auto& r : global) EXPECT_NE(r.cwd, project_.string());

  auto picker = sessions_for_picker(project_.string(), 50);
  EXPECT_EQ(picker.size(), 54u);
  auto mine = filter_sessions(picker, project_.string(), false);
  std::vector<std::string> ids;
  for (const auto& r : mine) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{id_n(2), "c-old", id_n(3), id_n(1)}));
  for (std::size_t i = 1; i < picker.size(); ++i) EXPECT_GE(picker[i - 1].updated, picker[i].updated);

  // Without a folder it is the global list.
  EXPECT_EQ(sessions_for_picker("", 50).size(), 50u);
}

// What a picker's first screen shows of a list: this folder's families in
// order, each head's row and the ids of its branches.
struct Screen {
  std::vector<std::string> heads, rows;
  std::vector<std::set<std::string>> branches;
};
Screen first_screen(const std::vector<SessionRecord>& records, const std::string& folder, std::size_t n) {
  Screen s;
  for (const auto& g : group_sessions(filter_sessions(records, folder, false))) {
    if (s.heads.size() == n) break;
    s.heads.push_back(g.head.id);
    s.rows.push_back(session_row(g.head));
    std::set<std::string> b;
    for (const auto& r : g.branches) b.insert(r.id);
    s.branches.push_back(std::move(b));
  }
  return s;
}

void set_mtime(const std::string& id, double t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - static_cast<double>(ts[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, (sessions_dir() / (id + ".json")).c_str(), ts, 0), 0);
}

TEST_F(SessionStore, PickerStartGivesTheFullListsFirstScreen) {
  const double base = now_s() - 100000;
  const std::string here = project_.string(), there = testing::make_dir("there").string();
  struct File {
    int n;
    double updated;
    std::string cwd;
    int root = -1;      // a fork of that family
    double mtime = -1;  // else just after updated, as a save leaves it
    bool cut = false;   // cut short, as a crash leaves it
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::size_t groups;
    bool complete;
  };
  std::vector<Case> cases;
  {
    Case c{"one family each", {}, 5, false};
    for (int i = 0; i < 40; ++i) c.files.push_back({i, base + i * 10, here});
    cases.push_back(c);
  }
  {
    // Old roots forked lately: the forks lead, their roots come later.
    Case c{"forks newer than their roots", {}, 3, false};
    for (int i = 0; i < 10; ++i) c.files.push_back({i, base + i, here});
    for (int i = 0; i < 10; ++i) c.files.push_back({100 + i, base + 1000 + i * 10, here, i});
    for (int i = 0; i < 10; ++i) c.files.push_back({200 + i, base + 2000 + i * 10, here, i});
    cases.push_back(c);
  }
  {
    Case c{"other folders in between", {}, 4, false};
    for (int i = 0; i < 40; ++i) c.files.push_back({i, base + i * 10, i % 3 ? there : here});
    cases.push_back(c);
  }
  {
    // Imported conversations keep their own older time: nothing settles
    // before every file is read.
    Case c{"updated long before the file", {}, 3, true};
    for (int i = 0; i < 12; ++i) c.files.push_back({i, base - 50000 + i, here, -1, base + 10 * (12 - i)});
    cases.push_back(c);
  }
  {
    Case c{"fewer families than the screen", {}, 5, true};
    for (int i = 0; i < 3; ++i) c.files.push_back({i, base + i, here});
    for (int i = 0; i < 10; ++i) c.files.push_back({10 + i, base + 100 + i, there});
    cases.push_back(c);
  }
  {
    Case c{"the newest files cut short", {}, 2, false};
    for (int i = 0; i < 10; ++i) c.files.push_back({i, base + i * 10, here, -1, -1, i >= 8});
    cases.push_back(c);
  }
  {
    Case c{"equal times", {}, 3, false};
    for (int i = 0; i < 10; ++i) c.files.push_back({i, base + (i / 4) * 10, here});
    cases.push_back(c);
  }
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::reset_home();
    fs::create_directories(project_);
    fs::create_directories(there);
    ++serial;  // ids of their own: the row facts are remembered by path
    auto id = [&](int n) { return id_n(serial * 1000 + n); };
    for (const auto& f : c.files) {
      write_record(id(f.n), f.updated, f.cwd, {user("task " + std::to_string(f.n)), assistant("ok")},
                   f.root >= 0 ? id(f.root) : "");
      if (f.cut) {
        const fs::path p = sessions_dir() / (id(f.n) + ".json");
        const std::string text = testing::read_text(p);
        testing::write_text(p, text.substr(0, text.size() - 3));
      }
      set_mtime(id(f.n), f.mtime >= 0 ? f.mtime : f.updated + 0.01);
    }
    const PickerStart start = picker_start(here, c.groups);
    EXPECT_EQ(start.complete, c.complete);
    if (c.complete) {
      EXPECT_EQ(start.records.size(), sessions_for_picker(here).size());
    } else {
      EXPECT_LT(start.records.size(), sessions_for_picker(here).size());
    }
    const Screen want = first_screen(sessions_for_picker(here), here, c.groups);
    const Screen got = first_screen(start.records, here, c.groups);
    EXPECT_EQ(got.heads, want.heads);
    EXPECT_EQ(got.rows, want.rows);
    // Every branch it has is one of the full list's (older untouched ones
    // may be missing); a start that read everything has them all.
    ASSERT_EQ(got.branches.size(), want.branches.size());
    for (std::size_t i = 0; i < got.branches.size(); ++i) {
      for (const auto& b : got.branches[i]) EXPECT_TRUE(want.branches[i].count(b)) << b;
      if (c.complete) {
        EXPECT_EQ(got.branches[i], want.branches[i]);
      }
    }
    // Read with their facts in one pass, the rows are the same as read
    // apart.
    const auto lazy = sessions_for_picker(here);
    const auto eager = sessions_for_picker(here, 50, true);
    ASSERT_EQ(lazy.size(), eager.size());
    for (std::size_t i = 0; i < lazy.size(); ++i) {
      EXPECT_EQ(session_row(eager[i]), session_row(lazy[i]));
      EXPECT_EQ(session_pr_urls(eager[i]), session_pr_urls(lazy[i]));
    }
  }
}

// ---- forks and groups -----------------------------------------------------------

TEST_F(SessionStore, AForkOfAForkKeepsTheFirstRootSoAllThreeGroupTogether) {
  Session first = new_session();
  first.save({user("base")}, "m", "fireworks", project_.string());
  auto r1 = load(first.id());
  ASSERT_TRUE(r1);
  Session second = fork(*r1);
  EXPECT_EQ(second.parent(), first.id());
  EXPECT_EQ(second.root(), first.id());
  second.save({user("base"), user("more")}, "m", "fireworks", project_.string());
  Session third = fork(*load(second.id()));
  EXPECT_EQ(third.parent(), second.id());
  EXPECT_EQ(third.root(), first.id());
  third.save({user("base"), user("more"), user("most")}, "m", "fireworks", project_.string());
  Session lone = new_session();
  lone.save({user("alone")}, "m", "fireworks", project_.string());

  auto groups = group_sessions(list_sessions());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].head.id, lone.id());
  EXPECT_TRUE(groups[0].branches.empty());
  EXPECT_EQ(groups[1].head.id, third.id());
  ASSERT_EQ(groups[1].branches.size(), 2u);
  EXPECT_EQ(groups[1].branches[0].id, second.id());
  EXPECT_EQ(groups[1].branches[1].id, first.id());
}

TEST(GroupSessions, OrderAndTies) {
  auto rec = [](std::string id, double updated, std::string root) {
    SessionRecord r;
    r.id = std::move(id);
    r.updated = updated;
    r.root = std::move(root);
    return r;
  };
  // Equal times keep input order; a record without root is its own group.
  auto groups = group_sessions({rec("a", 5, "r"), rec("b", 7, "r"), rec("c", 7, ""),
                                rec("d", 5, "r"), rec("e", 1, "c")});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].head.id, "b");
  ASSERT_EQ(groups[0].branches.size(), 2u);
  EXPECT_EQ(groups[0].branches[0].id, "a");
  EXPECT_EQ(groups[0].branches[1].id, "d");
  EXPECT_EQ(groups[1].head.id, "c");
  ASSERT_EQ(groups[1].branches.size(), 1u);
  EXPECT_EQ(groups[1].branches[0].id, "e");
  EXPECT_TRUE(group_sessions({}).empty());
}

// ---- rows ---------------------------------------------------------------------------

std::string local_date(double t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %d", &local);
  return buf;
}

TEST(RelativeTime, Buckets) {
  const double now = now_s();
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "just now"},        {59, "just now"},     {-3600, "just now"},
      {90, "1m ago"},         {3599, "59m ago"},    {3600, "1h ago"},
      {86399, "23h ago"},     {86400, "1d ago"},    {604799, "6d ago"},
  };
  for (const auto& [ago, want] : cases) EXPECT_EQ(relative_time(now - ago), want) << ago;
  EXPECT_EQ(relative_time(now - 7 * 86400), local_date(now - 7 * 86400));
  EXPECT_EQ(relative_time(0), local_date(0));
}

TEST_F(SessionStore, RowJoinsItsPartsAndLeavesOutEmptyOnes) {
  const std::string dot = "  \xC2\xB7  ";
  SessionRecord r;
  r.updated = now_s() - 90;
  r.cwd = "/home/u/kestrove/";
  r.branch = "main";
  r.model = "gpt-x";
  r.messages = std::vector<Json>{user("Add a cache"), assistant("done"), user("thanks")};
  EXPECT_EQ(session_row(r), "1m ago" + dot + "kestrove" + dot + "main" + dot + "gpt-x" + dot +
                                "3 msgs" + dot + "Add a cache");

  SessionRecord bare;
  bare.updated = now_s();
  bare.cwd = "/";
  bare.messages = std::vector<Json>{};
  EXPECT_EQ(session_row(bare), "just now" + dot + "?" + dot + "0 msgs" + dot + "(no messages)");

  SessionRecord claude;
  claude.updated = now_s();
  claude.cwd = "";
  claude.branch = "dev";
  claude.source = "claude-code";
  claude.model = "ignored";
  claude.title = "Refactor\nthe loop";
  EXPECT_EQ(session_row(claude),
            "just now" + dot + "?" + dot + "dev" + dot + "Claude Code" + dot + "Refactor the loop");
}

// ---- pull-request links and filtering ------------------------------------------------

TEST(SessionPrUrls, FindsGithubAndGitlabLinksInTextContent) {
  struct Case {
    std::vector<Json> messages;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{user("see https://github.com/Org/Repo/pull/12/ please")},
       {"https://github.com/org/repo/pull/12"}},
      {{assistant("HTTPS://WWW.GITHUB.COM/a/b/pull/3 and "
                  "http://gitlab.com/grp/sub/proj/-/merge_requests/45/diffs")},
       {"http://gitlab.com/grp/sub/proj/-/merge_requests/45", "https://www.github.com/a/b/pull/3"}},
      {{user("https://github.com/a/b/pull/7"), assistant("again https://github.com/a/b/pull/7")},
       {"https://github.com/a/b/pull/7"}},
      {{user("https://github.com/a/b/issues/3 https://github.com/a/b/pulls/3 "
             "https://example.com/a/b/pull/3 https://github.com//pull/1 ftp://github.com/a/pull/1")},
       {}},
      // Only text content counts; block lists are not searched.
      {{Json{{"role", "user"},
             {"content", Json::array({Json{{"type", "text"}, {"text", "https://github.com/a/b/pull/1"}}})}}},
       {}},
  };
  for (const auto& c : cases) {
    SessionRecord r;
    r.messages = c.messages;
    EXPECT_EQ(session_pr_urls(r), c.want) << dump_compact(Json(c.messages));
  }
}

// The rows' facts read from the file: links whose host is written in any
// case, found also at either end of a message; a file saved again (a new
// file under the same name) is read again, one left alone is not.
TEST_F(SessionStore, RowFactsFollowTheFileAndFindLinksInAnyCase) {
  Session s = new_session();
  s.save({user("GitHub.COM is where https://GITHUB.COM/a/b/pull/1"), assistant("ok")}, "m", "fireworks", "/w");
  auto first = list_sessions();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].facts().message_count, 2u);
  EXPECT_EQ(session_pr_urls(first[0]), std::vector<std::string>{"https://github.com/a/b/pull/1"});

  s.save({user("GitHub.COM is where https://GITHUB.COM/a/b/pull/1"), assistant("ok"),
          assistant("https://gitlab.com/g/p/-/merge_requests/2")},
         "m", "fireworks", "/w");
  auto again = list_sessions();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].facts().message_count, 3u);
  EXPECT_EQ(session_pr_urls(again[0]),
            (std::vector<std::string>{"https://github.com/a/b/pull/1", "https://gitlab.com/g/p/-/merge_requests/2"}));
  EXPECT_EQ(list_sessions()[0].facts().message_count, 3u);
}

TEST_F(SessionStore, FilterByPullRequestQueryFolderAndText) {
  fs::path other = testing::make_dir("other");
  write_record(id_n(1), 10, project_.string(),
               {user("Review https://github.com/org/repo/pull/12 now")}, "", "main", "gpt-x");
  write_record(id_n(2), 20, project_.string(), {user("Tidy the parser")}, "", "feature/lexer",
               "claude-sonnet");
  write_record(id_n(3), 30, other.string(),
               {user("merge https://gitlab.com/g/p/-/merge_requests/9")}, "", "", "local-m");
  auto all = list_sessions();
  ASSERT_EQ(all.size(), 3u);
  auto ids = [](const std::vector<SessionRecord>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::string>;
  fs::create_directory_symlink(project_, testing::home() / "via-link");
  CwdGuard in_home(testing::home());

  struct Case {
    std::string folder;
    bool show_all;
    std::string query;
    V want;
  };
  const std::vector<Case> cases = {
      {project_.string(), false, "", {id_n(2), id_n(1)}},
      {project_.string() + "/", false, "", {id_n(2), id_n(1)}},
      {"via-link", false, "", {id_n(2), id_n(1)}},
      {"~/proj", false, "", {id_n(2), id_n(1)}},
      {"", false, "", {id_n(3), id_n(2), id_n(1)}},
      {project_.string(), true, "", {id_n(3), id_n(2), id_n(1)}},
      {project_.string(), false, "  HTTPS://GitHub.com/Org/Repo/pull/12/ ", {id_n(1)}},
      {project_.string(), false, "/pull/12", {id_n(1)}},
      // Containment either way: a shorter link is inside the recorded one.
      {project_.string(), false, "https://github.com/org/repo/pull/1", {id_n(1)}},
      {project_.string(), false, "https://github.com/org/other/pull/12", {}},
      {project_.string(), true, "/merge_requests/", {id_n(3)}},
      {project_.string(), false, "PARSER", {id_n(2)}},
      {project_.string(), false, "lexer", {id_n(2)}},
      {project_.string(), false, "gpt-x", {id_n(1)}},
      {project_.string(), false, "proj", {id_n(2), id_n(1)}},
      {project_.string(), true, "local-m", {id_n(3)}},
      {project_.string(), false, "nothing like it", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(filter_sessions(all, c.folder, c.show_all, c.query)), c.want)
        << c.folder << " | " << c.query;
  }
}

// ---- newest of a folder and the other assistant's store --------------------------------

TEST_F(SessionStore, LatestForCwdPicksTheNewestOwnRecordOfTheFolder) {
  EXPECT_FALSE(latest_for_cwd(project_.string()));
  write_record(id_n(1), 100, project_.string(), {user("older")});
  write_record(id_n(2), 200, project_.string() + "/", {user("newer")});
  write_record(id_n(3), 900, "/elsewhere", {user("other folder")});
  // The newest record of the folder is broken: the next one is resumable.
  testing::write_text(sessions_dir() / (id_n(4) + ".json"),
                      "{\"id\":\"" + id_n(4) + "\",\"created\":1,\"updated\":300,\"cwd\":\"" +
                          project_.string() + "\",\"root\":\"" + id_n(4) + "\",\"messages\":[{");
  auto best = latest_for_cwd(project_.string());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->id, id_n(2));
  ASSERT_TRUE(best->messages);
  EXPECT_EQ(best->messages->size(), 1u);
}

TEST_F(SessionStore, ContinueIntoANewerClaudeSessionForksItAndLeavesItsFileAlone) {
  write_record(id_n(1), 100, project_.string(), {user("mine")});
  ClaudeSession c = add_claude("0b8f3c2e-claude", 500, project_.string(),
                               {user("from claude"), assistant("sure")});
  const std::string before = testing::read_text(c.path);

  auto rec = latest_for_cwd(project_.string());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, "0b8f3c2e-claude");
  EXPECT_EQ(rec->source, "claude-code");
  EXPECT_EQ(rec->model, "");
  EXPECT_FALSE(rec->parent);
  EXPECT_EQ(rec->root, "0b8f3c2e-claude");
  ASSERT_TRUE(rec->messages);
  EXPECT_EQ(rec->messages->size(), 2u);

  // Resumed as a fork: a new own file, the other store's file untouched.
  Session s = fork(*rec);
  EXPECT_NE(s.id(), rec->id);
  EXPECT_EQ(s.parent(), "0b8f3c2e-claude");
  EXPECT_EQ(s.root(), "0b8f3c2e-claude");
  s.save(*rec->messages, "m", "fireworks", project_.string());
  EXPECT_EQ(testing::read_text(c.path), before);
  EXPECT_FALSE(fs::exists(sessions_dir() / "0b8f3c2e-claude.json"));
  EXPECT_TRUE(fs::exists(s.path()));
}

TEST_F(SessionStore, LatestForCwdKeepsTheOwnRecordWhenClaudeIsOlderOrFails) {
  write_record(id_n(1), 100, project_.string(), {user("mine")});
  add_claude("c-older", 50, project_.string(), {user("older claude")});
  EXPECT_EQ(latest_for_cwd(project_.string())->id, id_n(1));
  add_claude("c-equal", 100, project_.string(), {user("same time")});
  EXPECT_EQ(latest_for_cwd(project_.string())->id, id_n(1)) << "only strictly newer wins";
  add_claude("c-newer", 200, project_.string(), {user("newer claude")});
  fake_->set_failing(true);
  EXPECT_EQ(latest_for_cwd(project_.string())->id, id_n(1));
  EXPECT_TRUE(list_sessions().size() == 1u) << "a failing store adds nothing";
  EXPECT_FALSE(load("c-newer"));
  fake_->set_failing(false);
  EXPECT_EQ(latest_for_cwd(project_.string())->id, "c-newer");
}

TEST_F(SessionStore, ClaudeRowsJoinListingsAndLoadByIdConverts) {
  write_record(id_n(1), 100, project_.string(), {user("mine")});
  for (int i = 0; i < 10; ++i)
    add_claude("c" + std::to_string(i), 10 + i, "/x" + std::to_string(i), {user("q")});
  auto rows = list_sessions(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, id_n(1));
  EXPECT_EQ(rows[1].id, "c9");
  EXPECT_EQ(rows[1].source, "claude-code");
  EXPECT_EQ(rows[1].branch, "dev");
  EXPECT_EQ(rows[1].title, "claude c9");
  EXPECT_FALSE(rows[1].messages);
  EXPECT_EQ(preview(rows[1]), "claude c9");

  auto rec = load("c4");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->source, "claude-code");
  EXPECT_EQ(rec->cwd, "/x4");
  EXPECT_EQ(rec->messages->size(), 1u);
  EXPECT_FALSE(load("c-missing"));

  auto row = rows[1];
  Json j = ClaudeSession{row.path, row.id, row.cwd, row.title, row.updated, row.branch}.row();
  EXPECT_EQ(dump_compact(j), dump_compact(Json{{"id", "c9"}, {"title", "claude c9"}, {"cwd", "/x9"},
                                               {"updated", 19.0}, {"branch", "dev"},
                                               {"source", "claude-code"}, {"path", row.path.string()}}));
}

TEST(InteropSwitch, OnlyOneTrueAndYesTurnItOffReadAtEveryUse) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", false},   {"true", false}, {"yes", false}, {"YES ", false}, {"  True\t", false},
      {"\nyes", false}, {"on", true},   {"0", true},    {"false", true}, {"no", true},
      {"", true},     {"y", true},     {"yes please", true}, {"11", true},
  };
  for (const auto& [value, enabled] : cases) {
    ::setenv("KESTROVE_NO_CLAUDE_COMPAT", value, 1);
    EXPECT_EQ(interop_enabled(), enabled) << "'" << value << "'";
  }
  ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
  EXPECT_TRUE(interop_enabled());
}

TEST_F(SessionStore, SwitchedOffTheOtherStoreIsNeitherListedLoadedNorMirrored) {
  add_claude("c1", 500, project_.string(), {user("claude")});
  write_record(id_n(1), 100, project_.string(), {user("mine")});

  ::setenv("KESTROVE_NO_CLAUDE_COMPAT", "YES ", 1);
  EXPECT_EQ(list_sessions().size(), 1u);
  EXPECT_EQ(sessions_for_picker(project_.string()).size(), 1u);
  EXPECT_FALSE(load("c1"));
  EXPECT_EQ(latest_for_cwd(project_.string())->id, id_n(1));
  new_session().save({user("x")}, "m", "fireworks", "/elsewhere");
  EXPECT_EQ(fake_->read_calls(), 0);
  EXPECT_TRUE(fake_->mirrored().empty());

  // The same process, the switch changed: read again at the next use.
  ::setenv("KESTROVE_NO_CLAUDE_COMPAT", "on", 1);
  EXPECT_EQ(list_sessions().size(), 3u);
  EXPECT_TRUE(load("c1"));
  EXPECT_EQ(latest_for_cwd(project_.string())->id, "c1");
  Session s = new_session();
  s.save({user("x"), assistant("y")}, "gpt-x", "fireworks", "/elsewhere");
  auto mirrored = fake_->mirrored();
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_EQ(mirrored[0].id, s.id());
  EXPECT_EQ(mirrored[0].cwd, "/elsewhere");
  EXPECT_EQ(mirrored[0].model, "gpt-x");
  EXPECT_EQ(mirrored[0].message_count, 2u);
  Json j = Json::parse(testing::read_text(s.path()));
  EXPECT_EQ(mirrored[0].created, j["created"].get<double>());
  EXPECT_EQ(mirrored[0].updated, j["updated"].get<double>());
}

class ThrowingMirror : public FakeSessionInterop {
 public:
  void mirror_session(const SavedRecord&) override { throw std::runtime_error("disk full"); }
};

TEST_F(SessionStore, AFailingMirrorNeverFailsTheSave) {
  set_session_interop(std::make_shared<ThrowingMirror>());
  Session s = new_session();
  EXPECT_NO_THROW(s.save({user("x")}, "m", "fireworks", project_.string()));
  EXPECT_TRUE(load(s.id()));
}

TEST(NullInterop, HasNothingAndImportsNothing) {
  set_session_interop(nullptr);
  auto interop = session_interop();
  EXPECT_TRUE(interop->discover_sessions("/", true, 10).empty());
  EXPECT_FALSE(interop->find_session("x"));
  EXPECT_TRUE(interop->load_session("/nowhere/abc.jsonl").messages.empty());
  EXPECT_EQ(interop->run_backfill({"--dry-run"}), 0);
  EXPECT_EQ(interop->run_import("/nowhere/export.zip", false), 1);
}

// ---- concurrency ------------------------------------------------------------------------

TEST_F(SessionStore, TwoProcessesSavingOneIdNeverLeaveATornFile) {
  const std::string id = "20240101-120000-c0ffee";
  auto writer = [&](char mark) -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int code = 0;
    try {
      Session s(id);
      std::vector<Json> msgs;
      for (int i = 0; i < 200; ++i) msgs.push_back(user(std::string(400, mark) + std::to_string(i)));
      for (int i = 0; i < 500; ++i) s.save(msgs, std::string(1, mark), "fireworks", "");
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  };
  pid_t a = writer('a');
  pid_t b = writer('b');
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  const fs::path file = sessions_dir() / (id + ".json");
  int reads = 0;
  auto done = [](pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; };
  int sa = -1, sb = -1;
  bool a_done = false, b_done = false;
  while (!(a_done && b_done)) {
    std::string text = testing::read_text(file);
    if (!text.empty()) {
      ++reads;
      Json j = Json::parse(text, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "torn read of " << text.size() << " bytes";
      // A whole file of one writer, never a mix.
      const std::string model = j["model"].get<std::string>();
      ASSERT_EQ(j["messages"].size(), 200u);
      for (const auto& m : j["messages"]) ASSERT_EQ(m["content"].get<std::string>()[0], model[0]);
    }
    if (!a_done) a_done = done(a, sa);
    if (!b_done) b_done = done(b, sb);
  }
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  EXPECT_GT(reads, 10);
  EXPECT_TRUE(load(id));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sessions_dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{id + ".json"}) << "no temporary files left";
}

// A long conversation read newest first is, put together, the conversation
// a whole load gives, with the same head; and where the file is not of the
// plain shape (or is damaged) it reads as the whole load does.
TEST_F(SessionStore, ReadingNewestFirstGivesWhatTheWholeLoadGives) {
  auto plain = [](int n) {
    std::vector<Json> v;
    for (int i = 0; i < n; ++i) v.push_back(i % 2 ? assistant("answer " + std::to_string(i)) : user("ask " + std::to_string(i)));
    return v;
  };
  auto with_tools = [&](std::size_t big) {
    std::vector<Json> v = plain(6);
    v.push_back(Json{{"role", "assistant"},
                     {"content", ""},
                     {"tool_calls", Json::array({Json{{"id", "c1"},
                                                      {"type", "function"},
                                                      {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a]}\"}"}}}}})}});
    v.push_back(Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", std::string(big, 'x') + "\n]}\"},{\"role\":\"user\"}]}"}});
    v.push_back(assistant("done"));
    return v;
  };
  // Text that looks like the end of a record, quotes and brackets inside
  // strings, a compaction summary and non-ASCII text.
  std::vector<Json> tricky = plain(4);
  tricky.push_back(user("[Earlier conversation summary]\nwe did {\"a\":[1,2]} things"));
  tricky.push_back(assistant("ends with }]} and a \\\" quote \xe2\x9c\x93 \\"));
  tricky.push_back(user(R"(},{"role":"user","content":"fake"}]})"));
  tricky.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "parts"}}})}});
  tricky.push_back(assistant("last"));

  struct Case {
    std::string what;
    std::vector<Json> messages;
    std::string root, parent;
    // Text changes after writing: a suffix cut off, or appended.
    std::size_t cut = 0;
    std::string replace_from, replace_to;
    bool older;  // read newest first (else whole)
    bool loads;  // the whole load gives a record
    bool older_parses = true;
  } cases[] = {
      {"plain", plain(9), "", "", 0, "", "", true, true},
      {"forked", plain(9), "20240101-000000-aaaaaa", "20240101-000000-bbbbbb", 0, "", "", true, true},
      {"huge tool output", with_tools(3 << 20), "", "", 0, "", "", true, true},
      {"tricky strings", tricky, "", "", 0, "", "", true, true},
      {"no more than the newest", plain(3), "", "", 0, "", "", false, true},
      {"cut last line", plain(9), "", "", 7, "", "", false, false},
      {"cut to the middle of a message", plain(9), "", "", 30, "", "", false, false},
      {"key after the conversation", plain(9), "", "", 0, "]}", "],\"title\":\"t\"}", true, true},
      {"conversation given twice", plain(9), "", "", 0, "\"messages\":[", "\"messages\":[],\"messages\":[", false, true},
      {"damaged newest message", plain(9), "", "", 0, "\"answer 7\"", "1.2.3", false, false},
      {"damaged older message", plain(9), "", "", 0, "\"answer 1\"", "1.2.3", true, false, false},
  };
  const std::size_t newest = 3;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = id_n(0x500 + n++);
    write_record(id, now_s(), "/w", c.messages, c.root);
    const fs::path path = sessions_dir() / (id + ".json");
    std::string text = testing::read_text(path);
    if (!c.parent.empty()) {
      const std::string from = "\"parent\":null";
      text.replace(text.find(from), from.size(), "\"parent\":\"" + c.parent + "\"");
    }
    if (!c.replace_from.empty()) {
      const std::size_t at = c.replace_from == "]}" ? text.rfind(c.replace_from) : text.find(c.replace_from);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, c.replace_from.size(), c.replace_to);
    }
    if (c.cut) text.resize(text.size() - c.cut);
    testing::write_text(path, text);

    const std::optional<SessionRecord> whole = load(id);
    const std::optional<SessionRecord> first = load_newest(id, newest);
    ASSERT_EQ(whole.has_value(), c.loads);
    if (!c.older_parses) {
      // The older part is only found damaged when it is parsed.
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->older);
      EXPECT_EQ(first->older->parse(), std::nullopt);
      continue;
    }
    ASSERT_EQ(first.has_value(), c.loads);
    if (!c.loads) continue;
    EXPECT_EQ(first->older != nullptr, c.older);
    EXPECT_EQ(first->id, whole->id);
    EXPECT_EQ(first->created, whole->created);
    EXPECT_EQ(first->updated, whole->updated);
    EXPECT_EQ(first->model, whole->model);
    EXPECT_EQ(first->cwd, whole->cwd);
    EXPECT_EQ(first->parent, whole->parent);
    EXPECT_EQ(first->root, whole->root);
    EXPECT_EQ(first->title, whole->title);
    std::vector<Json> all;
    if (first->older) {
      EXPECT_EQ(first->messages->size(), newest);
      EXPECT_EQ(first->older->count(), whole->messages->size() - newest);
      auto older = first->older->parse();
      ASSERT_TRUE(older);
      all = std::move(*older);
      EXPECT_EQ(first->older->parse(), std::nullopt);  // once
    }
    for (const Json& m : *first->messages) all.push_back(m);
    EXPECT_EQ(all, *whole->messages);
  }
}

}  // namespace
}  // namespace kestrove::engine::session
