#include "kestrove_cli/termkit/input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrove::termkit {
namespace {

// One line per event, so that a table can say what a sequence decodes to.
std::string show(const std::vector<Event>& events) {
  std::string out;
  for (const Event& ev : events) {
    if (!out.empty()) out += " | ";
    if (auto* k = std::get_if<KeyEvent>(&ev)) {
      out += k->key;
      if (k->kind == KeyKind::repeat) out += " (repeat)";
      if (k->kind == KeyKind::release) out += " (release)";
      if (k->character) out += " '" + *k->character + "'";
    } else if (auto* m = std::get_if<MouseEvent>(&ev)) {
      static const char* buttons[] = {"none", "left", "middle", "right", "wheel_up",
                                      "wheel_down", "wheel_left", "wheel_right", "other"};
      static const char* actions[] = {"press", "release", "motion"};
      out += std::string("mouse ") + buttons[static_cast<int>(m->button)] + " " +
             actions[static_cast<int>(m->action)] + " " + std::to_string(m->x) + "," +
             std::to_string(m->y);
      if (m->shift) out += " shift";
      if (m->alt) out += " alt";
      if (m->ctrl) out += " ctrl";
    } else if (auto* p = std::get_if<PasteEvent>(&ev)) {
      out += "paste [" + p->text + "]";
    } else if (auto* f = std::get_if<FocusEvent>(&ev)) {
      out += f->gained ? "focus in" : "focus out";
    }
  }
  return out;
}

std::string decode_whole(std::string_view bytes) {
  InputDecoder d;
  auto events = d.feed(bytes);
  auto rest = d.flush();
  events.insert(events.end(), rest.begin(), rest.end());
  return show(events);
}

std::string decode_bytewise(std::string_view bytes) {
  InputDecoder d;
  std::vector<Event> events;
  for (char c : bytes) {
    auto got = d.feed(std::string_view(&c, 1));
    events.insert(events.end(), got.begin(), got.end());
  }
  auto rest = d.flush();
  events.insert(events.end(), rest.begin(), rest.end());
  return show(events);
}

struct Case {
  const char* bytes;
  const char* events;
};

const Case CASES[] = {
    // Plain characters and C0 controls.
    {"a", "a 'a'"},
    {"A", "A 'A'"},
    {" ", "space ' '"},
    {"\r", "enter '\r'"},
    {"\t", "tab '\t'"},
    {"\x7f", "backspace '\x7f'"},
    {"\x01", "ctrl+a"},
    {"\x1a", "ctrl+z"},
    {"\n", "ctrl+j"},
    {"\x00", "ctrl+space"},
    {"é中", "é 'é' | 中 '中'"},
    {"ab\x1b[A", "a 'a' | b 'b' | up"},
    // Alt is an Escape prefix.
    {"\x1b" "b", "alt+b"},
    {"\x1b\x01", "alt+ctrl+a"},
    {"\x1b\x7f", "alt+backspace"},
    // Legacy xterm cursor and editing keys, with modifiers.
    {"\x1b[A", "up"},
    {"\x1b[B", "down"},
    {"\x1b[1;5A", "ctrl+up"},
    {"\x1b[1;2B", "shift+down"},
    {"\x1b[1;6C", "ctrl+shift+right"},
    {"\x1b[1;3D", "alt+left"},
    {"\x1b[H", "home"},
    {"\x1b[1;5F", "ctrl+end"},
    {"\x1b[1;5H", "ctrl+home"},
    {"\x1b[5~", "pageup"},
    {"\x1b[6;5~", "ctrl+pagedown"},
    {"\x1b[3~", "delete"},
    {"\x1b[2~", "insert"},
    {"\x1b[15~", "f5"},
    {"\x1b[24;2~", "shift+f12"},
    {"\x1b[Z", "shift+tab"},
    // SS3 forms.
    {"\x1bOP", "f1"},
    {"\x1bOS", "f4"},
    {"\x1bOA", "up"},
    {"\x1bOH", "home"},
    // xterm modifyOtherKeys.
    {"\x1b[27;5;13~", "ctrl+enter"},
    {"\x1b[27;2;65~", "A 'A'"},
    // Kitty keyboard protocol.
    {"\x1b[97u", "a 'a'"},
    {"\x1b[97;5u", "ctrl+a"},
    {"\x1b[97;5:3u", "ctrl+a (release)"},
    {"\x1b[97;1:2u", "a (repeat) 'a'"},
    {"\x1b[13;2u", "shift+enter"},
    {"\x1b[27u", "escape '\x1b'"},
    {"\x1b[32;2u", "shift+space"},
    {"\x1b[97:65;2;65u", "A 'A'"},
    {"\x1b[97;;97:98u", "a 'a' | b 'b'"},
    {"\x1b[97;3;97u", "a 'a'"},
    {"\x1b[57441;2u", "left_shift"},
    {"\x1b[57399u", "kp_0"},
    {"\x1b[57376;5u", "ctrl+f13"},
    {"\x1b[1;5:3A", "ctrl+up (release)"},
    {"\x1b[99999999999u", ""},
    // SGR mouse.
    {"\x1b[<0;10;5M", "mouse left press 9,4"},
    {"\x1b[<0;10;5m", "mouse left release 9,4"},
    {"\x1b[<2;1;1M", "mouse right press 0,0"},
    {"\x1b[<32;11;5M", "mouse left motion 10,4"},
    {"\x1b[<35;3;4M", "mouse none motion 2,3"},
    {"\x1b[<64;1;1M", "mouse wheel_up press 0,0"},
    {"\x1b[<65;7;2M", "mouse wheel_down press 6,1"},
    {"\x1b[<20;2;2M", "mouse left press 1,1 shift ctrl"},
    {"\x1b[<0;10M", ""},
    // Legacy X10 mouse (terminals without SGR encoding).
    {"\x1b[M !!", "mouse left press 0,0"},
    // Focus and bracketed paste.
    {"\x1b[I\x1b[O", "focus in | focus out"},
    {"\x1b[200~hi \x1b[A\r\nthere\x1b[201~x", "paste [hi \x1b[A\r\nthere] | x 'x'"},
    {"\x1b[200~\x1b[201~", "paste []"},
    // Replies and unknown sequences are dropped.
    {"\x1b[?31u", ""},
    {"\x1b]11;rgb:0000/0000/0000\x1b\\a", "a 'a'"},
    {"\x1b]11;rgb:0000/0000/0000\a", ""},
    {"\x1bP>|xterm\x1b\\", ""},
};

TEST(InputDecoder, DecodesTheSequenceTable) {
  for (const Case& c : CASES) {
    // The NUL case needs its length spelled out.
    std::string bytes = c.bytes[0] == '\0' ? std::string(1, '\0') : std::string(c.bytes);
    EXPECT_EQ(decode_whole(bytes), c.events) << "whole: " << testing::PrintToString(bytes);
    EXPECT_EQ(decode_bytewise(bytes), c.events) << "byte by byte: " << testing::PrintToString(bytes);
  }
}

TEST(InputDecoder, LoneEscapeWaitsForTheTimeOut) {
  InputDecoder d;
  EXPECT_EQ(show(d.feed("\x1b")), "");
  EXPECT_TRUE(d.has_pending());
  EXPECT_EQ(show(d.flush()), "escape '\x1b'");
  EXPECT_FALSE(d.has_pending());

  // Escape followed by a key after the time-out is two keys.
  EXPECT_EQ(show(d.feed("\x1b")), "");
  EXPECT_EQ(show(d.flush()), "escape '\x1b'");
  EXPECT_EQ(show(d.feed("[")), "[ '['");

  // Two presses of Escape in one read.
  EXPECT_EQ(show(d.feed("\x1b\x1b")), "escape '\x1b'");
  EXPECT_EQ(show(d.flush()), "escape '\x1b'");
}

TEST(InputDecoder, UnfinishedSequencesAreGivenUpOnFlush) {
  struct {
    const char* bytes;
    const char* after_flush;
  } cases[] = {
      {"\x1b[", "escape '\x1b' | [ '['"},
      {"\x1b[1;5", "escape '\x1b' | [ '[' | 1 '1' | ; ';' | 5 '5'"},
      {"\x1bO", "alt+O"},
      {"\x1b]8;;", "alt+] | 8 '8' | ; ';' | ; ';'"},
      {"\xe4\xb8", "\xEF\xBF\xBD '\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    InputDecoder d;
    EXPECT_EQ(show(d.feed(c.bytes)), "") << c.bytes;
    EXPECT_EQ(show(d.flush()), c.after_flush) << c.bytes;
    EXPECT_FALSE(d.has_pending());
  }
}

TEST(InputDecoder, CharactersAndPastesSplitAcrossReads) {
  InputDecoder d;
  EXPECT_EQ(show(d.feed("\xe4\xb8")), "");
  EXPECT_EQ(show(d.feed("\xad")), "中 '中'");

  // The end marker cut in two.
  EXPECT_EQ(show(d.feed("\x1b[200~abc\x1b[20")), "");
  EXPECT_TRUE(d.in_paste());
  EXPECT_EQ(show(d.feed("1~")), "paste [abc]");
  EXPECT_FALSE(d.in_paste());

  // Something that looked like the marker but was not stays in the paste.
  EXPECT_EQ(show(d.feed("\x1b[200~a\x1b[2")), "");
  EXPECT_EQ(show(d.feed("x\x1b[201~")), "paste [a\x1b[2x]");

  // A slow paste is not cut by the escape time-out.
  EXPECT_EQ(show(d.feed("\x1b[200~part one")), "");
  EXPECT_EQ(show(d.flush()), "");
  EXPECT_EQ(show(d.feed(", part two\x1b[201~")), "paste [part one, part two]");
}

TEST(InputDecoder, OverlongSequenceIsGivenUpWithoutWaiting) {
  InputDecoder d;
  std::string bytes = "\x1b[" + std::string(1000, '1');
  auto events = d.feed(bytes);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<KeyEvent>(events[0]).key, "escape");
  EXPECT_EQ(events.size(), bytes.size());
  EXPECT_FALSE(d.has_pending());
}

TEST(InputDecoder, ReplacementParserTakesOnlyKeySequences) {
  std::vector<std::string> seen;
  set_key_sequence_parser([&](std::string_view seq) -> std::optional<std::vector<KeyEvent>> {
    seen.emplace_back(seq);
    if (seq == "\x1b[97u") return std::vector<KeyEvent>{KeyEvent{"custom", std::nullopt}};
    if (seq == "\x1b[98u") throw std::runtime_error("broken parser");
    if (seq == "\x1b[99u") {
      KeyEvent dropped;
      dropped.ignored = true;
      return std::vector<KeyEvent>{dropped};
    }
    return std::nullopt;
  });
  InputDecoder d;
  set_key_sequence_parser({});  // the decoder keeps the one it was made with

  EXPECT_EQ(show(d.feed("\x1b[97u\x1b[98u\x1b[99u\x1b[1;5A")), "custom | ctrl+up");
  EXPECT_EQ(show(d.feed("\x1b[200~p\x1b[201~\x1b[<0;1;1M\x1b[I")), "paste [p] | mouse left press 0,0 | focus in");
  EXPECT_EQ(seen, (std::vector<std::string>{"\x1b[97u", "\x1b[98u", "\x1b[99u", "\x1b[1;5A"}));

  InputDecoder plain;
  EXPECT_EQ(show(plain.feed("\x1b[97u")), "a 'a'");
}

}  // namespace
}  // namespace kestrove::termkit
