#include "kestrove_cli/cli/auth_cmd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "kestrove_cli/account/backend.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::cli {

using common::Json;
using common::Span;

namespace {

bool has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

using console::printable;

// A field as printable text: a string is itself, null or absent "",
// anything else its JSON form.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return printable(it->get<std::string>());
  return printable(it->dump());
}

std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string t = common::trim(value.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end && *end == '\0') return v;
  }
  return std::nullopt;
}

long long integer_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  auto v = number_of(*it);
  if (!v || !std::isfinite(*v)) return 0;
  return static_cast<long long>(*v);
}

// 1234567 -> "1,234,567".
std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  int k = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (k && k % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++k;
  }
  return n < 0 ? "-" + out : out;
}

// Reads one answer; an interrupt ends the program, end of input the command.
std::string must_answer(const PromptAnswer& a) {
  if (a.end == PromptEnd::interrupted) throw Interrupted();
  if (a.end == PromptEnd::eof) throw EndOfInput();
  return a.text;
}

account::LoginIo login_io(Console& console) {
  account::LoginIo io;
  io.read_line = [&console](const std::string& prompt) -> std::optional<std::string> {
    PromptAnswer a = console.ask(prompt);
    if (a.end == PromptEnd::interrupted) throw Interrupted();
    if (a.end == PromptEnd::eof) return std::nullopt;
    return a.text;
  };
  return io;
}

std::string password_login(Console& console, const AuthOps& ops) {
  std::string email = common::trim(must_answer(console.ask("Email: ")));
  std::string password = must_answer(console.ask_secret("Password: "));
  return ops.login_password(email, password);
}

void signed_in(Console& console, const std::string& email) {
  console.err->line({{"✓ Signed in", "green", ""}, {" as ", "", ""}, {printable(email), "bold", ""},
                     {".", "", ""}});
}

std::vector<Span> with_hint(std::vector<Span> head) {
  for (auto& s : headless_login_hint()) head.push_back(std::move(s));
  return head;
}

}  // namespace

std::vector<Span> headless_login_hint() {
  return {{"run ", "", ""},
          {"kestrove login --password", "bold", ""},
          {" (no browser), or ", "", ""},
          {"kestrove login --paste --google", "bold", ""},
          {" to open the URL on another device.", "", ""}};
}

AuthOps default_auth_ops() {
  AuthOps ops;
  ops.login_loopback = [](const std::optional<std::string>& p, const account::LoginIo& io) {
    return account::login_loopback(p, io);
  };
  ops.login_paste = [](const std::optional<std::string>& p, const account::LoginIo& io) {
    return account::login_paste(p, io);
  };
  ops.login_password = [](const std::string& e, const std::string& p) {
    return account::login_password(e, p);
  };
  ops.logout = [] { return account::logout(); };
  ops.whoami = [] { return account::whoami(); };
  ops.backend_whoami = [] { return account::backend_whoami(); };
  return ops;
}

std::string interactive_login(Console& console, const AuthOps& ops) {
  common::StyledWriter& err = *console.err;
  err.line({{"Sign in to Kestrove", "bold", ""}});
  for (const auto& p : LOGIN_PROVIDERS)
    err.line({{"  " + std::string(p.key) + ") " + std::string(p.label), "", ""}});
  err.line({{"  4) Email & password", "", ""}});

  std::string choice = common::trim(must_answer(console.ask("Choose [1]: ")));
  if (choice.empty()) choice = "1";
  for (const auto& p : LOGIN_PROVIDERS)
    if (choice == p.key) return ops.login_loopback(std::string(p.provider), login_io(console));
  if (choice == "4") return password_login(console, ops);
  throw engine::AuthError("Unknown choice '" + choice + "'. Pick 1–4.");
}

void say_device_notice(common::StyledWriter& err) {
  if (const std::string notice = account::take_device_notice(); !notice.empty())
    err.line({{printable(notice), "yellow", ""}});
}

void maybe_name_device(Console& console) {
  if (!console.both_tty()) return;
  if (const char* env = std::getenv("KESTROVE_DEVICE_NAME"); env && *env) return;
  try {
    account::DeviceRecord record = account::load_or_create_device();
    say_device_notice(*console.err);
    if (record.name_set) return;
    const std::string current = record.name.empty() ? "device" : record.name;
    std::string answer;
    for (;;) {
      PromptAnswer a = console.ask("Name this device [" + current + "]: ");
      if (a.end != PromptEnd::line) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        return;
      }
      answer = common::trim(a.text);
      // A slash command typed before the question was read is no name.
      if (!answer.starts_with('/')) break;
      console.err->line({{"A device name cannot start with \"/\": type a name, or press Enter to keep " +
                              current + ".",
                          "yellow", ""}});
    }
    if (answer.empty()) answer = current;
    account::DeviceRecord stored = account::set_name(answer, true);
    console.err->line({{"Device name: " + stored.name +
                            " — change it anytime with `kestrove device name <name>`.",
                        "dim", ""}});
  } catch (const std::exception&) {
    // Naming is a courtesy: the run goes on without it.
  }
}

std::string fmt_usd(const Json& value) {
  std::optional<double> v = number_of(value);
  double d = v && std::isfinite(*v) ? *v : 0.0;
  char buf[64];
  if (d > 0 && d < 0.01)
    std::snprintf(buf, sizeof buf, "$%.4f", d);
  else
    std::snprintf(buf, sizeof buf, "$%.2f", d);
  return buf;
}

void print_usage(common::StyledWriter& out, const Json& usage, bool long_form) {
  if (!usage.is_object() || usage.empty()) {
    out.line({{"No usage recorded yet.", "dim", ""}});
    return;
  }
  const std::pair<const char*, const char*> periods[] = {{"month", "This month"},
                                                         {"week", "This week"}};
  for (const auto& [key, label] : periods) {
    auto it = usage.find(key);
    const Json p = it != usage.end() && it->is_object() ? *it : Json::object();
    out.line({{label, "bold", ""},
              {" (" + text_of(p, "period") + "): " +
                   fmt_usd(p.contains("cost_usd") ? p["cost_usd"] : Json()) + "  ·  " +
                   std::to_string(integer_of(p, "calls")) + " calls",
               "", ""}});
    if (!long_form) continue;
    out.line({{"  tokens: " + grouped(integer_of(p, "tokens_in")) + " in / " +
                   grouped(integer_of(p, "tokens_out")) + " out",
               "", ""}});
    auto surfaces = p.find("by_surface");
    if (surfaces != p.end() && surfaces->is_object() && !surfaces->empty()) {
      std::map<std::string, Json> sorted;
      for (auto s = surfaces->begin(); s != surfaces->end(); ++s) sorted[s.key()] = s.value();
      std::string text = "  by surface: ";
      bool first = true;
      for (const auto& [name, cost] : sorted) {
        if (!first) text += "  ";
        text += printable(name) + "=" + fmt_usd(cost);
        first = false;
      }
      out.line({{text, "", ""}});
    }
  }
}

int auth_cmd(const std::string& word, const std::vector<std::string>& args, Console& console,
             const AuthOps& ops) {
  common::StyledWriter& err = *console.err;
  try {
    if (word == "login") {
      std::string email;
      if (has(args, "--password")) {
        email = password_login(console, ops);
      } else {
        std::optional<std::string> provider;
        for (const char* p : {"google", "apple", "microsoft"}) {
          if (has(args, std::string("--") + p) || (has(args, "--idp") && has(args, p))) {
            provider = p;
            break;
          }
        }
        if (has(args, "--paste")) {
          if (!provider) {
            err.line({{"Pick a provider for --paste:", "yellow", ""},
                      {" ", "", ""},
                      {"kestrove login --paste --google", "bold", ""},
                      {" (or --microsoft / --apple).", "", ""}});
            return 1;
          }
          email = ops.login_paste(provider, login_io(console));
        } else if (provider) {
          email = ops.login_loopback(provider, login_io(console));
        } else if (console.both_tty()) {
          email = interactive_login(console, ops);
        } else {
          err.line(with_hint({{"Sign in to Kestrove: ", "yellow", ""}}));
          return 1;
        }
      }
      signed_in(console, email);
      maybe_name_device(console);
      return 0;
    }
    if (word == "logout") {
      bool revoked = ops.logout();
      std::vector<Span> line = {{"✓ Signed out.", "green", ""}};
      if (revoked) line.push_back({" Session revoked.", "", ""});
      err.line(line);
      return 0;
    }
    if (word == "whoami") {
      account::WhoAmI who = ops.whoami();
      std::vector<Span> header = {{printable(who.email), "bold", ""}};
      if (who.name && !who.name->empty()) header.push_back({printable("  (" + *who.name + ")"), "", ""});
      Json account;
      bool answered = false;
      try {
        account = ops.backend_whoami();
        answered = true;
      } catch (const std::exception&) {
        // The identity service vouched for the user; the backend's figures
        // are extra.
      }
      if (!answered) {
        err.line(header);
        return 0;
      }
      std::string tier = text_of(account, "tier");
      if (!tier.empty()) {
        header.push_back({"  ·  plan: ", "", ""});
        header.push_back({tier, "cyan", ""});
      }
      err.line(header);
      print_usage(err, account.is_object() && account.contains("usage") ? account["usage"] : Json(),
                  false);
      return 0;
    }
    if (word == "usage") {
      Json account = ops.backend_whoami();
      std::string tier = text_of(account, "tier");
      err.line({{text_of(account, "email"), "bold", ""},
                {"  ·  plan: ", "", ""},
                {tier.empty() ? "?" : tier, "cyan", ""}});
      print_usage(err, account.is_object() && account.contains("usage") ? account["usage"] : Json(),
                  true);
      return 0;
    }
  } catch (const engine::NotLoggedIn& e) {
    err.line({{printable(e.what()), "yellow", ""}});
    return 1;
  } catch (const engine::AuthError& e) {
    err.line({{"Auth error:", "red", ""}, {" " + printable(e.what()), "", ""}});
    return 1;
  }
  err.line({{printable("Unknown account command: " + word), "red", ""}});
  return 1;
}

}  // namespace kestrove::cli
