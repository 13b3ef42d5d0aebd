// ctest-label: cli.commands
#include "kestrove_cli/cli/models_cmd.hpp"

#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrove_cli/cli/cli_test_support.hpp"
#include "kestrove_cli/offline/local_models.hpp"
#include "kestrove_cli/offline/offline_test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using offline::testing::FileServer;
using namespace std::chrono_literals;

// A memory stream for the progress line and the path answer.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_;
};

const std::string REV(40, 'c');

// The built-in table with two models pointed at small files on a loopback
// hub; the third stays at its real size and is never downloaded.
class ModelsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    small_ = std::string(3000, 'x');
    server_.put("acme/a/resolve/" + REV + "/a.gguf", small_);
    server_.put("acme/b/resolve/" + REV + "/b.gguf", small_);
    offline::OfflineSettings s;
    s.home = kestrove::testing::home() / "offline";
    s.hub_base = server_.base() + "/files/";
    s.release_api_base = server_.base();
    s.models = offline::builtin_models();
    for (auto& [id, entry] : s.models) {
      if (id == "qwen2.5-vl-3b") continue;
      entry.repo = id == "qwen2.5-7b" ? "acme/a" : "acme/b";
      entry.revision = REV;
      entry.filename = id == "qwen2.5-7b" ? "a.gguf" : "b.gguf";
      entry.sha256 = offline::testing::sha256_hex(small_);
      entry.size = small_.size();
      entry.mmproj.reset();
    }
    s.download.piece = 1000;
    s.download.timeout = 5000ms;
    store_ = std::make_unique<offline::ModelStore>(s);
    env_.set("KESTROVE_LLAMA_SERVER", nullptr);
    env_.set("PATH", "/nonexistent");
  }
  void TearDown() override { env_.set("PATH", path_.c_str()); }

  int run(const std::vector<std::string>& args) {
    return models_cmd(args, con_.console, *store_, {progress_.file(), out_.file(), [this] { return now_; }, {}});
  }

  std::string path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  testing::ScopedEnv env_;
  FileServer server_;
  std::string small_;
  std::unique_ptr<offline::ModelStore> store_;
  testing::FakeConsole con_;
  Capture progress_, out_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ModelsCommand, ListPathRemoveAndUsage) {
  EXPECT_EQ(run({}), 0);
  const std::string listing = con_.text();
  EXPECT_NE(listing.find("qwen2.5-7b — Qwen2.5-7B Instruct · Q4_K_M · offline  (0.0 GB · not downloaded)\n"
                         "  Apache-2.0 · " +
                         store_->model_path("qwen2.5-7b").string() + "\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("qwen2.5-vl-3b — Qwen2.5-VL-3B Instruct · Q4_K_M · offline · vision  (2.8 GB · not "
                         "downloaded)"),
            std::string::npos)
      << listing;
  EXPECT_LT(listing.find("qwen2.5-7b"), listing.find("qwen2.5-3b"));

  EXPECT_EQ(run({"path"}), 0);
  EXPECT_EQ(out_.text(), store_->model_path("qwen2.5-7b").string() + "\n");
  EXPECT_EQ(run({"path", "nope"}), 1);
  EXPECT_EQ(run({"rm", "nope"}), 1);
  EXPECT_EQ(run({"pull", "nope"}), 1);
  EXPECT_NE(con_.text().find("Unknown local model: nope\n"), std::string::npos) << con_.text();

  EXPECT_EQ(run({"rm"}), 0);
  EXPECT_NE(con_.text().find("nothing to remove\n"), std::string::npos);

  EXPECT_EQ(run({"frob"}), 0);
  EXPECT_NE(con_.text().find("kestrove models <list|pull|rm|path> [model-id]\nlist — show models & download "
                             "state · pull — download · rm — delete the local file · path — print the on-disk "
                             "path\n"),
            std::string::npos)
      << con_.text();
}

TEST_F(ModelsCommand, PullOneThenAll) {
  EXPECT_EQ(run({"pull"}), 0);
  const fs::path a = store_->model_path("qwen2.5-7b");
  EXPECT_EQ(kestrove::testing::read_text(a), small_);
  std::string text = con_.text();
  EXPECT_NE(text.find("Downloading Qwen2.5-7B Instruct · Q4_K_M · offline (~0.0 GB) from Hugging Face…\n"
                      "done — " + a.string() + "\n"),
            std::string::npos)
      << text;
  // The clock stood still: the first and the last call are written.
  EXPECT_EQ(progress_.text(), "\r  0.00/0.00 GB (33%)\r  0.00/0.00 GB (100%)\n");

  EXPECT_EQ(run({"pull", "local"}), 0);
  EXPECT_NE(con_.text().find("qwen2.5-7b already downloaded — " + a.string()), std::string::npos);
  EXPECT_EQ(run({"rm", "local"}), 0);
  EXPECT_NE(con_.text().find("removed\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(a));

  // "all": each model in turn; a failure is reported and the next goes on.
  run({"pull", "qwen2.5-3b"});
  server_.set_mode(FileServer::Mode::error_status, 0, 503);
  EXPECT_EQ(run({"pull", "all"}), 1);
  text = con_.text();
  const auto at = text.find("Downloading qwen2.5-7b (~0.0 GB)…");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("qwen2.5-7b download failed: ", at), std::string::npos) << text;
  EXPECT_NE(text.find("qwen2.5-3b already downloaded\n", at), std::string::npos);
  EXPECT_NE(text.find("Downloading qwen2.5-vl-3b (~2.8 GB)…", at), std::string::npos);
  EXPECT_NE(text.find("Downloading llama-server (llama.cpp engine)…\nllama-server download failed: ", at),
            std::string::npos)
      << text;

  // A model server in place is not fetched again.
  const fs::path server = kestrove::testing::home() / "llama-server";
  kestrove::testing::write_text(server, "#!/bin/sh\n");
  fs::permissions(server, fs::perms::owner_all);
  env_.set("KESTROVE_LLAMA_SERVER", server.c_str());
  run({"pull", "all"});
  EXPECT_NE(con_.text().find("llama-server already present\n"), std::string::npos);
}

TEST(ProgressLineTest, ThrottledToTwoAWriteASecond) {
  Capture out;
  std::chrono::steady_clock::time_point now{};
  ProgressLine all(out.file(), "m", [&] { return now; });
  all(1, 0);  // no total: nothing
  all(250'000'000, 1'000'000'000);
  now += 499ms;
  all(500'000'000, 1'000'000'000);  // too soon
  now += 1ms;
  all(625'000'000, 1'000'000'000);
  now += 1ms;
  all(1'000'000'000, 1'000'000'000);  // the end is always written
  EXPECT_EQ(out.text(),
            "\r  m: 0.25/1.00 GB (25%)   \r  m: 0.62/1.00 GB (62%)   \r  m: 1.00/1.00 GB (100%)   ");
}

}  // namespace
}  // namespace kestrove::cli
