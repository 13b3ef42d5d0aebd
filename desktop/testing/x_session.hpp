#pragma once
// A private X display for the desktop tests: Xvfb (1920 x 1080), the openbox
// window manager (size limits and raising are a window manager's job) and a
// D-Bus session bus, started once per test process and stopped at its end;
// plus the X tools the tests drive windows with (xdotool, xprop, import).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrove::desktop::testing {

inline constexpr int SCREEN_WIDTH = 1920;
inline constexpr int SCREEN_HEIGHT = 1080;

class XSession {
 public:
  /// The session of this process, started at the first call. Throws
  /// std::runtime_error when a part cannot start.
  static XSession& get();
  ~XSession();

  const std::string& display() const { return display_; }
  /// Environment for a program in the session: DISPLAY, the bus address,
  /// and the web view's sandbox off (tests run as root, where it cannot
  /// start), and a proxy for every outside https address that nothing
  /// answers. Only tests set these; the program never does.
  std::map<std::string, std::string> env() const;

  struct Parts;

 private:
  XSession();
  std::string display_;
  std::string bus_;
  std::unique_ptr<Parts> parts_;
};

/// Runs an X tool in the session; its standard output ("" on failure).
std::string x_tool(const std::vector<std::string>& argv, int* exit_code = nullptr);

/// The first visible window whose title matches name (a regular
/// expression), waiting up to limit.
std::optional<unsigned long> wait_window(const std::string& name, std::chrono::milliseconds limit);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
/// The window's inside position (root coordinates) and size.
std::optional<Geometry> window_geometry(unsigned long id);

/// Saves a PNG of the whole screen.
bool screenshot(const std::filesystem::path& out);

/// The colour of one pixel of a PNG as "RRGGBB" upper case ("" on failure).
std::string pixel_hex(const std::filesystem::path& png, int x, int y);

/// Polls pred every 100 ms up to limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace kestrove::desktop::testing
