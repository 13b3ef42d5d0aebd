// ctest-label: desktop.update
// The update window as a person sees it: the program's own start-up check
// against a loopback HTTPS feed (a test authority's certificate) opens the
// window on the embedded update page; its states are read from the page
// through the command bridge of a test build, a screenshot of each is kept
// (test-artifacts/updater/ in the build folder), and the buttons are
// clicked with the pointer.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "desktop/testing/x_session.hpp"
#include "desktop/updater/test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;
namespace xt = kestrove::desktop::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using updater::testing::HttpsFeed;
using updater::testing::make_package;
using updater::testing::TestKey;
using updater::testing::TrustTestAuthority;
using kestrove::testing::read_text;

const char* DRIVER = "kestrove-desktop-updater-driver";
const char* VERSION_FILE = "lib/kestrove-desktop/VERSION";

// A door the feed's handlers wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 60s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The program's output lines, read on a thread of their own.
class Output {
 public:
  explicit Output(int fd) : fd_(fd), thread_([this] { read_all(); }) {}
  ~Output() { thread_.join(); }
  bool wait(const std::function<bool(const std::string&)>& match, std::chrono::seconds limit,
            std::string* found = nullptr) {
    std::unique_lock l(mu_);
    std::size_t i = 0;
    return cv_.wait_for(l, limit, [&] {
      for (; i < lines_.size(); ++i)
        if (match(lines_[i])) {
          if (found) *found = lines_[i];
          return true;
        }
      return false;
    });
  }
  bool wait_line(const std::string& line, std::chrono::seconds limit = 30s) {
    return wait([&](const std::string& l) { return l == line || l.ends_with("] " + line); }, limit);
  }
  bool has(const std::string& text) {
    std::lock_guard l(mu_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  void read_all() {
    std::string partial;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      partial.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        std::lock_guard l(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program runs from its install folder (<prefix>/bin/<program>),
    // which the update replaces.
    install_ = kestrove::testing::make_dir("apps/Kestrove");
    fs::create_directories(install_ / "bin");
    fs::copy_file(kestrove::testing::binary_dir() / "desktop" / DRIVER, install_ / "bin" / DRIVER);
    kestrove::testing::write_text(install_ / VERSION_FILE, "0.3.53");
    // The new version: a program that notes it was started.
    package_ = make_package({{"Kestrove/"},
                             {std::string("Kestrove/") + VERSION_FILE, "0.3.54"},
                             {std::string("Kestrove/bin/") + DRIVER, "#!/bin/sh\necho new > \"$HOME/relaunched\"\n", 0755},
                             {"Kestrove/lib/kestrove-desktop/payload", random_bytes(3 << 20)}});
    feed_.server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      int n = 0;
      {
        std::lock_guard l(mu_);
        n = ++manifest_requests_;
      }
      if (n == 2) check_gate_.wait();  // the update window's own check
      std::lock_guard l(mu_);
      if (manifest_.is_null()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest_.dump(), "application/json");
    });
    feed_.server().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package_.size(), "application/gzip",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const std::size_t half = package_.size() / 2;
                                 if (offset == half) download_gate_.wait();
                                 const std::size_t end = offset < half ? half : package_.size();
                                 sink.write(package_.data() + offset, std::min(length, end - offset));
                                 return true;
                               });
    });
    feed_.start();
    artifacts_ = kestrove::testing::binary_dir() / "test-artifacts" / "updater";
    fs::create_directories(artifacts_);
  }
  void TearDown() override {
    check_gate_.open();
    download_gate_.open();
    if (child_ && child_->running()) child_->kill_group(SIGKILL);
    if (child_) child_->wait();
    output_.reset();
    child_.reset();
  }

  static std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    randombytes_buf(s.data(), n);
    return s;
  }
  void offer(const std::string& version, const std::string& signature) {
    std::lock_guard l(mu_);
    manifest_ = {{"version", version},
                 {"notes", "test release"},
                 {"platforms", {{"linux-x86_64-tar", {{"url", feed_.url("/pkg.tar.gz")}, {"signature", signature}}}}}};
  }
  void start() {
    common::ProcessOptions o;
    o.argv = {(install_ / "bin" / DRIVER).string(), feed_.url("/feed.json"), key_.pubkey_b64()};
    o.env_add = xt::XSession::get().env();
    o.env_add["HOME"] = kestrove::testing::home().string();
    o.env_add["SSL_CERT_FILE"] = (TrustTestAuthority::dir() / "ca.crt").string();
    for (const auto& [k, v] : env_) o.env_add[k] = v;
    common::Child::Pipes pipes;
    pipes.stdout_pipe = true;
    pipes.merge_stderr = true;
    std::string error;
    child_ = common::Child::spawn(o, pipes, &error);
    ASSERT_TRUE(child_) << error;
    output_ = std::make_unique<Output>(child_->stdout_fd());
  }
  // The first page state that pred accepts.
  json page(const std::function<bool(const json&)>& pred, std::chrono::seconds limit = 60s) {
    std::string found;
    const bool ok = output_->wait(
        [&](const std::string& line) {
          return line.starts_with("page ") && pred(json::parse(line.substr(5), nullptr, false));
        },
        limit, &found);
    EXPECT_TRUE(ok) << output_->all();
    return ok ? json::parse(found.substr(5)) : json();
  }
  void shot(const std::string& name) { EXPECT_TRUE(xt::screenshot(artifacts_ / (name + ".png"))); }
  // Clicks a button of the page where the page says it is.
  void click(unsigned long window, const json& button) {
    const auto g = xt::window_geometry(window);
    ASSERT_TRUE(g);
    int code = -1;
    xt::x_tool({"xdotool", "mousemove", "--sync", std::to_string(g->x + button["x"].get<int>()),
                std::to_string(g->y + button["y"].get<int>()), "click", "1"},
               &code);
    EXPECT_EQ(code, 0);
  }
  std::optional<unsigned long> update_window() { return xt::wait_window("^Kestrove update$", 30s); }

  std::mutex mu_;
  json manifest_;
  int manifest_requests_ = 0;
  Gate check_gate_, download_gate_;
  TrustTestAuthority trust_;
  HttpsFeed feed_;
  TestKey key_;
  std::string package_;
  fs::path install_, artifacts_;
  std::unique_ptr<common::Child> child_;
  std::unique_ptr<Output> output_;
  std::map<std::string, std::string> env_;
};

std::string mb(std::size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / 1048576.0);
  return buf;
}

TEST_F(UpdateWindow, PreparingDownloadingReadyThenRelaunchIntoTheNewVersion) {
  offer("0.3.54", key_.sign_b64(package_, "0.3.54"));
  start();
  ASSERT_TRUE(output_->wait_line("kestrove-desktop: update available 0.3.53 -> 0.3.54"));
  ASSERT_TRUE(output_->wait_line("kestrove-desktop: opened update window"));
  const auto id = update_window();
  ASSERT_TRUE(id);
  const auto g = xt::window_geometry(*id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 460);
  EXPECT_EQ(g->height, 452);
  EXPECT_NEAR(g->x + g->width / 2, xt::SCREEN_WIDTH / 2, 40);
  EXPECT_NEAR(g->y + g->height / 2, xt::SCREEN_HEIGHT / 2, 40);
  const std::string hints = xt::x_tool({"xprop", "-id", std::to_string(*id), "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS"});
  EXPECT_NE(hints.find("minimum size: 460 by 452"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 460 by 452"), std::string::npos) << hints;
  // Move and close only: no minimise, maximise or resize. (openbox, the
  // tests' window manager, keeps minimising on purpose; it drops the rest.)
  EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x1, 0x24"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << hints;
  EXPECT_NE(hints.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << hints;

  // Preparing: the window's own check is held back by the feed.
  const json preparing = page([](const json& p) { return p.value("status", "") == "Preparing\u2026"; });
  EXPECT_EQ(preparing["title"], "Kestrove update");
  EXPECT_EQ(preparing["headline"], "A new version is ready to install.");
  EXPECT_EQ(preparing["lede"], "Downloading the update now. You can keep working while it finishes.");
  EXPECT_EQ(preparing["from"], "0.3.53");
  EXPECT_EQ(preparing["to"], "0.3.54");
  EXPECT_EQ(preparing["pct"], "");
  EXPECT_EQ(preparing["indeterminate"], true);
  EXPECT_EQ(preparing["error"], false);
  EXPECT_EQ(preparing["primary"]["shown"], false);
  EXPECT_EQ(preparing["ghost"]["shown"], false);
  shot("preparing");

  // Downloading: the feed sends half the package and waits.
  check_gate_.open();
  const std::size_t half = package_.size() / 2;
  const std::string pct = std::to_string((half * 100 + package_.size() / 2) / package_.size()) + "%";
  const std::string text = "Downloading " + mb(half) + " of " + mb(package_.size()) + " MB";
  const json downloading = page([&](const json& p) { return p.value("status", "") == text; });
  EXPECT_EQ(downloading["pct"], pct);
  EXPECT_EQ(downloading["fill"], pct);
  EXPECT_EQ(downloading["indeterminate"], false);
  EXPECT_EQ(downloading["headline"], "A new version is ready to install.");
  shot("downloading");

  // Installing, then ready.
  download_gate_.open();
  const json ready = page([](const json& p) { return p.value("status", "") == "Ready to relaunch"; });
  EXPECT_EQ(ready["headline"], "Kestrove 0.3.54 is installed.");
  EXPECT_EQ(ready["lede"], "Relaunch to finish updating. Your session reopens where you left off.");
  EXPECT_EQ(ready["pct"], "100%");
  EXPECT_EQ(ready["fill"], "100%");
  EXPECT_EQ(ready["primary"]["label"], "Relaunch now");
  EXPECT_EQ(ready["primary"]["shown"], true);
  EXPECT_EQ(ready["ghost"]["label"], "Later");
  EXPECT_EQ(ready["ghost"]["shown"], true);
  EXPECT_TRUE(output_->has("kestrove-desktop: update installed, awaiting user relaunch"));
  EXPECT_EQ(read_text(install_ / VERSION_FILE), "0.3.54");
  std::this_thread::sleep_for(400ms);  // the headline's fade
  shot("ready");

  // "Relaunch now": the program exits, and the new version starts once it
  // has gone.
  click(*id, ready["primary"]);
  EXPECT_TRUE(output_->wait_line("kestrove-desktop: user chose to relaunch into the update"));
  EXPECT_TRUE(output_->wait_line("event exit-requested 0"));
  EXPECT_TRUE(xt::eventually([&] { return !child_->running(); }, 30s));
  EXPECT_EQ(child_->exit_code(), 0);
  EXPECT_TRUE(xt::eventually([&] { return fs::exists(kestrove::testing::home() / "relaunched"); }, 10s));
}

TEST_F(UpdateWindow, ABadSignatureOrSignedVersionFailsThenTryAgainInstallsAndLaterCloses) {
  const TestKey stranger;
  offer("0.3.54", stranger.sign_b64(package_, "0.3.54"));
  check_gate_.open();
  download_gate_.open();
  start();
  ASSERT_TRUE(update_window());
  const json failed = page([](const json& p) { return p.value("error", false); });
  EXPECT_EQ(failed["headline"], "The update could not be completed.");
  EXPECT_EQ(failed["lede"], "Kestrove will try again next time it starts. You can also retry now.");
  EXPECT_TRUE(failed["status"].get<std::string>().starts_with("the update was signed with another key (key id "))
      << failed;
  EXPECT_EQ(failed["fill"], "0%");
  EXPECT_EQ(failed["primary"]["label"], "Try again");
  EXPECT_EQ(failed["ghost"]["label"], "Close");
  EXPECT_EQ(read_text(install_ / VERSION_FILE), "0.3.53");
  EXPECT_TRUE(output_->has("kestrove-desktop: update install failed: the update was signed with another key"));
  std::this_thread::sleep_for(400ms);
  shot("failed");

  // An old release, genuinely signed as 0.3.40, offered as 0.3.99: the
  // version that counts is the signed one, so it is refused.
  offer("0.3.99", key_.sign_b64(package_, "0.3.40"));
  const auto id = update_window();
  ASSERT_TRUE(id);
  click(*id, failed["primary"]);
  const std::string refused = "the update is signed as version 0.3.40, not the 0.3.99 the feed offers";
  const json downgrade = page([&](const json& p) { return p.value("status", "") == refused; });
  EXPECT_EQ(downgrade["error"], true);
  EXPECT_EQ(downgrade["headline"], "The update could not be completed.");
  EXPECT_EQ(downgrade["primary"]["label"], "Try again");
  EXPECT_EQ(read_text(install_ / VERSION_FILE), "0.3.53");
  EXPECT_TRUE(output_->has("kestrove-desktop: update install failed: " + refused));
  EXPECT_FALSE(output_->has("update installed"));
  std::this_thread::sleep_for(400ms);
  shot("signed-version-refused");

  // The feed now serves a good signature: "Try again" goes back to
  // preparing and on to ready; "Later" closes the window, not the program.
  offer("0.3.54", key_.sign_b64(package_, "0.3.54"));
  click(*id, downgrade["primary"]);
  const json ready = page([](const json& p) { return p.value("status", "") == "Ready to relaunch"; });
  EXPECT_EQ(ready["error"], false);
  EXPECT_EQ(read_text(install_ / VERSION_FILE), "0.3.54");
  click(*id, ready["ghost"]);
  EXPECT_TRUE(output_->wait_line("event destroyed updater"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(child_->running()) << "the main window stays";
  EXPECT_FALSE(output_->has("event exit-requested"));
}

TEST_F(UpdateWindow, NothingOfferedAnyMoreClosesTheWindowAndNoNewerVersionOpensNone) {
  offer("0.3.54", key_.sign_b64(package_, "0.3.54"));
  start();
  ASSERT_TRUE(update_window());
  page([](const json& p) { return p.value("status", "") == "Preparing\u2026"; });
  {
    std::lock_guard l(mu_);
    manifest_ = nullptr;  // 204 from now on
  }
  check_gate_.open();
  EXPECT_TRUE(output_->wait_line("event destroyed updater"));
  EXPECT_EQ(read_text(install_ / VERSION_FILE), "0.3.53");
  child_->kill_group(SIGKILL);
  child_->wait();
  output_.reset();

  // The running version, or an older one, is not offered at all.
  for (const char* version : {"0.3.53", "0.3.52"}) {
    SCOPED_TRACE(version);
    offer(version, key_.sign_b64(package_, version));
    start();
    EXPECT_TRUE(output_->wait_line("kestrove-desktop: already on the latest version"));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(output_->has("update window"));
    child_->kill_group(SIGKILL);
    child_->wait();
    output_.reset();
  }

  // Installed beside other programs (a shared prefix): no update at all.
  offer("0.3.54", key_.sign_b64(package_, "0.3.54"));
  kestrove::testing::write_text(install_ / "bin/other-program", "");
  start();
  EXPECT_TRUE(output_->wait_line("kestrove-desktop: updater unavailable: the program is not installed in a folder "
                                 "of its own (" + install_.string() + ")"));
}

TEST_F(UpdateWindow, ClosingTheWindowDuringTheDownloadStillInstalls) {
  offer("0.3.54", key_.sign_b64(package_, "0.3.54"));
  check_gate_.open();
  start();
  const auto id = update_window();
  ASSERT_TRUE(id);
  page([](const json& p) { return p.value("status", "").starts_with("Downloading "); });
  int code = -1;
  xt::x_tool({"xdotool", "windowactivate", "--sync", std::to_string(*id), "key", "alt+F4"}, &code);
  EXPECT_TRUE(output_->wait_line("event destroyed updater"));
  download_gate_.open();
  EXPECT_TRUE(output_->wait_line("kestrove-desktop: update installed, awaiting user relaunch"));
  EXPECT_EQ(read_text(install_ / VERSION_FILE), "0.3.54");
  EXPECT_TRUE(child_->running());
}

// A download the program is stopped in: SIGTERM ends it through the exit
// request, and the half-downloaded package is gone from the temporary
// folder; a SIGKILL leaves the file, and the next start sweeps it.
TEST_F(UpdateWindow, AnInterruptedDownloadLeavesNoPackageBehind) {
  const fs::path tmp = kestrove::testing::make_dir("tmp");
  env_["TMPDIR"] = tmp.string();
  const auto packages = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("kestrove-update-")) names.push_back(e.path().filename().string());
    return names;
  };
  offer("0.3.54", key_.sign_b64(package_, "0.3.54"));
  check_gate_.open();  // the download stops halfway: download_gate_ stays shut

  start();
  page([](const json& p) { return p.value("status", "").starts_with("Downloading "); });
  ASSERT_EQ(packages().size(), 1u);
  ::kill(child_->pid(), SIGTERM);
  ASSERT_TRUE(xt::eventually([&] { return !child_->running(); }, 30s));
  EXPECT_EQ(child_->exit_code(), 143) << output_->all();
  EXPECT_EQ(packages(), std::vector<std::string>{});

  start();
  page([](const json& p) { return p.value("status", "").starts_with("Downloading "); });
  const auto left = packages();
  ASSERT_EQ(left.size(), 1u);
  child_->kill_group(SIGKILL);
  child_->wait();
  EXPECT_EQ(packages(), left) << "a killed process cannot remove it";

  start();
  EXPECT_TRUE(output_->wait_line("kestrove-desktop: removed 1 unfinished update download(s)")) << output_->all();
  EXPECT_FALSE(fs::exists(tmp / left[0]));
  EXPECT_EQ(read_text(install_ / VERSION_FILE), "0.3.53");
}

// The page alone, with stand-ins of its commands and events sent by the
// test: every state's texts, the limits of the progress and error texts,
// and the page without a bridge.
class UpdatePage : public UpdateWindow {
 protected:
  void start_page(const std::string& query) {
    common::ProcessOptions o;
    o.argv = {(kestrove::testing::binary_dir() / "desktop" / DRIVER).string(), "page", query};
    o.env_add = xt::XSession::get().env();
    o.env_add["HOME"] = kestrove::testing::home().string();
    common::Child::Pipes pipes;
    pipes.stdin_pipe = true;
    pipes.stdout_pipe = true;
    pipes.merge_stderr = true;
    std::string error;
    child_ = common::Child::spawn(o, pipes, &error);
    ASSERT_TRUE(child_) << error;
    output_ = std::make_unique<Output>(child_->stdout_fd());
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(child_->stdin_fd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  json state_after(const std::string& line, const std::function<bool(const json&)>& pred) {
    send(line);
    return page(pred, 30s);
  }
  int commands(const std::string& name) {
    int n = 0;
    for (std::size_t pos = 0; (pos = output_->all().find("command " + name + "\n", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }
};

TEST_F(UpdatePage, WithoutVersionsProgressInstallingAndReady) {
  start_page("");
  const auto id = update_window();
  ASSERT_TRUE(id);
  json p = page([](const json& s) { return s.value("status", "") == "Preparing\u2026"; });
  EXPECT_EQ(p["from"], "0.0.0");
  EXPECT_EQ(p["to"], "0.0.0");
  EXPECT_TRUE(output_->wait_line("command updater_begin"));

  struct Case {
    const char* payload;
    const char* status;
    const char* pct;
    bool indeterminate;
  } cases[] = {
      {R"({"downloaded":40000,"total":null})", "Downloading 0.0 MB", "", true},
      {R"({"downloaded":52000})", "Downloading 0.0 MB", "", true},
      {R"({"downloaded":1100000,"total":0})", "Downloading 1.0 MB", "", true},
      {R"({"downloaded":5242880,"total":10485760})", "Downloading 5.0 of 10.0 MB", "50%", false},
      {R"({"downloaded":20000000,"total":10485760})", "Downloading 19.1 of 10.0 MB", "100%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    p = state_after(std::string("emit updater://progress ") + c.payload,
                    [&](const json& s) { return s.value("status", "") == c.status && s.value("pct", "") == c.pct; });
    EXPECT_EQ(p["indeterminate"], c.indeterminate);
    if (!c.indeterminate) {
      EXPECT_EQ(p["fill"], c.pct);
    }
    EXPECT_EQ(p["headline"], "A new version is ready to install.");
  }
  p = state_after("emit updater://installing null",
                  [](const json& s) { return s.value("status", "") == "Installing the update\u2026"; });
  EXPECT_EQ(p["lede"], "Almost done. Applying the update to Kestrove.");
  EXPECT_EQ(p["indeterminate"], true);
  EXPECT_EQ(p["pct"], "");
  p = state_after("emit updater://ready null", [](const json& s) { return s.value("status", "") == "Ready to relaunch"; });
  EXPECT_EQ(p["headline"], "Kestrove update is installed.");
  std::this_thread::sleep_for(400ms);
  click(*id, p["primary"]);
  EXPECT_TRUE(output_->wait_line("command updater_relaunch"));
  click(*id, p["ghost"]);
  EXPECT_TRUE(output_->wait_line("command updater_dismiss"));
  EXPECT_TRUE(output_->wait_line("event destroyed updater"));
}

TEST_F(UpdatePage, FailuresRetryUpToDateAndNoBridge) {
  start_page("current=0.3.53&available=0.3.54");
  const auto id = update_window();
  ASSERT_TRUE(id);
  EXPECT_TRUE(output_->wait_line("command updater_begin"));
  const std::string long_text(300, 'e');
  json p = state_after("emit updater://error \"" + long_text + "\"", [](const json& s) { return s.value("error", false); });
  EXPECT_EQ(p["status"], long_text.substr(0, 140));
  EXPECT_EQ(p["headline"], "The update could not be completed.");
  EXPECT_EQ(p["primary"]["label"], "Try again");
  EXPECT_EQ(p["ghost"]["label"], "Close");
  p = state_after("emit updater://error \"\"", [](const json& s) {
    return s.value("status", "") == "Something went wrong during the update.";
  });
  EXPECT_EQ(p["error"], true);
  // The rejection of updater_begin (a failed check sends no event).
  p = state_after("reject the feed could not be reached", [](const json& s) {
    return s.value("status", "") == "the feed could not be reached";
  });
  EXPECT_EQ(p["error"], true);
  // "Try again": preparing, buttons hidden, a new updater_begin.
  std::this_thread::sleep_for(400ms);
  click(*id, p["primary"]);
  p = page([](const json& s) { return s.value("status", "") == "Preparing\u2026"; });
  EXPECT_EQ(p["error"], false);
  EXPECT_EQ(p["primary"]["shown"], false);
  EXPECT_EQ(p["to"], "0.3.54");
  EXPECT_TRUE(xt::eventually([&] { return commands("updater_begin") == 2; }, 10s));
  // Up to date: the page asks to be closed.
  send("emit updater://uptodate null");
  EXPECT_TRUE(output_->wait_line("command updater_dismiss"));

  // In a frame no bridge reaches the page: it ends in the failed state.
  std::string line;
  EXPECT_TRUE(output_->wait([](const std::string& l) { return l.starts_with("frame "); }, 30s, &line));
  const json framed = json::parse(line.substr(6));
  EXPECT_EQ(framed["status"], "no bridge");
  EXPECT_EQ(framed["error"], true);
  EXPECT_EQ(framed["from"], "1.0.0");
}

}  // namespace
}  // namespace kestrove::desktop
