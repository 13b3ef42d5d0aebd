#include "common/http_wire.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrove::common::wire {
namespace {

// Limits on what a server may send before the body.
constexpr std::size_t MAX_LINE = 64 * 1024;
constexpr std::size_t MAX_HEAD = 256 * 1024;

bool plain_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (to_lower(trim_view(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string Target::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

std::string Target::origin() const { return (tls ? "https://" : "http://") + authority(); }

std::optional<Target> parse_target(const std::string& url) {
  const auto u = Url::parse(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  if (!u->user.empty() || !u->password.empty() || url.find('@') != std::string::npos) return std::nullopt;
  const bool v6 = u->host.find(':') != std::string::npos;
  for (char c : u->host) {
    if (!(plain_host_char(c) || (v6 && (c == ':' || (c >= 'a' && c <= 'f'))))) return std::nullopt;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  }
  Target t;
  t.tls = u->scheme == "https";
  t.host = u->host;
  t.port = u->effective_port();
  t.target = u->path.empty() ? "/" : u->path;
  if (t.target[0] != '/') return std::nullopt;
  if (!u->query.empty() || url.find('?') != std::string::npos) t.target += "?" + u->query;
  return t;
}

std::string request_bytes(const std::string& method, const Target& target, const Headers& headers,
                          const std::string& body) {
  bool has_host = false, has_accept = false, has_type = false;
  for (const auto& [name, value] : headers) {
    const std::string n = to_lower(name);
    has_host |= n == "host";
    has_accept |= n == "accept";
    has_type |= n == "content-type";
  }
  std::string out;
  out.reserve(256 + body.size());
  out += method + " " + target.target + " HTTP/1.1\r\n";
  if (!has_host) out += "Host: " + target.authority() + "\r\n";
  if (!has_accept) out += "Accept: */*\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += value.empty() ? ":\r\n" : ": " + value + "\r\n";
  }
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    if (!has_type && !body.empty()) out += "Content-Type: application/octet-stream\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

bool ResponseReader::take_line(std::string_view data, std::size_t& used, std::string& line) {
  const std::size_t lf = data.find('\n');
  const std::size_t n = lf == std::string_view::npos ? data.size() : lf + 1;
  if (line_.size() + n > MAX_LINE) throw ProtocolError("a line of the server's answer is too long");
  line_.append(data.substr(0, n));
  used = n;
  const bool head = state_ == State::status_line || state_ == State::header_line || state_ == State::trailer;
  if (head && (head_bytes_ += n) > MAX_HEAD) throw ProtocolError("the server's answer has too many headers");
  if (lf == std::string_view::npos) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  line = std::move(line_);
  line_.clear();
  return true;
}

std::size_t ResponseReader::step(std::string_view data, std::string_view& body) {
  any_byte_ = true;
  std::size_t used = 0;
  std::string line;
  switch (state_) {
    case State::status_line:
      if (take_line(data, used, line)) {
        // Blank lines before a status line are tolerated.
        if (!line.empty()) on_status_line(line);
      }
      return used;
    case State::header_line:
      if (take_line(data, used, line)) {
        if (line.empty()) start_body();
        else on_header_line(line);
      }
      return used;
    case State::body_length: {
      const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left_, data.size()));
      body = data.substr(0, n);
      left_ -= n;
      if (left_ == 0) state_ = State::done;
      return n;
    }
    case State::chunk_size:
      if (take_line(data, used, line)) {
        std::string_view size = trim_view(std::string_view(line).substr(0, line.find(';')));
        if (size.empty() || size.size() > 15) throw ProtocolError("a bad chunk size in the server's answer");
        unsigned long long v = 0;
        for (char c : size) {
          int d;
          if (c >= '0' && c <= '9') d = c - '0';
          else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
          else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
          else throw ProtocolError("a bad chunk size in the server's answer");
          v = v * 16 + static_cast<unsigned>(d);
        }
        left_ = v;
        state_ = v == 0 ? State::trailer : State::chunk_data;
      }
      return used;
    case State::chunk_data: {
      const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left_, data.size()));
      body = data.substr(0, n);
      left_ -= n;
      if (left_ == 0) state_ = State::chunk_end;
      return n;
    }
    case State::chunk_end:
      if (take_line(data, used, line)) {
        if (!line.empty()) throw ProtocolError("a chunk of the server's answer is longer than announced");
        state_ = State::chunk_size;
      }
      return used;
    case State::trailer:
      if (take_line(data, used, line)) {
        if (line.empty()) state_ = State::done;
      }
      return used;
    case State::until_close:
      body = data;
      return data.size();
    case State::done:
      return 0;
  }
  return data.size();
}

void add_content_length(std::string_view value, std::optional<unsigned long long>& seen) {
  unsigned long long v = 0;
  if (value.empty() || value.size() > 19) throw ProtocolError("a bad Content-Length in the server's answer");
  for (char c : value) {
    if (c < '0' || c > '9') throw ProtocolError("a bad Content-Length in the server's answer");
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (seen && *seen != v) throw ProtocolError("two Content-Lengths in the server's answer");
  seen = v;
}

void ResponseReader::on_status_line(const std::string& line) {
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ')
    throw ProtocolError("the server did not answer in HTTP/1.1");
  long status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') throw ProtocolError("a bad status line in the server's answer");
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') throw ProtocolError("a bad status line in the server's answer");
  status_ = status;
  http10_ = line[7] == '0';
  keep_alive_ = !http10_;
  headers_.clear();
  content_length_.reset();
  chunked_ = false;
  transfer_encoded_ = false;
  state_ = State::header_line;
}

void ResponseReader::on_header_line(const std::string& line) {
  if (line[0] == ' ' || line[0] == '\t') {
    // An obsolete folded line continues the previous value.
    if (headers_.empty()) throw ProtocolError("a bad header line in the server's answer");
    headers_.back().second += " " + std::string(trim_view(line));
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) throw ProtocolError("a bad header line in the server's answer");
  std::string name = to_lower(trim_view(std::string_view(line).substr(0, colon)));
  std::string value(trim_view(std::string_view(line).substr(colon + 1)));
  if (name == "content-length") {
    add_content_length(value, content_length_);
  } else if (name == "transfer-encoding") {
    // Repeated lines are one list, and chunked anywhere in it frames the
    // body: a later line must not turn a chunked body into a counted one.
    transfer_encoded_ = true;
    chunked_ = chunked_ || has_token(value, "chunked");
  } else if (name == "connection") {
    if (has_token(value, "close")) keep_alive_ = false;
    else if (http10_ && has_token(value, "keep-alive")) keep_alive_ = true;
  } else if (name == "keep-alive") {
    // "timeout=5, max=100": only the timeout is used, and a value that is
    // not a plain number of seconds is as if unsaid.
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = trim_view(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos || to_lower(trim_view(item.substr(0, eq))) != "timeout") continue;
      const std::string_view number = trim_view(item.substr(eq + 1));
      long seconds = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
      if (ec == std::errc() && end == number.data() + number.size() && !number.empty() && seconds >= 0)
        keep_alive_timeout_ = seconds;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

void ResponseReader::start_body() {
  if (status_ >= 100 && status_ < 200 && status_ != 101) {
    // An interim answer: the real one follows.
    state_ = State::status_line;
    head_bytes_ = 0;
    return;
  }
  head_done_ = true;
  // Framing two ways at once is how one response is smuggled inside
  // another: the body is read by its encoding, and the connection goes.
  if (transfer_encoded_ && content_length_) keep_alive_ = false;
  if (head_request_ || status_ == 204 || status_ == 304 || status_ == 101) {
    state_ = State::done;
  } else if (chunked_) {
    state_ = State::chunk_size;
  } else if (transfer_encoded_) {
    // An encoding without chunked: the body runs to the end of the connection.
    state_ = State::until_close;
    keep_alive_ = false;
  } else if (content_length_) {
    left_ = *content_length_;
    state_ = left_ == 0 ? State::done : State::body_length;
  } else {
    state_ = State::until_close;
    keep_alive_ = false;
  }
}

bool ResponseReader::finish() {
  if (state_ == State::until_close) {
    state_ = State::done;
    keep_alive_ = false;
    return true;
  }
  return state_ == State::done;
}

}  // namespace kestrove::common::wire

namespace kestrove::common::wire {

std::string describe_url(const std::string& url) {
  const auto u = Url::parse(url);
  if (!u) return "";
  std::string out = u->scheme + "://" + (u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host);
  if (u->port) out += ":" + std::to_string(u->port);
  out += u->path.empty() ? "/" : u->path;
  return out;
}

void check_request(const HttpRequest& request) {
  const auto u = Url::parse(request.url);
  if (!u) throw std::invalid_argument("invalid URL: malformed or without a scheme");
  if (u->scheme != "http" && u->scheme != "https") throw std::invalid_argument("unsupported URL scheme: " + u->scheme);
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument("invalid HTTP header");
  }
}

bool is_credential_header(const std::string& name, const std::vector<std::string>& extra) {
  const std::string n = to_lower(name);
  if (n == "authorization" || n == "cookie" || n == "proxy-authorization" || n == "x-api-key") return true;
  return std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return to_lower(e) == n; });
}

void next_hop(const HttpRequest& request, Hop& hop, long status, const std::string& location) {
  const std::string next = url_join(hop.url, location);
  const auto next_url = Url::parse(next);
  const std::string scheme = next_url ? next_url->scheme : "";
  if (scheme != "http" && scheme != "https")
    throw NetworkError(NetworkError::Kind::other, "redirect to an address that is neither http nor https");
  if (request.redirect_https_only && scheme != "https")
    throw NetworkError(NetworkError::Kind::other, "redirect to a plain http address refused: " + describe_url(next));
  if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
    hop.method = "GET";
    hop.body.clear();
  }
  const auto here = Url::parse(hop.url);
  const bool same_origin = here && next_url && here->scheme == next_url->scheme &&
                           to_lower(here->host) == to_lower(next_url->host) &&
                           here->effective_port() == next_url->effective_port();
  if (!same_origin) {
    // What was meant for one server does not travel to another.
    if (!hop.body.empty())
      throw NetworkError(NetworkError::Kind::other,
                         "a redirect would carry the request body to another server; not followed: " +
                             describe_url(next));
    std::erase_if(hop.headers, [&](const auto& h) { return is_credential_header(h.first, request.secret_headers); });
  }
  hop.url = next;
}

void throw_status(long status, std::string body, const std::string& url) {
  std::string message = "HTTP " + std::to_string(status) + " from " + describe_url(url);
  std::string snippet = lossy_utf8(cp_prefix(body, 300));
  std::replace(snippet.begin(), snippet.end(), '\n', ' ');
  std::replace(snippet.begin(), snippet.end(), '\r', ' ');
  if (!trim_view(snippet).empty()) message += ": " + std::string(trim_view(snippet));
  throw HttpStatusError(status, std::move(body), message);
}

}  // namespace kestrove::common::wire
