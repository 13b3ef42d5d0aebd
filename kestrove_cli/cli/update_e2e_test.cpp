// Self-update end to end: a copy of the real program in a temporary folder
// updates itself from the stand-in service's release feed.
// ctest-label: e2e
// ctest-label: cli.update
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "kestrove_cli/cli/update.hpp"
#include "kestrove_cli/offline/download.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::FakeService;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using namespace std::chrono_literals;

const std::string NEW_BINARY = "#!/bin/sh\necho kestrove-cli 9.9.9\n";

using Outcome = kestrove::testing::RunOutcome;

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Update : public kestrove::testing::ServiceSuite {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    app_ = make_dir("app");
    program_ = app_ / "kestrove";
    fs::copy_file(KESTROVE_PROGRAM, program_);
    // The modules the program opens on first use (https through tls.so, or
    // curl.so) sit beside it, as they do beside an installed program.
    for (const char* module : {"tls.so", "curl.so"})
      fs::copy_file(fs::path(KESTROVE_PROGRAM).parent_path() / module, app_ / module);
    original_inode_ = inode(program_);
    original_size_ = fs::file_size(program_);
    write_text(home() / "new-binary", NEW_BINARY);
  }

  std::map<std::string, std::string> env() const {
    auto vars = kestrove::testing::service_env_vars(*service_);
    vars.erase("BROWSER");
    vars["KESTROVE_DISABLE_AUTOUPDATE"] = "";
    return vars;
  }

  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {},
              std::vector<std::string> prefix = {}) const {
    std::vector<std::string> argv = prefix;
    argv.push_back(program_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto vars = env();
    for (auto& [k, v] : extra) vars[k] = v;
    return kestrove::testing::run_argv(argv, home(), vars);
  }

  static void control(const Json& options) {
    common::HttpRequest r;
    r.method = "POST";
    r.url = service_->base_url() + "/__control/update";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = options.dump();
    ASSERT_EQ(common::default_transport().send(r).status, 200);
  }

  // A feed announcing version with the new binary (file options merged in).
  void publish(const std::string& version, const Json& file = Json::object(), bool digest = true) {
    Json latest = {{"version", version}, {"url", service_->base_url() + "/downloads/kestrove"}};
    if (digest) latest["sha256"] = offline::sha256_file(home() / "new-binary");
    Json f = {{"path", (home() / "new-binary").string()}};
    f.update(file);
    control({{"latest", {{"status", 200}, {"body", latest}}}, {"files", {{"kestrove", f}}}});
  }

  std::string run_new_binary() const {
    common::ProcessOptions o;
    o.argv = {program_.string()};
    return common::run_process(o).out;
  }

  bool unchanged() const {
    return inode(program_) == original_inode_ && fs::file_size(program_) == original_size_ &&
           !fs::exists(app_ / "kestrove-new");
  }

  fs::path app_, program_;
  ino_t original_inode_ = 0;
  std::uintmax_t original_size_ = 0;
};

TEST_F(Update, ANewerReleaseIsSwappedIn) {
  publish("9.9.9");
  Outcome r = run({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Checking for updates…"), std::string::npos) << r.err;
  const std::size_t said = r.err.find("Downloading 9.9.9 (this is 0.9.53) from " + service_->base_url() + "…\n");
  EXPECT_NE(said, std::string::npos) << r.err;
  EXPECT_GT(r.err.find("✓ updated to 9.9.9 (restart to use it)"), said) << r.err;
  EXPECT_NE(r.err.find("✓ updated to 9.9.9 (restart to use it)"), std::string::npos) << r.err;

  EXPECT_EQ(read_text(program_), NEW_BINARY);
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(app_ / "kestrove-new"));
  EXPECT_EQ(inode(app_ / "kestrove-old"), original_inode_);  // the old binary kept by a link
  EXPECT_EQ(read_text(home() / ".kestrove" / ".update_staged"), "9.9.9");
  EXPECT_EQ(run_new_binary(), "kestrove-cli 9.9.9\n");

  const Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], "/api/v1/cli/latest");
  EXPECT_EQ(requests[0]["query"]["platform"], "linux");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "kestrove-cli");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[1]["path"], "/downloads/kestrove");
  EXPECT_EQ(requests[1]["headers"]["user-agent"], "kestrove-cli");
  for (const auto& q : requests) EXPECT_FALSE(q["headers"].contains("authorization"));
}

// The version and where it comes from are on the screen before anything
// is downloaded or replaced: while the download is held back, the line has
// been written and the program file is still the old one.
TEST_F(Update, TheVersionAndItsSourceAreNamedBeforeAnythingIsReplaced) {
  publish("9.9.9", {{"delay_ms", 4000}});
  const fs::path err_file = home() / "update.err";
  Outcome r;
  std::thread update([&] {
    r = run({"update"}, {{"ERR_FILE", err_file.string()}}, {"/bin/sh", "-c", "exec \"$@\" 2>\"$ERR_FILE\"", "sh"});
  });
  const std::string line = "Downloading 9.9.9 (this is 0.9.53) from " + service_->base_url() + "…";
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !seen && std::chrono::steady_clock::now() < end;) {
    seen = read_text(err_file).find(line) != std::string::npos;
    if (seen) {
      EXPECT_EQ(inode(program_), original_inode_);
      EXPECT_FALSE(fs::exists(app_ / "kestrove-old"));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  update.join();
  EXPECT_TRUE(seen) << read_text(err_file);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(read_text(err_file).find("✓ updated to 9.9.9 (restart to use it)"), std::string::npos)
      << read_text(err_file);
  EXPECT_EQ(read_text(program_), NEW_BINARY);
}

// A program installed from a build (`cmake --install` leaves its marker
// beside it) is never swapped for a release, neither by `kestrove update`,
// which says how to update it, nor by the background check; the feed is not
// even asked. Whatever stands in the marker's place marks it so. The control
// is ANewerReleaseIsSwappedIn: the same program without the marker.
TEST_F(Update, AnInstalledBuildIsNeverReplaced) {
  const fs::path marker = app_ / "kestrove.installed-from-build";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"marker",
       [&] { write_text(marker, "source=/src/kestrove\nbuild=/src/kestrove/build\nprefix=/opt/k\n"); },
       "installed from a build with `cmake --install`, so nothing was replaced: update the source in "
       "/src/kestrove, then run `cmake --build /src/kestrove/build` and `cmake --install "
       "/src/kestrove/build --prefix /opt/k`"},
      {"empty marker", [&] { write_text(marker, ""); },
       "installed from a build with `cmake --install`, so nothing was replaced: update the source, build it "
       "again and install it again with `cmake --install`"},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); },
       "installed from a build with `cmake --install`, so nothing was replaced"},
  };
  publish("9.9.9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(marker);
    c.make();
    const std::size_t asked = service_->requests().size();
    Outcome r = run({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("✓"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Downloading"), std::string::npos) << r.err;
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(fs::exists(app_ / "kestrove-old"));
    EXPECT_EQ(service_->requests().size(), asked) << service_->requests().dump();
  }

  // The background check: due, switched on, and given a task long enough
  // for it to start; still nothing is asked or replaced.
  fs::remove_all(marker);
  write_text(marker, "");
  fs::remove(home() / ".kestrove" / ".last_update_check");
  kestrove::testing::sign_in_for_tests();
  service_->set_script(Json::array({{{"text", "slow answer"}, {"delay_ms", 3000}}}));
  Outcome task = run({"-p", "say something"});
  EXPECT_EQ(task.code, 0) << task.err;
  EXPECT_TRUE(fs::exists(home() / ".kestrove" / ".last_update_check"));
  EXPECT_TRUE(unchanged());
  for (const Json& q : service_->requests()) {
    const std::string path = q.value("path", "");
    EXPECT_FALSE(path == "/api/v1/cli/latest" || path.starts_with("/downloads/")) << path;
  }
}

TEST_F(Update, NothingToDoOrNothingToGet) {
  struct Case {
    std::string name;
    Json latest;  // null: the feed is down
    std::string says;
  };
  const std::vector<Case> cases = {
      {"same version", {{"status", 200}, {"body", {{"version", "0.9.53"}, {"url", "x"}}}}, "already up to date"},
      {"older version", {{"status", 200}, {"body", {{"version", "0.9.9"}}}}, "already up to date"},
      {"no url", {{"status", 200}, {"body", {{"version", "9.9.9"}}}}, "release 9.9.9 has no kestrove asset"},
      {"no version", {{"status", 200}, {"body", Json::object()}}, "no published release found"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "could not reach the update feed: "},
      {"feed down", nullptr, "could not reach the update feed: "},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> extra;
    if (c.latest.is_null())
      extra["KESTROVE_UPDATE_URL"] = "http://127.0.0.1:1/latest";
    else
      control({{"latest", c.latest}});
    Outcome r = run({"update"}, extra);
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("✓"), std::string::npos) << c.name;
    EXPECT_TRUE(unchanged()) << c.name;
  }
}

TEST_F(Update, BadDownloadsLeaveTheBinaryAlone) {
  publish("9.9.9", {{"truncate", true}});
  Outcome r = run({"update"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("update failed: "), std::string::npos) << r.err;
  EXPECT_TRUE(unchanged());

  control({{"latest",
            {{"status", 200},
             {"body",
              {{"version", "9.9.9"},
               {"url", service_->base_url() + "/downloads/kestrove"},
               {"sha256", std::string(64, 'a')}}}}},
           {"files", {{"kestrove", {{"path", (home() / "new-binary").string()}, {"truncate", false}}}}}});
  r = run({"update"});
  EXPECT_NE(r.err.find("update failed: the download does not match the release's SHA-256 digest"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(unchanged());

  publish("9.9.9", {{"text", ""}, {"path", nullptr}}, false);
  r = run({"update"});
  EXPECT_NE(r.err.find("update failed: the download was empty"), std::string::npos) << r.err;
  EXPECT_TRUE(unchanged());
  EXPECT_FALSE(fs::exists(home() / ".kestrove" / ".update_staged"));
}

// Without a digest in the feed only the new binary itself can tell a good
// download from a bad one: it must answer --version with the announced
// version, or the program stays as it was.
TEST_F(Update, ANewBinaryMustAnswerWithTheAnnouncedVersion) {
  struct Case {
    std::string name;
    Json file;  // merged into the download's options
    std::string says;
  };
  const std::vector<Case> cases = {
      {"an error page", {{"text", "<!DOCTYPE html>\n<html><body>Bad gateway</body></html>\n"}, {"path", nullptr}},
       "update failed: the new binary does not run (Exec format error)"},
      // No Content-Length, so nothing tells the transfer was cut.
      {"cut after 12 bytes", {{"cut_after", 12}}, "update failed: the new binary failed (exit status 127)"},
      {"another version", {{"text", "#!/bin/sh\necho kestrove-cli 9.9.8\n"}, {"path", nullptr}},
       "update failed: the new binary is not kestrove-cli 9.9.9 (it says \"kestrove-cli 9.9.8\")"},
      {"no answer", {{"text", "#!/bin/sh\necho hello\n"}, {"path", nullptr}},
       "update failed: the new binary is not kestrove-cli 9.9.9 (it says \"hello\")"},
      {"a failing run", {{"text", "#!/bin/sh\necho kestrove-cli 9.9.9\nexit 3\n"}, {"path", nullptr}},
       "update failed: the new binary failed (exit status 3)"},
      {"a hang", {{"text", "#!/bin/sh\nexec sleep 60\n"}, {"path", nullptr}},
       "update failed: the new binary did not answer --version within 10 s"},
  };
  for (const auto& c : cases) {
    publish("9.9.9", c.file, false);
    Outcome r = run({"update"});
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("✓"), std::string::npos) << c.name;
    EXPECT_TRUE(unchanged()) << c.name;
    EXPECT_FALSE(fs::exists(home() / ".kestrove" / ".update_staged")) << c.name;
    EXPECT_EQ(run({"--version"}).out, "kestrove-cli 0.9.53\n") << c.name;
  }
  // A feed that writes its versions with a "v" still matches.
  publish("v9.9.9", Json::object(), false);
  Outcome r = run({"update"});
  EXPECT_NE(r.err.find("✓ updated to v9.9.9 (restart to use it)"), std::string::npos) << r.err;
  EXPECT_EQ(read_text(program_), NEW_BINARY);
}

TEST(UpdateAddress, HttpsOrThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://releases.example.com/kestrove", true}, {"HTTPS://releases.example.com/k", true},
      {"http://127.0.0.1:8080/kestrove", true},         {"http://127.9.9.9/kestrove", true},
      {"http://localhost/kestrove", true},              {"http://[::1]:9/kestrove", true},
      {"http://releases.example.com/kestrove", false},  {"http://127.0.0.1.example.com/k", false},
      {"http://0.0.0.0/kestrove", false},               {"http://[::ffff:10.0.0.1]/k", false},
      {"ftp://127.0.0.1/kestrove", false},              {"file:///tmp/kestrove", false},
      {"/tmp/kestrove", false},                         {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(download_address_allowed(url), allowed) << url;
}

// A source checkout follows its upstream only while it is that upstream
// as it was: a local change, a commit of its own or a branch without an
// upstream leaves it where it is, and the answer says why. The control: a
// clean checkout behind its upstream is moved.
TEST(UpdateCheckout, OnlyAPristineCheckoutIsMoved) {
  auto git = [](const fs::path& dir, std::vector<std::string> args) {
    common::ProcessOptions o;
    o.argv = {"git", "-C", dir.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_add = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.com"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    const auto r = common::run_process(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return common::trim(r.out);
  };
  const fs::path origin = make_dir("checkout-origin");
  git(origin, {"init", "-q", "-b", "main"});
  write_text(origin / "a.txt", "one\n");
  git(origin, {"add", "a.txt"});
  git(origin, {"commit", "-q", "-m", "one"});
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string answer;  // "" for a move
  };
  const std::vector<Case> cases = {
      {"pristine", [](const fs::path&) {}, ""},
      {"changed", [](const fs::path& c) { write_text(c / "a.txt", "mine\n"); },
       "skipped: the checkout has local changes"},
      {"ahead",
       [&](const fs::path& c) {
         write_text(c / "b.txt", "mine\n");
         git(c, {"add", "b.txt"});
         git(c, {"commit", "-q", "-m", "mine"});
       },
       "skipped: the branch has commits that origin/main does not"},
      {"detached", [&](const fs::path& c) { git(c, {"checkout", "-q", "--detach"}); },
       "skipped: the checkout is not on a branch with an upstream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clone = make_dir("checkout-" + c.name);
    fs::remove(clone);
    git(origin.parent_path(), {"clone", "-q", origin.string(), clone.string()});
    c.prepare(clone);
    const std::string before = git(clone, {"rev-parse", "HEAD"});
    write_text(origin / "a.txt", "two " + c.name + "\n");
    git(origin, {"commit", "-q", "-am", "two"});
    Installation inst;
    inst.kind = InstallKind::source_checkout;
    inst.root = clone;
    const UpdateResult r = do_update(inst);
    if (c.answer.empty()) {
      EXPECT_TRUE(r.changed) << r.message;
      EXPECT_NE(git(clone, {"rev-parse", "HEAD"}), before);
    } else {
      EXPECT_FALSE(r.changed);
      EXPECT_EQ(r.message, c.answer);
      EXPECT_EQ(git(clone, {"rev-parse", "HEAD"}), before);
    }
  }
}

// A loopback HTTPS server whose certificate the test authority issued.
class TlsServer {
 public:
  TlsServer() : server_((dir() / "local.crt").c_str(), (dir() / "local.key").c_str()) {}
  ~TlsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  static fs::path dir() { return kestrove::testing::source_dir() / "tests" / "fixtures" / "socketio"; }
  httplib::SSLServer& server() { return server_; }
  std::string start() {
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return "https://127.0.0.1:" + std::to_string(port);
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
};

TEST_F(Update, DownloadsAreHttpsToTheEnd) {
  // Plain http to another machine is refused before anything is fetched
  // (0.0.0.0 is not loopback by name, and should the check fail nothing
  // leaves this machine).
  Json latest = {{"version", "9.9.9"}, {"url", "http://0.0.0.0:1/kestrove"}};
  control({{"latest", {{"status", 200}, {"body", latest}}}});
  Outcome r = run({"update"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("update failed: the download address of release 9.9.9 is not https"), std::string::npos)
      << r.err;
  EXPECT_TRUE(unchanged());

  // An https download that redirects to plain http is not followed.
  publish("9.9.9");
  TlsServer tls;
  tls.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(service_->base_url() + "/downloads/kestrove");
  });
  tls.server().Get("/kestrove", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(NEW_BINARY, "application/octet-stream");
  });
  const std::string base = tls.start();
  const std::map<std::string, std::string> trust = {{"SSL_CERT_FILE", (TlsServer::dir() / "ca.crt").string()}};
  latest = {{"version", "9.9.9"}, {"url", base + "/moved"}};
  control({{"latest", {{"status", 200}, {"body", latest}}}});
  r = run({"update"}, trust);
  EXPECT_NE(r.err.find("update failed: "), std::string::npos) << r.err;
  EXPECT_TRUE(unchanged());
  for (const auto& q : service_->requests()) EXPECT_NE(q["path"], "/downloads/kestrove");

  // Over https all the way it is installed.
  latest["url"] = base + "/kestrove";
  control({{"latest", {{"status", 200}, {"body", latest}}}});
  r = run({"update"}, trust);
  EXPECT_NE(r.err.find("✓ updated to 9.9.9 (restart to use it)"), std::string::npos) << r.err;
  EXPECT_EQ(run_new_binary(), "kestrove-cli 9.9.9\n");
}

// A loopback plain-http server (an address downloads may use in tests).
class PlainServer {
 public:
  ~PlainServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string start() {
    // One request per connection: a kept connection would hold the stop.
    server_.set_keep_alive_max_count(1);
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return "http://127.0.0.1:" + std::to_string(port);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
};

// Downloads that can never make a binary end early, and say why: one that
// announces more than the cap before a byte is written, one that trickles
// past the whole limit.
TEST(UpdateDownload, OversizeIsRefusedAtOnceAndATrickleTimesOut) {
  PlainServer http;
  std::atomic<bool> done{false};
  http.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(MAX_BINARY_BYTES + 1, "application/octet-stream",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               static const std::string block(65536, 'x');
                               return !done && sink.write(block.data(), block.size());
                             });
  });
  http.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return !done && sink.write("x", 1);
    });
  });
  const std::string base = http.start();
  const fs::path fresh = make_dir("dl") / "kestrove-new";

  auto start = std::chrono::steady_clock::now();
  try {
    download_binary(base + "/huge", fresh, std::nullopt);
    ADD_FAILURE() << "an oversize download was taken";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("larger than " + std::to_string(MAX_BINARY_BYTES) + " bytes"),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(fs::exists(fresh) ? fs::file_size(fresh) : 0u, 0u);

  start = std::chrono::steady_clock::now();
  try {
    download_binary(base + "/trickle", fresh, std::nullopt, 1s);
    ADD_FAILURE() << "a trickle past the limit was taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the download timed out after 1 s");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  done = true;
}

// The probe runs the new binary: what that starts in a session of its own
// ends with the probe, not with the program.
TEST_F(Update, WhatTheProbedBinaryStartsEndsWithTheProbe) {
  const fs::path pid_file = home() / "escaped.pid";
  const std::string script = "#!/bin/sh\nsetsid sh -c 'echo $$ > " + pid_file.string() +
                             "; exec sleep 1000' >/dev/null 2>&1 &\n"
                             "while [ ! -s " + pid_file.string() + " ]; do sleep 0.01; done\n"
                             "echo kestrove-cli 9.9.9\n";
  PlainServer http;
  std::string base;
  http.server().Get("/latest", [&](const httplib::Request&, httplib::Response& res) {
    const Json latest = {{"version", "9.9.9"}, {"url", base + "/kestrove"}};
    res.set_content(latest.dump(), "application/json");
  });
  http.server().Get("/kestrove", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(script, "application/octet-stream");
  });
  base = http.start();
  ::setenv("KESTROVE_UPDATE_URL", (base + "/latest").c_str(), 1);
  const UpdateResult result = update_release_binary(program_);
  ::unsetenv("KESTROVE_UPDATE_URL");
  EXPECT_TRUE(result.changed) << result.message;
  const std::string pid = read_text(pid_file).substr(0, read_text(pid_file).find('\n'));
  ASSERT_FALSE(pid.empty());
  // Ended at once; gone from /proc once reaped.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (fs::exists("/proc/" + pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the probe's setsid child is still there";
}

TEST_F(Update, AFolderTheUserCannotWriteGetsThePermissionMessage) {
  publish("9.9.9");
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody to drop privileges to";
    prefix = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    // The program and a HOME of its own must be reachable for that user.
    fs::permissions(home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::chown(make_dir("nobody-home").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  fs::permissions(app_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  std::map<std::string, std::string> extra;
  if (!prefix.empty()) extra["HOME"] = (home() / "nobody-home").string();
  Outcome r = run({"update"}, extra, prefix);
  fs::permissions(app_, fs::perms::owner_all);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("update downloaded but couldn't be applied (permission denied — reinstall to a "
                       "writable location)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(unchanged());
}

TEST_F(Update, TwoUpdatesAtOnceLeaveOneGoodBinary) {
  publish("9.9.9", {{"delay_ms", 800}});
  Outcome a, b;
  std::thread first([&] { a = run({"update"}); });
  std::this_thread::sleep_for(100ms);
  std::thread second([&] { b = run({"update"}); });
  first.join();
  second.join();
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(b.code, 0);
  const std::string both = a.err + b.err;
  EXPECT_NE(both.find("✓ updated to 9.9.9"), std::string::npos) << both;
  EXPECT_EQ(read_text(program_), NEW_BINARY);
  EXPECT_FALSE(fs::exists(app_ / "kestrove-new"));
  EXPECT_EQ(run_new_binary(), "kestrove-cli 9.9.9\n");
}

TEST_F(Update, PackageManagerAndSourceCheckoutKinds) {
  // A binary the package manager owns is left to it.
  const fs::path tools = make_dir("tools");
  write_text(tools / "dpkg", "#!/bin/sh\n[ \"$1\" = -S ] && [ \"$2\" = '" + program_.string() +
                                 "' ] && { echo 'kestrove-cli: " + program_.string() + "'; exit 0; }\nexit 1\n");
  fs::permissions(tools / "dpkg", fs::perms::owner_all);
  publish("9.9.9");
  const std::string path = tools.string() + ":" + std::getenv("PATH");
  Outcome r = run({"update"}, {{"PATH", path}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("installed by the package manager (kestrove-cli)"), std::string::npos) << r.err;
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(service_->requests().empty());

  // A source checkout fast-forwards with git.
  const fs::path upstream = make_dir("upstream");
  const fs::path checkout = home() / "checkout";
  auto git = [&](const fs::path& cwd, std::vector<std::string> args) {
    common::ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd.string();
    o.env_add = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.test"},
                 {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@example.test"},
                 {"HOME", home().string()}};
    auto res = common::run_process(o);
    EXPECT_EQ(res.exit_code, 0) << res.err;
  };
  git(upstream, {"init", "-q", "-b", "main"});
  write_text(upstream / "kestrove_cli" / "README", "one\n");
  git(upstream, {"add", "."});
  git(upstream, {"commit", "-qm", "one"});
  git(home(), {"clone", "-q", upstream.string(), checkout.string()});
  fs::create_directories(checkout / "build");
  fs::copy_file(program_, checkout / "build" / "kestrove");
  write_text(upstream / "kestrove_cli" / "README", "two\n");
  git(upstream, {"commit", "-qam", "two"});

  auto in_checkout = [&] {
    common::ProcessOptions o;
    o.argv = {(checkout / "build" / "kestrove").string(), "update"};
    o.env_add = env();
    o.timeout = 60s;
    return common::run_process(o);
  };
  auto first = in_checkout();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("✓ updated"), std::string::npos) << first.err;
  EXPECT_EQ(read_text(checkout / "kestrove_cli" / "README"), "two\n");
  auto again = in_checkout();
  EXPECT_NE(again.err.find("already up to date"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("✓"), std::string::npos);
}

// ---- the background check ----------------------------------------------------------------------

TEST_F(Update, BackgroundCheckIsHourlyAndSwitchable) {
  const fs::path stamp = home() / ".kestrove" / ".last_update_check";
  const fs::path old = app_ / "kestrove-old";
  auto age_stamp = [&](int seconds) {
    write_text(stamp, "");
    fs::last_write_time(stamp, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  auto stamp_age = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                            fs::last_write_time(stamp))
        .count();
  };
  // The feed is unreachable: only the stamp and the old binary tell.
  const std::map<std::string, std::string> offline = {{"KESTROVE_UPDATE_URL", "http://127.0.0.1:1/latest"}};

  // Ten seconds short of due: a loaded machine can take seconds to start
  // the program, and the stamp ages meanwhile.
  age_stamp(3590);
  write_text(old, "old");
  EXPECT_EQ(run({"--version"}, offline).out, "kestrove-cli 0.9.53\n");
  EXPECT_GE(stamp_age(), 3589);  // not yet due
  EXPECT_FALSE(fs::exists(old));

  age_stamp(3601);
  run({"--version"}, offline);
  EXPECT_LE(stamp_age(), 60);  // due: touched first (well under the 3601 s it had)

  // A program that ends while its check still runs ends cleanly: nothing
  // of the process is torn down under the check.
  for (int i = 0; i < 25; ++i) {
    fs::remove(stamp);
    Outcome quick = run({"--version"}, offline);
    ASSERT_EQ(quick.code, 0) << i << quick.err;
    ASSERT_EQ(quick.out, "kestrove-cli 0.9.53\n");
  }

  age_stamp(7200);
  auto off = offline;
  off["KESTROVE_DISABLE_AUTOUPDATE"] = "0";
  write_text(old, "old");
  run({"--version"}, off);
  EXPECT_GE(stamp_age(), 7199);  // any value switches it off
  EXPECT_FALSE(fs::exists(old));  // the old binary goes all the same
}

TEST_F(Update, ABackgroundUpdateSwapsWhileATaskRuns) {
  kestrove::testing::sign_in_for_tests();
  publish("9.9.9");
  service_->set_script(Json::array({{{"text", "slow answer"}, {"delay_ms", 5000}}}));
  Outcome r = run({"-p", "say something"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("slow answer"), std::string::npos);
  EXPECT_EQ(r.err.find("updated"), std::string::npos) << "the background check is silent";
  // The swap finished during the task (or just after, at the latest).
  for (auto end = std::chrono::steady_clock::now() + 10s;
       read_text(program_) != NEW_BINARY && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_text(program_), NEW_BINARY);
  EXPECT_EQ(read_text(home() / ".kestrove" / ".update_staged"), "9.9.9");
}

}  // namespace
}  // namespace kestrove::cli
