// ctest-label: offline.models
#include "kestrove_cli/offline/local_models.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "common/http.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/offline/download.hpp"
#include "kestrove_cli/offline/offline_test_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::offline {
namespace {
namespace fs = std::filesystem;
using testing::Entry;
using testing::FileServer;
using Mode = FileServer::Mode;
using Report = std::pair<std::uint64_t, std::uint64_t>;

std::string pattern(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
  return out;
}

std::string read(const fs::path& p) { return kestrove::testing::read_text(p); }
void write(const fs::path& p, const std::string& s) { kestrove::testing::write_text(p, s); }

const std::string REV(40, 'c');

// A store whose table names small files served by the loopback server.
class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = pattern(3000);
    proj_ = pattern(1200, 'A');
    server_.put("acme/tiny/resolve/" + REV + "/tiny.gguf", main_);
    server_.put("acme/vis/resolve/" + REV + "/vis.gguf", main_);
    server_.put("acme/vis/resolve/" + REV + "/proj.gguf", proj_);
    OfflineSettings s;
    s.home = kestrove::testing::home() / "offline";
    s.hub_base = server_.base() + "/files/";
    s.release_api_base = server_.base();
    s.models = builtin_models();
    for (auto& [id, model_spec] : s.models) {
      if (id == "qwen2.5-3b") {
        model_spec.repo = "acme/tiny";
        model_spec.revision = REV;
        model_spec.filename = "tiny.gguf";
        model_spec.sha256 = testing::sha256_hex(main_);
        model_spec.size = main_.size();
      }
      if (id == "qwen2.5-vl-3b") {
        model_spec.repo = "acme/vis";
        model_spec.revision = REV;
        model_spec.filename = "vis.gguf";
        model_spec.sha256 = testing::sha256_hex(main_);
        model_spec.size = main_.size();
        model_spec.mmproj = ModelFile{"proj.gguf", testing::sha256_hex(proj_), proj_.size()};
      }
    }
    s.system_name = "linux";
    s.machine = "x86_64";
    s.download.piece = 1024;  // several pieces per small file
    s.download.timeout = std::chrono::milliseconds(5000);
    settings_ = s;
  }
  ModelStore store() { return ModelStore(settings_); }
  fs::path models() { return settings_.home / "models"; }

  FileServer server_;
  OfflineSettings settings_;
  std::string main_, proj_;
};

TEST_F(Models, TableLookupsAndPaths) {
  ModelStore s = store();
  EXPECT_EQ(s.spec_for("local").filename, "Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(s.model_path("local"), models() / "Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  for (const char* id : {"foo", "Qwen2.5-7B"}) {
    try {
      s.spec_for(id);
      ADD_FAILURE() << id;
    } catch (const engine::UnknownLocalModel& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown local model: ") + id);
    }
  }
  EXPECT_FALSE(s.mmproj_path("qwen2.5-3b"));
  EXPECT_EQ(s.mmproj_path("qwen2.5-vl-3b"), models() / "proj.gguf");
  EXPECT_EQ(s.total_size("qwen2.5-vl-3b"), main_.size() + proj_.size());
  EXPECT_EQ(s.hf_url("qwen2.5-3b"), server_.base() + "/files/acme/tiny/resolve/" + REV + "/tiny.gguf");
  EXPECT_EQ(s.hf_url("qwen2.5-vl-3b", "proj.gguf"),
            server_.base() + "/files/acme/vis/resolve/" + REV + "/proj.gguf");
  // The built-in pins: every file pinned by revision, size and digest.
  for (const auto& [id, model_spec] : builtin_models()) {
    EXPECT_EQ(model_spec.revision.size(), 40u) << id;
    EXPECT_EQ(model_spec.sha256.size(), 64u) << id;
    EXPECT_GT(model_spec.size, 0u) << id;
    EXPECT_EQ(model_spec.mmproj.has_value(), model_spec.vision) << id;
  }
}

// Each row: what lies in the partial file before, how the server answers,
// and the Range headers the download must send.
TEST_F(Models, ResumableDownloadCases) {
  struct Case {
    const char* name;
    std::optional<std::string> partial;  // content of tiny.gguf.part before
    Mode mode;
    std::vector<std::string> ranges;     // Range header of each request
  };
  const std::string head = main_.substr(0, 1700);
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, Mode::honour_range, {""}},
      {"shorter partial resumes", head, Mode::honour_range, {"bytes=1700-"}},
      {"200 to a range restarts", head, Mode::ignore_range, {"bytes=1700-", ""}},
      {"larger partial is discarded", main_ + "xyz", Mode::honour_range, {""}},
      {"exact partial needs no request", main_, Mode::honour_range, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings_.home);
    fs::create_directories(models());
    if (c.partial) write(models() / "tiny.gguf.part", *c.partial);
    server_.set_mode(c.mode);
    server_.clear_seen();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    ModelStore s = store();
    EXPECT_FALSE(s.is_downloaded("qwen2.5-3b"));
    const fs::path got = s.ensure_model("qwen2.5-3b", [&](std::uint64_t d, std::uint64_t t) {
      reports.emplace_back(d, t);
    });
    EXPECT_EQ(got, models() / "tiny.gguf");
    EXPECT_EQ(read(got), main_);
    EXPECT_FALSE(fs::exists(models() / "tiny.gguf.part"));
    EXPECT_TRUE(s.is_downloaded("qwen2.5-3b"));
    std::vector<std::string> ranges;
    for (const auto& seen : server_.seen()) {
      ranges.push_back(seen.range);
      EXPECT_EQ(seen.user_agent, "kestrove-cli");
    }
    EXPECT_EQ(ranges, c.ranges);
    if (!c.ranges.empty()) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), (Report{main_.size(), main_.size()}));
      for (const auto& r : reports) EXPECT_EQ(r.second, main_.size());
    }
  }
}

TEST_F(Models, ShortBodyKeepsThePartAndAResumeCompletesIt) {
  server_.set_mode(Mode::cut_short, 1000);
  ModelStore s = store();
  try {
    s.ensure_model("qwen2.5-3b");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "download incomplete for tiny.gguf: got 1000 of 3000 bytes — re-run to resume.");
  }
  EXPECT_EQ(read(models() / "tiny.gguf.part"), main_.substr(0, 1000));
  EXPECT_FALSE(fs::exists(models() / "tiny.gguf"));
  server_.set_mode(Mode::honour_range);
  server_.clear_seen();
  s.ensure_model("qwen2.5-3b");
  EXPECT_EQ(read(models() / "tiny.gguf"), main_);
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].range, "bytes=1000-");
}

TEST_F(Models, WrongDigestRemovesThePartAndKeepsTheTarget) {
  // The target is there with the wrong size; the server sends other bytes.
  write(models() / "tiny.gguf", "old");
  server_.put("acme/tiny/resolve/" + REV + "/tiny.gguf", pattern(3000, 'k'));
  ModelStore s = store();
  try {
    s.ensure_model("qwen2.5-3b");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "checksum mismatch for tiny.gguf (expected " + testing::sha256_hex(main_) +
                                         ", got " + testing::sha256_hex(pattern(3000, 'k')) +
                                         ") — the download was removed; re-run to retry.");
  }
  EXPECT_FALSE(fs::exists(models() / "tiny.gguf.part"));
  EXPECT_EQ(read(models() / "tiny.gguf"), "old");

  // An exact-size partial with the wrong bytes: no request, and removed.
  write(models() / "tiny.gguf.part", pattern(3000, 'k'));
  server_.clear_seen();
  EXPECT_THROW(s.ensure_model("qwen2.5-3b"), std::runtime_error);
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_FALSE(fs::exists(models() / "tiny.gguf.part"));
}

TEST_F(Models, ErrorStatusAndRedirects) {
  server_.set_mode(Mode::error_status, 0, 503);
  ModelStore s = store();
  try {
    s.ensure_model("qwen2.5-3b");
    ADD_FAILURE();
  } catch (const common::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_FALSE(fs::exists(models() / "tiny.gguf"));

  // Through a redirect, resuming: both headers reach the file store.
  server_.set_mode(Mode::honour_range);
  settings_.hub_base = server_.base() + "/redirect";
  write(models() / "tiny.gguf.part", main_.substr(0, 500));
  server_.clear_seen();
  ModelStore r = store();
  r.ensure_model("qwen2.5-3b");
  EXPECT_EQ(read(models() / "tiny.gguf"), main_);
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path.rfind("/redirect/", 0), 0u);
  EXPECT_EQ(seen[1].path.rfind("/files/", 0), 0u);
  for (const auto& one : seen) {
    EXPECT_EQ(one.range, "bytes=500-");
    EXPECT_EQ(one.user_agent, "kestrove-cli");
  }
}

TEST_F(Models, VisionModelFetchesOnlyTheMissingProjector) {
  write(models() / "vis.gguf", main_);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  ModelStore s = store();
  EXPECT_FALSE(s.is_downloaded("qwen2.5-vl-3b"));
  s.ensure_model("qwen2.5-vl-3b", [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); });
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_NE(server_.seen()[0].path.find("proj.gguf"), std::string::npos);
  ASSERT_FALSE(reports.empty());
  const std::uint64_t total = main_.size() + proj_.size();
  EXPECT_EQ(reports.front(), (Report{main_.size() + 1024, total}));
  EXPECT_EQ(reports.back(), (Report{total, total}));
  EXPECT_TRUE(s.is_downloaded("qwen2.5-vl-3b"));
}

TEST_F(Models, RemoveModelLeavesPartialFiles) {
  ModelStore s = store();
  EXPECT_FALSE(s.remove_model("qwen2.5-vl-3b"));
  write(models() / "vis.gguf", "x");
  write(models() / "proj.gguf.part", "y");
  EXPECT_TRUE(s.remove_model("qwen2.5-vl-3b"));
  EXPECT_FALSE(fs::exists(models() / "vis.gguf"));
  EXPECT_TRUE(fs::exists(models() / "proj.gguf.part"));
}

TEST_F(Models, TwoDownloadsOfOneFileDoNotInterleave) {
  // Both threads fetch the same file; each waits for the other's lock, so
  // the second finds the file in place and sends nothing.
  ModelStore s = store();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      try {
        s.ensure_model("qwen2.5-3b");
        ++ok;
      } catch (...) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(read(models() / "tiny.gguf"), main_);
  EXPECT_EQ(server_.seen().size(), 1u);
}

// A stop ends a download at once, however silent the hub: a stalled body,
// or another download's lock on the partial file. Without the stop the
// stall would last the whole 5 s silence limit.
TEST_F(Models, AStopEndsADownloadAtOnce) {
  server_.set_mode(Mode::stall, 2500);
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "waiting for another download's lock" : "stalled body");
    fs::remove_all(settings_.home);
    fs::create_directories(models());
    std::optional<PartLock> other;
    if (locked) other.emplace(models() / "tiny.gguf.part");
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper;
    auto stop_now = [&] {
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    };
    if (locked) stopper = std::thread(stop_now);
    ModelStore s = store();
    {
      engine::ThreadCancelScope scope([&] { return stop.load(); });
      EXPECT_ANY_THROW(s.ensure_model("qwen2.5-3b", [&](std::uint64_t, std::uint64_t) {
        // The first piece has arrived; the rest of the body never comes.
        if (!stop.load() && !stopper.joinable()) stopper = std::thread(stop_now);
      }));
    }
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended - stopped_at, std::chrono::milliseconds(1000));
    EXPECT_FALSE(fs::exists(models() / "tiny.gguf"));
    // What arrived is kept for the next attempt.
    if (!locked) {
      EXPECT_EQ(read(models() / "tiny.gguf.part"), main_.substr(0, 2500));
    }
  }
}

TEST(ServerProgram, AssetChoice) {
  auto asset = [](const std::string& name) {
    return "{\"name\":\"" + name + "\",\"browser_download_url\":\"http://x/" + name + "\"}";
  };
  auto release = [](std::vector<std::string> assets) {
    std::string list;
    for (auto& a : assets) list += (list.empty() ? "" : ",") + a;
    return "{\"assets\":[" + list + "]}";
  };
  const std::string listing =
      "[" + release({asset("llama-b2-bin-win-x64.zip"), asset("cudart-llama-bin-win-cu12-x64.zip"),
                     asset("llama-b2-bin-ubuntu-x64.tgz"), asset("llama-b2-bin-ubuntu-arm64.zip.sig")}) +
      "," + release({asset("llama-b1-bin-win-cpu-x64.zip"), asset("llama-b1-bin-macos-arm64.tar.gz"),
                     asset("llama-b1-bin-ubuntu-arm64.zip"), asset("../llama-b1-bin-macos-x64.zip")}) +
      "]";
  struct Row {
    const char* system;
    const char* machine;
    std::optional<std::string> name;
  };
  for (const Row& r : std::vector<Row>{
           {"windows", "AMD64", "llama-b2-bin-win-x64.zip"},   // newest release wins over the keyword
           {"Linux", "x86_64", "llama-b2-bin-ubuntu-x64.tgz"},
           {"linux", "aarch64", "llama-b1-bin-ubuntu-arm64.zip"},
           {"darwin", "arm64", "llama-b1-bin-macos-arm64.tar.gz"},
           {"darwin", "x86_64", std::nullopt},                // only a name that climbs out
           {"windows", "arm64", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(r.system) + "/" + r.machine);
    const auto got = find_release_asset(listing, platform_asset_keys(r.system, r.machine));
    EXPECT_EQ(got ? std::optional<std::string>(got->name) : std::nullopt, r.name);
    if (got) {
      EXPECT_EQ(got->url, "http://x/" + got->name);
    }
  }
  EXPECT_EQ(platform_asset_keys("windows", "x86_64"), (std::vector<std::string>{"win-cpu-x64", "win-x64"}));
  EXPECT_FALSE(find_release_asset("not json", {"ubuntu-x64"}));
  EXPECT_FALSE(find_release_asset("{\"assets\":[]}", {"ubuntu-x64"}));
}

TEST(ServerProgram, InstallHintTexts) {
  EXPECT_EQ(install_hint("linux"),
            "llama-server (llama.cpp) is required to run local models and wasn't found.\n"
            "Install it with: your package manager (e.g. apt/brew) or build llama.cpp\n"
            "…or drop the binary at ~/.kestrove/bin/llama-server, or point KESTROVE_LLAMA_SERVER at "
            "it, then retry.");
  EXPECT_NE(install_hint("darwin").find("Install it with: brew install llama.cpp\n"), std::string::npos);
  EXPECT_NE(install_hint("windows").find("Install it with: winget install llama.cpp  (or: scoop install llama-cpp)\n"),
            std::string::npos);
}

class ServerInstall : public Models {
 protected:
  void SetUp() override {
    Models::SetUp();
    env_.set("KESTROVE_LLAMA_SERVER", nullptr);
    fs::create_directories(bin());
    write(bin() / "keep.txt", "mine");
  }
  fs::path bin() { return settings_.home / "bin"; }
  kestrove::testing::ScopedEnv env_;
  // Serves an archive built from entries as the newest release's asset.
  void offer(const std::string& name, const std::vector<Entry>& entries, bool pin = true) {
    const fs::path file = kestrove::testing::home() / name;
    testing::write_archive(file, entries, name.ends_with(".zip"));
    const std::string bytes = read(file);
    server_.put(name, bytes);
    server_.set_listing("[{\"assets\":[{\"name\":\"" + name + "\",\"browser_download_url\":\"" +
                        server_.base() + "/files/" + name + "\"}]}]");
    if (pin) settings_.server_digests[name] = testing::sha256_hex(bytes);
  }
  // Nothing but keep.txt in bin, and no temporary folder left in the home.
  void expect_untouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
    for (const auto& e : fs::directory_iterator(settings_.home))
      EXPECT_TRUE(e.path().filename() == "bin" || e.path().filename() == "models") << e.path();
  }
};

TEST_F(ServerInstall, InstallsFromEachArchiveKind) {
  for (const char* name : {"llama-b9-bin-ubuntu-x64.tar.gz", "llama-b9-bin-ubuntu-x64.tgz",
                           "llama-b9-bin-ubuntu-x64.zip"}) {
    SCOPED_TRACE(name);
    fs::remove_all(bin() / "libggml.so");
    fs::remove(bin() / "llama-server");
    // A folder of an entry's name is replaced whole.
    write(bin() / "share" / "old.txt", "old");
    offer(name, {{"build/", AE_IFDIR},
                 {"build/README", AE_IFREG, "top"},
                 {"build/bin/", AE_IFDIR},
                 {"build/bin/llama-server", AE_IFREG, "#!/bin/sh\n", 06775},
                 {"build/bin/libggml.so", AE_IFREG, "lib", 0664},
                 {"build/bin/libggml.so.0", AE_IFLNK, "libggml.so"},
                 {"build/bin/share/", AE_IFDIR},
                 {"build/bin/share/new.txt", AE_IFREG, "new"}});
    ModelStore s(settings_);
    std::vector<std::uint64_t> totals;
    const fs::path program = s.download_server_binary([&](std::uint64_t, std::uint64_t t) { totals.push_back(t); });
    EXPECT_EQ(program, bin() / "llama-server");
    struct stat st;
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-id and sticky bits and group write gone, execute added
    ASSERT_EQ(::stat((bin() / "libggml.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fs::read_symlink(bin() / "libggml.so.0"), "libggml.so");
    EXPECT_FALSE(fs::exists(bin() / "share" / "old.txt"));
    EXPECT_EQ(read(bin() / "share" / "new.txt"), "new");
    EXPECT_EQ(read(bin() / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(bin() / "README"));
    EXPECT_FALSE(fs::exists(bin() / name));
    EXPECT_FALSE(fs::exists(bin() / (std::string(name) + ".part")));
    for (auto t : totals) EXPECT_EQ(t, 0u);
    EXPECT_EQ(s.find_server_binary(), bin() / "llama-server");
  }
}

TEST_F(ServerInstall, RefusesWithoutAPinnedDigestOrAListing) {
  const std::string hint = install_hint("linux");
  // No listing at all.
  server_.set_listing("", 500);
  try {
    ModelStore(settings_).download_server_binary();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), hint);
  }
  // An asset whose digest is not known beforehand is not even fetched.
  offer("llama-b9-bin-ubuntu-x64.zip", {{"llama-server", AE_IFREG, "x", 0755}}, false);
  server_.clear_seen();
  try {
    ModelStore(settings_).download_server_binary();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), hint);
  }
  for (const auto& seen : server_.seen()) {
    EXPECT_EQ(seen.path.rfind("/files/", 0), std::string::npos);
    EXPECT_EQ(seen.user_agent, "kestrove-cli");
    EXPECT_EQ(seen.accept, "application/vnd.github+json");
  }
  expect_untouched();
}

TEST_F(ServerInstall, WrongDigestOrNoProgramLeavesBinAsItWas) {
  offer("llama-b9-bin-ubuntu-x64.zip", {{"llama-server", AE_IFREG, "x", 0755}});
  const std::string good = settings_.server_digests["llama-b9-bin-ubuntu-x64.zip"];
  settings_.server_digests["llama-b9-bin-ubuntu-x64.zip"] = std::string(64, 'A');
  try {
    ModelStore(settings_).download_server_binary();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "checksum mismatch for llama-b9-bin-ubuntu-x64.zip (expected " +
                                         std::string(64, 'a') + ", got " + good +
                                         ") — the download was removed; re-run to retry.");
  }
  expect_untouched();

  offer("llama-b9-bin-ubuntu-x64.zip", {{"bin/other", AE_IFREG, "x", 0755}});
  try {
    ModelStore(settings_).download_server_binary();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), install_hint("linux"));
  }
  expect_untouched();
}

TEST_F(ServerInstall, HostileArchivesLeaveBinUnchanged) {
  const Entry program{"pkg/llama-server", AE_IFREG, "#!/bin/sh\n", 0755};
  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Row> rows = {
      {"dot-dot entry", {program, {"pkg/../../escaped", AE_IFREG, "x"}}},
      {"absolute link", {program, {"pkg/passwd", AE_IFLNK, "/etc/passwd"}}},
      {"climbing link", {program, {"pkg/up", AE_IFLNK, "../../outside"}}},
      {"link then climb", {program, {"pkg/a", AE_IFLNK, "."}, {"pkg/b", AE_IFLNK, "a/../.."}}},
      {"write through a link", {{"pkg", AE_IFLNK, "/tmp"}, program}},
      {"hard link outside", {program, {"pkg/h", AE_IFREG, "/etc/passwd", 0644, true}}},
      {"hard link climbing", {program, {"pkg/h", AE_IFREG, "../x", 0644, true}}},
      {"fifo", {program, {"pkg/fifo", AE_IFIFO}}},
      {"device", {program, {"pkg/null", AE_IFCHR}}},
  };
  for (const bool zip : {false, true}) {
    for (const Row& row : rows) {
      if (zip && (std::string(row.name) == "fifo" || std::string(row.name) == "device" ||
                  std::string(row.name).rfind("hard link", 0) == 0))
        continue;  // zip cannot carry these
      SCOPED_TRACE(std::string(row.name) + (zip ? " (zip)" : " (tar)"));
      const std::string name = zip ? "llama-b9-bin-ubuntu-x64.zip" : "llama-b9-bin-ubuntu-x64.tar.gz";
      offer(name, row.entries);
      EXPECT_THROW(ModelStore(settings_).download_server_binary(), std::runtime_error);
      expect_untouched();
      EXPECT_FALSE(fs::exists(kestrove::testing::home() / "escaped"));
      EXPECT_FALSE(fs::exists(kestrove::testing::home() / "outside"));
    }
  }
}

TEST_F(ServerInstall, LeadingSlashesAreDroppedAndAHardLinkInsideIsKept) {
  offer("llama-b9-bin-ubuntu-x64.tar.gz",
        {{"/opt/llama/llama-server", AE_IFREG, "#!/bin/sh\n", 0755},
         {"/opt/llama/llama-server-copy", AE_IFREG, "/opt/llama/llama-server", 0644, true}});
  const fs::path program = ModelStore(settings_).download_server_binary();
  EXPECT_EQ(read(program), "#!/bin/sh\n");
  EXPECT_EQ(read(bin() / "llama-server-copy"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists("/opt/llama/llama-server"));
}

TEST(FindServer, NamedPathThenBinThenSearchPath) {
  const fs::path home = kestrove::testing::home();
  OfflineSettings s;
  s.home = home / "h";
  s.models = builtin_models();
  ModelStore store(s);
  const fs::path own = s.home / "bin" / "llama-server";
  kestrove::testing::write_text(own, "x");
  const fs::path named = home / "named-server";
  kestrove::testing::write_text(named, "x");
  kestrove::testing::ScopedEnv env;
  env.set("KESTROVE_LLAMA_SERVER", named.c_str());
  EXPECT_EQ(store.find_server_binary(), named);
  env.set("KESTROVE_LLAMA_SERVER", (home / "missing").c_str());
  EXPECT_EQ(store.find_server_binary(), own);
  fs::remove(own);
  env.set("PATH", (home / "nothing").c_str());
  EXPECT_FALSE(store.find_server_binary());
}

TEST(Settings, UserFileOverridesTheTableAndDigests) {
  const fs::path file = kestrove::testing::home() / ".kestrove" / "settings.json";
  kestrove::testing::write_text(
      file, R"({"offline": {"hub_base": "http://127.0.0.1:9/hub",
                 "server_digests": {"a.zip": ")" + std::string(64, 'F') + R"(", "b.zip": "short"},
                 "models": {"qwen2.5-vl-3b": {"size": 12, "sha256": ")" + std::string(64, 'e') +
                     R"(", "filename": "../x", "mmproj": {"size": 7}},
                            "nope": {"size": 1}}}})");
  const OfflineSettings s = load_offline_settings();
  EXPECT_EQ(s.hub_base, "http://127.0.0.1:9/hub");
  EXPECT_EQ(s.release_api_base, std::string(DEFAULT_RELEASE_API_BASE));
  EXPECT_EQ(s.server_digests, (std::map<std::string, std::string>{{"a.zip", std::string(64, 'f')}}));
  ModelStore store(s);
  const ModelSpec& vl = store.spec_for("qwen2.5-vl-3b");
  EXPECT_EQ(vl.size, 12u);
  EXPECT_EQ(vl.sha256, std::string(64, 'e'));
  EXPECT_EQ(vl.filename, "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf");  // a name that climbs is ignored
  EXPECT_EQ(vl.mmproj->size, 7u);
  EXPECT_EQ(store.total_size("qwen2.5-vl-3b"), 19u);
  EXPECT_EQ(store.spec_for("local").size, 4683074240ULL);
}

}  // namespace
}  // namespace kestrove::offline
