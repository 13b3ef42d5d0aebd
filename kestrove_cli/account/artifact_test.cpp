// ctest-label: account.artifacts
#include "kestrove_cli/account/artifact.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::account {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using namespace std::chrono_literals;

testing::FakeService* g_service = nullptr;

std::string base() { return g_service->base_url(); }

common::HttpResponse call(const std::string& method, const std::string& url, const std::string& body = "") {
  common::HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  return common::default_transport().send(r);
}

void fail_route(const Json& fail) {
  ASSERT_EQ(call("POST", base() + "/__control/artifacts", Json{{"fail", fail}}.dump()).status, 200);
}

// The store's requests (path and method), control requests left out.
std::vector<std::string> store_calls() {
  std::vector<std::string> out;
  for (const auto& r : g_service->requests()) {
    const std::string path = r["path"];
    if (path.starts_with("/api/v1/artifacts")) out.push_back(r["method"].get<std::string>() + " " + path);
  }
  return out;
}

Json store_requests() {
  Json out = Json::array();
  for (const auto& r : g_service->requests())
    if (r["path"].get<std::string>().starts_with("/api/v1/artifacts")) out.push_back(r);
  return out;
}

ArtifactRequest page(const std::string& key, const std::string& content, const fs::path& project,
                     const std::string& session = "s1") {
  ArtifactRequest r;
  r.action = "create";
  r.key = key;
  r.type = "html";
  r.title = "Plan";
  r.content = content;
  r.session_id = session;
  r.project_dir = project.string();
  return r;
}

class ArtifactTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_service = new testing::FakeService(); }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    env_.set("KESTROVE_TWI_ISSUER", base().c_str());
    env_.set("KESTROVE_API_BASE", base().c_str());
    env_.set("KESTROVE_ARTIFACTS_ORIGIN", nullptr);
    reload_auth_settings();
    g_service->reset();
    forget_artifact_keys();
    set_browser_opener({});
    // The browser is a script that records the address it was handed.
    opened_log_ = home() / "opened.log";
    const fs::path script = home() / "record-browser";
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    env_.set("BROWSER", script.c_str());
    project_ = make_dir("project");
  }
  static void sign_in() { login_password("dev@example.com", "correct horse battery"); }

  // The addresses the browser got so far.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    const std::string text = read_text(opened_log_);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    return lines;
  }

  // Whether the browser got url (the recording scripts run in the
  // background, so their lines may land in any order).
  bool was_opened(const std::string& url) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      for (const auto& line : opened())
        if (line == url) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path project_store() const { return artifacts_dir(project_.string()); }

  testing::ScopedEnv env_;
  fs::path opened_log_;
  fs::path project_;
};

// ---- pure pieces --------------------------------------------------------------------------------

TEST(ArtifactNames, SlugsAndExtensions) {
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"My Report!", "my-report"},
      {"  Budget 2027 (draft)  ", "budget-2027-draft"},
      {"", "artifact"},
      {"!!!", "artifact"},
      {"a//b__c..d", "a-b__c..d"},
      {"Ünïcode", "n-code"},
      {"..", "artifact"},
      {".", "artifact"},
      {"../..", "..-.."},
      {"---x---", "x"},
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (const auto& [in, want] : slugs) EXPECT_EQ(artifact_slug(in), want) << in;

  const std::vector<std::pair<std::string, std::string>> exts = {
      {"html", "html"}, {"react", "jsx"}, {"markdown", "md"}, {"code", "txt"},
      {"svg", "svg"},   {"mermaid", "mmd"}, {"pdf", "txt"},
  };
  for (const auto& [type, ext] : exts) EXPECT_EQ(artifact_extension(type), ext) << type;
}

TEST(ArtifactNames, BareFilePointers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"See design/page.HTML", true},
      {"  see   notes.md \n", true},
      {"see a.htm", true},
      {"SEE readme.txt", true},
      {"see <b>page</b>.html", false},
      {"see page.html and more", false},
      {"see page.pdf", false},
      {"seepage.html", false},
      {"<html>see page.html</html>", false},
      {"page.html", false},
      {"", false},
  };
  for (const auto& [content, refused] : cases) EXPECT_EQ(is_bare_file_pointer(content), refused) << content;
}

TEST(ArtifactSummary, QuotesTheTitleAndSaysWhereItWent) {
  auto rec = [](const std::string& title, Json version, Json url, Json local) {
    return Json{{"action", "create"}, {"title", title},         {"type", "html"},
                {"version", version}, {"url", url},             {"local_path", local}};
  };
  const std::string library =
      " Opened in the browser and saved to your Kestrove library (private). It is not public; the user "
      "can run /share to create a public link.";
  const std::string local = " Saved locally — sign in with `kestrove login` to save it to your library.";
  struct Case {
    Json record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {rec("Plan", 1, "https://x/r", "/p.html"), "Artifact created: 'Plan' (html, v1)." + library},
      {rec("Plan", nullptr, nullptr, "/p.html"), "Artifact created: 'Plan' (html)." + local},
      {rec("Plan", nullptr, nullptr, nullptr), "Artifact created: 'Plan' (html)."},
      {rec("Bob's plan", 2, nullptr, nullptr), "Artifact created: \"Bob's plan\" (html, v2)."},
      {rec("Bob's \"plan\"", nullptr, nullptr, nullptr), "Artifact created: 'Bob\\'s \"plan\"' (html)."},
      {rec("a\\b\nc\x01", nullptr, nullptr, nullptr), "Artifact created: 'a\\\\b\\nc\\x01' (html)."},
      {rec("Café \u0085", nullptr, nullptr, nullptr), "Artifact created: 'Café \\x85' (html)."},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_for_model(c.record), c.want) << c.record.dump();
  Json upd = rec("Plan", "3", nullptr, nullptr);
  upd["action"] = "update";
  EXPECT_EQ(summary_for_model(upd), "Artifact updated: 'Plan' (html, v3).");
}

TEST(ArtifactOrigin, FromTheSettingOrTheBackend) {
  testing::ScopedEnv env;
  struct Case {
    const char* origin;
    const char* api;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" https://share.example.test/// ", "https://api.kestrove.ai", "https://share.example.test"},
      {"", "https://staging-api.kestrove.ai", std::string(QA_ARTIFACTS_ORIGIN)},
      {nullptr, "https://staging-api.kestrove.ai/", std::string(QA_ARTIFACTS_ORIGIN)},
      {nullptr, "https://api.kestrove.ai", std::string(PRODUCTION_ARTIFACTS_ORIGIN)},
      {nullptr, "http://127.0.0.1:9/", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    env.set("KESTROVE_ARTIFACTS_ORIGIN", c.origin);
    env.set("KESTROVE_API_BASE", c.api);
    EXPECT_EQ(artifacts_origin(), c.want) << c.api;
  }
}

// ---- produce ------------------------------------------------------------------------------------

TEST_F(ArtifactTest, OneKeyInOneSessionMakesVersionsOfOneStoredArtifact) {
  sign_in();
  const Json first = produce(page("plan", "<h1>one</h1>", project_));
  const Json second = produce(page("plan", "<h1>two</h1>", project_));

  const std::vector<std::string> order = {"ok",         "action",      "key",  "ext",     "filename",
                                          "multi_file", "files",       "entry", "artifact_id", "type",
                                          "title",      "version",     "url",  "local_path", "uploaded",
                                          "opened"};
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);

  const std::string id = first["artifact_id"];
  EXPECT_EQ(second["artifact_id"], id);
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(second["version"], 2);
  EXPECT_TRUE(first["uploaded"].get<bool>());
  EXPECT_TRUE(second["opened"].get<bool>());
  EXPECT_EQ(first["filename"], "plan.html");
  EXPECT_EQ(first["files"], nullptr);
  EXPECT_EQ(first["entry"], nullptr);
  EXPECT_EQ(store_calls(), (std::vector<std::string>{"POST /api/v1/artifacts",
                                                     "POST /api/v1/artifacts/" + id + "/render-token",
                                                     "PUT /api/v1/artifacts/" + id,
                                                     "POST /api/v1/artifacts/" + id + "/render-token"}));
  const Json reqs = store_requests();
  EXPECT_EQ(reqs[0]["body"], (Json{{"type", "html"},
                                   {"title", "Plan"},
                                   {"source", "cli"},
                                   {"session_id", "s1"},
                                   {"note", ""},
                                   {"content", "<h1>one</h1>"}}));
  EXPECT_EQ(reqs[2]["body"], (Json{{"title", "Plan"}, {"note", ""}, {"content", "<h1>two</h1>"}}));
  for (const auto& r : reqs) {
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_TRUE(r["headers"]["authorization"].get<std::string>().starts_with("Bearer ")) << r.dump();
  }

  // The private render links went to the browser and into the records.
  const std::string link = second["url"];
  EXPECT_TRUE(was_opened(first["url"]));
  EXPECT_TRUE(was_opened(link));
  EXPECT_TRUE(link.starts_with(base() + "/api/v1/artifacts/render/")) << link;
  EXPECT_EQ(call("GET", link).body, "<h1>two</h1>");

  // The local copy is the latest version.
  EXPECT_EQ(second["local_path"], (project_store() / "plan.html").string());
  EXPECT_EQ(read_text(project_store() / "plan.html"), "<h1>two</h1>");
  EXPECT_TRUE(summary_for_model(first).starts_with("Artifact created: 'Plan' (html, v1)."));

  // Another session, or a new process, makes a new stored artifact.
  const Json other = produce(page("plan", "x", project_, "s2"));
  EXPECT_NE(other["artifact_id"], id);
  forget_artifact_keys();
  const Json fresh = produce(page("plan", "y", project_));
  EXPECT_NE(fresh["artifact_id"], id);
  EXPECT_EQ(fresh["version"], 1);
}

TEST_F(ArtifactTest, ARefusedUpdateCreatesANewStoredArtifact) {
  sign_in();
  const Json first = produce(page("plan", "a", project_));
  fail_route({{"update", 500}});
  const Json second = produce(page("plan", "b", project_));
  EXPECT_NE(second["artifact_id"], first["artifact_id"]);
  EXPECT_EQ(second["version"], 1);
  fail_route(Json::object());
  // The new id is the one remembered from now on.
  const Json third = produce(page("plan", "c", project_));
  EXPECT_EQ(third["artifact_id"], second["artifact_id"]);
  EXPECT_EQ(third["version"], 2);
}

TEST_F(ArtifactTest, SignedOutOrFailingUploadsKeepTheLocalCopy) {
  // Signed out: nothing is sent, the page opens from its local file.
  const Json rec = produce(page("plan", "<p>offline</p>", project_));
  EXPECT_FALSE(rec["uploaded"].get<bool>());
  EXPECT_EQ(rec["url"], nullptr);
  EXPECT_EQ(rec["artifact_id"], nullptr);
  EXPECT_EQ(rec["version"], nullptr);
  const fs::path file = project_store() / "plan.html";
  EXPECT_EQ(rec["local_path"], file.string());
  EXPECT_EQ(read_text(file), "<p>offline</p>");
  EXPECT_TRUE(rec["opened"].get<bool>());
  EXPECT_TRUE(was_opened("file://" + file.string()));
  const std::string summary = summary_for_model(rec);
  EXPECT_TRUE(summary.ends_with("Saved locally — sign in with `kestrove login` to save it to your library."))
      << summary;
  EXPECT_TRUE(store_calls().empty());

  // Signed in, but the store refuses or cannot be reached.
  sign_in();
  fail_route({{"create", 503}});
  Json refused = produce(page("down", "kept", project_));
  EXPECT_FALSE(refused["uploaded"].get<bool>());
  EXPECT_EQ(read_text(project_store() / "down.html"), "kept");
  fail_route(Json::object());
  env_.set("KESTROVE_API_BASE", "http://127.0.0.1:1");
  Json offline = produce(page("gone", "kept too", project_));
  EXPECT_FALSE(offline["uploaded"].get<bool>());
  EXPECT_EQ(read_text(project_store() / "gone.html"), "kept too");

  // A render link that is refused still leaves an uploaded artifact.
  env_.set("KESTROVE_API_BASE", base().c_str());
  fail_route({{"render", 500}});
  Json no_link = produce(page("nolink", "<p/>", project_));
  EXPECT_TRUE(no_link["uploaded"].get<bool>());
  EXPECT_EQ(no_link["url"], nullptr);
  EXPECT_EQ(no_link["version"], 1);
  EXPECT_TRUE(was_opened("file://" + (project_store() / "nolink.html").string()));
}

TEST_F(ArtifactTest, TypesKeysAndPointers) {
  ArtifactRequest r = page("", "text", project_);
  r.type = "pdf";
  r.title = "My Report!";
  Json rec = produce(r);
  EXPECT_EQ(rec["type"], "code");
  EXPECT_EQ(rec["ext"], "txt");
  EXPECT_EQ(rec["key"], "my-report");
  EXPECT_EQ(rec["filename"], "my-report.txt");
  EXPECT_EQ(rec["opened"], false);  // only pages and drawings open
  EXPECT_EQ(read_text(project_store() / "my-report.txt"), "text");

  r = page("..", "dots", project_);
  rec = produce(r);
  EXPECT_EQ(rec["local_path"], (project_store() / "artifact.html").string());

  r = page("k", "See design/page.HTML", project_);
  try {
    produce(r);
    FAIL() << "a bare pointer was accepted";
  } catch (const ArtifactArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(BARE_POINTER_MESSAGE));
  }
  EXPECT_FALSE(fs::exists(project_store() / "k.html"));
  r.content = "see <b>page</b>.html";
  EXPECT_NO_THROW(produce(r));

  r = page("untitled", "x", project_);
  r.title = "";
  EXPECT_EQ(produce(r)["title"], "Untitled");
}

TEST_F(ArtifactTest, BundlesStayInsideTheirFolder) {
  sign_in();
  const fs::path outside = make_dir("outside");
  ArtifactRequest r = page("site", "", project_);
  r.files = std::vector<std::pair<std::string, std::string>>{
      {"index.html", "<h1>home</h1>"},  {"../escape.html", "bad"},
      {"css/site.css", "body{}"},       {"/tmp/abs.html", "bad"},
      {"link/evil.html", "bad"},        {"a/../../../escape2.html", "bad"},
      {"pages/about.html", "<p>about</p>"},
  };
  r.entry = "index.html";
  // A link already in the folder that points out of it.
  const fs::path folder = project_store() / "site";
  fs::create_directories(folder);
  fs::create_directory_symlink(outside, folder / "link");

  const Json rec = produce(r);
  EXPECT_TRUE(rec["multi_file"].get<bool>());
  EXPECT_EQ(rec["filename"], "index.html");
  EXPECT_EQ(rec["entry"], "index.html");
  EXPECT_EQ(rec["files"], (Json{"../escape.html", "/tmp/abs.html", "a/../../../escape2.html", "css/site.css",
                                "index.html", "link/evil.html", "pages/about.html"}));
  EXPECT_EQ(rec["local_path"], (fs::canonical(folder) / "index.html").string());
  EXPECT_EQ(read_text(folder / "css" / "site.css"), "body{}");
  EXPECT_EQ(read_text(folder / "pages" / "about.html"), "<p>about</p>");
  EXPECT_FALSE(fs::exists(project_store() / "escape.html"));
  EXPECT_FALSE(fs::exists(project_store().parent_path() / "escape2.html"));
  EXPECT_FALSE(fs::exists("/tmp/abs.html"));
  EXPECT_TRUE(fs::is_empty(outside));

  // The upload carries every file as given; the store sorts out its own.
  const Json body = store_requests()[0]["body"];
  EXPECT_EQ(body["files"].size(), 7u);
  EXPECT_EQ(body["entry"], "index.html");
  EXPECT_FALSE(body.contains("content"));

  // Without an entry the first written file is the local path.
  ArtifactRequest second = page("site2", "", project_);
  second.files = std::vector<std::pair<std::string, std::string>>{{"../x.html", "bad"}, {"b.html", "b"}};
  const Json rec2 = produce(second);
  EXPECT_EQ(rec2["filename"], "../x.html");
  EXPECT_EQ(rec2["entry"], nullptr);
  EXPECT_EQ(rec2["local_path"], (fs::canonical(project_store() / "site2") / "b.html").string());
  EXPECT_FALSE(store_requests()[2]["body"].contains("entry"));
}

// ---- references, sharing ----------------------------------------------------------------------------

TEST_F(ArtifactTest, ShareTwiceGivesOneLinkAndUnshareRevokesIt) {
  sign_in();
  const Json rec = produce(page("plan", "<h1>public</h1>", project_, "s9"));
  const std::string id = rec["artifact_id"];

  // The model's key finds the artifact of the session; so does the store id.
  const auto link = share("plan", project_.string());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->starts_with(base() + "/api/v1/artifacts/public/")) << *link;
  EXPECT_EQ(share(id, project_.string()), link);
  EXPECT_EQ(call("GET", *link).status, 200);
  EXPECT_EQ(call("GET", *link).body, "<h1>public</h1>");

  EXPECT_TRUE(unshare("plan", project_.string()));
  EXPECT_EQ(call("GET", *link).status, 404);
  EXPECT_EQ(share("plan", project_.string()), link);

  env_.set("KESTROVE_ARTIFACTS_ORIGIN", "https://share.example.test/");
  const auto elsewhere = share("plan", project_.string());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, "https://share.example.test" + link->substr(base().size()));

  EXPECT_FALSE(share("no-such-thing", project_.string()));
  EXPECT_FALSE(unshare("no-such-thing", project_.string()));
  fail_route({{"publish", 500}});
  EXPECT_FALSE(share("plan", project_.string()));
}

TEST_F(ArtifactTest, ReferencesCannotReachOtherRoutes) {
  sign_in();
  g_service->reset();
  const std::vector<std::string> refs = {"../cli/whoami", "x?y=1#z", "a/../../cli/whoami", "%2e%2e"};
  for (const auto& ref : refs) {
    EXPECT_FALSE(share(ref, project_.string())) << ref;
    EXPECT_FALSE(unshare(ref, project_.string())) << ref;
    EXPECT_FALSE(open_ref(ref, project_.string())) << ref;
  }
  for (const auto& r : g_service->requests()) {
    const std::string path = r["path"];
    EXPECT_TRUE(path.starts_with("/api/v1/artifacts/")) << path;
    EXPECT_TRUE(r["query"].empty()) << path;
  }
  const auto calls = store_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "GET /api/v1/artifacts/..%2Fcli%2Fwhoami"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "POST /api/v1/artifacts/x%3Fy%3D1%23z/unpublish"), calls.end());

  // A reference of dots only is never put into a path.
  g_service->reset();
  for (const std::string ref : {".", "..", ""}) {
    EXPECT_FALSE(share(ref, project_.string()));
    EXPECT_FALSE(unshare(ref, project_.string()));
  }
  EXPECT_TRUE(store_calls().empty());
}

TEST_F(ArtifactTest, OpenPrefersTheStoreThenTheLocalCopy) {
  sign_in();
  produce(page("plan", "<p/>", project_, "s1"));
  auto text = open_ref("plan", project_.string());
  ASSERT_TRUE(text);
  const std::string lead = "Plan — " + base() + "/api/v1/artifacts/render/";
  EXPECT_TRUE(text->starts_with(lead)) << *text;
  EXPECT_TRUE(was_opened(text->substr(std::string("Plan — ").size())));

  // Signed out, the newest local copy opens.
  logout();
  text = open_ref("Plan", project_.string());
  EXPECT_EQ(text, std::optional<std::string>("plan (local copy)"));
  EXPECT_TRUE(was_opened("file://" + (project_store() / "plan.html").string()));
  EXPECT_FALSE(open_ref("nothing", project_.string()));

  // A browser that cannot start: the path is the answer.
  env_.set("BROWSER", "/nonexistent/browser");
  set_browser_opener([](const std::string&) { return false; });
  EXPECT_EQ(open_ref("plan", project_.string()), std::optional<std::string>((project_store() / "plan.html").string()));
  set_browser_opener({});
}

// ---- listings and purge -------------------------------------------------------------------------

TEST_F(ArtifactTest, ListsRemoteAndLocal) {
  EXPECT_FALSE(list_remote());  // signed out
  sign_in();
  ASSERT_TRUE(list_remote());
  EXPECT_TRUE(list_remote()->empty());
  produce(page("first", "1", project_));
  produce(page("second", "2", project_));
  const auto remote = list_remote();
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 2u);
  EXPECT_EQ((*remote)[0]["title"], "Plan");
  EXPECT_EQ((*remote)[0]["version"], 1);
  fail_route({{"list", 500}});
  EXPECT_FALSE(list_remote());

  ArtifactRequest bundle = page("bundle", "", project_);
  bundle.files = std::vector<std::pair<std::string, std::string>>{{"a.html", "a"}};
  produce(bundle);
  const auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(project_store() / "first.html", old);
  fs::last_write_time(project_store() / "second.html", old - 1h);
  ArtifactRequest md = page("notes", "# n", project_);
  md.type = "markdown";
  produce(md);

  const auto local = list_local(project_.string());
  std::vector<std::string> keys;
  for (const auto& a : local) keys.push_back(a.key + "." + a.ext);
  EXPECT_EQ(keys, (std::vector<std::string>{"notes.md", "first.html", "second.html"}));
  EXPECT_EQ(local[0].path, project_store() / "notes.md");
  EXPECT_TRUE(list_local(make_dir("other").string()).empty());
}

TEST_F(ArtifactTest, PurgeDeletesOnlyFlatFilesAtTheRoot) {
  produce(page("kept", "k", project_));
  const fs::path root = artifacts_dir();
  write_text(root / "old-one.html", "x");
  write_text(root / "old-two.md", "y");
  fs::create_directory(root / "some-project");
  write_text(root / "some-project" / "inner.html", "z");
  EXPECT_EQ(purge_legacy_flat_artifacts(), 2u);
  EXPECT_EQ(purge_legacy_flat_artifacts(), 0u);
  EXPECT_FALSE(fs::exists(root / "old-one.html"));
  EXPECT_EQ(read_text(root / "some-project" / "inner.html"), "z");
  EXPECT_EQ(read_text(project_store() / "kept.html"), "k");
}

TEST_F(ArtifactTest, AWriteFailureGivesNoLocalPath) {
  sign_in();
  // A folder where the file belongs: the write fails, the upload goes on.
  fs::create_directories(project_store() / "blocked.html" / "inside");
  const Json rec = produce(page("blocked", "<p/>", project_));
  EXPECT_EQ(rec["local_path"], nullptr);
  EXPECT_TRUE(rec["uploaded"].get<bool>());
  EXPECT_NE(summary_for_model(rec).find("saved to your Kestrove library"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(project_store() / "blocked.html" / "inside"));
}

}  // namespace
}  // namespace kestrove::account
