// ctest-label: console.helpers
#include "kestrove_cli/console/prompt_history.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/support/test_env.hpp"

namespace kestrove::console {
namespace {

using Entries = std::vector<std::string>;

TEST(PromptHistory, AppendWritesOneEscapedLinePerNewPrompt) {
  append_history("fix it");
  append_history("  fix it \n");  // trimmed, equal to the newest: dropped
  append_history("   ");
  append_history("line one\nline two");
  append_history("caf\xC3\xA9 \xF0\x9F\x98\x80");
  append_history("fix it");  // not the newest any more
  EXPECT_EQ(testing::read_text(history_file()),
            "\"fix it\"\n"
            "\"line one\\nline two\"\n"
            "\"caf\\u00e9 \\ud83d\\ude00\"\n"
            "\"fix it\"\n");
  EXPECT_EQ(load_history(),
            (Entries{"fix it", "line one\nline two", "caf\xC3\xA9 \xF0\x9F\x98\x80", "fix it"}));
}

TEST(PromptHistory, LoadReadsForeignLinesAndKeepsTheNewest) {
  struct Case {
    const char* what;
    std::string file;
    std::size_t limit;
    Entries want;
  };
  const Case cases[] = {
      {"plain words and skipped values",
       "plain words\n5\n\"\"\n   \n{\"a\":1}\n\"x\"\n  \"y\"  \n", 1000,
       {"plain words", "x", "y"}},
      {"newest kept", "\"1\"\n\"2\"\n\"3\"\n\"4\"\n", 2, {"3", "4"}},
      {"no final line break", "\"a\"\n\"b\"", 1000, {"a", "b"}},
      {"not UTF-8", "\"a\"\n\xFF\n", 1000, {}},
  };
  for (const Case& c : cases) {
    testing::write_text(history_file(), c.file);
    EXPECT_EQ(load_history(c.limit), c.want) << c.what;
  }
  std::filesystem::remove(history_file());
  EXPECT_TRUE(load_history().empty());
}

TEST(PromptHistory, RepeatCheckLooksAtTheNewestEntryOnly) {
  // Lines that are no entry at the end are passed over; a long older
  // history is not what decides.
  std::string file;
  for (int i = 0; i < 5000; ++i) file += "\"entry " + std::to_string(i) + "\"\n";
  file += "\"" + std::string(20000, 'z') + "\"\n5\n\n";
  testing::write_text(history_file(), file);
  append_history(std::string(20000, 'z'));
  EXPECT_EQ(testing::read_text(history_file()), file);
  append_history("entry 4999");
  EXPECT_EQ(load_history().back(), "entry 4999");
  EXPECT_EQ(load_history().size(), MAX_HISTORY_ENTRIES);
}

// Something other than a file in the history's place is passed over at
// once, not waited on; a huge (here sparse) file costs only its end.
TEST(PromptHistory, AFifoOrAHugeFileDoesNotHoldThePrompt) {
  namespace fs = std::filesystem;
  fs::create_directories(history_file().parent_path());
  ASSERT_EQ(::mkfifo(history_file().c_str(), 0600), 0);
  append_history("first");
  EXPECT_TRUE(load_history().empty());
  EXPECT_TRUE(fs::is_fifo(history_file()));
  fs::remove(history_file());

  testing::write_text(history_file(), "\"old\"\n");
  fs::resize_file(history_file(), std::uintmax_t{2} << 30);
  {
    std::ofstream out(history_file(), std::ios::app | std::ios::binary);
    out << "\n\"a\"\n\"b\"\n";
  }
  EXPECT_EQ(load_history(), (Entries{"a", "b"}));
  const auto size = fs::file_size(history_file());
  append_history("b");  // the newest entry: nothing added
  EXPECT_EQ(fs::file_size(history_file()), size);
  append_history("c");
  EXPECT_EQ(load_history(), (Entries{"a", "b", "c"}));
}

TEST(PromptHistory, MissingStateFolderIsCreated) {
  std::filesystem::remove_all(history_file().parent_path());
  append_history("first");
  EXPECT_EQ(load_history(), Entries{"first"});
}

}  // namespace
}  // namespace kestrove::console
