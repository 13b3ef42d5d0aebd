// The libcurl module: the HTTP transport's libcurl calls (see
// common/curl_module.hpp).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/curl_module.hpp"

namespace kestrove::common::curl_module {
namespace {

// How often a stream wakes up to ask the sink whether to go on.
constexpr int STREAM_POLL_MS = 50;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections, name look-ups and TLS sessions shared by every handle of the
// process: a request after the first reuses the open connection. Made on
// first use and kept until the process ends, so no handle can outlive it.
class ConnectionShare {
 public:
  static CURLSH* get() {
    static ConnectionShare* share = new ConnectionShare();
    return share->sh_;
  }

 private:
  ConnectionShare() {
    sh_ = curl_share_init();
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      curl_share_setopt(sh_, CURLSHOPT_SHARE, d);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionShare*>(self)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionShare*>(self)->mu_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::mutex mu_[kLocks];
};

// The sockets of this module's open connections. libcurl does not say which
// connection a request is about to use; its addresses name it among these.
class Sockets {
 public:
  static Sockets& get() {
    static Sockets* sockets = new Sockets();
    return *sockets;
  }
  void add(curl_socket_t s) {
    std::lock_guard lock(mu_);
    open_.insert(s);
  }
  void remove(curl_socket_t s) {
    std::lock_guard lock(mu_);
    open_.erase(s);
  }
  // The open socket from local_port to peer_ip:peer_port, or CURL_SOCKET_BAD.
  curl_socket_t find(const char* peer_ip, int peer_port, int local_port) {
    std::lock_guard lock(mu_);
    for (curl_socket_t s : open_) {
      sockaddr_storage local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
          ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        continue;
      if (port_of(local) == local_port && port_of(peer) == peer_port && ip_of(peer) == peer_ip) return s;
    }
    return CURL_SOCKET_BAD;
  }

 private:
  static int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  }
  static std::string ip_of(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
  }
  std::mutex mu_;
  std::set<curl_socket_t> open_;
};

int on_sockopt(void*, curl_socket_t s, curlsocktype) {
  Sockets::get().add(s);
  return CURL_SOCKOPT_OK;
}

int on_closesocket(void*, curl_socket_t s) {
  Sockets::get().remove(s);
  return ::close(s);
}

struct Transfer {
  CURL* easy = nullptr;
  Sink* sink = nullptr;
  bool stopped = false;  // the sink said stop
  bool idempotent = true;  // a repeat of the request cannot act twice
  bool check_kept = true;  // look at a kept connection before using it
  int requests = 0;        // requests sent in this transfer (redirects, repeats)
  bool answered = true;    // a header line came since the last request went out
  bool kept_refused = false;    // a kept connection held unread bytes
  bool repeat_refused = false;  // libcurl was about to send the request again
};

// Methods a repeat cannot make act twice.
bool idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
         method == "TRACE";
}

// Called before each request goes out, on a new or a kept connection.
int on_prereq(void* user, char* peer_ip, char*, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl sends a request again on a new connection when a kept one died
  // before any answer, a POST too: the server may have acted on it. Such a
  // request fails instead, so that whoever repeats it says so.
  if (t->requests > 0 && !t->answered && !t->idempotent) {
    t->repeat_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // Bytes waiting on a kept connection before the request is sent (a stray
  // answer, a close) would be read as this request's answer. libcurl checks
  // only that the connection is alive; such a one is refused here, which
  // closes it, and the request goes out on a new connection.
  long made = 0;
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (t->check_kept && curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made == 0 &&
      peer_ip && (sock = Sockets::get().find(peer_ip, peer_port, local_port)) != CURL_SOCKET_BAD) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      t->kept_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  ++t->requests;
  t->answered = false;
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->answered = true;
  const size_t len = size * n;
  if (!t->sink->header_line(data, len)) {
    t->stopped = true;
    return 0;
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!t->sink->body(data, len, status)) {
    t->stopped = true;
    return 0;
  }
  return len;
}

Failure failure_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return Failure::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::resolve;
    case CURLE_COULDNT_CONNECT:
      return Failure::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return Failure::certificate;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure::protocol;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Failure::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return Failure::dropped;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::too_large;
    default:
      return Failure::other;
  }
}

// Runs a stream on a multi handle of its own so that the sink is asked every
// STREAM_POLL_MS even while no byte arrives.
CURLcode run_stream(CURL* easy, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || t.stopped) break;
    if (!t.sink->keep_going()) {
      t.stopped = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, STREAM_POLL_MS, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

void copy_text(char* out, std::size_t cap, const char* text) { std::snprintf(out, cap, "%s", text ? text : ""); }

class CurlLibrary final : public Library {
 public:
  void perform(const Request& request, Sink& sink, Result& result) noexcept override {
    global_init();
    CURL* h = curl_easy_init();
    if (!h) {
      result.failure = Failure::other;
      copy_text(result.text, sizeof result.text, "cannot create an HTTP handle");
      return;
    }
    Transfer t;
    t.easy = h;
    t.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;

    curl_easy_setopt(h, CURLOPT_URL, request.url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals are not thread-safe
    if (CURLSH* share = ConnectionShare::get()) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    if (!request.streaming && request.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    if (!request.streaming && request.max_body)
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

    // Certificates are always verified; SSL_CERT_FILE / SSL_CERT_DIR point
    // at another trust store the way they do for other TLS programs.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);

    const std::string method = request.method && *request.method ? request.method : "GET";
    if (method == "GET" && request.body_size == 0) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body_size ? request.body : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_type = false;
    for (std::size_t i = 0; i < request.header_count; ++i) {
      const std::string name = request.headers[i].name;
      const std::string value = request.headers[i].value;
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "content-type") has_type = true;
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type
    // guessed for a body the caller did not type.
    headers = curl_slist_append(headers, "Expect:");
    if (!has_type && request.body_size)
      headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // A proxy's answer to CONNECT is no answer to the request.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    t.idempotent = idempotent(method);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_closesocket);

    CURLcode rc = request.streaming ? run_stream(h, t) : curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.kept_refused && !t.stopped) {
      // Nothing was sent: once more, on a connection of its own.
      t.kept_refused = false;
      t.check_kept = false;
      t.requests = 0;
      t.answered = true;
      errbuf[0] = 0;
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      rc = request.streaming ? run_stream(h, t) : curl_easy_perform(h);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    copy_text(result.effective_url, sizeof result.effective_url, effective ? effective : request.url);
    if (t.stopped) {
      result.failure = Failure::stopped;
    } else if (t.repeat_refused) {
      result.failure = Failure::cut;
      copy_text(result.text, sizeof result.text,
                ("a kept connection closed after the " + method +
                 " request was sent; it was not sent again, as the server may have acted on it")
                    .c_str());
    } else {
      result.failure = failure_of(rc);
      // libcurl reports a broken chunked encoding as a failure to receive;
      // it is an answer that broke HTTP, as the own transport names it.
      if (rc == CURLE_RECV_ERROR && std::strstr(errbuf, " in chunked-encoding")) result.failure = Failure::protocol;
      if (result.failure != Failure::none)
        copy_text(result.text, sizeof result.text, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

}  // namespace
}  // namespace kestrove::common::curl_module

extern "C" __attribute__((visibility("default"))) kestrove::common::curl_module::Library* kestrove_curl_library(
    int version) {
  static kestrove::common::curl_module::CurlLibrary library;
  return version == kestrove::common::curl_module::VERSION ? &library : nullptr;
}
