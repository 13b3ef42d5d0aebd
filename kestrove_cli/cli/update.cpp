#include "kestrove_cli/cli/update.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/descendants.hpp"
#include "common/http.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/style.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "kestrove_cli/cli/update_marker.hpp"
#include "kestrove_cli/cli/version.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/offline/download.hpp"

namespace kestrove::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* USER_AGENT = "kestrove-cli";
constexpr const char* ASSET_NAME = "kestrove";
constexpr const char* PERMISSION_MESSAGE =
    "update downloaded but couldn't be applied (permission denied — reinstall to a writable location)";

std::string first_120(const std::string& text) { return text.substr(0, 120); }

// "600 s", or "1.5 s" for a limit that is not whole seconds.
std::string describe_seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}

// The background update: started at most once, stopped by the program's
// end. Every wait of the update (a request, a child process) polls
// cancelled(), so the end never waits long for it.
// Never destroyed: the thread may still wait on them while the program's
// static objects go.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  bool working = false;  // past its start delay and not yet done
  bool cancel = false;
};
Background& bg() {
  static Background* b = new Background();
  return *b;
}

bool cancelled() {
  std::lock_guard lock(bg().mu);
  return bg().cancel;
}

// The file system refused: the folder or the program is not the user's to
// change.
class PermissionDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_permission(int err) { return err == EACCES || err == EPERM || err == EROFS; }

[[noreturn]] void fail_errno(const std::string& what, int err) {
  const std::string text = what + ": " + std::strerror(err);
  if (is_permission(err)) throw PermissionDenied(text);
  throw std::runtime_error(text);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void download_binary(const std::string& url, const fs::path& fresh, const std::optional<std::string>& sha256,
                     std::chrono::milliseconds limit) {
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) fail_errno("cannot replace " + fresh.string(), errno);
  Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) fail_errno("cannot create " + fresh.string(), errno);

  common::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", USER_AGENT}};
  request.follow_redirects = true;
  // An https download stays https to its end; plain http is for a local
  // test feed only (download_address_allowed).
  request.redirect_https_only = url.starts_with("https:");
  // A larger body, announced or not, is refused: before any of it is
  // written when its Content-Length says so.
  request.max_body = MAX_BINARY_BYTES;
  request.idle_timeout = std::chrono::seconds(60);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_of_time = false;
  std::size_t written = 0;
  try {
  common::default_transport().stream(
      request,
      [&](std::string_view chunk) {
        while (!chunk.empty()) {
          const ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot write " + fresh.string(), errno);
          }
          chunk.remove_prefix(static_cast<std::size_t>(n));
          written += static_cast<std::size_t>(n);
        }
      },
      [&] {
        if (cancelled()) return true;
        out_of_time = std::chrono::steady_clock::now() > deadline;
        return out_of_time;
      });
  } catch (const common::NetworkError& e) {
    // A download that trickles on reaches the whole limit: say so, not that
    // something cancelled it.
    if (e.kind() == common::NetworkError::Kind::cancelled && out_of_time)
      throw std::runtime_error("the download timed out after " + describe_seconds(limit));
    throw;
  }
  if (::fsync(out.get()) != 0) fail_errno("cannot write " + fresh.string(), errno);
  if (::close(out.release()) != 0) fail_errno("cannot write " + fresh.string(), errno);
  if (written == 0) throw std::runtime_error("the download was empty");
  if (sha256 && offline::sha256_file(fresh) != *sha256)
    throw std::runtime_error("the download does not match the release's SHA-256 digest");
}

namespace {

// A version as the feed or the program writes it, without a leading "v".
std::string_view bare_version(std::string_view v) {
  return !v.empty() && (v.front() == 'v' || v.front() == 'V') ? v.substr(1) : v;
}

// The new binary must run and name the announced version before it takes
// the program's place: an error page, a download cut short without a length
// to tell, or another platform's binary never becomes the program.
void probe_binary(const fs::path& fresh, const std::string& version) {
  if (::chmod(fresh.c_str(), 0700) != 0) fail_errno("cannot set the mode of " + fresh.string(), errno);
  common::ProcessOptions options;
  options.argv = {fresh.string(), "--version"};
  // The probe runs a program not yet trusted: whatever it starts, in a
  // session of its own or not, ends with the probe.
  const auto enclosure = common::Enclosure::create();
  options.enclosure = enclosure;
  struct EndAll {
    const std::shared_ptr<common::Enclosure>& e;
    ~EndAll() { e->end(); }
  } end_all{enclosure};
  options.timeout = PROBE_TIMEOUT;
  options.should_cancel = cancelled;
  options.max_output = 4096;
  // The probe is not a launch: it must not start an update of its own.
  options.env_add = {{"KESTROVE_DISABLE_AUTOUPDATE", "1"}};
  const common::ProcessResult r = common::run_process(options);
  if (r.cancelled) throw std::runtime_error("stopped");
  if (r.spawn_failed) {
    // "cannot run <path>: <reason>": the reason is what tells.
    const auto colon = r.error.rfind(": ");
    throw std::runtime_error("the new binary does not run (" +
                             (colon == std::string::npos ? r.error : r.error.substr(colon + 2)) + ")");
  }
  if (r.timed_out)
    throw std::runtime_error("the new binary did not answer --version within " +
                             std::to_string(PROBE_TIMEOUT.count()) + " s");
  if (r.exit_code != 0)
    throw std::runtime_error(r.term_signal ? "the new binary was ended by signal " + std::to_string(r.term_signal)
                                           : "the new binary failed (exit status " + std::to_string(r.exit_code) + ")");
  const std::string line = common::trim(r.out.substr(0, r.out.find('\n')));
  const std::string prefix = std::string(ASSET_NAME) + "-cli ";
  if (!line.starts_with(prefix) || bare_version(line.substr(prefix.size())) != bare_version(version))
    throw std::runtime_error("the new binary is not " + prefix + version + " (it says \"" +
                             console::printable(line.substr(0, 40)) + "\")");
}

// Puts fresh in binary's place: mode first, the old binary kept as a hard
// link, then one rename, so the path holds a complete program at every
// moment.
void swap_in(const fs::path& binary, const fs::path& fresh, const fs::path& old) {
  if (::chmod(fresh.c_str(), 0755) != 0) fail_errno("cannot set the mode of " + fresh.string(), errno);
  ::unlink(old.c_str());
  if (::link(binary.c_str(), old.c_str()) != 0 && is_permission(errno))
    fail_errno("cannot keep " + old.string(), errno);
  if (::rename(fresh.c_str(), binary.c_str()) != 0) fail_errno("cannot replace " + binary.string(), errno);
  // The folder entry must reach the disk before the marker claims the swap.
  Fd dir(::open(binary.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// The sibling of binary named "<stem><tag><extension>".
fs::path sibling(const fs::path& binary, const std::string& tag) {
  return binary.parent_path() / (binary.stem().string() + tag + binary.extension().string());
}

common::ProcessResult run_git(const fs::path& root, std::vector<std::string> args, int seconds) {
  common::ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = root.string();
  options.timeout = std::chrono::seconds(seconds);
  options.env_add = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.should_cancel = cancelled;
  common::ProcessResult r = common::run_process(options);
  if (r.cancelled) throw std::runtime_error("stopped");
  if (r.spawn_failed) throw std::runtime_error("cannot run git: " + r.error);
  if (r.timed_out) throw std::runtime_error("git " + args.front() + " timed out");
  return r;
}

UpdateResult update_source_checkout(const fs::path& root) {
  // Only a checkout that is its upstream branch as it was, with nothing of
  // its own, is moved: work in progress is never touched.
  const common::ProcessResult changes = run_git(root, {"status", "--porcelain", "--untracked-files=no"}, 120);
  if (changes.exit_code != 0) return {false, "skipped: git status failed: " + first_120(common::trim(changes.err))};
  if (!common::trim(changes.out).empty()) return {false, "skipped: the checkout has local changes"};
  const common::ProcessResult upstream =
      run_git(root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, 120);
  if (upstream.exit_code != 0 || common::trim(upstream.out).empty())
    return {false, "skipped: the checkout is not on a branch with an upstream"};
  const std::string before = common::trim(run_git(root, {"rev-parse", "HEAD"}, 120).out);
  run_git(root, {"fetch", "--quiet"}, 60);
  const common::ProcessResult ahead = run_git(root, {"rev-list", "--count", "@{upstream}..HEAD"}, 120);
  if (ahead.exit_code != 0 || common::trim(ahead.out) != "0")
    return {false, "skipped: the branch has commits that " + common::trim(upstream.out) + " does not"};
  const common::ProcessResult pull = run_git(root, {"pull", "--quiet", "--ff-only"}, 60);
  if (pull.exit_code != 0) return {false, "git pull failed: " + first_120(common::trim(pull.err))};
  const std::string after = common::trim(run_git(root, {"rev-parse", "HEAD"}, 120).out);
  const bool changed = before != after;
  return {changed, changed ? "updated" : "already up to date"};
}

UpdateResult package_manager_answer(const std::string& package) {
  return {false, "installed by the package manager (" + package + "): update it with `apt-get install "
                                                                  "--only-upgrade " + package + "`"};
}

}  // namespace

fs::path update_stamp_file() { return common::state_dir() / ".last_update_check"; }

fs::path staged_marker_file() { return common::state_dir() / ".update_staged"; }

std::string platform_key() {
  struct utsname u {};
  std::string machine;
  if (::uname(&u) == 0) machine = u.machine;
  for (char& c : machine)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return machine == "aarch64" || machine == "arm64" ? "linux-arm64" : "linux";
}

std::string manifest_url() {
  if (const char* env = std::getenv("KESTROVE_UPDATE_URL"); env && *env) return env;
  return engine::api_base() + "/api/v1/cli/latest?platform=" + platform_key();
}

Release latest_release() {
  common::HttpRequest request;
  request.method = "GET";
  request.url = manifest_url();
  request.headers = {{"User-Agent", USER_AGENT}, {"Accept", "application/json"}};
  request.max_body = 1 << 20;
  request.idle_timeout = FEED_TIMEOUT;
  request.connect_timeout = FEED_TIMEOUT;
  // Streamed so that the program's end can stop it; the deadline is the
  // request's whole limit.
  const auto deadline = std::chrono::steady_clock::now() + FEED_TIMEOUT;
  std::string body;
  common::default_transport().stream(
      request, [&](std::string_view chunk) { body.append(chunk); },
      [&] { return cancelled() || std::chrono::steady_clock::now() > deadline; });
  common::Json feed;
  if (!common::try_parse(body, feed) || !feed.is_object())
    throw std::runtime_error("the feed's answer is not a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = feed.find(key);
    if (it == feed.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  Release release{text("version"), text("url"), text("sha256")};
  if (release.sha256)
    for (char& c : *release.sha256)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return release;
}

bool download_address_allowed(const std::string& url) {
  const auto u = common::Url::parse(url);
  if (!u || u->host.empty()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  if (u->host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, u->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, u->host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

fs::path running_binary() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::optional<std::string> package_owner(const fs::path& binary) {
  try {
    if (common::which("dpkg").empty()) return std::nullopt;
    common::ProcessOptions options;
    options.argv = {"dpkg", "-S", binary.string()};
    options.timeout = std::chrono::seconds(20);
    options.should_cancel = cancelled;
    const common::ProcessResult r = common::run_process(options);
    if (r.exit_code != 0) return std::nullopt;
    // "package[, package]: /path" — the path must be this very file (the
    // argument is a pattern to dpkg).
    const std::string suffix = ": " + binary.string();
    for (std::size_t at = 0, nl; at < r.out.size(); at = nl + 1) {
      nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      const std::string line = r.out.substr(at, nl - at);
      if (line.size() > suffix.size() && line.ends_with(suffix)) return line.substr(0, line.size() - suffix.size());
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<fs::path> source_checkout_root(const fs::path& binary) {
  std::error_code ec;
  for (fs::path dir = binary.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec) && fs::is_directory(dir / "kestrove_cli", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<BuildInstall> build_install_marker(const fs::path& binary) {
  try {
    fs::path marker = binary;
    marker += std::string(INSTALL_MARKER_SUFFIX);
    std::string text;
    if (!common::read_file_capped(marker, text, 64 << 10)) {
      // Something else in its place still marks the program as a build's.
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(marker, ec))) return std::nullopt;
      return BuildInstall{};
    }
    BuildInstall b;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      const std::string_view line = std::string_view(text).substr(at, nl - at);
      at = nl + 1;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq);
      std::string value(line.substr(eq + 1));
      if (key == "source") b.source = std::move(value);
      else if (key == "build") b.build = std::move(value);
      else if (key == "prefix") b.prefix = std::move(value);
    }
    return b;
  } catch (...) {
    return std::nullopt;
  }
}

std::string installed_build_message(const BuildInstall& build) {
  std::string text = "installed from a build with `cmake --install`, so nothing was replaced: ";
  if (build.build.empty())
    return text + "update the source, build it again and install it again with `cmake --install`";
  text += "update the source" + (build.source.empty() ? std::string() : " in " + build.source) +
          ", then run `cmake --build " + build.build + "` and `cmake --install " + build.build;
  if (!build.prefix.empty()) text += " --prefix " + build.prefix;
  return text + "`";
}

Installation detect_installation(const fs::path& binary) {
  Installation inst;
  inst.binary = binary;
  if (auto package = package_owner(binary)) {
    inst.kind = InstallKind::package_manager;
    inst.package = *package;
  } else if (auto build = build_install_marker(binary)) {
    inst.kind = InstallKind::installed_build;
    inst.build = *build;
  } else if (auto root = source_checkout_root(binary)) {
    inst.kind = InstallKind::source_checkout;
    inst.root = *root;
  }
  return inst;
}

UpdateResult update_release_binary(const fs::path& binary, bool ask_package_manager, const UpdateProgress& say) {
  Release release;
  try {
    release = latest_release();
  } catch (const std::exception& e) {
    return {false, "could not reach the update feed: " + first_120(e.what())};
  }
  if (!release.version) return {false, "no published release found"};
  if (!is_newer(*release.version, VERSION)) return {false, "already up to date"};
  if (!release.url) return {false, "release " + *release.version + " has no " + ASSET_NAME + " asset"};
  // The address itself is not shown: a short-lived download address may
  // carry a credential.
  if (!download_address_allowed(*release.url))
    return {false, "update failed: the download address of release " + *release.version + " is not https"};
  if (ask_package_manager)
    if (auto package = package_owner(binary)) return package_manager_answer(*package);

  // One swap at a time: the lock is taken on the program file itself.
  Fd lock(::open(binary.c_str(), O_RDONLY | O_CLOEXEC));
  if (lock.get() < 0) return {false, "update failed: cannot open " + binary.string() + ": " + std::strerror(errno)};
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {false, "another update of this program is running"};

  const fs::path fresh = sibling(binary, "-new");
  // Which release, and from where, is said before anything is fetched or
  // replaced. The origin only: the rest of a short-lived download address
  // may carry a credential.
  if (say) {
    const auto u = common::Url::parse(*release.url);
    say("Downloading " + *release.version + " (this is " + std::string(VERSION) + ") from " +
        (u ? u->origin() : std::string("the release feed")) + "…");
  }
  try {
    download_binary(*release.url, fresh, release.sha256);
    probe_binary(fresh, *release.version);
    swap_in(binary, fresh, sibling(binary, "-old"));
  } catch (const PermissionDenied&) {
    ::unlink(fresh.c_str());
    return {false, PERMISSION_MESSAGE};
  } catch (const std::exception& e) {
    ::unlink(fresh.c_str());
    return {false, "update failed: " + first_120(e.what())};
  }
  try {
    common::make_dirs(common::state_dir());
    common::atomic_write(staged_marker_file(), *release.version);
  } catch (...) {
  }
  return {true, "updated to " + *release.version + " (restart to use it)"};
}

UpdateResult do_update(const Installation& installation, const UpdateProgress& say) {
  switch (installation.kind) {
    case InstallKind::source_checkout:
      return update_source_checkout(installation.root);
    case InstallKind::package_manager:
      return package_manager_answer(installation.package);
    case InstallKind::installed_build:
      return {false, installed_build_message(installation.build)};
    case InstallKind::release_binary:
      break;
  }
  return update_release_binary(installation.binary, false, say);
}

void maybe_autoupdate() {
  const fs::path binary = running_binary();
  // What a swap left behind; the running program is the new one by now.
  if (!binary.empty()) ::unlink(sibling(binary, "-old").c_str());

  if (const char* off = std::getenv("KESTROVE_DISABLE_AUTOUPDATE"); off && *off) return;
  if (binary.empty()) return;
  try {
    const fs::path stamp = update_stamp_file();
    struct stat st {};
    if (::stat(stamp.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < CHECK_INTERVAL.count()) return;
    common::make_dirs(common::state_dir());
    // Touched before the attempt: a failing one also waits an hour.
    // Without blocking: a FIFO in the stamp's place would hang the open.
    Fd touch(::open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (touch.get() < 0 || ::futimens(touch.get(), nullptr) != 0) return;
  } catch (...) {
    return;
  }
  static std::once_flag started;
  std::call_once(started, [binary] {
    if (cancelled()) return;
    try {
      std::thread([binary] {
        Background& b = bg();
        {
          // A short command ends before this: it never reaches the network
          // or starts a process, and its end does not wait.
          std::unique_lock lock(b.mu);
          if (b.cv.wait_for(lock, BACKGROUND_START_DELAY, [&] { return b.cancel; })) return;
          b.working = true;
        }
        // The cheap questions first: the package manager is asked only once
        // the feed offers something newer.
        try {
          // An installed build is updated by building it again, never here.
          if (!build_install_marker(binary)) {
            if (auto root = source_checkout_root(binary))
              update_source_checkout(*root);
            else
              update_release_binary(binary, true);
          }
        } catch (...) {
        }
        {
          std::lock_guard lock(b.mu);
          b.working = false;
        }
        b.cv.notify_all();
      }).detach();
    } catch (...) {
    }
  });
}

bool stop_background_update(std::chrono::milliseconds limit) {
  Background& b = bg();
  std::unique_lock lock(b.mu);
  b.cancel = true;
  b.cv.notify_all();
  return b.cv.wait_for(lock, limit, [&] { return !b.working; });
}

int run_update(common::StyledWriter& out) {
  out.line({{"Checking for updates…", "dim", ""}});
  try {
    const UpdateResult r = do_update(detect_installation(running_binary()), [&out](const std::string& line) {
      out.line({{console::printable(line), "dim", ""}});
    });
    if (r.changed)
      out.line({{console::printable("✓ " + r.message), "green", ""}});
    else
      out.line({{console::printable(r.message), "dim", ""}});
    return 0;
  } catch (const std::exception& e) {
    out.line({{"Update failed:", "red", ""}, {console::printable(std::string(" ") + e.what()), "", ""}});
    return 1;
  }
}

}  // namespace kestrove::cli
