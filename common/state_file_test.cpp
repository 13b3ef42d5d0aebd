// ctest-label: common.files
#include "common/state_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::home;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

// Every kind of thing that can stand in a state file's place is named with
// what is wrong with it, and none is waited on or read through.
TEST(StateFile, WhatCannotBeReadIsNamed) {
  const fs::path file = home() / "state.json";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"folder", [&] { fs::create_directories(file / "inside"); }, "it is not a regular file"},
      {"device link", [&] { fs::create_symlink("/dev/zero", file); }, "it is not a regular file"},
      {"sparse 2 GiB",
       [&] {
         write_text(file, "{}");
         fs::resize_file(file, std::uintmax_t{2} << 30);
       },
       "it is larger than 1 MiB"},
      {"link loop", [&] { fs::create_symlink(file, file); }, "it cannot be read: Too many levels of symbolic links"},
      {"dangling link", [&] { fs::create_symlink(home() / "gone", file); },
       "it cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    std::string text, error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(read_file_capped(file, text, 1 << 20, &error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(read_failure_words(file, error, 1 << 20), c.words) << error;
  }
  EXPECT_EQ(read_failure_words(file, file.string() + " is larger than 65536 bytes", 64 << 10),
            "it is larger than 64 KiB");
  EXPECT_EQ(read_failure_words(file, file.string() + " is larger than 1000 bytes", 1000),
            "it is larger than 1000 bytes");
}

// What is kept aside is the thing itself (a link stays a link, a FIFO a
// FIFO), under a name of its own each time; nothing is ever written over.
TEST(StateFile, KeptAsideUnderANameOfItsOwn) {
  const fs::path file = home() / "state.json";
  std::vector<fs::path> kept;
  write_text(file, "first");
  auto a = keep_aside(file);
  ASSERT_TRUE(a);
  kept.push_back(*a);
  fs::create_symlink("/dev/zero", file);
  auto b = keep_aside(file);
  ASSERT_TRUE(b);
  kept.push_back(*b);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto c = keep_aside(file);
  ASSERT_TRUE(c);
  kept.push_back(*c);

  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  for (const fs::path& p : kept) {
    EXPECT_EQ(p.parent_path(), file.parent_path());
    EXPECT_TRUE(p.filename().string().starts_with("state.json.broken-")) << p;
  }
  EXPECT_NE(kept[0], kept[1]);
  EXPECT_NE(kept[1], kept[2]);
  EXPECT_NE(kept[0], kept[2]);
  EXPECT_EQ(read_text(kept[0]), "first");
  EXPECT_TRUE(fs::is_symlink(kept[1]));
  EXPECT_EQ(fs::read_symlink(kept[1]), "/dev/zero");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept[2])));

  std::string error;
  EXPECT_FALSE(keep_aside(file, &error));  // nothing there
  EXPECT_FALSE(error.empty());
}

// A file read only for its start is read no further, whatever its size.
TEST(StateFile, HeadReadsStopAtTheBound) {
  const fs::path file = home() / "big.jsonl";
  write_text(file, "{\"a\":1}\n");
  fs::resize_file(file, std::uintmax_t{2} << 30);
  std::string head;
  ASSERT_TRUE(read_file_head(file, head, 4096));
  EXPECT_EQ(head.size(), 4096u);
  EXPECT_TRUE(head.starts_with("{\"a\":1}\n"));
  write_text(file, "short");
  ASSERT_TRUE(read_file_head(file, head, 4096));
  EXPECT_EQ(head, "short");
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::string error;
  EXPECT_FALSE(read_file_head(file, head, 4096, &error));  // refused, not waited on
  EXPECT_EQ(error, file.string() + " is not a regular file");
}

}  // namespace
}  // namespace kestrove::common
