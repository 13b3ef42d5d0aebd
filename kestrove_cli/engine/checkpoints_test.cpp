// ctest-label: engine.agent
#include "kestrove_cli/engine/checkpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "common/paths.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using testing::make_dir;
using testing::read_text;
using testing::write_text;

TEST(CheckpointStore, UndoPutsBackWhatEachChangeFound) {
  fs::path dir = make_dir("work");
  write_text(dir / "old.txt", "before\n");
  CheckpointStore store;
  EXPECT_EQ(store.undo(), std::nullopt);

  store.snapshot({dir / "new.txt"}, "write_file new.txt");
  write_text(dir / "new.txt", "created");
  store.snapshot({dir / "old.txt"}, "edit_file old.txt");
  write_text(dir / "old.txt", "after\n");
  // A file recorded as absent that is already gone again is still "removed".
  store.snapshot({dir / "gone.txt"}, "write_file gone.txt");
  EXPECT_EQ(store.size(), 3u);

  EXPECT_EQ(store.undo(), "Undid: write_file gone.txt — removed gone.txt");
  EXPECT_EQ(store.undo(), "Undid: edit_file old.txt — restored old.txt");
  EXPECT_EQ(read_text(dir / "old.txt"), "before\n");
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
  EXPECT_EQ(store.undo(), "Undid: write_file new.txt — removed new.txt");
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.undo(), std::nullopt);
}

TEST(CheckpointStore, BinaryBytesModeAndLinksSurvive) {
  fs::path dir = make_dir("work");
  const std::string bytes("\0\xff\x01zz\r\n", 7);
  write_text(dir / "real.bin", bytes);
  ::chmod((dir / "real.bin").c_str(), 0640);
  fs::create_symlink("real.bin", dir / "link.bin");

  CheckpointStore store;
  store.snapshot({dir / "link.bin", dir / "link.bin"}, "write_file link.bin");
  fs::remove(dir / "real.bin");  // the change replaced it by a new file
  write_text(dir / "real.bin", "changed");
  ::chmod((dir / "real.bin").c_str(), 0600);

  EXPECT_EQ(store.undo(), "Undid: write_file link.bin — restored link.bin");
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(read_text(dir / "real.bin"), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file's current bits are kept

  // Removed since: it comes back with the bits it had when recorded.
  store.snapshot({dir / "real.bin"}, "edit_file real.bin");
  fs::remove(dir / "real.bin");
  EXPECT_EQ(store.undo(), "Undid: edit_file real.bin — restored real.bin");
  ASSERT_EQ(::stat((dir / "real.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CheckpointStore, FailuresAreNotedPerFileAndTheCheckpointIsGone) {
  fs::path dir = make_dir("work");
  write_text(dir / "sub" / "a.txt", "A");
  write_text(dir / "b.txt", "B");
  fs::create_directory(dir / "folder");

  CheckpointStore store;
  store.snapshot({dir / "sub" / "a.txt", dir / "folder", dir / "b.txt"}, "multi_edit x");
  // The folder of a.txt became a file: writing a.txt back cannot work.
  fs::remove_all(dir / "sub");
  write_text(dir / "sub", "not a folder");
  write_text(dir / "b.txt", "changed");

  auto summary = store.undo();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->rfind("Undid: multi_edit x — failed a.txt: ", 0), 0u) << *summary;
  // Something that was no regular file is never removed or overwritten.
  EXPECT_NE(summary->find(", failed folder: its content before the change could not be read "
                          "(not a regular file), restored b.txt"),
            std::string::npos)
      << *summary;
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(read_text(dir / "b.txt"), "B");
  EXPECT_EQ(store.size(), 0u);
}

// The size of the file open in this process whose path lies in dir (the
// store's unnamed file shows there as "<dir>/#<n> (deleted)"), or -1.
long long open_file_size_under(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind(dir.string() + "/", 0) != 0) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

// The recorded bytes wait on disk, not in memory: the kernel shows the
// store's file in the checkpoint folder, unnamed, growing with each record
// and cut back by each undo.
TEST(CheckpointStore, RecordedBytesWaitInAnUnnamedFile) {
  fs::path dir = make_dir("work");
  const std::string big(300000, 'x');
  write_text(dir / "big.txt", big);
  write_text(dir / "small.txt", "s");
  const fs::path folder = fs::weakly_canonical(kestrove::common::state_dir() / "checkpoints");
  {
    CheckpointStore store;
    store.snapshot({dir / "big.txt"}, "edit_file big.txt");
    write_text(dir / "big.txt", "edited");
    store.snapshot({dir / "small.txt", dir / "big.txt"}, "multi big");
    write_text(dir / "small.txt", "S");
    EXPECT_EQ(open_file_size_under(folder), static_cast<long long>(big.size() + 1 + 6));
    EXPECT_TRUE(fs::is_empty(folder)) << "the store's file has no name";

    EXPECT_EQ(store.undo(), "Undid: multi big — restored small.txt, restored big.txt");
    EXPECT_EQ(read_text(dir / "small.txt"), "s");
    EXPECT_EQ(open_file_size_under(folder), static_cast<long long>(big.size()));
    EXPECT_EQ(store.undo(), "Undid: edit_file big.txt — restored big.txt");
    EXPECT_EQ(read_text(dir / "big.txt"), big);
    EXPECT_EQ(open_file_size_under(folder), 0);
  }
  EXPECT_EQ(open_file_size_under(folder), -1) << "the file goes with its store";
}

}  // namespace
}  // namespace kestrove::engine
