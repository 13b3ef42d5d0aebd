// ctest-label: interop.sessions
#include "kestrove_cli/interop/importer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_forms.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/interop/json_lines.hpp"
#include "kestrove_cli/interop/test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::interop {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // Captured, fixture and the shared test helpers

struct Member {
  std::string name;
  std::string data;
};

// A zip made with libarchive; a member whose data is empty and zeros > 0
// holds that many zero bytes, written in chunks.
void make_zip(const fs::path& path, const std::vector<Member>& members, std::size_t zeros = 0) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    const std::size_t size = m.data.empty() ? zeros : m.data.size();
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    if (!m.data.empty()) {
      archive_write_data(a, m.data.data(), m.data.size());
    } else {
      std::string chunk(1 << 20, '\0');
      for (std::size_t done = 0; done < zeros; done += chunk.size())
        archive_write_data(a, chunk.data(), std::min(chunk.size(), zeros - done));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Makes every size field of the archive claim `size` bytes (a lying header).
void patch_sizes(const fs::path& path, std::uint32_t size) {
  std::string z = read_text(path);
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  for (std::size_t at = 0; (at = z.find("PK\x03\x04", at)) != std::string::npos; at += 4) put(at + 22);
  for (std::size_t at = 0; (at = z.find("PK\x01\x02", at)) != std::string::npos; at += 4) put(at + 24);
  for (std::size_t at = 0; (at = z.find("PK\x07\x08", at)) != std::string::npos; at += 4) put(at + 12);
  write_text(path, z);
}

std::string utf16(const std::string& utf8, bool big, bool bom) {
  std::string out;
  auto unit = [&](char16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xff);
    out += big ? hi : lo;
    out += big ? lo : hi;
  };
  if (bom) unit(0xFEFF);
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = common::decode_cp(utf8, pos);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf32(const std::string& utf8, bool big) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = common::decode_cp(utf8, pos);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(cp >> (8 * (big ? 3 - i : i)));
  }
  return out;
}

class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(before_); }

 private:
  fs::path before_;
};

std::vector<std::string> titles(const ParsedExport& p) {
  std::vector<std::string> out;
  for (const auto& c : p.conversations) out.push_back(c.title);
  return out;
}

Json messages(const ImportedConversation& c) { return Json(c.messages); }

const std::string kArtifact = "**\U0001F3A8 Artifact \u2014 Page**\n\n```html\n<h1>Hi</h1>\n```";

// ---- parsing ----------------------------------------------------------------

TEST(Importer, ClaudeChatBranchesAndTexts) {
  ParsedExport p = parse_export(fixture("claude_export.json"));
  EXPECT_EQ(p.kind, "claude");
  EXPECT_EQ(titles(p), (std::vector<std::string>{"Trip plan", "Trip plan (branch 2)",
                                                 "Trip plan (branch 3)", "Imported Claude conversation",
                                                 "Empty first (branch 2)"}));
  // Equal leaf times: the one first in the array is the primary branch.
  EXPECT_EQ(messages(p.conversations[0]),
            Json::array({{{"role", "user"}, {"content", "Plan a trip to Lisbon"}},
                         {{"role", "assistant"},
                          {"content", "> _thinking:_ " + std::string(2000, 't') + "\nDay 1: Alfama"}}}));
  EXPECT_EQ(p.conversations[1].messages[1]["content"], "Day 1: Bel\u00e9m");
  EXPECT_EQ(p.conversations[2].messages.size(), 1u) << "the empty reply is dropped";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.conversations[i].updated, 1714564800.0);

  const Json b = messages(p.conversations[3]);
  EXPECT_EQ(b[0], Json({{"role", "user"},
                        {"content", "See attached\n\n**\U0001F4CE notes.txt**\n\nhello notes\n"
                                    "_[attachment: img.png]_\n"
                                    "_[file: photo.jpg \u2014 not included in export]_"}}));
  EXPECT_EQ(b[1]["content"], kArtifact + "\n\n\U0001F527 web_search: " + std::string(80, 'q') +
                                 "\n\U0001F527 artifacts: update");
  EXPECT_EQ(b[2]["content"], "Listing\n\n\U0001F527 bash: ls");
  EXPECT_FALSE(p.conversations[3].updated);
  EXPECT_FALSE(p.conversations[4].updated) << "an unreadable time is none";

  ParsedExport primary = parse_export(fixture("claude_export.json"), false);
  EXPECT_EQ(titles(primary), (std::vector<std::string>{"Trip plan", "Imported Claude conversation"}));
}

TEST(Importer, ChatGptBranchesAndTexts) {
  ParsedExport p = parse_export(fixture("chatgpt_export.json"));
  EXPECT_EQ(p.kind, "chatgpt");
  EXPECT_EQ(titles(p), (std::vector<std::string>{"Regex help", "Regex help (branch 2)",
                                                 "Imported ChatGPT conversation"}));
  EXPECT_EQ(messages(p.conversations[0]),
            Json::array({{{"role", "user"}, {"content", "How to match digits?"}},
                         {{"role", "assistant"}, {"content", "print(1)"}},
                         {{"role", "assistant"}, {"content", "1"}}}));
  EXPECT_EQ(messages(p.conversations[1]),
            Json::array({{{"role", "user"}, {"content", "How to match digits?"}},
                         {{"role", "assistant"}, {"content", "Use \\d+"}}}));
  EXPECT_EQ(messages(p.conversations[2]),
            Json::array({{{"role", "user"}, {"content", "_[image]_\nWhat is this?"}},
                         {{"role", "assistant"}, {"content", "quoted"}}}));
  EXPECT_EQ(p.conversations[0].updated, 1714560000.5);
  EXPECT_FALSE(p.conversations[2].updated);
  EXPECT_EQ(titles(parse_export(fixture("chatgpt_export.json"), false)),
            (std::vector<std::string>{"Regex help", "Imported ChatGPT conversation"}));
}

TEST(Importer, DetectionAndShapes) {
  const fs::path dir = make_dir("shapes");
  struct Case {
    std::string text;
    std::string kind;   // "" when parse fails with `error`
    std::string error;
    std::size_t count = 0;
  };
  const std::string unrecognized =
      "Unrecognized export (expected a Claude or ChatGPT conversations.json).";
  const std::vector<Case> cases = {
      {"[]", "", unrecognized},
      {"[1, {\"mapping\": {}}]", "", unrecognized},
      {"{\"x\": 1}", "", unrecognized},
      {"\"text\"", "", unrecognized},
      {R"({"data_files": [], "version": 1})", "",
       "That's a Claude export manifest, not the data. Import the conversations-*.zip it points to instead."},
      // A single object is an array of one; only the first element decides.
      {R"({"name": "One", "chat_messages": [{"uuid": "a", "sender": "human", "text": "hi"}]})", "claude", "", 1},
      {R"([{"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["hi"]}}}},
           "chat_messages": []},
          {"chat_messages": [{"uuid": "x", "text": "ignored"}]}])",
       "chatgpt", "", 1},
      // Messages without uuids form one path, in order.
      {R"([{"chat_messages": [{"sender": "human", "text": "a"}, {"sender": "bot", "text": "b"}]}])",
       "claude", "", 1},
      // A parent cycle: the last kept message is the only leaf.
      {R"([{"chat_messages": [{"uuid": "a", "parent_message_uuid": "b", "sender": "human", "text": "x"},
                              {"uuid": "b", "parent_message_uuid": "a", "text": "y"}]}])",
       "claude", "", 1},
      {"[{\"chat_messages\": []}, 5]", "", "conversation 2 is not an object"},
  };
  for (const Case& c : cases) {
    fs::path f = dir / "conversations.json";
    write_text(f, c.text);
    if (c.kind.empty()) {
      try {
        parse_export(f);
        ADD_FAILURE() << c.text;
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), c.error) << c.text;
        EXPECT_EQ(dynamic_cast<const ExportError*>(&e) != nullptr, c.error != "conversation 2 is not an object");
      }
    } else {
      ParsedExport p = parse_export(f);
      EXPECT_EQ(p.kind, c.kind) << c.text;
      EXPECT_EQ(p.conversations.size(), c.count) << c.text;
    }
  }
  // The cycle: the walk from the last message stops before a repeat.
  write_text(dir / "c.json", cases[8].text);
  EXPECT_EQ(messages(parse_export(dir / "c.json").conversations[0]),
            Json::array({{{"role", "user"}, {"content", "x"}}, {{"role", "assistant"}, {"content", "y"}}}));
}

// Objects of many keys (past the size where they are indexed), with a key
// repeated far apart: the later value counts, as with the library's parser.
TEST(Importer, WideObjectsTakeTheLastValueOfARepeatedKey) {
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += "\"x" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  const fs::path f = make_dir("wide") / "conversations.json";
  write_text(f, "[{\"name\": \"Draft\", " + filler + "\"name\": \"Final\", \"chat_messages\": [{" + filler +
                    "\"sender\": \"human\", \"text\": \"old\", \"text\": \"hello\"}]}]");
  const ParsedExport p = parse_export(f);
  EXPECT_EQ(titles(p), std::vector<std::string>{"Final"});
  EXPECT_EQ(messages(p.conversations[0]), Json::array({{{"role", "user"}, {"content", "hello"}}}));
}

TEST(Importer, TimeStamps) {
  ::setenv("TZ", "UTC", 1);
  tzset();
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {1714560000, 1714560000.0},
      {1.5, 1.5},
      {"2024-05-01T12:00:00Z", 1714564800.0},
      {"2024-05-01T12:00:00.250000+00:00", 1714564800.25},
      {"2024-05-01T14:00:00+02:00", 1714564800.0},
      {"2024-05-01T12:00:00", 1714564800.0},  // local time (UTC here)
      {"2024-05-01", 1714521600.0},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(iso_ts(v), want) << v.dump();
  ::unsetenv("TZ");
  tzset();
}

TEST(Importer, EncodingsOfTheExport) {
  const std::string doc = R"([{"name": "Caf)" "\xC3\xA9 \xF0\x9F\x99\x82" R"(", "chat_messages": [
      {"uuid": "a", "sender": "human", "text": "na)" "\xC3\xAF" R"(ve"}]}])";
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"utf-8", doc},
      {"utf-8 bom", "\xEF\xBB\xBF" + doc},
      {"utf-16le", utf16(doc, false, false)},
      {"utf-16be", utf16(doc, true, false)},
      {"utf-16 bom", utf16(doc, false, true)},
      {"utf-32le", utf32(doc, false)},
      {"utf-32be", utf32(doc, true)},
  };
  const fs::path dir = make_dir("enc");
  for (const auto& [name, bytes] : forms) {
    EXPECT_EQ(decode_json_bytes(bytes), doc) << name;
    make_zip(dir / "export.zip", {{"data/conversations.json", bytes}});
    ParsedExport p = parse_export(dir / "export.zip");
    ASSERT_EQ(p.conversations.size(), 1u) << name;
    EXPECT_EQ(p.conversations[0].title, "Caf\xC3\xA9 \xF0\x9F\x99\x82") << name;
    EXPECT_EQ(p.conversations[0].messages[0]["content"], "na\xC3\xAFve") << name;
  }
  EXPECT_THROW(decode_json_bytes("[\"\xFF\"]"), ExportError);
  EXPECT_THROW(decode_json_bytes(std::string("\0[\0]\0", 5)), ExportError);  // odd UTF-16
  // A plain file is UTF-8: its invalid bytes are an error, shown alone.
  write_text(dir / "bad.json", "[{\"chat_messages\": [], \"name\": \"\xFF\"}]");
  try {
    parse_export(dir / "bad.json");
    ADD_FAILURE();
  } catch (const ExportError& e) {
    EXPECT_EQ(std::string(e.what()), "The export is not valid UTF-8 (byte 32).");
  }
}

TEST(Importer, ZipMembers) {
  const fs::path dir = make_dir("zips");
  const std::string one = R"([{"name": "Z", "chat_messages": [{"uuid": "a", "sender": "human", "text": "hi"}]}])";
  make_zip(dir / "nested.ZIP", {{"readme.txt", "x"},
                                {"conversations.json.bak", "junk"},
                                {"Export-2024/Conversations.JSON", one},
                                {"conversations.json", "[]"}});
  EXPECT_EQ(titles(parse_export(dir / "nested.ZIP")), std::vector<std::string>{"Z"});

  make_zip(dir / "none.zip", {{"users.json", "[]"}});
  try {
    parse_export(dir / "none.zip");
    ADD_FAILURE();
  } catch (const ExportError& e) {
    EXPECT_EQ(std::string(e.what()), "No conversations.json in the archive.");
  }
  write_text(dir / "broken.zip", "PK\x03\x04 not really");
  EXPECT_THROW(parse_export(dir / "broken.zip"), ArchiveError);
  // Only the name decides: an archive not named .zip is read as text.
  fs::copy_file(dir / "nested.ZIP", dir / "export.data");
  EXPECT_THROW(parse_export(dir / "export.data"), ExportError);
}

TEST(Importer, OversizedMembersAreRefusedWhileInflating) {
  const fs::path dir = make_dir("bomb");
  // Declared honestly: refused before inflating.
  make_zip(dir / "honest.zip", {{"conversations.json", ""}}, 8u << 20);
  try {
    read_zip_member(dir / "honest.zip", "conversations.json", 1u << 20);
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), "conversations.json in the archive is larger than 1 MiB");
  }
  // Declared small: the cap holds on what inflates.
  make_zip(dir / "liar.zip", {{"conversations.json", ""}}, 8u << 20);
  patch_sizes(dir / "liar.zip", 100);
  try {
    read_zip_member(dir / "liar.zip", "conversations.json", 1u << 20);
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what == "conversations.json in the archive is larger than 1 MiB" ||
                what.find("ZIP") != std::string::npos)
        << what;
  }
  EXPECT_EQ(read_zip_member(dir / "honest.zip", "conversations.json", 8u << 20)->size(), 8u << 20);
}

// ---- running ------------------------------------------------------------------

TEST(Importer, RunImportSavesTitledSessions) {
  const fs::path proj = make_dir("proj");
  CwdGuard cwd(proj);
  Captured out;
  ASSERT_EQ(run_import(fixture("chatgpt_export.json").string(), true, out.writer), 0);
  EXPECT_EQ(out.text(),
            "\u2713 Imported 3 ChatGPT conversation(s) into local sessions.\n"
            "Run kestrove --resume (or /resume) to pick one and continue.\n");
  auto rows = engine::session::list_sessions(50);
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, engine::session::SessionRecord> by_title;
  for (const auto& r : rows) {
    auto full = engine::session::load(r.id);
    ASSERT_TRUE(full);
    by_title[full->title] = *full;
  }
  ASSERT_EQ(by_title.size(), 3u);
  const auto& regex = by_title.at("Regex help");
  EXPECT_EQ(regex.updated, 1714560000.5);
  EXPECT_EQ(regex.provider, "import:chatgpt");
  EXPECT_EQ(regex.model, "");
  EXPECT_EQ(regex.cwd, fs::current_path().string());
  EXPECT_EQ(regex.root, regex.id);
  EXPECT_FALSE(regex.parent);
  ASSERT_TRUE(regex.messages);
  EXPECT_EQ(regex.messages->size(), 3u);
  // Without an update time, the time of the save.
  EXPECT_GT(by_title.at("Imported ChatGPT conversation").updated, 1.7e9);
  // The title comes after the conversation in the record.
  const std::string text = read_text(regex.path);
  EXPECT_LT(text.find("\"messages\""), text.find("\"title\":\"Regex help\""));

  // Importing again adds a second set.
  Captured again;
  ASSERT_EQ(run_import(fixture("chatgpt_export.json").string(), false, again.writer), 0);
  EXPECT_EQ(engine::session::list_sessions(50).size(), 5u);
}

TEST(Importer, RunImportFailures) {
  const fs::path dir = make_dir("fail");
  CwdGuard cwd(dir);
  struct Case {
    std::string path;
    std::string text;
    int status;
  };
  write_text(dir / "empty.json", "[{\"chat_messages\": [{\"uuid\": \"a\", \"text\": \"\"}]}]");
  write_text(dir / "syntax.json", "[{\"chat_messages\": ]");
  write_text(dir / "odd.json", "[{\"chat_messages\": {}}, \"x\"]");
  make_zip(dir / "bare.zip", {{"a.txt", "a"}});
  const std::vector<Case> cases = {
      {"~/nowhere.json", "No such file: ~/nowhere.json\n", 1},
      {dir.string(), "No such file: " + dir.string() + "\n", 1},
      {"empty.json", "No conversations found in that export.\n", 0},
      {"syntax.json",
       "Parse error at line 1, column 20: syntax error while parsing value - unexpected ']'; "
       "expected '[', '{', or a literal\n",
       1},
      {"odd.json", "Could not read the export: conversation 2 is not an object\n", 1},
      {"bare.zip", "No conversations.json in the archive.\n", 1},
  };
  for (const Case& c : cases) {
    Captured out;
    EXPECT_EQ(run_import(c.path, true, out.writer), c.status) << c.path;
    EXPECT_EQ(out.text(), c.text) << c.path;
  }
  EXPECT_TRUE(engine::session::list_sessions(50).empty());
}

// What an export may parse into is bounded: conversations are read one at a
// time, each within its own budget, and the branches kept within another.
TEST(Importer, ConversationsAreReadOneAtATimeWithinLimits) {
  const fs::path dir = make_dir("limits");
  ImportLimits small;
  small.conversation_values = 1000;
  small.conversation_bytes = 1u << 20;
  small.kept_bytes = 1u << 20;
  const std::string chat =
      R"({"title": "Real", "mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["hi"]}}, "children": []}}})";

  // Far more values in all than one conversation may hold: each is dropped
  // once read.
  std::string many = "[" + chat;
  for (int i = 0; i < 200000; ++i) many += ",{}";
  many += "]";
  write_text(dir / "many.json", many);
  ParsedExport p = parse_export(dir / "many.json", true, MAX_MEMBER_BYTES, small);
  EXPECT_EQ(p.kind, "chatgpt");
  EXPECT_EQ(titles(p), std::vector<std::string>{"Real"});

  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  std::string wide = "[{\"mapping\": {}, \"junk\": [0";
  for (int i = 0; i < 1500; ++i) wide += ",0";
  wide += "]}]";
  const std::string big_text(2u << 20, 'x');
  std::string kept = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) kept += ",";
    kept += R"({"title": "c", "mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": [")" +
            std::string(300u << 10, 'y') + R"("]}}, "children": []}}})";
  }
  kept += "]";
  const std::vector<Case> cases = {
      {"values of one conversation", wide,
       "The export is too large to import: one conversation holds more than 1000 values."},
      {"memory of one conversation", "[{\"mapping\": {}, \"junk\": \"" + big_text + "\"}]",
       "The export is too large to import: one conversation would take more than 1 MiB of memory."},
      {"memory of what is kept", kept,
       "The export is too large to import: its conversations would take more than 1 MiB of memory."},
      // A document that is not JSON says so, whatever its first part showed.
      {"syntax after an odd start", "[1, {", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "doc.json", c.doc);
    try {
      parse_export(dir / "doc.json", true, MAX_MEMBER_BYTES, small);
      ADD_FAILURE() << "parsed";
    } catch (const ExportError& e) {
      if (c.error.empty()) EXPECT_EQ(std::string(e.what()).rfind("Parse error at line 1, column 6", 0), 0u) << e.what();
      else EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrove::interop
