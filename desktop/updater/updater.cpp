#include "desktop/updater/updater.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "common/url.hpp"
#include "desktop/updater/bundle_install.hpp"
#include "desktop/updater/update_feed.hpp"

namespace kestrove::desktop::updater {

namespace {

using framework::SemVer;

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One GET with curl: the final answer's status line and the body handed to
// on_body chunk by chunk (return false to stop).
struct Get {
  std::string url;
  bool https_only = true;
  std::chrono::milliseconds timeout{0};  // whole request; 0: none
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall{0};  // no byte for this long fails; 0: none
  // Called before the first body byte of the final answer.
  std::function<bool(long status, const std::string& reason, std::optional<std::uint64_t> length)> on_start;
  std::function<bool(std::string_view)> on_body;
};

struct GetState {
  Get* get = nullptr;
  CURL* easy = nullptr;
  std::string reason;
  bool started = false;
  bool stopped = false;
  long status = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<GetState*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the reason follows the code.
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    s->reason = reason;
  }
  return size * n;
}

bool start(GetState* s) {
  if (s->started) return true;
  s->started = true;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &s->status);
  curl_off_t length = -1;
  curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> total;
  if (length >= 0) total = static_cast<std::uint64_t>(length);
  if (s->get->on_start && !s->get->on_start(s->status, s->reason, total)) {
    s->stopped = true;
    return false;
  }
  return true;
}

size_t on_write(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<GetState*>(p);
  if (!start(s)) return 0;
  if (s->get->on_body && !s->get->on_body(std::string_view(data, size * n))) {
    s->stopped = true;
    return 0;
  }
  return size * n;
}

// nullopt when the transfer ran to its end (or a callback stopped it: the
// caller knows why), else curl's reason.
std::optional<std::string> run_get(Get& get) {
  curl_global();
  CURL* h = curl_easy_init();
  if (!h) return "cannot create an HTTP handle";
  GetState s;
  s.get = &get;
  s.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = get.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_URL, get.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kestrove-desktop-updater");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(get.connect_timeout.count()));
  if (get.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(get.timeout.count()));
  if (get.stall.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((get.stall.count() + 999) / 1000));
  }
  // Certificates and host names are always checked; SSL_CERT_FILE and
  // SSL_CERT_DIR name another trust store as for other TLS programs.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  const CURLcode rc = curl_easy_perform(h);
  std::optional<std::string> error;
  if (rc == CURLE_OK) {
    start(&s);  // an empty body still has a status
  } else if (!s.stopped) {
    error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  curl_easy_cleanup(h);
  return error;
}

// A manifest request's outcome: error, or status and body.
struct ManifestAnswer {
  std::optional<std::string> error;
  long status = 0;
  std::string body;
};

ManifestAnswer get_manifest(const std::string& url, const UpdaterConfig& c) {
  ManifestAnswer a;
  bool too_large = false;
  Get g;
  g.url = url;
  g.timeout = c.manifest_timeout;
  g.connect_timeout = c.connect_timeout;
  g.on_start = [&](long status, const std::string&, std::optional<std::uint64_t>) {
    a.status = status;
    return true;
  };
  g.on_body = [&](std::string_view chunk) {
    if (a.body.size() + chunk.size() > c.max_manifest_bytes) {
      too_large = true;
      return false;
    }
    a.body.append(chunk);
    return true;
  };
  a.error = run_get(g);
  if (too_large) a.error = "the manifest is larger than " + std::to_string(c.max_manifest_bytes) + " bytes";
  return a;
}

std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

constexpr std::string_view DOWNLOAD_PREFIX = "kestrove-update-";

// The package files of this process's downloads under way, each with
// whether the exit path has removed it already.
struct Downloads {
  std::mutex mu;
  std::map<std::string, bool> files;
};
Downloads& downloads() {
  static Downloads* d = new Downloads;  // never destroyed: the exit path may use it late
  return *d;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A package file in the download folder, locked while this process has it
// (so that a later start knows it from a file an ended process left) and
// removed when it goes.
class TempFile {
 public:
  TempFile() {
    path_ = (download_folder() / (std::string(DOWNLOAD_PREFIX) + "XXXXXX")).string();
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = os_error_text(errno);
      return;
    }
    // Another start's sweep may have taken the file in the moment before
    // the lock: the name must still lead to this file.
    struct stat own{}, named{};
    if (::flock(fd_, LOCK_EX) != 0 || ::fstat(fd_, &own) != 0 || ::lstat(path_.c_str(), &named) != 0 ||
        !same_file(own, named)) {
      error_ = "the download file " + path_ + " went away";
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::lock_guard l(downloads().mu);
    downloads().files[path_] = false;
  }
  ~TempFile() {
    if (fd_ < 0) return;
    bool removed = false;
    {
      std::lock_guard l(downloads().mu);
      removed = downloads().files[path_];
      downloads().files.erase(path_);
    }
    if (!removed) ::unlink(path_.c_str());
    ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  int fd_ = -1;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path download_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

void remove_partial_downloads() {
  std::lock_guard l(downloads().mu);
  for (auto& [path, removed] : downloads().files) {
    if (!removed) ::unlink(path.c_str());
    removed = true;
  }
}

std::size_t remove_stale_downloads() {
  const std::string folder = download_folder().string();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(DOWNLOAD_PREFIX) && name.size() == DOWNLOAD_PREFIX.size() + 6) names.emplace_back(name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{}, named{};
    // A lock taken at once means no running process holds the file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(st, named) &&
        ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

std::optional<Updater> Updater::build(UpdaterConfig config, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<Updater> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (config.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  for (const auto& e : config.endpoints) {
    const auto url = common::Url::parse(e);
    if (!url || url->scheme != "https")
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
  }
  std::string why;
  const auto key = parse_minisign_key(config.pubkey, &why);
  if (!key) return fail(why);
  if (!SemVer::parse(config.current_version))
    return fail("the running version \"" + config.current_version + "\" is not a semantic version");
  if (!config.comparator)
    config.comparator = [](const SemVer& current, const SemVer& remote) { return !(current == remote); };
  return Updater(std::move(config), *key);
}

CheckResult Updater::check() const {
  CheckResult result;
  const auto current = SemVer::parse(config_.current_version);
  const auto keys = platform_keys();
  std::vector<std::string> reasons;
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = fill_endpoint(endpoint, config_.current_version);
    const ManifestAnswer a = get_manifest(url, config_);
    if (a.error) {
      reasons.push_back(url + ": " + *a.error);
      continue;
    }
    if (a.status == 204) return result;  // nothing offered
    if (a.status < 200 || a.status > 299) {
      reasons.push_back(url + ": status " + std::to_string(a.status));
      continue;
    }
    std::string why;
    const auto release = parse_manifest(a.body, keys, &why);
    if (!release) {
      reasons.push_back(url + ": " + why);
      continue;
    }
    const auto remote = SemVer::parse(release->version);
    if (!remote) {
      reasons.push_back(url + ": the version \"" + release->version + "\" is not a semantic version");
      continue;
    }
    if (!config_.comparator(*current, *remote)) return result;
    result.offer = UpdateOffer{config_.current_version, release->version, release->notes, release->pub_date,
                               release->url, release->signature};
    return result;
  }
  std::string joined;
  for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
  result.error = "could not fetch a valid update manifest (" + joined + ")";
  return result;
}

std::optional<std::string> Updater::check_signed_version(const MinisignSignature& sig,
                                                         const UpdateOffer& offer) const {
  const auto text = signed_version(sig);
  if (!text) return "the update's signature does not name its version (no `version:` in its trusted comment)";
  const auto version = SemVer::parse(*text);
  if (!version) return "the update's signed version \"" + *text + "\" is not a semantic version";
  const auto offered = SemVer::parse(offer.version);
  if (!offered || !(*version == *offered))
    return "the update is signed as version " + *text + ", not the " + offer.version + " the feed offers";
  if (!config_.comparator(*SemVer::parse(config_.current_version), *version))
    return "the update's signed version " + *text + " is not offered to version " + config_.current_version;
  return std::nullopt;
}

std::optional<std::string> Updater::download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                         const std::function<void()>& on_complete) const {
  const auto url = common::Url::parse(offer.url);
  if (!url || (url->scheme != "https" && url->scheme != "http"))
    return "the update download URL " + offer.url + " is not a web address";
  if (url->scheme != "https" && config_.warn)
    config_.warn("the update download URL " + offer.url + " does not use the `https` protocol");

  TempFile file;
  if (file.fd() < 0) return "cannot store the update package: " + file.error();
  std::optional<std::string> failure;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  Get g;
  g.url = offer.url;
  g.https_only = false;
  g.connect_timeout = config_.connect_timeout;
  g.stall = config_.stall_timeout;
  g.on_start = [&](long status, const std::string& reason, std::optional<std::uint64_t> length) {
    if (status < 200 || status > 299) {
      failure = "Download request failed with status: " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
      return false;
    }
    total = length;
    return true;
  };
  g.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > config_.max_package_bytes) {
      failure = "the update package is larger than " + std::to_string(config_.max_package_bytes) + " bytes";
      return false;
    }
    if (!write_all(file.fd(), chunk)) {
      failure = "cannot store the update package: " + os_error_text(errno);
      return false;
    }
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  if (auto e = run_get(g)) return failure ? failure : e;
  if (failure) return failure;
  if (total && received < *total) return "the update download ended early";
  if (on_complete) on_complete();

  std::string why;
  const auto sig = parse_minisign_signature(offer.signature, &why);
  if (!sig) return why;
  if (auto e = verify_minisign_file(key_, *sig, file.path())) return e;
  if (auto e = check_signed_version(*sig, offer)) return e;
  return install_package(file.path(), config_.install_dir, {}, config_.before_swap);
}

}  // namespace kestrove::desktop::updater
