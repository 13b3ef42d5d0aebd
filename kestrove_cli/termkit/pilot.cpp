#include "kestrove_cli/termkit/pilot.hpp"

#include <chrono>

#include "common/utf8.hpp"

namespace kestrove::termkit {

KeyEvent make_key(std::string_view name) {
  KeyEvent k;
  k.key = std::string(name);
  k.character = key_character(name);
  return k;
}

Pilot::Pilot(App& app, int width, int height) : app_(app), driver_(width, height) {
  thread_ = std::thread([this] {
    code_ = app_.run(driver_);
    done_ = true;
  });
  // A call may arrive before the mount that run() queues; ask until it ran.
  for (int i = 0; i < 5000; ++i) {
    try {
      if (app_.call([this] { return app_.mounted(); })) return;
    } catch (const LoopClosed&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Pilot::~Pilot() {
  app_.exit(0);
  if (thread_.joinable()) thread_.join();
}

void Pilot::send(Event event) {
  try {
    app_.call([&] { app_.dispatch(event); });
  } catch (const LoopClosed&) {
    // The application has left; nothing to deliver to.
  }
}

void Pilot::press(std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) send(make_key(k));
}

void Pilot::type(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = common::decode_cp(text, pos);
    KeyEvent k;
    k.key = char_key_name(cp);
    k.character = std::string(text.substr(start, pos - start));
    if (cp == U'\n' || cp == U'\r') {
      k.key = "enter";
      k.character = "\r";
    }
    send(k);
  }
}

void Pilot::paste(std::string text) { send(PasteEvent{std::move(text)}); }

void Pilot::mouse(const MouseEvent& event) { send(event); }

void Pilot::click(int x, int y) {
  send(MouseEvent{MouseButton::left, MouseAction::press, x, y});
  send(MouseEvent{MouseButton::left, MouseAction::release, x, y});
}

void Pilot::drag(int x0, int y0, int x1, int y1) {
  send(MouseEvent{MouseButton::left, MouseAction::press, x0, y0});
  send(MouseEvent{MouseButton::left, MouseAction::motion, x1, y1});
  send(MouseEvent{MouseButton::left, MouseAction::release, x1, y1});
}

void Pilot::wheel(int x, int y, bool down) {
  send(MouseEvent{down ? MouseButton::wheel_down : MouseButton::wheel_up, MouseAction::press, x, y});
}

void Pilot::resize(int width, int height) {
  driver_.set_size(width, height);
  send(ResizeEvent{width, height});
}

void Pilot::settle() {
  // Two rounds: what the first round's tasks posted runs before the second.
  for (int i = 0; i < 2; ++i) {
    try {
      app_.call([] {});
    } catch (const LoopClosed&) {
      return;
    }
  }
}

std::string Pilot::screen() {
  try {
    return app_.call([&] {
      app_.render_now();
      return app_.screen_text();
    });
  } catch (const LoopClosed&) {
    return app_.screen_text();
  }
}

std::string Pilot::row(int y) {
  try {
    return app_.call([&] { return app_.screen().row_text(y); });
  } catch (const LoopClosed&) {
    return {};
  }
}

int Pilot::wait_exit(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done_.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done_.load() ? code_.load() : -99;
}

}  // namespace kestrove::termkit
