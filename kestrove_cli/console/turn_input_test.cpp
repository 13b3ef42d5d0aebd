// ctest-label: console.inline
// What is typed while an inline turn runs: one entry for the composer,
// never a line per Enter or per pasted line, and never an answer to a
// question that appears afterwards.
#include "kestrove_cli/console/turn_input.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrove::console {
namespace {

using namespace std::chrono_literals;
using termkit::Event;
using termkit::KeyEvent;
using termkit::PasteEvent;

KeyEvent key(std::string name, std::string ch = {}) {
  KeyEvent k;
  k.key = std::move(name);
  if (!ch.empty()) k.character = std::move(ch);
  return k;
}
KeyEvent ch(const std::string& c) { return key(c == " " ? "space" : c, c); }

TEST(TypedAhead, KeysAndPastesMakeOneEntry) {
  const struct {
    const char* name;
    std::vector<Event> events;
    std::string text;
    bool sent;
  } cases[] = {
      {"typed, not sent", {ch("h"), ch("i")}, "hi", false},
      {"typed and sent", {ch("h"), ch("i"), key("enter")}, "hi", true},
      {"a paste of many lines stays one text", {PasteEvent{"one\r\ntwo\rthree\nfour"}}, "one\ntwo\nthree\nfour", false},
      {"a paste is not sent by its own line breaks", {ch("a"), PasteEvent{"x\r"}}, "ax\n", false},
      {"text after a sent line joins it", {ch("a"), key("enter"), ch("b")}, "a\nb", false},
      {"enter then more then enter", {ch("a"), key("enter"), PasteEvent{"p"}, key("enter")}, "a\np", true},
      {"backspace takes a whole character", {ch("a"), ch("é"), key("backspace")}, "a", false},
      {"backspace after enter takes the enter", {ch("a"), key("enter"), key("backspace")}, "a", false},
      {"enter on nothing sends nothing", {key("enter")}, "", false},
      {"ctrl+u empties", {ch("a"), key("enter"), key("ctrl+u")}, "", false},
      {"other keys are ignored", {key("up"), key("ctrl+a"), key("escape"), ch("z")}, "z", false},
      {"shift+enter is a line break", {ch("a"), key("shift+enter"), ch("b")}, "a\nb", false},
  };
  for (const auto& c : cases) {
    TypedAheadBuilder b;
    for (const Event& e : c.events) b.add(e);
    const TypedAhead got = b.take();
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.sent, c.sent) << c.name;
    EXPECT_TRUE(b.empty()) << c.name;
  }
}

// A pseudo-terminal pair: the program's side (slave) in line mode with
// echo, as a shell leaves it, and the keyboard's side (master).
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void type(const std::string& bytes) const { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  termios mode() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  // Waits until the program's side can read (the typed bytes crossed).
  bool readable(std::chrono::milliseconds limit = 10s) const {
    pollfd p{slave, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
};

TEST(TurnInput, GathersTheTurnsKeysUnechoedAndPutsTheTerminalBack) {
  Pty pty;
  const termios before = pty.mode();
  {
    TurnInput input(pty.slave);
    ASSERT_TRUE(input.active());
    const termios during = pty.mode();
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl+C must still interrupt the turn";
    // A long bracketed paste with line breaks, then Enter.
    std::string paste = "\x1b[200~";
    for (int i = 1; i <= 300; ++i) paste += "line " + std::to_string(i) + "\r";
    paste += "\x1b[201~";
    pty.type("look: " + paste + "\r");
    std::string want = "look: ";
    for (int i = 1; i <= 300; ++i) want += "line " + std::to_string(i) + "\n";
    TypedAhead got;
    for (int round = 0; round < 400 && got.text.size() < want.size(); ++round) {
      input.pump(25ms);
      TypedAhead more = input.take();
      got.text += more.text;
      got.sent = more.sent;
    }
    EXPECT_EQ(got.text, want);
    EXPECT_TRUE(got.sent);
  }
  const termios after = pty.mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TurnInput, AQuestionIsNotAnsweredByKeysTypedBeforeOrWhileItAppears) {
  Pty pty;
  TurnInput input(pty.slave);
  ASSERT_TRUE(input.active());
  pty.type("yes\r");  // typed during the turn, before the question
  ASSERT_TRUE(pty.readable());
  std::string line;
  {
    TurnInput::Question q(input);
    // While the question settles, a key comes: it joins the entry too.
    pty.type("y");
    q.settle(200ms);
    EXPECT_TRUE(pty.mode().c_lflag & ICANON) << "the answer is read as a line";
    EXPECT_TRUE(pty.mode().c_lflag & ECHO);
    pty.type("n\n");
    ASSERT_TRUE(pty.readable());
    char buf[64];
    const ssize_t n = ::read(pty.slave, buf, sizeof buf);
    ASSERT_GT(n, 0);
    line.assign(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(line, "n\n") << "only the key after the grace answers";
  EXPECT_FALSE(pty.mode().c_lflag & ICANON) << "the turn's mode is back";
  const TypedAhead kept = input.take();
  EXPECT_EQ(kept.text, "yes\ny");
  EXPECT_FALSE(kept.sent);
}

TEST(TurnInput, DoesNothingWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    TurnInput input(fds[0]);
    EXPECT_FALSE(input.active());
    ASSERT_EQ(::write(fds[1], "abc\n", 4), 4);
    input.pump(1ms);
    EXPECT_TRUE(input.take().text.empty());
  }
  char buf[8];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 4) << "the bytes stay for whoever reads the pipe";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestrove::console
