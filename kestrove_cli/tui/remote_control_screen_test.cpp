// ctest-label: tui.link
// The Remote Control panel driven in memory: its three states with their
// texts and options, what each option does, the QR code drawn into the
// panel (read back with a real scanner) and the address shown instead when
// drawing fails.
#include "kestrove_cli/tui/remote_control_screen.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/tui/remote_control_test_support.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using termkit::StyledText;
using testing_support::panel_inside;

const std::string ADDRESS = "https://kestrove.ai/code?session=0123456789ab";

class Host : public termkit::App {
 public:
  void on_mount() override {
    register_theme(kestrove_theme());
    set_theme(THEME_NAME);
    set_view(std::make_unique<termkit::View>("base"));
  }
};

// One open panel with counters on its callbacks.
struct Panel {
  Host host;
  termkit::Pilot pilot{host, 120, 50};
  RemoteControlScreen* view = nullptr;
  int disconnects = 0, reconnects = 0;
  bool closed = false;
  std::optional<std::string> result;

  explicit Panel(RemoteControlInput in) {
    in.disconnect = [this] { ++disconnects; };
    in.reconnect = [this] { ++reconnects; };
    pilot.ui([&] {
      auto v = std::make_unique<RemoteControlScreen>(std::move(in));
      view = v.get();
      host.push_view(std::move(v), [this](std::optional<std::string> r) {
        closed = true;
        result = std::move(r);
      });
    });
  }
  bool is_closed() { return pilot.ui([&] { return closed; }); }
  std::vector<std::string> option_ids() {
    return pilot.ui([&] {
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < view->options().option_count(); ++i) ids.push_back(view->options().option(i).id);
      return ids;
    });
  }
};

RemoteControlInput linked() {
  RemoteControlInput in;
  in.address = ADDRESS;
  in.signed_in = true;
  return in;
}
RemoteControlInput signed_in() {
  RemoteControlInput in;
  in.signed_in = true;
  return in;
}

termkit::Style style_at(const StyledText& t, std::string_view what) {
  const auto at = t.text().find(what);
  EXPECT_NE(at, std::string::npos) << what << " not in " << t.text();
  termkit::Style found;
  if (at != std::string::npos)
    t.for_each_piece(at, at + 1, [&](std::string_view, const termkit::Style& s, std::uint32_t) { found = s; });
  return found;
}

TEST(RemoteControlScreen, ThreeStatesShowTheirTextsAndOptions) {
  struct Case {
    const char* name;
    RemoteControlInput in;
    std::string header;
    std::vector<std::string> options;  // ids, in order
    std::vector<std::string> shown;    // rows as drawn
    const char* cyan;                  // the part drawn in cyan, if any
  };
  const Case cases[] = {
      {"linked", linked(),
       "Remote Control\n\nThis session is available in the Kestrove mobile app and at\n" + ADDRESS,
       {"disconnect", "qr", "continue"},
       {"Disconnect this session", "Show QR code  Scan with your phone to open this session", "Continue"},
       "https://kestrove.ai"},
      {"signed in, no link", signed_in(),
       "Remote Control\n\nThis session isn't in Code (disconnected).",
       {"reconnect", "continue"},
       {"Reconnect this session", "Continue"},
       nullptr},
      {"signed out", RemoteControlInput{},
       "Remote Control\n\nThis session isn't in Code.\nSign in with kestrove login to make it available.",
       {"continue"},
       {"Continue"},
       "kestrove login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StyledText head = remote_control_header(c.in);
    EXPECT_EQ(head.text(), c.header);
    EXPECT_TRUE(style_at(head, "Remote Control").attrs & termkit::ATTR_BOLD);
    EXPECT_FALSE(style_at(head, "This session").attrs & termkit::ATTR_BOLD);
    if (c.cyan) {
      EXPECT_EQ(style_at(head, c.cyan).fg, colors::CYAN);
    }

    Panel p(c.in);
    EXPECT_EQ(p.option_ids(), c.options);
    const std::string screen = p.pilot.screen();
    for (const auto& row : c.shown) EXPECT_NE(screen.find(row), std::string::npos) << row << "\n" << screen;
    p.pilot.ui([&] {
      EXPECT_EQ(p.view->options().highlighted(), 0);
      EXPECT_TRUE(p.view->options().has_focus());
      EXPECT_FALSE(p.view->qr_area().visible());
      EXPECT_EQ(p.view->header().text().text(), c.header);
      EXPECT_EQ(p.view->options().region().w, 84 - 2 - 4);  // inside the border and padding
    });
  }
  // The hint after "Show QR code" is dim.
  Panel p(linked());
  p.pilot.ui([&] { EXPECT_EQ(style_at(p.view->options().option(1).prompt, "Scan").fg, colors::DIM); });
}

TEST(RemoteControlScreen, OptionsRunTheirActionAndClose) {
  struct Case {
    const char* name;
    RemoteControlInput in;
    std::vector<std::string> keys;
    int disconnects, reconnects;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"disconnect", linked(), {"enter"}, 1, 0, "disconnect"},
      {"continue with a link", linked(), {"down", "down", "enter"}, 0, 0, "continue"},
      {"escape with a link", linked(), {"escape"}, 0, 0, std::nullopt},
      {"reconnect", signed_in(), {"enter"}, 0, 1, "reconnect"},
      {"continue signed in", signed_in(), {"down", "enter"}, 0, 0, "continue"},
      {"continue signed out", RemoteControlInput{}, {"enter"}, 0, 0, "continue"},
      {"escape signed out", RemoteControlInput{}, {"escape"}, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(c.in);
    for (const auto& k : c.keys) p.pilot.press(k);
    ASSERT_TRUE(p.is_closed());
    p.pilot.ui([&] {
      EXPECT_EQ(p.result, c.result);
      EXPECT_EQ(p.disconnects, c.disconnects);
      EXPECT_EQ(p.reconnects, c.reconnects);
    });
    EXPECT_EQ(p.pilot.screen().find("Remote Control"), std::string::npos);
  }
}

TEST(RemoteControlScreen, ShowQrDrawsTheAddressAndStaysOpen) {
  ASSERT_TRUE(kestrove::testing::qr_reader_available()) << "zbarimg is missing (zbar-tools)";
  Panel p(linked());
  p.pilot.press({"down", "enter"});
  EXPECT_FALSE(p.is_closed());
  const std::string screen = p.pilot.screen();
  p.pilot.ui([&] { EXPECT_TRUE(p.view->qr_area().visible()); });
  EXPECT_EQ(kestrove::testing::read_qr_text(panel_inside(screen)), ADDRESS) << screen;
  // The header and the options stay above the code; choosing it again
  // changes nothing, and Escape still closes.
  EXPECT_NE(screen.find("Disconnect this session"), std::string::npos);
  p.pilot.press("enter");
  EXPECT_FALSE(p.is_closed());
  EXPECT_EQ(p.disconnects, 0);
  p.pilot.press("escape");
  ASSERT_TRUE(p.is_closed());
  EXPECT_EQ(p.result, std::nullopt);
}

TEST(RemoteControlScreen, AddressShownDimWhenDrawingFails) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> draw;
  };
  const Case cases[] = {
      {"nothing drawn", [](const std::string&) { return std::string(); }},
      {"drawing throws", [](const std::string&) -> std::string { throw std::runtime_error("no encoder"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteControlInput in = linked();
    in.draw_qr = c.draw;
    Panel p(in);
    p.pilot.press({"down", "enter"});
    EXPECT_FALSE(p.is_closed());
    p.pilot.ui([&] {
      EXPECT_TRUE(p.view->qr_area().visible());
      EXPECT_EQ(p.view->qr_area().text().text(), ADDRESS);
      EXPECT_EQ(style_at(p.view->qr_area().text(), "https").fg, colors::DIM);
    });
  }
}

}  // namespace
}  // namespace kestrove::tui
