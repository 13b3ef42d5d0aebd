// ctest-label: termkit.widgets
#include "kestrove_cli/termkit/scroll_bar.hpp"

#include <gtest/gtest.h>

namespace kestrove::termkit {
namespace {

TEST(ScrollBar, ThumbSizeAndPlaceRoundToWholeCells) {
  struct Case {
    int track;
    double content, visible, position;
    bool shown;
    int start, size;
  } cases[] = {
      {10, 100, 10, 0, true, 0, 1},     // small thumb, at least one cell
      {10, 100, 10, 90, true, 9, 1},    // at the end
      {10, 20, 10, 5, true, 2, 5},      // (10-5)*0.5 = 2.5 rounds to the even 2
      {10, 40, 10, 15, true, 4, 2},     // 2.5 rounds to 2; (10-2)*0.5 = 4
      {10, 28, 10, 9, true, 3, 4},      // 3.57 -> 4; 9 of 18 is half of the 6 free cells
      {10, 10, 10, 0, false, 0, 0},     // content equal to the track: no thumb
      {10, 5, 5, 0, true, 0, 10},       // fits, but shorter than the track: a full thumb
      {0, 100, 10, 0, false, 0, 0},
      {10, 100, 10, 500, true, 9, 1},   // positions beyond the end are held at the end
  };
  for (const auto& c : cases) {
    const Thumb t = scroll_thumb(c.track, c.content, c.visible, c.position);
    EXPECT_EQ(t.shown, c.shown) << c.content << "/" << c.position;
    if (!c.shown) continue;
    EXPECT_EQ(t.size, c.size) << c.content << "/" << c.position;
    EXPECT_EQ(t.start, c.start) << c.content << "/" << c.position;
  }
}

TEST(ScrollBar, DrawsTrackAndReversedThumbAndTellsWhereAPressLands) {
  Screen s(2, 6);
  Canvas c(s);
  const Thumb t = scroll_thumb(6, 12, 6, 3);  // size 3, start 2 (1.5 -> 2)
  ASSERT_EQ(t.start, 2);
  ASSERT_EQ(t.size, 3);
  draw_scroll_bar(c, 1, 0, 6, 1, true, t, Color::hex("#111111"), Color::hex("#eeeeee"));
  for (int y = 0; y < 6; ++y) {
    const bool thumb = y >= 2 && y < 5;
    EXPECT_EQ(s.cell(1, y).style.attrs == ATTR_REVERSE, thumb) << y;
    EXPECT_EQ(s.cell(1, y).text, " ");
  }
  EXPECT_EQ(track_part(t, 0), TrackPart::before);
  EXPECT_EQ(track_part(t, 3), TrackPart::thumb);
  EXPECT_EQ(track_part(t, 5), TrackPart::after);
}

}  // namespace
}  // namespace kestrove::termkit
