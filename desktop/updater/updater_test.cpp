// The update facility against a loopback HTTPS feed whose certificate a
// test-only authority issued: endpoints in order, manifests, versions, the
// download with its callbacks, the signature check and the install.
#include "desktop/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "desktop/updater/test_support.hpp"
#include "desktop/updater/update_feed.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpsFeed;
using testing::make_package;
using testing::TestKey;
using testing::TrustTestAuthority;
using kestrove::testing::read_text;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = kestrove::testing::make_dir("apps/Kestrove");
    kestrove::testing::write_text(app_ / "VERSION", "0.3.53");
    package_ = make_package({{"Kestrove/"}, {"Kestrove/VERSION", "0.3.54"}});
  }

  // Serves the manifest body (or status) at path.
  void manifest_at(const std::string& path, int status, const std::string& body) {
    feed_.server().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }
  json release(const std::string& version, const std::string& url, const std::string& sig) {
    return {{"version", version},
            {"notes", "fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}};
  }
  Updater build(std::vector<std::string> endpoints, std::string version = "0.3.53") {
    UpdaterConfig c;
    c.endpoints = std::move(endpoints);
    c.pubkey = key_.pubkey_b64();
    c.current_version = std::move(version);
    c.install_dir = app_;
    c.warn = [this](const std::string& w) { warnings_.push_back(w); };
    std::string error;
    auto u = Updater::build(c, &error);
    if (!u) throw std::runtime_error(error);
    return *u;
  }

  TrustTestAuthority trust_;
  HttpsFeed feed_;
  TestKey key_;
  fs::path app_;
  std::string package_;
  std::vector<std::string> warnings_;
};

TEST_F(UpdaterTest, BuildRefusesAnUnusableConfiguration) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string error;
  } cases[] = {
      {{}, "", "Updater does not have any endpoints set."},
      {{"https://a.example/u.json", "http://b.example/u.json"}, "",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{"not a url"}, "", "The configured updater endpoint must use a secure protocol like `https`."},
      {{"https://a.example/u.json"}, "bm90IGEga2V5", "the update key is not a minisign public-key file"},
  };
  for (const auto& c : cases) {
    UpdaterConfig config;
    config.endpoints = c.endpoints;
    config.pubkey = c.pubkey.empty() ? key_.pubkey_b64() : c.pubkey;
    config.current_version = "0.3.53";
    std::string error;
    EXPECT_FALSE(Updater::build(config, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(UpdaterTest, EndpointsAreAskedInOrderUntilOneServesThisPlatform) {
  // The first feed is another platform's, the second does not answer well,
  // the third has this platform under its two-part key.
  json mac = release("0.4.0", "https://x/a.tar.gz", "sig");
  mac["platforms"] = {{"darwin-x86_64-app", {{"url", "u"}, {"signature", "s"}}}};
  manifest_at("/macos.json", 200, mac.dump());
  manifest_at("/broken.json", 500, "oops");
  manifest_at("/linux/0.3.53/x86_64.json", 200, release("0.3.54", "https://x/p.tar.gz", "c2ln").dump());
  feed_.start();
  const auto u = build({feed_.url("/macos.json"), feed_.url("/broken.json"),
                        feed_.url("/{{target}}/{{current_version}}/%7B%7Barch%7D%7D.json")});
  const auto r = u.check();
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_TRUE(r.offer);
  EXPECT_EQ(r.offer->current_version, "0.3.53");
  EXPECT_EQ(r.offer->version, "0.3.54");
  EXPECT_EQ(r.offer->url, "https://x/p.tar.gz");
  EXPECT_EQ(r.offer->signature, "c2ln");
  EXPECT_EQ(r.offer->notes, "fixes");

  // The three-part key wins over the two-part one; a top-level entry works.
  json both = release("0.3.54", "https://x/two.tar.gz", "s2");
  both["platforms"]["linux-x86_64-tar"] = {{"url", "https://x/three.tar.gz"}, {"signature", "s3"}};
  EXPECT_EQ(parse_manifest(both.dump(), platform_keys(), nullptr)->url, "https://x/three.tar.gz");
  const json flat = {{"version", "1.0.0"}, {"url", "https://x/f.tar.gz"}, {"signature", "s"}};
  EXPECT_EQ(parse_manifest(flat.dump(), platform_keys(), nullptr)->url, "https://x/f.tar.gz");
}

TEST_F(UpdaterTest, NoContentMeansNoUpdateAndFailuresAreReported) {
  manifest_at("/none.json", 204, "");
  manifest_at("/nourl.json", 200, json{{"version", "0.3.54"}, {"signature", "s"}}.dump());
  manifest_at("/junk.json", 200, "{not json");
  feed_.start();
  auto r = build({feed_.url("/none.json")}).check();
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.offer);

  r = build({feed_.url("/nourl.json"), feed_.url("/junk.json"), feed_.url("/missing.json")}).check();
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.offer);
  EXPECT_NE(r.error->find("/nourl.json: the update manifest has no `url` for this platform"), std::string::npos) << *r.error;
  EXPECT_NE(r.error->find("/junk.json: the update manifest is not JSON"), std::string::npos) << *r.error;
  EXPECT_NE(r.error->find("/missing.json: status 404"), std::string::npos) << *r.error;

  // A server whose certificate the trusted authorities did not issue.
  ::setenv("SSL_CERT_FILE", (TrustTestAuthority::dir() / "other.crt").c_str(), 1);
  r = build({feed_.url("/none.json")}).check();
  ASSERT_TRUE(r.error);
}

TEST_F(UpdaterTest, TheComparatorDecidesWhatIsOffered) {
  manifest_at("/feed.json", 200, release("0.3.52", "https://x/p.tar.gz", "s").dump());
  feed_.server().Get("/pkg.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package_, "application/gzip");
  });
  feed_.start();
  UpdaterConfig c;
  c.endpoints = {feed_.url("/feed.json")};
  c.pubkey = key_.pubkey_b64();
  c.current_version = "0.3.53";
  // The facility's default offers any other version, an older one too.
  EXPECT_TRUE(Updater::build(c, nullptr)->check().offer);
  c.comparator = [](const framework::SemVer& current, const framework::SemVer& remote) {
    return remote.patch > current.patch;
  };
  const auto r = Updater::build(c, nullptr)->check();
  EXPECT_FALSE(r.offer);
  EXPECT_FALSE(r.error);

  // The comparator also judges the signed version of an offer made
  // elsewhere.
  c.install_dir = app_;
  const auto e = Updater::build(c, nullptr)->download_and_install(
      {"0.3.53", "0.3.52", "", "", feed_.url("/pkg.tar.gz"), key_.sign_b64(package_, "0.3.52")}, nullptr, nullptr);
  EXPECT_EQ(e, "the update's signed version 0.3.52 is not offered to version 0.3.53");
  EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53");
}

TEST_F(UpdaterTest, DownloadReportsChunksThenCompletionThenInstalls) {
  const std::string big = make_package({{"Kestrove/"}, {"Kestrove/VERSION", "0.3.54"},
                                        {"Kestrove/blob", std::string(300000, 'b') + "end"}});
  feed_.server().Get("/pkg.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/gzip");
  });
  feed_.server().Get("/moved.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(feed_.url("/pkg.tar.gz"));
  });
  feed_.start();
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    kestrove::testing::write_text(app_ / "VERSION", "0.3.53");
    const auto u = build({feed_.url("/feed.json")});
    UpdateOffer offer{"0.3.53", "0.3.54", "", "", feed_.url("/moved.tar.gz"), key_.sign_b64(big, "0.3.54", prehashed)};
    std::vector<std::string> events;
    std::uint64_t sum = 0;
    const auto e = u.download_and_install(
        offer,
        [&](std::uint64_t n, std::optional<std::uint64_t> total) {
          sum += n;
          EXPECT_EQ(total, big.size());
          if (events.empty() || events.back() != "chunk") events.push_back("chunk");
        },
        [&] {
          events.push_back("complete");
          EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53") << "installed only after completion";
        });
    EXPECT_EQ(e, std::nullopt);
    EXPECT_EQ(sum, big.size());
    EXPECT_EQ(events, (std::vector<std::string>{"chunk", "complete"}));
    EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.54");
    EXPECT_EQ(read_text(app_ / "blob").size(), 300003u);
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(UpdaterTest, ABadPackageCompletesThenFailsAndChangesNothing) {
  feed_.server().Get("/pkg.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package_, "application/gzip");
  });
  feed_.start();
  const TestKey stranger;
  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    bool completes;
    std::string error;
  } cases[] = {
      {"signed by another key", feed_.url("/pkg.tar.gz"), stranger.sign_b64(package_, "0.3.54"), true, "the update was signed with another key"},
      {"signature over other bytes", feed_.url("/pkg.tar.gz"), key_.sign_b64(package_ + "x", "0.3.54"), true,
       "the update's signature does not match its contents"},
      {"no signature at all", feed_.url("/pkg.tar.gz"), "AAAA", true, "the update's signature is not a minisign signature"},
      {"not found", feed_.url("/gone.tar.gz"), key_.sign_b64(package_, "0.3.54"), false,
       "Download request failed with status: 404 Not Found"},
      {"nothing listens", "https://127.0.0.1:1/pkg.tar.gz", key_.sign_b64(package_, "0.3.54"), false, ""},
      // The manifest's version is not signed; the trusted comment's is.
      {"signed as an older version", feed_.url("/pkg.tar.gz"), key_.sign_b64(package_, "0.3.40"), true,
       "the update is signed as version 0.3.40, not the 0.3.54 the feed offers"},
      {"signed without a version", feed_.url("/pkg.tar.gz"), common::base64_encode(key_.sign(package_)), true,
       "the update's signature does not name its version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = build({feed_.url("/feed.json")});
    bool completed = false;
    const auto e = u.download_and_install({"0.3.53", "0.3.54", "", "", c.url, c.signature}, nullptr,
                                          [&] { completed = true; });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->starts_with(c.error)) << *e;
    EXPECT_EQ(completed, c.completes);
    EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53");
    EXPECT_EQ(std::distance(fs::directory_iterator(app_.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdaterTest, APlainHttpDownloadIsWarnedAboutAndStillChecked) {
  httplib::Server plain;
  plain.Get("/pkg.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package_, "application/gzip");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pkg.tar.gz";
  const auto u = build({"https://127.0.0.1:1/feed.json"});
  EXPECT_TRUE(u.download_and_install({"0.3.53", "0.3.54", "", "", url, key_.sign_b64(package_ + "!", "0.3.54")}, nullptr, nullptr));
  EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.53");
  EXPECT_EQ(u.download_and_install({"0.3.53", "0.3.54", "", "", url, key_.sign_b64(package_, "0.3.54")}, nullptr, nullptr),
            std::nullopt);
  EXPECT_EQ(read_text(app_ / "VERSION"), "0.3.54");
  plain.stop();
  t.join();
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0], "the update download URL " + url + " does not use the `https` protocol");
}

// The package's file in the download folder, judged by the folder's listing:
// gone after a download that ends early and after one that installs, and
// gone at once when the exit path removes it while the download is under
// way (the download then fails).
TEST_F(UpdaterTest, ThePackageFileGoesWhicheverWayTheDownloadEnds) {
  kestrove::testing::ScopedEnv env;
  const fs::path tmp = kestrove::testing::make_dir("tmp");
  env.set("TMPDIR", tmp.string());
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string big = make_package({{"Kestrove/"}, {"Kestrove/VERSION", "0.3.54"},
                                        {"Kestrove/blob", std::string(400000, 'b')}});
  std::mutex mu;
  std::condition_variable cv;
  bool go_on = false;
  // Half the package, then (once the test says so) the rest or nothing.
  const auto halves = [&](bool finish) {
    return [&, finish](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(big.size(), "application/gzip", [&, finish](size_t offset, size_t, httplib::DataSink& sink) {
        const std::size_t half = big.size() / 2;
        if (offset < half) return sink.write(big.data(), half);
        std::unique_lock l(mu);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return go_on; });
        return finish && sink.write(big.data() + half, big.size() - half);
      });
    };
  };
  feed_.server().Get("/cut.tar.gz", halves(false));
  feed_.server().Get("/held.tar.gz", halves(true));
  feed_.server().Get("/pkg.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/gzip");
  });
  feed_.start();
  struct Case {
    const char* name;
    const char* path;
    bool exit_midway;
    bool installs;
  } cases[] = {
      {"the connection ends halfway", "/cut.tar.gz", false, false},
      {"the program exits during the download", "/held.tar.gz", true, false},
      {"installed", "/pkg.tar.gz", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrove::testing::write_text(app_ / "VERSION", "0.3.53");
    go_on = false;
    const auto u = build({feed_.url("/feed.json")});
    std::vector<std::string> during;
    const auto e = u.download_and_install(
        {"0.3.53", "0.3.54", "", "", feed_.url(c.path), key_.sign_b64(big, "0.3.54")},
        [&](std::uint64_t, std::optional<std::uint64_t>) {
          if (!during.empty()) return;
          during = listing();
          if (c.exit_midway) {
            remove_partial_downloads();
            EXPECT_EQ(listing(), std::vector<std::string>{}) << "removed while the download goes on";
          }
          std::lock_guard l(mu);
          go_on = true;
          cv.notify_all();
        },
        nullptr);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].starts_with("kestrove-update-")) << during[0];
    EXPECT_EQ(!e, c.installs) << e.value_or("");
    EXPECT_EQ(read_text(app_ / "VERSION"), c.installs ? "0.3.54" : "0.3.53");
    EXPECT_EQ(listing(), std::vector<std::string>{});
  }
}

// At the next start, the package files that ended processes left go: one a
// killed download left (never locked, or its lock gone with its process),
// while a file a running process holds locked stays, and so do other names
// and a link.
TEST(StaleDownloads, OnlyFilesOfEndedProcessesAreSwept) {
  kestrove::testing::ScopedEnv env;
  const fs::path tmp = kestrove::testing::make_dir("sweep");
  env.set("TMPDIR", tmp.string());
  kestrove::testing::write_text(tmp / "kestrove-update-Ab12Cd", "half a package");
  kestrove::testing::write_text(tmp / "kestrove-update-toolong", "not ours");
  kestrove::testing::write_text(tmp / "notes.txt", "n");
  kestrove::testing::write_text(tmp / "target", "t");
  fs::create_symlink(tmp / "target", tmp / "kestrove-update-Link00");
  // A running process holds its package locked.
  const fs::path held = tmp / "kestrove-update-Held00";
  common::ProcessOptions o;
  // -o: the lock stays with flock itself, which the wait below reaps.
  o.argv = {"flock", "-o", held.string(), "sleep", "60"};
  auto holder = common::Child::spawn(o, {});
  ASSERT_TRUE(holder);
  const auto locked = [&] {
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  };
  for (int i = 0; i < 200 && !locked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(locked());

  EXPECT_EQ(remove_stale_downloads(), 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kestrove-update-Held00", "kestrove-update-Link00", "kestrove-update-toolong",
                                             "notes.txt", "target"}));
  EXPECT_EQ(read_text(tmp / "target"), "t");
  // Its process ended: now it goes too.
  holder->kill_group(SIGKILL);
  holder->wait();
  for (int i = 0; i < 200 && locked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(remove_stale_downloads(), 1u);
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace
}  // namespace kestrove::desktop::updater
