#pragma once
// Sign-in with the identity service (OpenID Connect, authorization code with
// PKCE, plus the first-party e-mail and password login) and the token store
// ~/.kestrove/auth.json that hands a fresh access token to every
// authenticated backend call.
//
// Tokens never leave this module except as the return value of
// get_access_token() and the Authorization header of the requests made here:
// they are not logged, not put into error texts and not passed to children.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::account {

/// Scope asked for by every sign-in.
inline constexpr std::string_view SCOPE = "openid email profile offline_access";
/// An access token is refreshed once it expires within this many seconds.
inline constexpr std::int64_t REFRESH_SKEW_SECONDS = 90;
/// How long the loopback sign-in waits for the browser.
inline constexpr int LOGIN_TIMEOUT_SECONDS = 300;
/// Time-out of every request made by this module.
inline constexpr std::chrono::seconds AUTH_HTTP_TIMEOUT{30};

/// Deployment defaults of the settings below.
inline constexpr std::string_view DEFAULT_TWI_ISSUER = "https://auth.kestrove.ai";
inline constexpr std::string_view DEFAULT_TWI_CLIENT_ID = "kestrove-cli";
inline constexpr std::string_view DEFAULT_TWI_PASTE_REDIRECT = "https://kestrove.ai/cli/auth-callback";

/// Fixed user-facing texts.
inline constexpr std::string_view NOT_LOGGED_IN_MESSAGE = "Not logged in. Run `kestrove login`.";
inline constexpr std::string_view NO_REFRESH_TOKEN_MESSAGE = "No refresh token. Run `kestrove login`.";
inline constexpr std::string_view SESSION_REVOKED_MESSAGE = "Session was revoked. Run `kestrove login` again.";

struct AuthSettings {
  std::string issuer;          // KESTROVE_TWI_ISSUER, trailing "/" removed
  std::string client_id;       // KESTROVE_TWI_CLIENT_ID
  std::string paste_redirect;  // KESTROVE_TWI_PASTE_REDIRECT
};

/// The settings, read from the environment at the first call and kept for
/// the process (an unset or empty variable takes the default). Thread-safe.
AuthSettings auth_settings();

/// Forgets the settings and the cached OpenID configuration so that the
/// next operation reads both again (tests; a host whose environment
/// changed). Thread-safe.
void reload_auth_settings();

/// ~/.kestrove/auth.json (HOME read at each call).
std::filesystem::path auth_file();

/// What the identity service says about the signed-in user.
struct WhoAmI {
  std::string email;
  std::optional<std::string> name;
};

/// Terminal side of the interactive sign-ins. Every field may stay unset.
struct LoginIo {
  /// Where the instructions go (unset: standard output).
  std::ostream* out = nullptr;
  /// Asks for one line; nullopt at end of input (unset: the prompt on
  /// standard output, the line from standard input).
  std::function<std::optional<std::string>(const std::string& prompt)> read_line;
  /// How long login_loopback waits for the browser.
  std::chrono::milliseconds callback_timeout{LOGIN_TIMEOUT_SECONDS * 1000};
};

// ---- operations -----------------------------------------------------------
// All are thread-safe and safe across processes sharing one token file:
// refreshes, sign-ins and sign-outs take a lock file beside the token file,
// and a refresh re-reads the file after waiting, so a token is refreshed once
// however many threads and processes find it due at the same time.

/// The token file exists (no parsing, no network). Never throws.
bool is_logged_in();

/// The stored access token, refreshed first when it expires within
/// REFRESH_SKEW_SECONDS (or has no expiry). Throws engine::NotLoggedIn (no
/// or unreadable token file, no refresh token when one is needed),
/// engine::AuthError (the identity service refused the refresh; the file is
/// kept) and common::NetworkError (no answer).
std::string get_access_token();

/// An access token to replace rejected, which the service refused before
/// its expiry: the stored one when another caller already replaced it,
/// else a refreshed one. Throws as get_access_token.
std::string refresh_access_token(const std::string& rejected);

/// Browser sign-in caught on 127.0.0.1: prints the address, opens it with
/// open_in_browser(), waits for the redirect, checks its state, exchanges the
/// code and stores the tokens. provider ("google", "microsoft", "apple") is
/// sent as `idp`. Returns the signed-in e-mail. Throws engine::AuthError,
/// common::NetworkError, common::HttpStatusError (configuration, userinfo).
/// One loopback sign-in runs at a time in a process (others wait).
std::string login_loopback(const std::optional<std::string>& provider, const LoginIo& io = {});

/// Sign-in for machines whose browser cannot reach this one: prints the
/// address, reads the code the web page shows, exchanges it and stores the
/// tokens. Returns the signed-in e-mail. Throws as login_loopback.
std::string login_paste(const std::optional<std::string>& provider, const LoginIo& io = {});

/// First-party e-mail and password login. The password goes to the
/// configured issuer only and is stored nowhere. Returns the signed-in
/// e-mail. Throws engine::AuthError, common::NetworkError.
std::string login_password(const std::string& email, const std::string& password);

/// Best-effort sign-out: revokes the stored refresh token (failures
/// ignored) and deletes the token file and the temporary copies of it that
/// writers killed mid-write left behind. Returns whether the token was
/// revoked. Never throws.
bool logout();

/// The user as the identity service's userinfo endpoint describes them; the
/// e-mail falls back to `sub`, then "(unknown)". Throws engine::NotLoggedIn,
/// engine::AuthError, common::NetworkError, common::HttpStatusError.
WhoAmI whoami();

/// Installs is_logged_in and get_access_token as the engine's auth services
/// (engine/auth_services.hpp). Called once at start-up.
void install_account_services();

// ---- building blocks (exposed for tests and the command line) --------------

struct Pkce {
  std::string verifier;   // 64 random bytes, base64url without padding (86 characters)
  std::string challenge;  // base64url without padding of SHA-256(verifier)
};

/// A new PKCE pair (S256) from the system's cryptographic random source.
/// Thread-safe.
Pkce make_pkce();
/// base64url without padding of the SHA-256 digest of verifier.
std::string pkce_challenge(std::string_view verifier);
/// 24 random bytes in base64url without padding (32 characters).
std::string make_state();

/// endpoint + "?" + the form-encoded query (blanks as "+"): response_type,
/// client_id, redirect_uri, scope, code_challenge, code_challenge_method,
/// state, and idp when a provider is given.
std::string authorization_url(const std::string& endpoint, const std::string& client_id,
                              const std::string& redirect_uri, const std::string& challenge,
                              const std::string& state, const std::optional<std::string>& provider);

// ---- seams ------------------------------------------------------------------

/// Opens an address in the user's web browser; false when it could not.
using BrowserOpener = std::function<bool(const std::string& url)>;

/// Replaces the opener used by the sign-ins (an empty function restores the
/// default). Thread-safe.
void set_browser_opener(BrowserOpener opener);

/// Opens url through the installed opener. Never throws. Thread-safe.
bool open_in_browser(const std::string& url);

/// The default opener: each command of $BROWSER (":"-separated; "%s" stands
/// for the address, else the address is the last argument; no shell), else
/// `xdg-open`. The browser is started in the background and not waited for.
bool default_open_in_browser(const std::string& url);

/// Current time in whole epoch seconds.
using EpochClock = std::function<std::int64_t()>;

/// Replaces the clock that decides whether a token is due and stamps
/// expires_at (tests; an empty function restores the system clock).
/// Thread-safe.
void set_auth_clock(EpochClock clock);

}  // namespace kestrove::account
