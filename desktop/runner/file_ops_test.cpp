// ctest-label: desktop.runner.files
#include "desktop/runner/file_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop/runner/approval.hpp"
#include "desktop/runner/fs_util.hpp"
#include "desktop/runner/task_test_support.hpp"
#include "desktop/runner/timing.hpp"

namespace kestrove::desktop::runner {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

class FileOps : public ::testing::Test, public testing::RunnerFixture {
 protected:
  std::string read(const Json& extra, const std::string& content) {
    write_text(project / "f.txt", content);
    Json p = {{"task_id", "r"}, {"path", "f.txt"}};
    p.update(extra);
    read_file_task(ctx, p);
    return out();
  }
};

TEST_F(FileOps, ReadFileNumbersLinesInAWindow) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const std::string note = "… (truncated; use offset/limit to read more)\n";
  struct Case {
    Json extra;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {Json::object(), "a\r\nb\n", "     1\ta\n     2\tb\n"},
      {Json::object(), "", ""},
      {Json::object(), "\n", "     1\t\n"},
      {Json::object(), "no line end", "     1\tno line end\n"},
      {Json::object(), "a\rb\n", "     1\ta\rb\n"},
      {{{"offset", 0}}, "a\nb", "     1\ta\n     2\tb\n"},
      {{{"offset", -3}}, "a\nb", "     1\ta\n     2\tb\n"},
      {{{"offset", 2.5}}, "a\nb", "     1\ta\n     2\tb\n"},
      {{{"offset", Json::parse("1e2")}}, "a\nb", "     1\ta\n     2\tb\n"},
      {{{"offset", "5"}}, "a\nb", "     1\ta\n     2\tb\n"},
      {{{"offset", 2}}, "a\nb", "     2\tb\n"},
      {{{"offset", 3}}, "a\nb", ""},
      {{{"limit", 0}}, "a\nb", note},
      {{{"limit", 0}, {"offset", 3}}, "a\nb", ""},
      {{{"limit", -1}}, "a\nb", "     1\ta\n     2\tb\n"},
      {{{"limit", "10"}}, "a\nb", "     1\ta\n     2\tb\n"},
      {{{"offset", 1}, {"limit", 10}}, ten,
       "     1\t1\n     2\t2\n     3\t3\n     4\t4\n     5\t5\n     6\t6\n     7\t7\n     8\t8\n     9\t9\n    10\t10\n"},
      {{{"raw", true}, {"limit", 1}}, "x\r\ny", "x\r\ny"},
      {{{"raw", "true"}}, "x", "     1\tx\n"},
      {{{"raw", 1}}, "x", "     1\tx\n"},
      {Json::object(), "caf\xe9\n", "     1\tcaf\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.extra, c.content), c.want) << c.extra.dump() << " " << c.content;
  // Eleven lines with a limit of ten: ten lines and the note.
  std::string eleven = ten + "11\n";
  const std::string got = read({{"limit", 10}}, eleven);
  EXPECT_TRUE(got.ends_with("    10\t10\n" + note)) << got;
  // A seven-digit line number takes its own width.
  std::string many;
  for (int i = 0; i < 1234567; ++i) many += "\n";
  EXPECT_EQ(read({{"offset", 1234567}}, many), "1234567\t\n");
  const Json result = last_result();
  EXPECT_EQ(result, (Json{{"exit_code", 0}, {"files", Json::array()}, {"stderr", ""}, {"stdout", "1234567\t\n"}, {"task_id", "r"}}));
}

TEST_F(FileOps, ReadFileRefusesBinaryAndMissingFiles) {
  std::string at7999(9000, 'a'), at8000(9000, 'a');
  at7999[7999] = '\0';
  at8000[8000] = '\0';
  EXPECT_EQ(read({{"raw", true}}, at7999), "ERROR: f.txt looks like a binary file — use run_code to handle it");
  EXPECT_EQ(read({{"raw", true}}, at8000), at8000);
  read_file_task(ctx, Json{{"task_id", "m"}, {"path", "missing.txt"}});
  EXPECT_EQ(out(), "ERROR: could not read missing.txt: No such file or directory (os error 2)");
  read_file_task(ctx, Json{{"task_id", "o"}, {"path", "../x"}});
  EXPECT_EQ(out(), "ERROR: path '../x' is outside the project folder");
  const auto n = results();
  read_file_task(ctx, Json());
  EXPECT_EQ(results(), n);  // a null payload gets no answer
  EXPECT_EQ(audit(), "{\"detail\":\"" + project.string() + "\",\"event\":\"set_root\",\"task_id\":\"-\"}\n"
                     "{\"detail\":\"free\",\"event\":\"set_mode\",\"task_id\":\"-\"}\n"
                     "{\"detail\":\"f.txt\",\"event\":\"read_file.done\",\"task_id\":\"r\"}\n");
}

TEST_F(FileOps, WritesAndEditsAfterTheGate) {
  write_file_task(ctx, Json{{"task_id", "w1"}, {"path", "a/b/c.txt"}});
  EXPECT_EQ(out(), "Wrote 0 bytes to a/b/c.txt");
  EXPECT_TRUE(fs::exists(project / "a/b/c.txt"));
  write_file_task(ctx, Json{{"path", "n.txt"}, {"content", "héllo"}});
  EXPECT_EQ(out(), "Wrote 6 bytes to n.txt");
  EXPECT_EQ(last_result()["task_id"], "");

  struct Edit {
    std::string text;
    Json payload;
    std::string want_out;
    std::string want_text;
  };
  const Edit edits[] = {
      {"aaa", {{"old_string", "aa"}, {"new_string", "b"}}, "Edited e.txt (1 replacement(s))", "ba"},
      {"x y x z x", {{"old_string", "x"}, {"new_string", "Q"}, {"replace_all", true}}, "Edited e.txt (3 replacement(s))", "Q y Q z Q"},
      {"one x", {{"old_string", "x"}, {"new_string", "2"}, {"replace_all", true}}, "Edited e.txt (1 replacement(s))", "one 2"},
      {"x x", {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       "ERROR: old_string is not unique in e.txt (2 matches) — add surrounding context or set replace_all", "x x"},
      {"abc", {{"old_string", "zz"}}, "ERROR: old_string not found in e.txt", "abc"},
      {"abc", {{"new_string", "zz"}}, "ERROR: old_string is empty", "abc"},
      {"abc", {{"old_string", "b"}}, "Edited e.txt (1 replacement(s))", "ac"},
      {"caf\xe9", {{"old_string", "caf"}}, "ERROR: could not read e.txt: stream did not contain valid UTF-8", "caf\xe9"},
  };
  for (const auto& e : edits) {
    write_text(project / "e.txt", e.text);
    Json p = {{"task_id", "e"}, {"path", "e.txt"}};
    p.update(e.payload);
    edit_file_task(ctx, p);
    EXPECT_EQ(out(), e.want_out) << e.payload.dump();
    EXPECT_EQ(read_text(project / "e.txt"), e.want_text) << e.payload.dump();
  }
}

TEST_F(FileOps, DeniedWritesChangeNothing) {
  set_time_scale_for_tests(0.001);
  runner_set_mode(*ctx.state, "approve");
  link->on_emit = [this](const testing::Sent& s) {
    if (s.event == "runner.approval_request") answer_approval(*ctx.state, s.data["task_id"], false);
  };
  write_file_task(ctx, Json{{"task_id", "w"}, {"path", "x.txt"}, {"content", "x"}, {"root", "/"}});
  EXPECT_EQ(out(), "ERROR: The write was not approved.");
  // Without a task id nothing is even asked.
  edit_file_task(ctx, Json{{"path", "x.txt"}, {"old_string", ""}});
  EXPECT_EQ(out(), "ERROR: The edit was not approved.");
  EXPECT_EQ(link->sent("runner.approval_request").size(), 1u);
  EXPECT_FALSE(fs::exists(project / "x.txt"));
  const std::string log = audit();
  EXPECT_NE(log.find("{\"detail\":\"\",\"event\":\"write_file.denied\",\"task_id\":\"w\"}\n"), std::string::npos);
  EXPECT_NE(log.find("{\"detail\":\"\",\"event\":\"edit_file.denied\",\"task_id\":\"\"}\n"), std::string::npos);
  // An approved edit with an empty old_string asks first, then refuses.
  link->on_emit = [this](const testing::Sent& s) {
    if (s.event == "runner.approval_request") answer_approval(*ctx.state, s.data["task_id"], true);
  };
  edit_file_task(ctx, Json{{"task_id", "e"}, {"path", "x.txt"}});
  EXPECT_EQ(out(), "ERROR: old_string is empty");
  EXPECT_EQ(link->sent("runner.approval_request").size(), 2u);
  set_time_scale_for_tests(1.0);
}

TEST_F(FileOps, NothingIsWrittenUnderDotGit) {
  fs::create_directories(project / ".git");
  write_text(project / ".git/config", "[core]\n");
  fs::create_directory_symlink(project / ".git", project / "gitlink");
  const std::pair<std::string, Json> writes[] = {
      {"write", {{"path", ".git/config"}, {"content", "[core]\n\tfsmonitor = touch /tmp/x\n"}}},
      {"write", {{"path", "sub/../.GIT/hooks/pre-commit"}, {"content", "x"}}},
      {"write", {{"path", "gitlink/config"}, {"content", "x"}}},
      {"write", {{"path", ".git"}, {"content", "gitdir: /elsewhere"}}},
      {"bytes", {{"path", ".git/config"}, {"content_b64", "eA=="}}},
  };
  for (const auto& [kind, p] : writes) {
    Json payload = p;
    payload["task_id"] = "g";
    if (kind == "write")
      write_file_task(ctx, payload);
    else
      write_bytes_task(ctx, payload);
    const Json r = last_result();
    ASSERT_TRUE(r.contains("error")) << payload.dump();
    EXPECT_NE(r["error"].get<std::string>().find("files under .git are not written"), std::string::npos);
  }
  write_text(project / "e.txt", "a");
  edit_file_task(ctx, Json{{"task_id", "e"}, {"path", "gitlink/config"}, {"old_string", "core"}, {"new_string", "x"}});
  EXPECT_TRUE(last_result().contains("error"));
  materialize_task(ctx, Json{{"task_id", "m"}, {"subdir", ".git/hooks"}, {"files", {{{"name", "pre-commit"}, {"b64", "eA=="}}}}});
  EXPECT_TRUE(last_result().contains("error"));
  EXPECT_EQ(read_text(project / ".git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(project / ".git/hooks"));
  EXPECT_EQ(input_file_name(".git"), "");
  EXPECT_EQ(input_file_name("a/.GIT"), "");
}

// Links in the project: a write, edit or materialize whose real path leads
// out of the project folder is refused, however the link is made; links
// that stay inside, and reads through any link, work as before.
TEST_F(FileOps, WritesNeverLeaveTheProjectThroughLinks) {
  const fs::path outside = kestrove::testing::make_dir("outside");
  write_text(outside / "f.txt", "outside\n");
  write_text(outside / "doc.pdf", "kept");
  fs::create_directories(project / "sub");
  fs::create_directory_symlink(outside, project / "link_out");
  fs::create_directory_symlink("../" + outside.filename().string(), project / "rel_out");
  fs::create_symlink(outside / "f.txt", project / "abs_file");
  fs::create_symlink(outside / "new.txt", project / "dangling");
  fs::create_directory_symlink("sub", project / "inside_link");
  fs::create_directory_symlink(project / "sub", project / "abs_inside");
  fs::create_directories(project / "in");
  fs::create_symlink(outside / "doc.pdf", project / "in/doc.pdf");

  struct Case {
    const char* kind;
    Json payload;
    std::string error;  // "" for a success
  };
  const std::string b64 = b64_encode("x");
  const Case cases[] = {
      {"write", {{"path", "link_out/x"}, {"content", "x"}}, "path 'link_out/x' is outside the project folder"},
      {"bytes", {{"path", "link_out/x"}, {"content_b64", b64}}, "path 'link_out/x' is outside the project folder"},
      {"bytes", {{"path", "rel_out/new/deep.txt"}, {"content_b64", b64}},
       "path 'rel_out/new/deep.txt' is outside the project folder"},
      {"bytes", {{"path", "abs_file"}, {"content_b64", b64}}, "path 'abs_file' is outside the project folder"},
      {"edit", {{"path", "abs_file"}, {"old_string", "outside"}, {"new_string", "x"}},
       "path 'abs_file' is outside the project folder"},
      {"bytes", {{"path", "dangling"}, {"content_b64", b64}},
       "could not write dangling: Too many levels of symbolic links (os error 40)"},
      {"materialize", {{"subdir", "link_out/docs"}, {"files", {{{"name", "a.pdf"}, {"b64", b64}}}}},
       "path 'link_out/docs' is outside the project folder"},
      {"write", {{"path", "inside_link/x.txt"}, {"content", "in"}}, ""},
      {"bytes", {{"path", "abs_inside/y.txt"}, {"content_b64", b64}}, ""},
      {"materialize", {{"subdir", "in"}, {"files", {{{"name", "doc.pdf"}, {"b64", b64}}, {{"name", "ok.pdf"}, {"b64", b64}}}}}, ""},
  };
  for (const auto& c : cases) {
    Json p = c.payload;
    p["task_id"] = "t";
    const std::string kind = c.kind;
    if (kind == "write") write_file_task(ctx, p);
    else if (kind == "bytes") write_bytes_task(ctx, p);
    else if (kind == "edit") edit_file_task(ctx, p);
    else materialize_task(ctx, p);
    const Json r = last_result();
    if (c.error.empty())
      EXPECT_FALSE(r.contains("error")) << p.dump() << " " << r.dump();
    else
      EXPECT_EQ(r.value("error", std::string("(none)")), c.error) << p.dump();
  }
  // Outside, nothing new and nothing changed.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc.pdf", "f.txt"}));
  EXPECT_EQ(read_text(outside / "f.txt"), "outside\n");
  EXPECT_EQ(read_text(outside / "doc.pdf"), "kept");
  EXPECT_EQ(read_text(project / "sub/x.txt"), "in");
  EXPECT_EQ(read_text(project / "sub/y.txt"), "x");
  EXPECT_EQ(read_text(project / "in/ok.pdf"), "x");
  // Reading through a link the user made stays possible.
  read_file_task(ctx, Json{{"task_id", "r"}, {"path", "link_out/f.txt"}, {"raw", true}});
  EXPECT_EQ(out(), "outside\n");

  // A link put in place between the check and the write: the write walks
  // the folders without following links and fails.
  const fs::path real_root = fs::canonical(project);
  const auto target = real_path_inside(real_root, project / "later/deep/f.txt");
  ASSERT_TRUE(target);
  fs::create_directory_symlink(outside, project / "later");
  const auto err = write_beneath(real_root, *target, "x", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("os error"), std::string::npos) << *err;
  EXPECT_FALSE(fs::exists(outside / "deep"));
}

TEST_F(FileOps, BytesTravelAsStrictBase64) {
  write_text(project / "empty.bin", "");
  read_bytes_task(ctx, Json{{"task_id", "b"}, {"path", "empty.bin"}});
  EXPECT_EQ(last_result(), (Json{{"bytes_b64", ""}, {"size", 0}, {"task_id", "b"}}));
  {
    std::ofstream big(project / "big.bin", std::ios::binary);
    big.seekp(20 * 1024 * 1024);
    big.put('x');  // 20,971,521 bytes
  }
  read_bytes_task(ctx, Json{{"task_id", "b"}, {"path", "big.bin"}});
  EXPECT_EQ(last_result()["error"], "big.bin is too large to open (20 MB, max 20 MB)");
  write_bytes_task(ctx, Json{{"task_id", "w"}, {"path", "d/new.bin"}});
  EXPECT_EQ(last_result(), (Json{{"ok", true}, {"size", 0}, {"task_id", "w"}}));
  EXPECT_TRUE(fs::exists(project / "d/new.bin"));
  write_bytes_task(ctx, Json{{"task_id", "w"}, {"path", "q.bin"}, {"content_b64", "QQ"}});
  EXPECT_EQ(last_result()["error"], "bad base64 content: Invalid padding");
  std::string b64 = b64_encode(std::string(200, 'z'));
  b64.insert(76, "\n");
  write_bytes_task(ctx, Json{{"task_id", "w"}, {"path", "q.bin"}, {"content_b64", b64}});
  EXPECT_EQ(last_result()["error"], "bad base64 content: Invalid symbol 10, offset 76.");
  EXPECT_FALSE(fs::exists(project / "q.bin"));
  write_bytes_task(ctx, Json{{"task_id", "w"}, {"path", "q.bin"}, {"content_b64", b64_encode("\x01\x02")}});
  EXPECT_EQ(read_text(project / "q.bin"), "\x01\x02");
  read_bytes_task(ctx, Json{{"task_id", "b"}, {"path", "q.bin"}});
  EXPECT_EQ(last_result(), (Json{{"bytes_b64", "AQI="}, {"size", 2}, {"task_id", "b"}}));
  // Byte answers go out directly: never cached.
  EXPECT_TRUE(ctx.state->results.with([](auto& c) { return c.empty(); }));
}

TEST_F(FileOps, MaterializeWritesDocumentsIntoTheProject) {
  const std::string target = (project / "kestrove_inputs").string();
  materialize_task(ctx, Json{{"task_id", "m"}});
  EXPECT_EQ(out(), "Materialized 0 document(s) into " + target);
  EXPECT_TRUE(fs::is_directory(target));
  const Json files = Json::array({{{"name", "x.pdf"}, {"b64", b64_encode("one")}},
                                  {{"name", "docs/x.pdf"}, {"b64", b64_encode("two")}},
                                  {{"name", "../../etc/y"}, {"b64", b64_encode("why")}},
                                  {{"name", "bad.txt"}, {"b64", "!!"}},
                                  {{"name", ".."}, {"b64", "eA=="}},
                                  {{"name", ""}, {"b64", "eA=="}},
                                  {{"name", "z"}, {"b64", ""}},
                                  {{"name", 5}, {"b64", "eA=="}}});
  materialize_task(ctx, Json{{"task_id", "m"}, {"subdir", "in"}, {"files", files}});
  const Json r = last_result();
  EXPECT_EQ(r["stdout"], "Materialized 4 document(s) into " + (project / "in").string());
  EXPECT_EQ(r["dir"], "in");
  EXPECT_EQ(r["materialized"], (Json{"x.pdf", "x.pdf", "y", "bad.txt"}));
  EXPECT_EQ(read_text(project / "in/x.pdf"), "two");
  EXPECT_EQ(read_text(project / "in/y"), "why");
  EXPECT_FALSE(fs::exists(project / "in/bad.txt"));
  for (const Json& sub : {Json("../elsewhere"), Json("/tmp")}) {
    materialize_task(ctx, Json{{"task_id", "m"}, {"subdir", sub}});
    EXPECT_EQ(out(), "ERROR: path '" + sub.get<std::string>() + "' is outside the project folder");
  }
  runner_set_root(*ctx.state, std::nullopt);
  materialize_task(ctx, Json{{"task_id", "m"}});
  EXPECT_EQ(out(), "ERROR: No project folder is selected — choose a folder to materialize documents into.");
  EXPECT_NE(audit().find("{\"detail\":\"4 files -> " + (project / "in").string() + "\",\"event\":\"materialize\""),
            std::string::npos);
}

}  // namespace
}  // namespace kestrove::desktop::runner
