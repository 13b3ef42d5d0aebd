// ctest-label: desktop.runner.link
#include "desktop/runner/task_frame.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/strict_base64.hpp"
#include "desktop/runner/test_link.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::runner {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::RecordingLink;
using kestrove::testing::home;
using kestrove::testing::read_text;

std::string decode(const std::string& b64) { return std::get<std::string>(b64_decode_strict(b64)); }

std::string audit_log() { return read_text(home() / ".kestrove" / "agent-audit.log"); }

TEST(TaskFrame, NormalizePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/..", "/"},       {"../..", ""},         {"a//b/./", "a/b"}, {"/p/a/../b", "/p/b"}, {"/", "/"},
      {"", ""},           {".", ""},             {"/a/b/c/../../d", "/a/d"},            {"../x/y", "x/y"},
      {"//a///b//", "/a/b"}, {"a/./../b", "b"}, {"~/x", "~/x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path(in).string(), want) << in;
}

TEST(TaskFrame, ResolveInRootKeepsPathsInsideTheProjectFolder) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;  // resolved path, or the message
  };
  const Case cases[] = {
      {"/p", "a/../b", "/p/b"},
      {"/p", "/p/b", "/p/b"},
      {"/p", "", "/p"},
      {"/p", ".", "/p"},
      {"/p/", "x/", "/p/x"},
      {"/p/./q/..", "a", "/p/a"},
      {"/p", "../x", "path '../x' is outside the project folder"},
      {"/p", "/p/../x", "path '/p/../x' is outside the project folder"},
      {"/p", "/pa", "path '/pa' is outside the project folder"},
      {"/p/a", "/p/ab/c", "path '/p/ab/c' is outside the project folder"},
      {"/p", "~/x", "/p/~/x"},
      {"/", "/etc/passwd", "/etc/passwd"},
      {"/", "../../x", "/x"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_in_root(fs::path(c.root), c.path);
    if (const auto* ok = std::get_if<Resolved>(&r)) {
      EXPECT_EQ(ok->first.string(), c.want) << c.root << " " << c.path;
      EXPECT_EQ(ok->second, normalize_path(c.root));
    } else {
      EXPECT_EQ(std::get<std::string>(r), c.want) << c.root << " " << c.path;
    }
  }
  EXPECT_EQ(std::get<std::string>(resolve_in_root(std::nullopt, "a")),
            "No project folder is selected — ask the user to choose a folder in the Kestrove app.");
}

TEST(TaskFrame, ErrorResultDecodesToTheSixKeysInOrder) {
  RunnerState state;
  RecordingLink link;
  send_result(state, &link, error_result("t-1", "boom \"é\""));
  const auto sent = link.sent("runner.result");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.dump(), R"({"b64":")" + sent[0].data["b64"].get<std::string>() + R"(","task_id":"t-1"})");
  EXPECT_EQ(decode(sent[0].data["b64"]),
            "{\"error\":\"boom \\\"é\\\"\",\"exit_code\":null,\"files\":[],\"stderr\":\"\",\"stdout\":\"\",\"task_id\":\"t-1\"}");
}

TEST(TaskFrame, ResultsWithoutTextTaskIdAreSentButNeverCached) {
  RunnerState state;
  RecordingLink link;
  send_result(state, &link, Json{{"stdout", "x"}});
  send_result(state, &link, Json{{"task_id", 7}, {"stdout", "y"}});
  const auto sent = link.sent("runner.result");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data["task_id"], "");
  EXPECT_EQ(decode(sent[1].data["b64"]), R"({"stdout":"y","task_id":7})");
  EXPECT_TRUE(state.results.with([](auto& c) { return c.empty(); }));
}

TEST(TaskFrame, The257thResultDropsOnlyTheOldest) {
  RunnerState state;
  RecordingLink link;
  link.up = false;  // nothing reaches the relay: everything stays cached
  for (int i = 0; i < 256; ++i) send_result(state, &link, Json{{"task_id", "t" + std::to_string(i)}, {"n", i}});
  EXPECT_EQ(state.results.with([](auto& c) { return c.size(); }), 256u);
  // A second result for a cached task replaces it and counts as the newest.
  send_result(state, &link, Json{{"task_id", "t0"}, {"n", 1000}});
  EXPECT_EQ(state.results.with([](auto& c) { return c.size(); }), 256u);
  send_result(state, &link, Json{{"task_id", "t256"}, {"n", 256}});
  const auto snap = state.results.with([](auto& c) { return c.snapshot(); });
  ASSERT_EQ(snap.size(), 256u);
  EXPECT_EQ(snap.front().first, "t2");  // t1 was the oldest once t0 was replaced
  EXPECT_EQ(snap[snap.size() - 2].first, "t0");
  EXPECT_EQ(snap[snap.size() - 2].second["n"], 1000);
  EXPECT_EQ(snap.back().first, "t256");
  EXPECT_EQ(link.sent("runner.result").size(), 258u);  // each one was still sent
}

TEST(TaskFrame, AuditLineOfAModeChangeIsExactAndPrivate) {
  RunnerState state;
  EXPECT_EQ(runner_set_mode(state, "auto").value, "auto");
  EXPECT_EQ(audit_log(), "{\"detail\":\"auto\",\"event\":\"set_mode\",\"task_id\":\"-\"}\n");
  struct stat st{};
  ASSERT_EQ(::stat((home() / ".kestrove" / "agent-audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Refused modes change nothing and write nothing.
  for (const char* bad : {"Auto", " free", "", "APPROVE"}) {
    const auto a = runner_set_mode(state, bad);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "invalid mode");
  }
  EXPECT_EQ(runner_get_mode(state).value, "auto");
  EXPECT_EQ(runner_set_mode(state, "free").value, "free");
  EXPECT_EQ(audit_log(),
            "{\"detail\":\"auto\",\"event\":\"set_mode\",\"task_id\":\"-\"}\n"
            "{\"detail\":\"free\",\"event\":\"set_mode\",\"task_id\":\"-\"}\n");
}

TEST(TaskFrame, WithoutHomeNothingIsAuditedAndCommandsStillWork) {
  const fs::path h = home();
  kestrove::testing::ScopedEnv env;
  env.set("HOME", nullptr);
  env.set("USERPROFILE", nullptr);
  EXPECT_FALSE(home_dir());
  RunnerState state;
  EXPECT_TRUE(runner_set_mode(state, "auto").ok);
  audit_event("x", "-", "y");
  EXPECT_FALSE(fs::exists(h / ".kestrove" / "agent-audit.log"));
  // Each run without a home makes a new id, stored nowhere.
  const auto a = runner_id_from_machine_file();
  const auto b = runner_id_from_machine_file();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("runner-"));
}

TEST(TaskFrame, ProjectFolderFromTheUserAndFromPayloads) {
  const fs::path p = kestrove::testing::make_dir("proj");
  fs::create_directories(p / "sub");
  const fs::path other = kestrove::testing::make_dir("other");
  fs::create_symlink(other, p / "link-out");
  kestrove::testing::write_text(p / "file.txt", "x");
  fs::create_symlink(p, home() / "proj-link");
  RunnerState state;
  auto root = [&] { return state.root.with([](const auto& r) { return r; }); };

  // No folder chosen: a payload root is not taken.
  apply_payload_root(state, Json{{"task_id", "a"}, {"root", p.string()}});
  EXPECT_FALSE(root());

  EXPECT_EQ(runner_set_root(state, (home() / "proj-link").string()).value, (home() / "proj-link").string());
  EXPECT_EQ(runner_get_root(state).value, (home() / "proj-link").string());
  EXPECT_EQ(runner_set_root(state, (p / "file.txt").string()).error, "Not a directory");
  EXPECT_EQ(runner_set_root(state, (p / "missing").string()).error, "Not a directory");
  EXPECT_EQ(*root(), home() / "proj-link");

  // Inside the chosen folder (through the link as well): taken and audited.
  apply_payload_root(state, Json{{"task_id", "b"}, {"root", (p / "sub").string()}});
  EXPECT_EQ(*root(), p / "sub");
  // Outside, through a link that leaves it, missing, a file, another type: ignored.
  for (const Json& r : {Json(other.string()), Json((p / "link-out").string()), Json((p / "nope").string()),
                        Json((p / "file.txt").string()), Json(7), Json("")})
    apply_payload_root(state, Json{{"task_id", "c"}, {"root", r}});
  EXPECT_EQ(*root(), p / "sub");
  apply_payload_root(state, Json{{"task_id", "d"}, {"root", (home() / "proj-link").string()}});
  EXPECT_EQ(*root(), home() / "proj-link");

  const std::string h = home().string();
  EXPECT_EQ(audit_log(), "{\"detail\":\"" + h + "/proj-link\",\"event\":\"set_root\",\"task_id\":\"-\"}\n" +
                             "{\"detail\":\"" + p.string() + "/sub\",\"event\":\"set_root\",\"task_id\":\"b\"}\n" +
                             "{\"detail\":\"" + h + "/proj-link\",\"event\":\"set_root\",\"task_id\":\"d\"}\n");

  // Empty text or null clears the folder.
  EXPECT_EQ(runner_set_root(state, std::string()).value, "");
  EXPECT_FALSE(root());
  EXPECT_TRUE(runner_set_root(state, p.string()).ok);
  EXPECT_EQ(runner_set_root(state, std::nullopt).value, "");
  EXPECT_EQ(runner_get_root(state).value, "");
  apply_payload_root(state, Json{{"root", p.string()}});
  EXPECT_FALSE(root());
}

TEST(TaskFrame, PayloadsReadLeniently) {
  EXPECT_EQ(task_id_of(Json::array({"x"})), "");
  EXPECT_EQ(task_id_of(Json("text")), "");
  EXPECT_EQ(task_id_of(Json{{"task_id", 3}}), "");
  EXPECT_EQ(task_id_of(Json{{"task_id", "t"}}), "t");
  EXPECT_FALSE(flag_field(Json{{"network", "true"}}, "network"));
  EXPECT_FALSE(flag_field(Json{{"network", 1}}, "network"));
  EXPECT_TRUE(flag_field(Json{{"network", true}}, "network"));
}

TEST(TaskFrame, JsonTextSortsKeysAtEveryLevelAndKeepsUtf8) {
  const Json v = Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"é":"ü\n"},"B":null})");
  EXPECT_EQ(json_text(v), "{\"B\":null,\"a\":{\"z\":[{\"x\":2,\"y\":1}],\"é\":\"ü\\n\"},\"b\":1}");
  EXPECT_EQ(json_text(Json(std::string("bad \xff"))), "\"bad \xEF\xBF\xBD\"");
}

TEST(StrictBase64, DecodesOnlyCanonicalTextAndNamesTheFault) {
  const std::string line76 = b64_encode(std::string(120, 'a'));  // 160 characters
  std::string with_lf = line76;
  with_lf.insert(76, "\n");
  const std::pair<std::string, std::string> bad[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {with_lf, "Invalid symbol 10, offset 76."},
      {line76 + "\n", "Invalid symbol 10, offset 160."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QUJDR", "Invalid input length: 5"},
      {"Q", "Invalid input length: 1"},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ=Q", "Invalid symbol 61, offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=QUJD", "Invalid symbol 61, offset 3."},
      {"QU-D", "Invalid symbol 45, offset 2."},
      {"QUJDQ U=", "Invalid symbol 32, offset 5."},
      {"QUJDQUJ", "Invalid padding"},
      {"QUJDQUJE=", "Invalid symbol 61, offset 8."},
  };
  for (const auto& [in, want] : bad) {
    const auto r = b64_decode_strict(in);
    ASSERT_TRUE(std::holds_alternative<B64Error>(r)) << in;
    EXPECT_EQ(std::get<B64Error>(r).text(), want) << in;
  }
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QUJDRA==", "ABCD"}, {"/+8=", "\xff\xef"}};
  for (const auto& [in, want] : good) EXPECT_EQ(decode(in), want) << in;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < all.size(); n += 37) EXPECT_EQ(decode(b64_encode(all.substr(0, n))), all.substr(0, n));
}

}  // namespace
}  // namespace kestrove::desktop::runner
