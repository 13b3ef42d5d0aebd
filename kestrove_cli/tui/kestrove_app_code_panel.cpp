// The Code link as the user steers it: the Remote Control panel (/rc),
// disconnecting this session from the Code surfaces and attaching it again
// (/connect). The link's own life is in kestrove_app_code.cpp.
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/tui/remote_control_screen.hpp"

namespace kestrove::tui {

using termkit::StyledText;

namespace {

// The environment switch that keeps Code off whatever the sign-in says.
bool code_switched_off() {
  const char* env = std::getenv("KESTROVE_CODE");
  if (!env) return false;
  const std::string flag = common::to_lower(common::trim(env));
  return flag == "0" || flag == "false" || flag == "no" || flag == "off";
}

}  // namespace

void KestroveApp::_detach_code() {
  // _drop_code forgets the link at once; its "completed" and close go out
  // on the sender thread, so the UI never waits on the relay.
  if (!_drop_code()) {
    add_status("Not connected to Code.");
    return;
  }
  StyledText line("· ", status_style("dim"));
  line.append("Disconnected from Code", fg(colors::YELLOW));
  line.append(" — this session no longer streams. Use /connect to re-attach.", status_style("dim"));
  add_line(line, LineClass::status);
}

void KestroveApp::_reconnect_code() {
  if (code()) {
    add_status("Already connected to Code.");
    return;
  }
  try {
    account::set_connected(true);
  } catch (...) {
  }
  _attach_code();
  if (code()) {
    StyledText line("· ", status_style("dim"));
    line.append("Connected to Code", fg(colors::GREEN_ANSI));
    line.append(" — this session now streams to your Code surfaces.", status_style("dim"));
    add_line(line, LineClass::status);
  } else if (code_switched_off()) {
    add_status("Code is switched off for this run (KESTROVE_CODE=" + std::string(std::getenv("KESTROVE_CODE")) +
               "); start without it to stream to your Code surfaces.");
  } else {
    add_status("Code unavailable — sign in with `kestrove login` first (then sessions stream automatically).");
  }
}

void KestroveApp::_open_remote_control() {
  RemoteControlInput in;
  if (const auto& link = code()) {
    try {
      in.address = link::session_url(link->session_id());
    } catch (...) {
    }
  }
  try {
    in.signed_in = account::is_logged_in();
  } catch (...) {
    in.signed_in = false;
  }
  in.disconnect = [this] { _detach_code(); };
  in.reconnect = [this] { _reconnect_code(); };
  push_view(std::make_unique<RemoteControlScreen>(std::move(in)));
}

}  // namespace kestrove::tui
