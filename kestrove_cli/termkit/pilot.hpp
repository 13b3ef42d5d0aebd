#pragma once
// Drives an application in memory, for tests: runs it on a UI thread of its
// own over a MemoryDriver, feeds it keys, text, pastes and mouse events
// through the cross-thread call, and reads back the frame as text.
#include <string>
#include <string_view>
#include <thread>

#include "kestrove_cli/termkit/app.hpp"

namespace kestrove::termkit {

/// The key event the decoder produces for a key name ("a", "enter",
/// "ctrl+c", "space"). Pure.
KeyEvent make_key(std::string_view name);

class Pilot {
 public:
  /// Starts app on its own thread at width x height and waits until it has
  /// mounted. The application must outlive the pilot.
  Pilot(App& app, int width = 80, int height = 24);
  /// Exits the application (if still running) and joins its thread.
  ~Pilot();
  Pilot(const Pilot&) = delete;
  Pilot& operator=(const Pilot&) = delete;

  App& app() { return app_; }
  MemoryDriver& driver() { return driver_; }

  /// Presses keys by name, one after another.
  void press(std::initializer_list<std::string_view> keys);
  void press(std::string_view key) { press({key}); }
  /// Types text, one key per character.
  void type(std::string_view text);
  void paste(std::string text);
  /// A left click (press and release) at screen cell (x, y).
  void click(int x, int y);
  /// A left-button drag from one cell to another (press, motion, release).
  void drag(int x0, int y0, int x1, int y1);
  /// The wheel at (x, y), up or down.
  void wheel(int x, int y, bool down);
  void mouse(const MouseEvent& event);
  /// Changes the terminal's size.
  void resize(int width, int height);

  /// Runs fn on the UI thread and answers its result.
  template <class F>
  auto ui(F&& fn) {
    return app_.call(std::forward<F>(fn));
  }
  /// Waits until the UI thread has handled everything queued so far.
  void settle();
  /// Draws a frame now and answers the screen as text (rows joined by line
  /// breaks, trailing blanks removed).
  std::string screen();
  /// One row of the frame drawn by the last screen() (trailing blanks kept).
  std::string row(int y);
  /// Whether the application's thread is still running.
  bool running() const { return app_.running(); }
  /// Waits up to timeout_ms for the application to leave; answers its
  /// exit code, or -99 when it did not leave.
  int wait_exit(int timeout_ms = 2000);

 private:
  void send(Event event);

  App& app_;
  MemoryDriver driver_;
  std::thread thread_;
  std::atomic<int> code_{-99};
  std::atomic<bool> done_{false};
};

}  // namespace kestrove::termkit
