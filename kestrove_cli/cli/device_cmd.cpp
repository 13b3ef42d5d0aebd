#include "kestrove_cli/cli/device_cmd.hpp"

#include <cstdio>

#include "common/text.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/cli/auth_cmd.hpp"

namespace kestrove::cli {

using common::Span;

namespace {

void usage(common::StyledWriter& err) {
  err.line({{"Usage:", "yellow", ""}, {" kestrove device name <name>", "", ""}});
}

void help(common::StyledWriter& err) {
  err.line({{"kestrove device", "bold", ""}, {" — device / Code-surface control", "", ""}});
  err.line({});
  err.line({{"  kestrove status           device + git context + connected state", "", ""}});
  err.line({{"  kestrove connect          show this machine in Code", "", ""}});
  err.line({{"  kestrove disconnect       stop this machine appearing in Code", "", ""}});
  err.line({{"  kestrove device name <name>   rename this device in the Code list", "", ""}});
}

int rename(const std::vector<std::string>& args, Console& console) {
  common::StyledWriter& err = *console.err;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::string name = common::trim(joined);
  // A flag or a slash command is no name.
  if (name.starts_with("-") || name.starts_with("/")) {
    usage(err);
    return 2;
  }
  if (name.empty() && console.both_tty()) {
    std::string current = account::load_or_create_device().name;
    say_device_notice(err);
    if (current.empty()) current = "device";
    PromptAnswer a = console.ask("Name this device [" + current + "]: ");
    if (a.end != PromptEnd::line) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return 1;
    }
    name = common::trim(a.text);
    if (name.empty()) name = current;
  }
  if (name.empty()) {
    usage(err);
    return 2;
  }
  account::DeviceRecord stored = account::set_name(name, true);
  err.line({{"✓ Device renamed", "green", ""},
            {" to ", "", ""},
            {stored.name, "bold", ""},
            {". It'll update in the Code list the next time this device connects.", "", ""}});
  return 0;
}

void status(common::StyledWriter& err) {
  account::DeviceRecord record = account::load_or_create_device();
  say_device_notice(err);
  err.line({{"Device:", "bold", ""},
            {" " + record.name + " ", "", ""},
            {"(" + record.device_id.substr(0, 8) + "… · " + record.platform + ")", "dim", ""}});
  if (account::is_connected())
    err.line({{"Connected: yes", "", ""}});
  else
    err.line({{"Connected: no — run `kestrove connect`", "", ""}});
  std::string branch = account::branch(".");
  err.line({{"Repo: " + account::repo(".") + " ", "", ""},
            {"· " + (branch.empty() ? std::string("(no branch)") : branch), "dim", ""}});
  account::DiffStats diff = account::diff_stats(".");
  err.line({{"Diff: ", "", ""},
            {"+" + std::to_string(diff.added), "green", ""},
            {" ", "", ""},
            {"-" + std::to_string(diff.removed), "red", ""},
            {account::github_connected(".") ? " · GitHub connected" : " · GitHub not connected", "",
             ""}});
}

}  // namespace

int device_cmd(const std::string& word, const std::vector<std::string>& args, Console& console) {
  common::StyledWriter& err = *console.err;
  // A damaged record found on the way is named after the command's answer.
  struct Tell {
    common::StyledWriter& err;
    ~Tell() {
      try {
        say_device_notice(err);
      } catch (...) {
      }
    }
  } tell{err};
  if (word == "--help" || word == "-h" || word == "help") {
    help(err);
    return 0;
  }
  if (word == "disconnect") {
    account::set_connected(false);
    err.line({{"Disconnected.", "yellow", ""},
              {" This machine will no longer appear in Code until you reconnect (`kestrove "
               "connect`).",
               "", ""}});
    return 0;
  }
  if (word == "connect") {
    account::set_connected(true);
    err.line({{"✓ Connected.", "green", ""},
              {" Your kestrove sessions will appear in Code (sign in with `kestrove login` if you "
               "haven't).",
               "", ""}});
    return 0;
  }
  if (word == "name") return rename(args, console);
  status(err);
  return 0;
}

}  // namespace kestrove::cli
