// ctest-label: termkit.editor
#include "kestrove_cli/termkit/text_editor.hpp"

#include <gtest/gtest.h>

namespace kestrove::termkit {
namespace {

std::string rows_of(const EditorModel& m) {
  std::string out;
  for (const auto& r : m.visual_rows()) {
    if (!out.empty()) out += '|';
    out += std::to_string(r.row) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end);
  }
  return out;
}

TEST(EditorModel, InsertsReplacesSelectionsAndNormalisesLineBreaks) {
  EditorModel m;
  m.insert("hello\r\nworld\rend");
  EXPECT_EQ(m.text(), "hello\nworld\nend");
  EXPECT_EQ(m.line_count(), 3);
  EXPECT_EQ(m.cursor(), (TextPos{2, 3}));
  m.select({0, 1}, {1, 2});
  EXPECT_EQ(m.selected_text(), "ello\nwo");
  m.insert("ELLO WO");
  EXPECT_EQ(m.text(), "hELLO WOrld\nend");
  EXPECT_EQ(m.cursor(), (TextPos{0, 8}));
  EXPECT_FALSE(m.has_selection());

  EditorModel one(false);
  one.insert("a\nb\r\nc");
  EXPECT_EQ(one.text(), "a b c");
  EXPECT_EQ(one.line_count(), 1);
}

TEST(EditorModel, ColumnsCountCodePointsAndMotionStepsOverClusters) {
  EditorModel m;
  m.set_text("e\u0301x中");  // é as e + combining accent
  EXPECT_EQ(m.cursor(), (TextPos{0, 4}));
  m.move_left();
  EXPECT_EQ(m.cursor().col, 3);  // before 中
  m.move_left();
  EXPECT_EQ(m.cursor().col, 2);
  m.move_left();
  EXPECT_EQ(m.cursor().col, 0);  // the accent goes with its letter
  m.move_right();
  EXPECT_EQ(m.cursor().col, 2);
  m.delete_backward();
  EXPECT_EQ(m.text(), "x中");
  m.move_text_end();
  EXPECT_EQ(m.cursor_visual(), (Point{3, 0}));  // 中 is two cells wide
}

TEST(EditorModel, DeletionJoinsLinesAndWordsGoTogether) {
  struct Case {
    const char* text;
    TextPos at;
    bool (EditorModel::*op)();
    const char* want;
    TextPos cursor;
  } cases[] = {
      {"ab\ncd", {1, 0}, &EditorModel::delete_backward, "abcd", {0, 2}},
      {"ab\ncd", {0, 2}, &EditorModel::delete_forward, "abcd", {0, 2}},
      {"run the tests", {0, 13}, &EditorModel::delete_word_backward, "run the ", {0, 8}},
      {"run the tests", {0, 8}, &EditorModel::delete_word_backward, "run tests", {0, 4}},
      {"run the tests", {0, 3}, &EditorModel::delete_word_forward, "run tests", {0, 3}},
      {"first\nsecond", {1, 3}, &EditorModel::delete_to_line_start, "first\nond", {1, 0}},
      {"first\nsecond", {0, 2}, &EditorModel::delete_to_line_end, "fi\nsecond", {0, 2}},
      {"first\nsecond", {0, 5}, &EditorModel::delete_to_line_end, "firstsecond", {0, 5}},
      {"", {0, 0}, &EditorModel::delete_backward, "", {0, 0}},
  };
  for (const auto& c : cases) {
    EditorModel m;
    m.set_text(c.text);
    m.set_cursor(c.at);
    (m.*c.op)();
    EXPECT_EQ(m.text(), c.want) << c.text;
    EXPECT_EQ(m.cursor(), c.cursor) << c.text;
  }
}

TEST(EditorModel, SelectionGrowsWithShiftedMotionAndCollapsesWithout) {
  EditorModel m;
  m.set_text("one two\nthree");
  m.set_cursor({0, 0});
  m.move_word_right(true);
  EXPECT_EQ(m.selected_text(), "one");
  m.move_down(true);
  EXPECT_EQ(m.selected_text(), "one two\nthr");
  m.move_left();  // collapses onto the selection's start
  EXPECT_EQ(m.cursor(), (TextPos{0, 0}));
  EXPECT_FALSE(m.has_selection());
  m.select_all();
  EXPECT_EQ(m.selected_text(), "one two\nthree");
  m.delete_backward();
  EXPECT_TRUE(m.empty());
}

TEST(EditorModel, SoftWrapRowsAndMotionAcrossThem) {
  EditorModel m;
  m.set_text("the quick brown fox\nend");
  m.set_wrap_width(10);
  EXPECT_EQ(rows_of(m), "0:0-10|0:10-19|1:0-3");  // "the quick " / "brown fox" / "end"
  m.set_cursor({0, 12});                         // in "brown"
  EXPECT_EQ(m.cursor_visual(), (Point{2, 1}));
  m.move_up();
  EXPECT_EQ(m.cursor(), (TextPos{0, 2}));
  m.move_down();
  m.move_down();
  EXPECT_EQ(m.cursor(), (TextPos{1, 2}));  // the column is kept across rows
  m.move_up();
  EXPECT_EQ(m.cursor(), (TextPos{0, 12}));
  // The end of a wrapped row stays on that row; the end of a line does not
  // move on.
  EXPECT_EQ(m.position_at(0, 40), (TextPos{0, 9}));
  EXPECT_EQ(m.position_at(1, 40), (TextPos{0, 19}));
  EXPECT_EQ(m.visual_of({0, 10}), (Point{0, 1}));
  EXPECT_EQ(m.visual_of({0, 19}), (Point{9, 1}));
  // Up from the first row goes to the start, down from the last to the end.
  m.set_cursor({0, 3});
  m.move_up();
  EXPECT_EQ(m.cursor(), (TextPos{0, 0}));
  m.set_cursor({1, 1});
  m.move_down();
  EXPECT_EQ(m.cursor(), (TextPos{1, 3}));
  // Editing invalidates the rows.
  m.set_cursor({0, 0});
  m.insert("x");
  EXPECT_EQ(rows_of(m), "0:0-11|0:11-20|1:0-3");  // "xthe quick " now fits
}

TEST(EditorModel, WithoutWrapEveryLineIsOneRow) {
  EditorModel m;
  m.set_text("a very long line that does not wrap\nb");
  m.set_wrap_width(0);
  EXPECT_EQ(rows_of(m), "0:0-35|1:0-1");
  EXPECT_EQ(m.position_at(0, 100), (TextPos{0, 35}));
}

TEST(EditorModel, ReplacingTheTextDropsTheWrappedRowsOfTheOldLines) {
  // The wrapped rows are kept between draws; a new text must not be drawn
  // from rows of lines that are gone (an empty one least of all, as the
  // line editor starts every entry with one).
  struct Case {
    const char* next;
    const char* rows;
  };
  for (const Case& c : {Case{"", "0:0-0"}, Case{"x", "0:0-1"}, Case{"a\nb", "0:0-1|1:0-1"}}) {
    EditorModel m(true);
    m.set_wrap_width(10);
    std::string big;
    for (int i = 0; i < 200; ++i) big += "line " + std::to_string(i) + "\n";
    m.set_text(big);
    ASSERT_EQ(m.visual_rows().size(), 201u);
    m.set_text(c.next);
    EXPECT_EQ(rows_of(m), c.rows) << c.next;
  }
}

TEST(EditorModel, PastedLinesLandInOrderInsideTheText) {
  EditorModel m(true);
  m.set_text("head\ntail");
  m.set_cursor({0, 2});
  m.insert("1\n2\n3");
  EXPECT_EQ(m.text(), "he1\n2\n3ad\ntail");
  EXPECT_EQ(m.cursor(), (TextPos{2, 1}));
}

}  // namespace
}  // namespace kestrove::termkit
