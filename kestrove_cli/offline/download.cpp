#include "kestrove_cli/offline/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/http.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"

namespace kestrove::offline {
namespace fs = std::filesystem;
using common::HttpStatusError;
using common::NetworkError;

namespace {

constexpr const char* USER_AGENT = "kestrove-cli";
// An error answer's body is kept up to this size for the message.
constexpr std::size_t ERROR_BODY_KEEP = 4096;
// Bytes short of a whole piece are reported once they have waited this long:
// longer than the half second the callers that show progress leave between
// the reports they show, so that the one after a stall is shown.
constexpr std::chrono::milliseconds REPORT_WAIT{600};

std::string errno_text(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("cannot write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// scheme://host[:port]/path: no user info and no query in messages.
std::string describe(const std::string& url) {
  std::string out = url;
  if (auto q = out.find_first_of("?#"); q != std::string::npos) out.resize(q);
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto host = scheme + 3;
    const auto at = out.find('@', host);
    const auto slash = out.find('/', host);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
      out.erase(host, at + 1 - host);
  }
  return out;
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  fs::path part;
  bool ranged = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t piece = PIECE_SIZE;
  const ProgressCb* progress = nullptr;

  bool answered = false;  // the final answer's status has been looked at
  long status = 0;
  bool restart = false;   // a full answer to a range request
  std::string error_body;
  int fd = -1;
  std::exception_ptr failure;
  std::uint64_t reported = 0;  // done as last told to progress
  std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  // Decides what to do with the answer, once, before its first byte.
  bool begin() {
    answered = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return true;
    if (ranged && status == 200) {
      restart = true;
      return false;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (ranged ? O_APPEND : O_TRUNC);
    fd = ::open(part.c_str(), flags, 0644);
    if (fd < 0) throw std::runtime_error(errno_text("cannot open", part, errno));
    return true;
  }

  void report() {
    reported = done;
    last_report = std::chrono::steady_clock::now();
    if (*progress) (*progress)(done, total);
  }

  // Bytes go to the partial file as they arrive, so that a stop, a crash
  // or a look at the file finds all of them; each whole piece is reported
  // as it completes.
  std::size_t take(const char* data, std::size_t size) {
    if (!answered && !begin()) return 0;
    if (status >= 400) {
      const std::size_t room = ERROR_BODY_KEEP - std::min(ERROR_BODY_KEEP, error_body.size());
      error_body.append(data, std::min(room, size));
      return size;
    }
    std::size_t left = size;
    while (left > 0) {
      const std::uint64_t to_boundary = piece - done % piece;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, to_boundary));
      write_all(fd, data, n, part);
      data += n;
      left -= n;
      done += n;
      if (done % piece == 0) report();
    }
    return size;
  }

  // While the body trickles or stalls: what arrived since the last report
  // is reported once it has waited a while.
  void report_waiting() {
    if (done != reported && std::chrono::steady_clock::now() - last_report >= REPORT_WAIT) report();
  }

  // The transfer ended, however: what arrived is in the partial file, and
  // the last report says all of it.
  void finish() {
    if (fd >= 0 && done != reported) report();
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->take(data, size * count);
  } catch (...) {
    t->failure = std::current_exception();
    return 0;  // ends the transfer with a write error
  }
}

NetworkError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetworkError::Kind::resolve;
    case CURLE_COULDNT_CONNECT:
      return NetworkError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkError::Kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return NetworkError::Kind::tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return NetworkError::Kind::dropped;
    default:
      return NetworkError::Kind::other;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How often a transfer looks at the thread's stop request, whether or not
// bytes are coming: a stalled or trickling server must not hold a stop up.
constexpr int STOP_POLL_MS = 100;

// Runs one transfer like curl_easy_perform, ending it with
// CURLE_ABORTED_BY_CALLBACK as soon as this thread's work is asked to stop;
// between runs at least every STOP_POLL_MS.
CURLcode perform_stoppable(CURL* h, const std::function<void()>& between) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  struct Detach {
    CURLM* m;
    CURL* h;
    ~Detach() { curl_multi_remove_handle(m, h); }
  } detach{multi.get(), h};
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (engine::thread_cancel_requested()) return CURLE_ABORTED_BY_CALLBACK;
    between();
    if (curl_multi_poll(multi.get(), nullptr, 0, STOP_POLL_MS, nullptr) != CURLM_OK)
      return CURLE_FAILED_INIT;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
  return CURLE_FAILED_INIT;
}

// One GET of url into the partial file. False when the server sent the
// whole file instead of the requested part (the caller starts over).
bool fetch_once(const std::string& url, const fs::path& part, std::uint64_t done,
                std::uint64_t total, const ProgressCb& progress, const DownloadOptions& options) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw NetworkError(NetworkError::Kind::other, "cannot start a download");
  CURL* h = handle.get();

  Transfer t;
  t.handle = h;
  t.part = part;
  t.ranged = done != 0;
  t.done = done;
  t.total = total;
  t.piece = options.piece == 0 ? PIECE_SIZE : options.piece;
  t.progress = &progress;

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("User-Agent: ") + USER_AGENT).c_str());
  if (t.ranged)
    headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(done) + "-").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long seconds = std::max<long>(1, static_cast<long>((options.timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The hub answers with a redirect to its file store; the custom headers
  // (the range among them) go along to it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // No whole-transfer limit (several gigabytes take long); a silence as long
  // as the time-out ends it.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = perform_stoppable(h, [&t] {
    try {
      t.report_waiting();
    } catch (...) {
    }
  });
  if (rc == CURLE_ABORTED_BY_CALLBACK && !t.failure) {
    // What arrived stays for the next attempt.
    try {
      t.finish();
    } catch (...) {
    }
    throw NetworkError(NetworkError::Kind::cancelled, "download of " + describe(url) + " stopped");
  }
  // An answer without a body still decides the file: an empty file is
  // created for a whole answer of no bytes.
  if (!t.answered && !t.failure && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE)) {
    try {
      t.begin();
    } catch (...) {
      t.failure = std::current_exception();
    }
  }
  try {
    t.finish();
  } catch (...) {
    if (!t.failure) t.failure = std::current_exception();
  }
  if (t.restart) return false;
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.status >= 400) {
    throw HttpStatusError(t.status, t.error_body,
                          "HTTP " + std::to_string(t.status) + " for " + describe(url));
  }
  // A body that ends before its announced length is an early end like any
  // other: the size check that follows tells the user to resume.
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw NetworkError(kind_of(rc), "download of " + describe(url) + " failed: " + why);
  }
  return true;
}

}  // namespace

void download_resumable(const std::string& url, const fs::path& part, std::uint64_t total,
                        const ProgressCb& progress, const DownloadOptions& options) {
  for (;;) {
    std::uint64_t done = file_size_or_zero(part);
    if (done > total || (total == 0 && fs::exists(part))) {
      std::error_code ec;
      fs::remove(part, ec);
      done = 0;
    }
    if (done != 0 && done == total) return;
    if (fetch_once(url, part, done, total, progress, options)) return;
    // The server ignored the range: the whole file follows on the next try.
    std::error_code ec;
    fs::remove(part, ec);
  }
}

std::string sha256_file(const fs::path& path, const ProgressCb& progress) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(errno_text("cannot read", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::uint64_t size = file_size_or_zero(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot compute a SHA-256 digest");
  std::string piece(PIECE_SIZE, '\0');
  std::uint64_t hashed = 0;
  for (;;) {
    // A piece is filled before it is counted, so reports come per piece.
    std::size_t filled = 0;
    while (filled < piece.size()) {
      const ssize_t n = ::read(fd, piece.data() + filled, piece.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(errno_text("cannot read", path, errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    if (engine::thread_cancel_requested()) throw std::runtime_error("digest of " + path.string() + " stopped");
    EVP_DigestUpdate(ctx.get(), piece.data(), filled);
    hashed += filled;
    if (progress) progress(hashed, size);
    if (filled < piece.size()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

PartLock::PartLock(const fs::path& part) : path_(part.string() + ".lock") {
  // The lock file is removed when the lock is let go, so a lock taken on a
  // file that has meanwhile been removed (or replaced) is taken again.
  for (;;) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error(errno_text("cannot create", path_, errno));
    // flock locks belong to the open file, so two threads of this process
    // exclude each other as two processes do.
    // Waits for the other download without missing a stop of this one.
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && (errno == EINTR || errno == EWOULDBLOCK)) {
      if (errno == EWOULDBLOCK) {
        if (engine::thread_cancel_requested()) {
          ::close(fd_);
          fd_ = -1;
          throw std::runtime_error("stopped while waiting for " + path_.string());
        }
        ::usleep(50 * 1000);
      }
    }
    if (rc != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(errno_text("cannot lock", path_, err));
    }
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return;
    ::close(fd_);
    fd_ = -1;
  }
}

PartLock::~PartLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);  // closing releases the lock
}

}  // namespace kestrove::offline
