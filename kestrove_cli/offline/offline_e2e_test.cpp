// ctest-label: offline.server
// ctest-label: offline.models
// The real program on an offline model: a headless task against the
// stand-in server, which the program starts, uses for a tool-using task and
// stops; a model not on disk yet, fetched from a loopback hub first; and a
// server that dies with a killed program; and a download from the full
// screen stopped with Escape.
#include <gtest/gtest.h>
#include <signal.h>


#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common/process.hpp"
#include "kestrove_cli/offline/offline_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

extern char** environ;

namespace kestrove::offline {
namespace {
namespace fs = std::filesystem;
using kestrove::testing::home;
using kestrove::testing::write_text;
using namespace std::chrono_literals;

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class OfflineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrove::testing::become_subreaper();
    project_ = kestrove::testing::make_dir("project");
    write_text(project_ / "notes.txt", "The secret word is kestrel.\n");
    // The default model in place, pinned in the user's settings at its
    // stand-in size.
    write_text(home() / ".kestrove" / "models" / "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "gguf");
    write_text(home() / ".kestrove" / "settings.json",
               R"({"offline": {"models": {"qwen2.5-7b": {"size": 4, "sha256": ")" + std::string(64, '0') +
                   R"("}}}})");
    record_ = home() / "record.jsonl";
  }

  common::ProcessOptions options(const std::vector<std::string>& args,
                                 std::map<std::string, std::string> extra = {}) {
    common::ProcessOptions opt;
    opt.argv = {KESTROVE_PROGRAM};
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.cwd = project_.string();
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      if (name.rfind("KESTROVE_", 0) == 0 || name.rfind("FAKE_LLAMA_", 0) == 0) continue;
      env[name] = entry.substr(eq + 1);
    }
    env["HOME"] = home().string();
    env["KESTROVE_LLAMA_SERVER"] = FAKE_LLAMA_SERVER;
    env["KESTROVE_API_BASE"] = "http://127.0.0.1:9";
    env["KESTROVE_BROWSER"] = "off";
    // The program must not update itself (from the source tree, with git).
    env["KESTROVE_DISABLE_AUTOUPDATE"] = "1";
    env["FAKE_LLAMA_RECORD"] = record_.string();
    env["FAKE_LLAMA_TOOL"] = R"({"name": "read_file", "arguments": {"path": "notes.txt"}})";
    for (auto& [k, v] : extra) env[k] = v;
    opt.env = env;
    opt.timeout = 90s;
    return opt;
  }

  std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    // The stand-in server may be writing its last line while we read:
    // a line that does not parse yet is left for the next look.
    while (std::getline(in, line)) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_discarded()) break;
      out.push_back(std::move(record));
    }
    return out;
  }
  int server_pid() {
    for (const auto& r : records())
      if (r.contains("pid")) return r["pid"].get<int>();
    return -1;
  }

  fs::path project_;
  fs::path record_;
};

TEST_F(OfflineRun, HeadlessTaskUsesAToolThroughTheLocalServer) {
  const auto r = common::run_process(options({"--model", "local", "-p", "What does notes.txt say?"}));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Tool said:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrel"), std::string::npos) << r.out;

  const auto all = records();
  ASSERT_FALSE(all.empty());
  const auto argv = all.front()["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 12u);
  EXPECT_EQ(argv[1], "--model");
  EXPECT_EQ(argv[2], (home() / ".kestrove" / "models" / "Qwen2.5-7B-Instruct-Q4_K_M.gguf").string());
  EXPECT_EQ(argv[8], "32768");
  EXPECT_EQ(argv[11], "--jinja");
  int turns = 0;
  for (const auto& rec : all) {
    if (!rec.contains("request")) continue;
    ++turns;
    EXPECT_EQ(rec["request"]["model"], "Qwen2.5-7B-Instruct-Q4_K_M");
    EXPECT_FALSE(rec["request"]["tools"].empty());
  }
  EXPECT_EQ(turns, 2);
  // One server for the whole run, gone once the program has ended.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& j) { return j.contains("argv"); }), 1);
  EXPECT_FALSE(alive(server_pid()));
}

TEST_F(OfflineRun, ServerOutputIsShownOnlyInDebugMode) {
  for (const auto& [value, shown] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"yes", true}, {"TRUE", false}, {"on", false}, {"", false}}) {
    SCOPED_TRACE(value);
    const auto r = common::run_process(
        options({"--model", "local", "-p", "hi"}, {{"KESTROVE_LOCAL_DEBUG", value}}));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("fake llama-server: loading model") != std::string::npos, shown);
  }
}

// A headless run on a model that is not on disk downloads it first, with
// its progress on standard error, and then runs the task on it; a download
// that fails leaves the run to say what is missing, without a server.
TEST_F(OfflineRun, AMissingModelIsDownloadedBeforeTheRun) {
  testing::FileServer hub;
  const std::string rev(40, 'c'), model(5000, 'm');
  hub.put("acme/tiny/resolve/" + rev + "/tiny.gguf", model);
  write_text(home() / ".kestrove" / "settings.json",
             nlohmann::json{{"offline",
                             {{"hub_base", hub.base() + "/files/"},
                              {"models",
                               {{"qwen2.5-3b",
                                 {{"repo", "acme/tiny"},
                                  {"revision", rev},
                                  {"filename", "tiny.gguf"},
                                  {"sha256", testing::sha256_hex(model)},
                                  {"size", model.size()}}}}}}}}
                 .dump());
  const fs::path target = home() / ".kestrove" / "models" / "tiny.gguf";

  hub.set_mode(testing::FileServer::Mode::error_status, 0, 503);
  auto r = common::run_process(options({"--model", "qwen2.5-3b", "-p", "hi"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("download failed"), std::string::npos) << r.err;
  // Only what failed is said: the run does not go on to its own complaint.
  EXPECT_EQ((r.out + r.err).find("still downloading"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(hub.seen().empty());

  hub.set_mode(testing::FileServer::Mode::honour_range);
  r = common::run_process(options({"--model", "qwen2.5-3b", "-p", "What does notes.txt say?"}));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Downloading "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(100%)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("(100%)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrel"), std::string::npos) << r.out;
  EXPECT_EQ(kestrove::testing::read_text(target), model);
  const auto all = records();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["argv"][2], target.string());

  // On disk now: the next run asks the hub for nothing.
  hub.clear_seen();
  r = common::run_process(options({"--model", "qwen2.5-3b", "-p", "hi"}));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(hub.seen().empty());
  EXPECT_EQ(r.err.find("Downloading "), std::string::npos) << r.err;
}

// Ctrl-C or SIGTERM while the hub sends nothing more ends the run at once
// with the signal's status; what arrived stays for the next attempt.
TEST_F(OfflineRun, ASignalEndsAStalledDownload) {
  testing::FileServer hub;
  const std::string rev(40, 'c'), model(5000, 'm');
  hub.put("acme/tiny/resolve/" + rev + "/tiny.gguf", model);
  hub.set_mode(testing::FileServer::Mode::stall, 100);
  write_text(home() / ".kestrove" / "settings.json",
             nlohmann::json{{"offline",
                             {{"hub_base", hub.base() + "/files/"},
                              {"models",
                               {{"qwen2.5-3b",
                                 {{"repo", "acme/tiny"},
                                  {"revision", rev},
                                  {"filename", "tiny.gguf"},
                                  {"sha256", testing::sha256_hex(model)},
                                  {"size", model.size()}}}}}}}}
                 .dump());
  for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    hub.clear_seen();
    common::Child::Pipes pipes;
    pipes.stdout_pipe = pipes.stderr_pipe = false;
    std::string error;
    auto child = common::Child::spawn(options({"--model", "qwen2.5-3b", "-p", "hi"}), pipes, &error);
    ASSERT_TRUE(child) << error;
    for (int i = 0; i < 600 && hub.seen().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(hub.seen().empty());
    const auto sent = std::chrono::steady_clock::now();
    child->kill_group(sig);
    EXPECT_EQ(child->wait(), status);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_TRUE(records().empty());  // no model server was started
  }
}

TEST_F(OfflineRun, TheServerDiesWithAKilledProgram) {
  // The server ignores SIGTERM: only the kill on the program's death ends it.
  auto opt = options({"--model", "local", "-p", "What does notes.txt say?"},
                     {{"FAKE_LLAMA_CHAT_DELAY_MS", "60000"}, {"FAKE_LLAMA_IGNORE_TERM", "1"}});
  common::Child::Pipes pipes;
  std::string error;
  auto child = common::Child::spawn(opt, pipes, &error);
  ASSERT_TRUE(child) << error;
  // Wait until the program's first request reaches the server.
  for (int i = 0; i < 600; ++i) {
    bool asked = false;
    for (const auto& r : records()) asked = asked || r.contains("request");
    if (asked) break;
    std::this_thread::sleep_for(50ms);
  }
  const int pid = server_pid();
  ASSERT_TRUE(alive(pid));
  child->kill_group(SIGKILL);  // the server has a group of its own: only the program dies here
  child->wait();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    kestrove::testing::reap_ended_children();
    gone = !alive(pid);
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
}

// An offline model's download started from /model shows its progress,
// stops on Escape while the hub is silent, and keeps what arrived in its
// partial file for the next attempt.
TEST(OfflineDownload, EscapeStopsAFullScreenDownloadAndKeepsWhatArrived) {
  if (const std::string why = kestrove::testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  kestrove::testing::FakeService service;
  kestrove::testing::sign_in_for_tests();
  testing::FileServer hub;
  const std::string rev(40, 'c');
  const std::size_t size = 3u << 20, cut = (1u << 20) + (1u << 19);
  hub.put("acme/tiny/resolve/" + rev + "/tiny.gguf", std::string(size, 'm'));
  hub.set_mode(testing::FileServer::Mode::stall, cut);
  write_text(home() / ".kestrove" / "settings.json",
             nlohmann::json{{"offline",
                             {{"hub_base", hub.base() + "/files/"},
                              {"models",
                               {{"qwen2.5-3b",
                                 {{"repo", "acme/tiny"},
                                  {"revision", rev},
                                  {"filename", "tiny.gguf"},
                                  {"sha256", std::string(64, '0')},
                                  {"size", size}}}}}}}}
                 .dump());
  const fs::path part = home() / ".kestrove" / "models" / "tiny.gguf.part";
  const fs::path project = kestrove::testing::make_dir("project"), dir = kestrove::testing::make_dir("run");
  kestrove::testing::Tmux t("kestrove-download-stop");
  ASSERT_EQ(t.start(kestrove::testing::program_run_line(KESTROVE_PROGRAM, project,
                                                        kestrove::testing::service_env(service), "", dir),
                    120, 40),
            0);
  ASSERT_NE(t.wait_for("shift+tab to cycle").find("shift+tab to cycle"), std::string::npos) << t.capture();
  t.keys("'/model qwen2.5-3b' Enter");
  std::string screen = t.wait_for("download the offline model");
  ASSERT_NE(screen.find("download the offline model"), std::string::npos) << screen;
  std::this_thread::sleep_for(400ms);  // past the dialog's key grace
  t.keys("y");
  // The download shows at once, before its first piece.
  screen = t.wait_for("downloading Qwen2.5-3B", true, 20000);
  ASSERT_NE(screen.find("downloading Qwen2.5-3B"), std::string::npos) << screen;
  // Then all the hub sent before it fell silent, a whole piece and half of
  // the next, is reported, and it is on disk while the hub is silent.
  screen = t.wait_for("0.00/0.00 GB (50%)", true, 20000);
  ASSERT_NE(screen.find("0.00/0.00 GB (50%)"), std::string::npos) << screen;
  std::error_code ec;
  EXPECT_EQ(fs::file_size(part, ec), cut);
  // One line, updated in place.
  EXPECT_EQ(kestrove::testing::count_of(screen, "downloading Qwen2.5-3B"), 1u) << screen;
  t.keys("Escape");
  screen = t.wait_for("download stopped", true, 10000);
  EXPECT_NE(screen.find("download stopped — kept 1.6 MB of 3.1 MB; /model qwen2.5-3b again resumes it"),
            std::string::npos)
      << screen;
  // Everything the hub sent is on disk; the model is not switched.
  EXPECT_EQ(fs::file_size(part, ec), cut);
  EXPECT_EQ(screen.find("model downloaded"), std::string::npos) << screen;

  t.keys("C-q");
  kestrove::testing::wait_file(dir / "after", 10000);
  EXPECT_EQ(kestrove::testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(fs::file_size(part, ec), cut);
}

}  // namespace
}  // namespace kestrove::offline
