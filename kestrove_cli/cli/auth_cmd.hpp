#pragma once
// The account sub-commands (`login`, `logout`, `whoami`, `usage`), the
// interactive sign-in menu shared with the start-up gate, and the first-start
// question for the device's name.
#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_forms.hpp"
#include "common/style.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/cli/console_io.hpp"

namespace kestrove::cli {

/// One entry of the sign-in menu: the key typed, the identity-provider word
/// handed to the sign-in, the label shown.
struct LoginProvider {
  std::string_view key;
  std::string_view provider;
  std::string_view label;
};

/// The sign-in menu in its order (the fourth entry, e-mail and password, is
/// not in the table).
inline constexpr std::array<LoginProvider, 3> LOGIN_PROVIDERS{{
    {"1", "google", "Google"},
    {"2", "microsoft", "Microsoft"},
    {"3", "apple", "Apple"},
}};

/// The hint that ends every refusal to sign in without a terminal, the two
/// commands in bold.
std::vector<common::Span> headless_login_hint();

/// Raised when the user interrupted a prompt whose interrupt ends the
/// program (status 130).
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

/// Raised when standard input ended at a prompt that needs an answer.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("no answer: the input ended") {}
};

/// The sign-in operations the commands call; the defaults are the account
/// module's. Tests replace them.
struct AuthOps {
  std::function<std::string(const std::optional<std::string>&, const account::LoginIo&)>
      login_loopback;
  std::function<std::string(const std::optional<std::string>&, const account::LoginIo&)>
      login_paste;
  std::function<std::string(const std::string&, const std::string&)> login_password;
  std::function<bool()> logout;
  std::function<account::WhoAmI()> whoami;
  std::function<common::Json()> backend_whoami;
};

/// The account module's operations.
AuthOps default_auth_ops();

/// The sign-in menu: Google, Microsoft, Apple or e-mail and password.
/// Returns the signed-in e-mail. Throws engine::AuthError (an unknown
/// choice, or the sign-in's own), Interrupted, EndOfInput, and whatever the
/// sign-in raises (network errors).
std::string interactive_login(Console& console, const AuthOps& ops = default_auth_ops());

/// Prints, in yellow, the notice of a damaged device record this process
/// found and has not yet told (account::take_device_notice), if any.
void say_device_notice(common::StyledWriter& err);

/// Asks for the device's name once, when both standard input and output are
/// terminals, KESTROVE_DEVICE_NAME is not set and no name was chosen yet.
/// End of input or an interrupt at the question stores nothing. Errors of
/// the device record are ignored.
void maybe_name_device(Console& console);

/// `kestrove login|logout|whoami|usage <args>`: the exit status (0 or 1).
/// Errors other than sign-in errors (an unreachable service) pass out.
int auth_cmd(const std::string& word, const std::vector<std::string>& args, Console& console,
             const AuthOps& ops = default_auth_ops());

/// A cost in dollars: "$0.0042" for a value above 0 and below 0.01, else two
/// decimals; a value that is absent or not a number gives "$0.00". Pure.
std::string fmt_usd(const common::Json& value);

/// The usage summary of the backend's account answer (its `usage` mapping):
/// "This month" and "This week" lines, with token and per-surface lines in
/// the long form.
void print_usage(common::StyledWriter& out, const common::Json& usage, bool long_form);

}  // namespace kestrove::cli
