// ctest-label: termkit.line_editor
// The line editor on a real pseudo-terminal: keys typed, type-ahead kept,
// an entry handed over from another thread, the terminal's modes restored.
#include "kestrove_cli/termkit/line_editor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace kestrove::termkit {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the editor opens the follower by name, the test types
// on the leader and drains what the editor draws.
class Pty {
 public:
  Pty() {
    leader_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (leader_ < 0 || ::grantpt(leader_) != 0 || ::unlockpt(leader_) != 0) return;
    name_ = ::ptsname(leader_);
    // Held open so the follower keeps its settings between the editor's reads.
    follower_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
    drain_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{leader_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          const ssize_t n = ::read(leader_, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard lock(mu_);
          screen_.append(buf, static_cast<std::size_t>(n));
        }
      }
    });
  }
  ~Pty() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    if (follower_ >= 0) ::close(follower_);
    if (leader_ >= 0) ::close(leader_);
  }
  bool ok() const { return follower_ >= 0; }
  void set_size(unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(leader_, TIOCSWINSZ, &ws);
  }
  const std::string& name() const { return name_; }
  void type(const std::string& keys) { (void)!::write(leader_, keys.data(), keys.size()); }
  std::string screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }
  termios settings() const {
    termios t{};
    ::tcgetattr(follower_, &t);
    return t;
  }
  // Waits until the editor has drawn text after the first `from` bytes.
  bool wait_for(const std::string& text, std::size_t from = 0) {
    for (int i = 0; i < 400; ++i) {
      const std::string s = screen();
      if (s.size() > from && s.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int leader_ = -1;
  int follower_ = -1;
  std::string name_;
  std::thread drain_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string screen_;
};

TEST(LineEditor, ReadsKeysAndRestoresTheTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios before = pty.settings();
  LineEditor editor(pty.name());
  editor.input().set_prompt(StyledText("> "));
  editor.input().set_toolbar([] { return StyledText(" the toolbar"); });
  auto read = std::async(std::launch::async, [&] { return editor.read(); });
  if (!pty.wait_for(" the toolbar")) {
    editor.post_remote("");  // ends the read, so the test does not hang
    FAIL() << pty.screen();
  }
  pty.type("hel");
  pty.type("lo\x7f\x7f");  // backspace
  pty.type("p\r");
  const ReadOutcome out = read.get();
  EXPECT_EQ(out.end, ReadEnd::line);
  EXPECT_EQ(out.text, "help");
  const termios after = pty.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);

  // Ctrl+C discards, Ctrl+D on an empty entry ends the input. (Typed once
  // the editor has drawn: before that the terminal is in its ordinary
  // mode, where these two keys are not characters.)
  std::size_t seen = pty.screen().size();
  read = std::async(std::launch::async, [&] { return editor.read(); });
  if (!pty.wait_for(" the toolbar", seen)) {
    editor.post_remote("");  // ends the read, so the test does not hang
    FAIL() << pty.screen();
  }
  pty.type("draft\x03");
  EXPECT_EQ(read.get().end, ReadEnd::interrupted);
  seen = pty.screen().size();
  read = std::async(std::launch::async, [&] { return editor.read(); });
  if (!pty.wait_for(" the toolbar", seen)) {
    editor.post_remote("");  // ends the read, so the test does not hang
    FAIL() << pty.screen();
  }
  pty.type("\x04");
  EXPECT_EQ(read.get().end, ReadEnd::eof);
}

TEST(LineEditor, KeepsWhatWasTypedBeforeTheRead) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Typed while something else ran: the terminal was in its ordinary mode,
  // so Enter arrives as a line feed.
  pty.type("typed ahead\r");
  std::this_thread::sleep_for(50ms);
  LineEditor editor(pty.name());
  const ReadOutcome out = editor.read();
  EXPECT_EQ(out.end, ReadEnd::line);
  EXPECT_EQ(out.text, "typed ahead");
}

TEST(LineEditor, RemoteEntriesOnlyWhileReading) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  LineEditor editor(pty.name());
  editor.input().set_toolbar([] { return StyledText(" bar"); });
  EXPECT_FALSE(editor.post_remote("too early"));
  auto read = std::async(std::launch::async, [&] { return editor.read(); });
  if (!pty.wait_for(" bar")) {
    editor.post_remote("");  // ends the read, so the test does not hang
    FAIL() << pty.screen();
  }
  pty.type("half typed");
  std::this_thread::sleep_for(50ms);
  std::thread other([&] { EXPECT_TRUE(editor.post_remote("from afar")); });
  other.join();
  const ReadOutcome out = read.get();
  EXPECT_EQ(out.end, ReadEnd::remote);
  EXPECT_EQ(out.text, "from afar");
  EXPECT_FALSE(editor.post_remote("too late"));
}

}  // namespace
}  // namespace kestrove::termkit

namespace kestrove::termkit {
namespace {

TEST(LineEditor, QueuedEntriesWaitForTheNextReadInOrder) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  LineEditor editor(pty.name());
  editor.input().set_toolbar([] { return StyledText(" bar"); });
  // Queued while nobody reads (a turn runs): kept, and answered one per
  // read, oldest first, without waiting for a key.
  editor.queue_remote("first");
  editor.queue_remote("second");
  EXPECT_EQ(editor.queued_remote(), 2u);
  for (const char* expected : {"first", "second"}) {
    const ReadOutcome out = editor.read();
    EXPECT_EQ(out.end, ReadEnd::remote);
    EXPECT_EQ(out.text, expected);
  }
  EXPECT_EQ(editor.queued_remote(), 0u);
  // Queued during a read: it ends that read.
  auto read = std::async(std::launch::async, [&] { return editor.read(); });
  if (!pty.wait_for(" bar")) {
    editor.post_remote("");
    FAIL() << pty.screen();
  }
  std::thread other([&] { editor.queue_remote("while reading"); });
  other.join();
  const ReadOutcome out = read.get();
  EXPECT_EQ(out.end, ReadEnd::remote);
  EXPECT_EQ(out.text, "while reading");
}

TEST(LineEditor, ALongEntryCostsWhatTheScreenShowsNotItsLength) {
  // An entry of hundreds of lines (a paste kept from a turn): its frames
  // write what fits on the screen, Enter writes next to nothing, and the
  // next entry starts empty, drawn from nothing of the old one.
  Pty pty;
  ASSERT_TRUE(pty.ok());
  pty.set_size(80, 24);
  LineEditor editor(pty.name());
  editor.input().set_prompt(StyledText("> "));
  editor.input().set_toolbar([] { return StyledText(" the toolbar"); });
  std::string entry;
  for (int i = 0; i < 400; ++i) entry += "pasted line " + std::to_string(i) + " of the long entry\n";
  entry += "the end";
  // Screenfuls in bytes: 24 rows of 80 cells and their escapes.
  const std::size_t screenful = 24 * 100;
  ASSERT_GT(entry.size(), 5 * screenful);

  editor.preset(entry);
  auto read = std::async(std::launch::async, [&] { return editor.read(); });
  if (!pty.wait_for(" the toolbar")) {
    editor.post_remote("");
    FAIL() << pty.screen();
  }
  const std::size_t drawn = pty.screen().size();
  EXPECT_LT(drawn, screenful);
  pty.type("\r");
  const ReadOutcome out = read.get();
  EXPECT_EQ(out.end, ReadEnd::line);
  EXPECT_EQ(out.text, entry);

  read = std::async(std::launch::async, [&] { return editor.read(); });
  if (!pty.wait_for(" the toolbar", drawn + 1)) {
    editor.post_remote("");
    FAIL() << pty.screen().substr(drawn);
  }
  pty.type("next\r");
  const ReadOutcome next = read.get();
  EXPECT_EQ(next.text, "next");
  // Enter, the erase, and the fresh entry's frames: a few hundred bytes.
  const std::string after = pty.screen().substr(drawn);
  EXPECT_LT(after.size(), screenful / 2);
  EXPECT_EQ(after.find("pasted line"), std::string::npos) << after;
}

}  // namespace
}  // namespace kestrove::termkit
