#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/backend.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/file_lock.hpp"
#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/http.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/paths.hpp"
#include "common/state_file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/account/auth_callback.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::account {

namespace fs = std::filesystem;
using common::Json;
using engine::AuthError;
using engine::NotLoggedIn;
using Params = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::string_view NO_TOKEN_MESSAGE = "Sign-in returned no token — unexpected response.";
constexpr std::int64_t DEFAULT_EXPIRES_IN = 1800;
// A refresh waits this long for another process's refresh before going on
// without the lock (longer than one refresh's whole time-out).
constexpr auto LOCK_WAIT = std::chrono::seconds(45);

// ---- settings, configuration and seams ------------------------------------

std::mutex g_mu;  // guards the four below
std::optional<AuthSettings> g_settings;
BrowserOpener g_opener;
EpochClock g_clock;

struct OidcConfig {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string revocation_endpoint;  // "" when the document has none
};
std::optional<OidcConfig> g_oidc;

// Refreshes, sign-in stores and sign-outs of this process, one at a time;
// the lock file does the same between processes.
std::mutex g_token_mu;
// One loopback sign-in at a time in a process.
std::mutex g_loopback_mu;

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::int64_t now_seconds() {
  EpochClock clock;
  {
    std::lock_guard lock(g_mu);
    clock = g_clock;
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- small helpers ---------------------------------------------------------

// Text from outside (a service's error description, a callback's reason)
// shown in the terminal: control characters could drive the terminal, so
// they become blanks.
std::string printable(std::string_view text) {
  const std::string s = common::lossy_utf8(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = common::decode_cp(s, pos);
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) out += ' ';
    else common::append_utf8(out, cp);
  }
  return common::trim(out);
}

// A secret that a service echoes back must not reach an error text.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

// application/x-www-form-urlencoded: unreserved bytes kept, blank as "+",
// everything else %XX.
std::string form_escape(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += form_escape(k) + "=" + form_escape(v);
  }
  return out;
}

std::string string_field(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  const auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

Json string_or_null(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it != j.end() && it->is_string()) return *it;
  return nullptr;
}

bool truthy(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number()) return j.get<double>() != 0;
  if (j.is_string()) return !j.get<std::string>().empty();
  if (j.is_array() || j.is_object()) return !j.empty();
  return false;
}

// The `email` of the answer's `user` object, "" when there is none.
std::string answer_email(const Json& answer) {
  const auto it = answer.find("user");
  return it != answer.end() ? string_field(*it, "email") : std::string();
}

std::string random_b64url(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw AuthError("No secure random source is available for the sign-in.");
    }
    got += static_cast<std::size_t>(r);
  }
  return common::base64url_encode(bytes, false);
}

bool is_http_url(const std::string& s) {
  return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

const std::string& require_endpoint(const std::string& value, const char* name) {
  if (value.empty()) throw AuthError(std::string("TWI configuration has no usable ") + name + ".");
  return value;
}

// ---- the OpenID configuration ----------------------------------------------

OidcConfig oidc_config() {
  {
    std::lock_guard lock(g_mu);
    if (g_oidc) return *g_oidc;
  }
  common::HttpRequest request;
  request.url = auth_settings().issuer + "/.well-known/openid-configuration";
  request.headers = {{"Accept", "application/json"}};
  request.timeout = AUTH_HTTP_TIMEOUT;
  request.max_body = BACKEND_MAX_BODY;
  const auto response = common::http_send_checked(request);
  Json doc;
  if (!common::parse_outside_json(response.body, doc) || !doc.is_object())
    throw AuthError("TWI configuration is not a JSON object.");
  // Only http(s) addresses: an endpoint is requested and shown to the browser.
  auto endpoint = [&](const char* key) {
    std::string v = string_field(doc, key);
    return is_http_url(v) ? v : std::string();
  };
  OidcConfig config{endpoint("authorization_endpoint"), endpoint("token_endpoint"),
                    endpoint("userinfo_endpoint"), endpoint("revocation_endpoint")};
  std::lock_guard lock(g_mu);
  if (!g_oidc) g_oidc = config;
  return *g_oidc;
}

// ---- requests to the identity service ----------------------------------------

// A form POST (code exchange, refresh): the parsed answer of a success
// status; an error status becomes an AuthError. Values of secret_keys are
// kept out of error texts.
Json form_post(const std::string& url, const Params& params) {
  std::vector<std::string> secrets;
  for (const auto& [k, v] : params)
    if (k == "code" || k == "code_verifier" || k == "refresh_token" || k == "token") secrets.push_back(v);

  common::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = form_encode(params);
  request.timeout = AUTH_HTTP_TIMEOUT;
  request.max_body = BACKEND_MAX_BODY;
  const auto response = common::default_transport().send(request);

  Json answer;
  const bool json = common::parse_outside_json(response.body, answer);
  if (response.status >= 400) {
    std::string code;
    std::string message = response.body;
    if (json && answer.is_object()) {
      code = string_field(answer, "error");
      const auto d = answer.find("error_description");
      if (d != answer.end() && d->is_string() && !d->get<std::string>().empty())
        message = d->get<std::string>();
    }
    if (code == "invalid_grant") throw AuthError(std::string(SESSION_REVOKED_MESSAGE));
    throw AuthError("TWI " + std::to_string(response.status) + ": " +
                    redact(printable(message), secrets));
  }
  if (!json || !answer.is_object()) throw AuthError(std::string(NO_TOKEN_MESSAGE));
  return answer;
}

// The e-mail as the userinfo endpoint gives it, with its fallbacks.
WhoAmI userinfo(const std::string& access_token) {
  common::HttpRequest request;
  request.url = require_endpoint(oidc_config().userinfo_endpoint, "userinfo_endpoint");
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  request.timeout = AUTH_HTTP_TIMEOUT;
  request.max_body = BACKEND_MAX_BODY;
  const auto response = common::http_send_checked(request);
  Json info;
  if (!common::parse_outside_json(response.body, info) || !info.is_object())
    throw AuthError("TWI userinfo answer is not a JSON object.");
  WhoAmI who;
  who.email = string_field(info, "email");
  if (who.email.empty()) who.email = string_field(info, "sub");
  if (who.email.empty()) who.email = "(unknown)";
  const std::string name = string_field(info, "name");
  if (!name.empty()) who.name = name;
  return who;
}

// ---- the token file ------------------------------------------------------------

fs::path lock_file() { return common::state_dir() / "auth.json.lock"; }

// Holds this process's token mutex and an exclusive lock on the lock file
// beside the token file (the token file itself is replaced by renames, so it
// cannot carry the lock). A lock that cannot be had within LOCK_WAIT fails
// the operation: a token file written unlocked could lose a refresh.
class TokenLock : public common::FileLock {
 public:
  TokenLock() try : common::FileLock(g_token_mu, lock_file(), LOCK_WAIT) {
  } catch (const common::LockUnavailable& e) {
    throw AuthError(std::string("the token file is busy: ") + e.what());
  }
};

/// A token record is a few KiB; a larger file is no record of ours and is
/// refused unread.
constexpr std::size_t MAX_TOKEN_FILE_BYTES = 1 << 20;

// A token file that is there but cannot be used is named, with what is
// wrong with it: "signed out" alone would send the user to a sign-in that
// may fail the same way.
[[noreturn]] void unusable_token_file(const std::string& why) {
  throw NotLoggedIn("Not logged in: could not use " + auth_file().string() + " (" + why +
                    "). Run `kestrove login`.");
}

// The stored record; NotLoggedIn when missing or not a JSON object.
Json read_token_file() {
  std::string text;
  std::string error;
  Json record;
  const fs::path path = auth_file();
  if (!common::read_file_capped(path, text, MAX_TOKEN_FILE_BYTES, &error)) {
    // Something that is no file in its place (a FIFO) is named, not taken
    // for a missing sign-in; so is a file far too large to be ours.
    if (error.ends_with("is not a regular file") || error.find(" is larger than ") != std::string::npos)
      throw AuthError(error);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) throw NotLoggedIn(std::string(NOT_LOGGED_IN_MESSAGE));
    unusable_token_file(common::read_failure_words(path, error, MAX_TOKEN_FILE_BYTES));
  }
  if (!common::try_parse(text, record)) unusable_token_file("it is not valid JSON");
  if (!record.is_object()) unusable_token_file("it does not hold a sign-in record");
  return record;
}

std::int64_t expires_at_of(const Json& record) {
  const auto it = record.find("expires_at");
  if (it == record.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

bool refresh_due(const Json& record) {
  return expires_at_of(record) - REFRESH_SKEW_SECONDS <= now_seconds();
}

std::string access_token_of(const Json& record) {
  std::string token = string_field(record, "access_token");
  if (token.empty()) unusable_token_file("it holds no access token");
  return token;
}

// A lifetime kept within what the clock arithmetic holds: a server that
// names 2^63-1 seconds (or less than nothing) must not wrap the expiry time
// into the past, which would make every command refresh.
constexpr std::int64_t MAX_EXPIRES_IN = 10LL * 365 * 24 * 3600;

std::int64_t clamp_expires_in(long double v) {
  if (!(v > 0)) return 0;
  if (v > static_cast<long double>(MAX_EXPIRES_IN)) return MAX_EXPIRES_IN;
  return static_cast<std::int64_t>(v);
}

std::int64_t expires_in_of(const Json& answer) {
  const auto it = answer.find("expires_in");
  if (it == answer.end()) return DEFAULT_EXPIRES_IN;
  if (it->is_number_unsigned()) return clamp_expires_in(static_cast<long double>(it->get<std::uint64_t>()));
  if (it->is_number_integer()) return clamp_expires_in(static_cast<long double>(it->get<std::int64_t>()));
  if (it->is_number_float()) return clamp_expires_in(it->get<double>());
  if (it->is_string()) {
    const std::string s = common::trim(it->get<std::string>());
    char* end = nullptr;
    errno = 0;
    const long double v = std::strtold(s.c_str(), &end);
    if (!s.empty() && end && *end == '\0' && s.find_first_not_of("+-0123456789") == std::string::npos)
      return clamp_expires_in(v);
  }
  return DEFAULT_EXPIRES_IN;
}

// Writes a token answer as the token file (mode 0600, whole). Called with
// the token lock held. Returns the record written.
Json store_answer(const Json& answer) {
  if (string_field(answer, "access_token").empty()) throw AuthError(std::string(NO_TOKEN_MESSAGE));
  Json record = Json::object();
  record["access_token"] = answer.at("access_token");
  record["refresh_token"] = string_or_null(answer, "refresh_token");
  record["id_token"] = string_or_null(answer, "id_token");
  record["expires_at"] = now_seconds() + expires_in_of(answer);
  const std::string email = answer_email(answer);
  record["email"] = email.empty() ? Json(nullptr) : Json(email);

  const fs::path path = auth_file();
  std::string error;
  if (!common::atomic_write(path, common::dump_indent2(record), 0600, &error))
    throw AuthError("Could not save the sign-in: " + error);
  ::chmod(path.c_str(), 0600);
  return record;
}

// Exchanges a refresh token; called with the token lock held.
Json refresh(const Json& record) {
  const std::string refresh_token = string_field(record, "refresh_token");
  if (refresh_token.empty()) throw NotLoggedIn(std::string(NO_REFRESH_TOKEN_MESSAGE));
  const auto config = oidc_config();
  Json answer = form_post(require_endpoint(config.token_endpoint, "token_endpoint"),
                          {{"grant_type", "refresh_token"},
                           {"refresh_token", refresh_token},
                           {"client_id", auth_settings().client_id}});
  // Without rotation the token just used stays the valid one.
  if (string_field(answer, "refresh_token").empty()) answer["refresh_token"] = refresh_token;
  return store_answer(answer);
}

// Code exchange, store, and the e-mail to report.
std::string finish_code_sign_in(const std::string& code, const std::string& redirect_uri,
                                const std::string& verifier) {
  const auto config = oidc_config();
  const Json answer = form_post(require_endpoint(config.token_endpoint, "token_endpoint"),
                                {{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", redirect_uri},
                                 {"client_id", auth_settings().client_id},
                                 {"code_verifier", verifier}});
  Json record;
  {
    TokenLock lock;
    record = store_answer(answer);
  }
  const std::string email = answer_email(answer);
  if (!email.empty()) return email;
  return userinfo(record["access_token"].get<std::string>()).email;
}

std::ostream& out_of(const LoginIo& io) { return io.out ? *io.out : std::cout; }

std::optional<std::string> read_line_of(const LoginIo& io, const std::string& prompt) {
  if (io.read_line) return io.read_line(prompt);
  std::cout << prompt << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

// "a b" -> {"a", "b"}: a $BROWSER command, split on blanks (no shell).
std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// ---- settings ---------------------------------------------------------------------

AuthSettings auth_settings() {
  std::lock_guard lock(g_mu);
  if (!g_settings) {
    g_settings = AuthSettings{
        strip_trailing_slashes(env_or("KESTROVE_TWI_ISSUER", DEFAULT_TWI_ISSUER)),
        env_or("KESTROVE_TWI_CLIENT_ID", DEFAULT_TWI_CLIENT_ID),
        env_or("KESTROVE_TWI_PASTE_REDIRECT", DEFAULT_TWI_PASTE_REDIRECT)};
  }
  return *g_settings;
}

void reload_auth_settings() {
  std::lock_guard lock(g_mu);
  g_settings.reset();
  g_oidc.reset();
}

fs::path auth_file() { return common::state_dir() / "auth.json"; }

// ---- building blocks -----------------------------------------------------------------

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw AuthError("SHA-256 is not available for the sign-in.");
  return common::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), len), false);
}

Pkce make_pkce() {
  Pkce p;
  p.verifier = random_b64url(64);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string make_state() { return random_b64url(24); }

std::string authorization_url(const std::string& endpoint, const std::string& client_id,
                              const std::string& redirect_uri, const std::string& challenge,
                              const std::string& state, const std::optional<std::string>& provider) {
  Params q{{"response_type", "code"},
           {"client_id", client_id},
           {"redirect_uri", redirect_uri},
           {"scope", std::string(SCOPE)},
           {"code_challenge", challenge},
           {"code_challenge_method", "S256"},
           {"state", state}};
  if (provider) q.emplace_back("idp", *provider);
  // An endpoint that already carries a query keeps it.
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + form_encode(q);
}

// ---- operations ------------------------------------------------------------------------

bool is_logged_in() {
  // Whatever is in the file's place counts (a dangling link, a link loop):
  // reading it then names it, rather than asking for a sign-in in silence.
  std::error_code ec;
  return fs::exists(fs::symlink_status(auth_file(), ec));
}

std::string get_access_token() {
  Json record = read_token_file();
  if (!refresh_due(record)) return access_token_of(record);
  TokenLock lock;
  // Another thread or process may have refreshed (or signed out) while we
  // waited: the file decides.
  record = read_token_file();
  if (!refresh_due(record)) return access_token_of(record);
  return access_token_of(refresh(record));
}

std::string refresh_access_token(const std::string& rejected) {
  TokenLock lock;
  Json record = read_token_file();
  const std::string stored = access_token_of(record);
  if (stored != rejected && !refresh_due(record)) return stored;
  return access_token_of(refresh(record));
}

std::string login_loopback(const std::optional<std::string>& provider, const LoginIo& io) {
  std::lock_guard one_at_a_time(g_loopback_mu);
  const Pkce pkce = make_pkce();
  const std::string state = make_state();
  CallbackServer server;
  const std::string redirect = server.redirect_uri();
  const std::string url =
      authorization_url(require_endpoint(oidc_config().authorization_endpoint, "authorization_endpoint"),
                        auth_settings().client_id, redirect, pkce.challenge, state, provider);

  std::ostream& out = out_of(io);
  out << "Opening your browser to sign in to Kestrove…\n"
      << "If it doesn't open, visit:\n"
      << "  " << url << "\n\n"
      << std::flush;
  open_in_browser(url);

  const auto result = server.wait(io.callback_timeout);
  server.stop();
  if (!result)
    throw AuthError("Timed out waiting for the browser sign-in. Try `kestrove login --paste`.");
  const auto get = [&](const char* key) {
    const auto it = result->find(key);
    return it == result->end() ? std::string() : it->second;
  };
  if (get("state") != state) throw AuthError("State mismatch — aborting for safety. Try again.");
  const std::string code = get("code");
  if (code.empty()) {
    std::string reason = printable(get("error_description"));
    if (reason.empty()) reason = printable(get("error"));
    if (reason.empty()) reason = "no code";
    throw AuthError("Sign-in failed: " + reason);
  }
  return finish_code_sign_in(code, redirect, pkce.verifier);
}

std::string login_paste(const std::optional<std::string>& provider, const LoginIo& io) {
  const Pkce pkce = make_pkce();
  // Sent as the protocol asks, though the page shows only the code and no
  // state comes back to compare.
  const std::string state = make_state();
  const AuthSettings settings = auth_settings();
  const std::string url =
      authorization_url(require_endpoint(oidc_config().authorization_endpoint, "authorization_endpoint"),
                        settings.client_id, settings.paste_redirect, pkce.challenge, state, provider);
  std::ostream& out = out_of(io);
  out << "On any device, open this URL, sign in, then copy the code shown:\n\n"
      << "  " << url << "\n\n"
      << std::flush;
  const auto line = read_line_of(io, "Paste the code here: ");
  const std::string code = line ? common::trim(*line) : std::string();
  if (code.empty()) throw AuthError("No code entered.");
  return finish_code_sign_in(code, settings.paste_redirect, pkce.verifier);
}

std::string login_password(const std::string& email, const std::string& password) {
  const AuthSettings settings = auth_settings();
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  body["client_id"] = settings.client_id;
  body["scope"] = std::string(SCOPE);

  common::HttpRequest request;
  request.method = "POST";
  request.url = settings.issuer + "/api/auth/login";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = common::dump_compact(body);
  request.timeout = AUTH_HTTP_TIMEOUT;
  request.max_body = BACKEND_MAX_BODY;
  const auto response = common::default_transport().send(request);

  Json data;
  if (!common::parse_outside_json(response.body, data) || !data.is_object()) {
    data = Json::object();
    if (response.status >= 400) data["error_description"] = response.body;
  }
  const long status = response.status;
  if (status == 401) throw AuthError("Incorrect email or password.");
  if (status == 403) throw AuthError("Your email isn't verified yet — check your inbox, then try again.");
  if (status == 429) throw AuthError("Too many attempts. Wait ~15 minutes and try again.");
  if (status >= 400) {
    std::string message = redact(printable(string_field(data, "error_description")), {password});
    if (message.empty()) message = "Sign-in failed (" + std::to_string(status) + ").";
    throw AuthError(message);
  }
  const auto verification = data.find("verification_required");
  if (verification != data.end() && truthy(*verification))
    throw AuthError("Check your email to verify your account, then sign in again.");
  if (string_field(data, "access_token").empty()) throw AuthError(std::string(NO_TOKEN_MESSAGE));
  {
    TokenLock lock;
    store_answer(data);
  }
  const std::string signed_in = answer_email(data);
  return signed_in.empty() ? email : signed_in;
}

bool logout() {
  // Copies of the token file left by a process killed mid-write hold whole
  // token records; signing out must not leave them behind.
  struct RemoveStaleCopies {
    ~RemoveStaleCopies() { common::remove_stale_temps(auth_file()); }
  } remove_stale_copies;
  try {
    if (!is_logged_in()) return false;
    TokenLock lock;
    bool revoked = false;
    std::string refresh_token;
    {
      std::string text;
      Json record;
      if (common::read_file_capped(auth_file(), text, MAX_TOKEN_FILE_BYTES) &&
          common::try_parse(text, record))
        refresh_token = string_field(record, "refresh_token");
    }
    if (!refresh_token.empty()) {
      try {
        std::string endpoint = oidc_config().revocation_endpoint;
        if (endpoint.empty()) endpoint = auth_settings().issuer + "/revoke";
        common::HttpRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.body = form_encode({{"token", refresh_token}});
        request.timeout = AUTH_HTTP_TIMEOUT;
        request.max_body = BACKEND_MAX_BODY;
        const auto response = common::default_transport().send(request);
        revoked = response.status >= 200 && response.status < 300;
      } catch (...) {
        // An unreachable or refusing service must not keep the user signed in.
      }
    }
    std::error_code ec;
    fs::remove(auth_file(), ec);
    return revoked;
  } catch (...) {
    std::error_code ec;
    fs::remove(auth_file(), ec);
    return false;
  }
}

WhoAmI whoami() { return userinfo(get_access_token()); }

void install_account_services() {
  engine::install_auth_services(engine::AuthServices{&is_logged_in, &get_access_token, &refresh_access_token});
}

// ---- seams -----------------------------------------------------------------------------------

void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(g_mu);
  g_opener = std::move(opener);
}

bool open_in_browser(const std::string& url) {
  BrowserOpener opener;
  {
    std::lock_guard lock(g_mu);
    opener = g_opener;
  }
  try {
    return opener ? opener(url) : default_open_in_browser(url);
  } catch (...) {
    return false;
  }
}

bool default_open_in_browser(const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  const std::string browser = env_or("BROWSER", "");
  std::size_t start = 0;
  while (start <= browser.size() && !browser.empty()) {
    const auto colon = browser.find(':', start);
    const std::string entry = browser.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    auto argv = split_blanks(entry);
    if (!argv.empty()) {
      bool placed = false;
      for (auto& a : argv) {
        for (auto at = a.find("%s"); at != std::string::npos; at = a.find("%s", at + url.size())) {
          a.replace(at, 2, url);
          placed = true;
        }
      }
      if (!placed) argv.push_back(url);
      commands.push_back(std::move(argv));
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (commands.empty()) commands.push_back({"xdg-open", url});

  for (const auto& argv : commands) {
    if (common::which(argv[0]).empty()) continue;
    common::ProcessOptions options;
    options.argv = argv;
    // The user goes on using the browser after this program ends.
    options.outlive_program = true;
    common::Child::Pipes pipes;
    pipes.stdout_pipe = false;
    pipes.stderr_pipe = false;
    auto child = common::Child::spawn(options, pipes);
    if (!child) continue;
    // The browser may stay up long after the sign-in: reap it in the
    // background instead of waiting (or killing it on return).
    std::thread([c = std::move(child)]() mutable { c->wait(); }).detach();
    return true;
  }
  return false;
}

void set_auth_clock(EpochClock clock) {
  std::lock_guard lock(g_mu);
  g_clock = std::move(clock);
}

}  // namespace kestrove::account
