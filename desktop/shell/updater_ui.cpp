#include "desktop/shell/updater_ui.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/core_sidecar.hpp"

extern char** environ;

namespace kestrove::desktop {

namespace {

namespace fs = std::filesystem;
using framework::SemVer;
using nlohmann::json;

constexpr double UPDATER_WIDTH = 460;
constexpr double UPDATER_HEIGHT = 452;
constexpr std::uint64_t MIB = 1048576;

// The relaunch loop: $1 is the process to wait for, $2 the program to start.
constexpr const char* RELAUNCH_SCRIPT =
    "while /bin/kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"";

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Pre-release precedence: none ranks above any; identifiers compare
// numerically when both are numbers, numbers below words, words in ASCII
// order; a shorter list ranks below a longer one it begins.
int compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = all_digits(ia), nb = all_digits(ib);
    int c = 0;
    if (na && nb)
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    else if (na != nb)
      c = na ? -1 : 1;
    else
      c = ia.compare(ib);
    if (c != 0) return c < 0 ? -1 : 1;
    const bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

void log_info(const std::string& m) { framework::log_info(UPDATER_LOG_TARGET, m); }
void log_warn(const std::string& m) { framework::log_warn(UPDATER_LOG_TARGET, m); }

// Only the characters a version may hold that a query would misread.
std::string query_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '+') out += "%2B";
    else if (c == '&') out += "%26";
    else if (c == '#') out += "%23";
    else if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

void open_update_window(framework::App& app, const std::string& current, const std::string& available) {
  if (auto existing = window_by_label(app, std::string(UPDATER_WINDOW))) {
    existing->set_focus();
    return;
  }
  try {
    window_builder(app, std::string(UPDATER_WINDOW), updater_page_url(current, available))
        .title("Kestrove update")
        .inner_size(UPDATER_WIDTH, UPDATER_HEIGHT)
        .center()
        .resizable(false)
        .minimizable(false)
        .maximizable(false)
        .build();
  } catch (const std::exception& e) {
    log_warn(std::string("kestrove-desktop: could not open update window: ") + e.what());
    return;
  }
  log_info("kestrove-desktop: opened update window");
}

}  // namespace

bool is_newer_version(const SemVer& current, const SemVer& remote) {
  if (remote.major != current.major) return remote.major > current.major;
  if (remote.minor != current.minor) return remote.minor > current.minor;
  if (remote.patch != current.patch) return remote.patch > current.patch;
  return compare_pre(remote.pre, current.pre) > 0;
}

std::optional<std::string> ProgressThrottle::on_chunk(std::uint64_t n, std::optional<std::uint64_t> total) {
  const std::uint64_t d = downloaded_.fetch_add(n) + n;
  std::uint64_t marker = 0;
  if (total && *total > 0) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled = d > MAX / 100 ? MAX : d * 100;
    marker = scaled / *total;
  } else {
    marker = d / MIB;
  }
  if (last_marker_.exchange(marker) == marker) return std::nullopt;
  return "{\"downloaded\":" + std::to_string(d) + ",\"total\":" + (total ? std::to_string(*total) : "null") + "}";
}

std::optional<std::string> run_update(const updater::Updater& u, const UpdateEmit& emit) {
  const auto check = u.check();
  if (check.error) return check.error;
  if (!check.offer) {
    emit(EVENT_UPTODATE, "null");
    return std::nullopt;
  }
  // Shared with the callbacks; fresh for every run.
  auto throttle = std::make_shared<ProgressThrottle>();
  const auto failure = u.download_and_install(
      *check.offer,
      [throttle, &emit](std::uint64_t n, std::optional<std::uint64_t> total) {
        if (auto payload = throttle->on_chunk(n, total)) emit(EVENT_PROGRESS, *payload);
      },
      [&emit] { emit(EVENT_INSTALLING, "null"); });
  if (!failure) {
    log_info("kestrove-desktop: update installed, awaiting user relaunch");
    emit(EVENT_READY, "null");
    return std::nullopt;
  }
  log_warn("kestrove-desktop: update install failed: " + *failure);
  emit(EVENT_ERROR, json(*failure).dump(-1, ' ', false, json::error_handler_t::replace));
  return failure;
}

std::optional<fs::path> startup_executable() {
  static const std::optional<fs::path> exe = []() -> std::optional<fs::path> {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }();
  return exe;
}

std::optional<fs::path> install_dir_of(const fs::path& exe) {
  const fs::path dir = exe.parent_path().parent_path();
  if (dir.empty() || dir == dir.root_path() || !exe.is_absolute()) return std::nullopt;
  return dir;
}

bool is_own_install_folder(const fs::path& install, const fs::path& exe, const fs::path& resources) {
  std::vector<fs::path> owned;
  for (const auto& p : {exe, resources}) {
    const fs::path rel = p.lexically_normal().lexically_relative(install.lexically_normal());
    if (!rel.empty() && *rel.begin() != "..") owned.push_back(rel);
  }
  // Walks only the folders on the way to what the program owns.
  std::vector<fs::path> pending = {fs::path()};
  while (!pending.empty()) {
    const fs::path at = pending.back();
    pending.pop_back();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(install / at, ec)) {
      const fs::path rel = at / entry.path().filename();
      bool whole = false, on_the_way = false;
      for (const auto& o : owned) {
        if (o == rel) whole = true;
        auto [oi, ri] = std::mismatch(o.begin(), o.end(), rel.begin(), rel.end());
        if (ri == rel.end() && oi != o.end()) on_the_way = true;
      }
      if (whole) continue;
      if (!on_the_way || !entry.is_directory(ec) || entry.is_symlink(ec)) return false;
      pending.push_back(rel);
    }
    if (ec) return false;
  }
  return true;
}

std::optional<updater::Updater> build_updater(framework::App& app, std::string* error) {
  const auto& config = app.context().config;
  updater::UpdaterConfig c;
  if (const common::Json* settings = config.plugin_settings("updater")) {
    if (const auto e = settings->find("endpoints"); e != settings->end() && e->is_array())
      for (const auto& v : *e)
        if (v.is_string()) c.endpoints.push_back(v.get<std::string>());
    if (const auto k = settings->find("pubkey"); k != settings->end() && k->is_string()) c.pubkey = k->get<std::string>();
  }
  c.current_version = config.version;
  const auto exe = startup_executable();
  const auto dir = exe ? install_dir_of(*exe) : std::nullopt;
  if (!dir) {
    if (error) *error = "cannot find the folder the program was installed in";
    return std::nullopt;
  }
  if (!is_own_install_folder(*dir, *exe, app.resource_dir())) {
    if (error) *error = "the program is not installed in a folder of its own (" + dir->string() + ")";
    return std::nullopt;
  }
  c.install_dir = *dir;
  c.comparator = is_newer_version;
  framework::App* a = &app;
  // The sidecars run the command-line program from the install folder.
  c.before_swap = [a] { stop_all_sidecars(*a); };
  c.warn = [](const std::string& w) { log_warn(w); };
  return updater::Updater::build(std::move(c), error);
}

std::string updater_page_url(const std::string& current, const std::string& available) {
  return "updater.html?current=" + query_value(current) + "&available=" + query_value(available);
}

void check_for_update_at_startup(framework::App& app) {
  // Packages that a download of an earlier run left behind (it was killed).
  if (const std::size_t n = updater::remove_stale_downloads())
    log_info("kestrove-desktop: removed " + std::to_string(n) + " unfinished update download(s)");
  std::string error;
  const auto u = build_updater(app, &error);
  if (!u) {
    log_warn("kestrove-desktop: updater unavailable: " + error);
    return;
  }
  const auto check = u->check();
  if (check.error) {
    log_warn("kestrove-desktop: update check failed: " + *check.error);
    return;
  }
  if (!check.offer) {
    log_info("kestrove-desktop: already on the latest version");
    return;
  }
  const std::string current = check.offer->current_version, available = check.offer->version;
  log_info("kestrove-desktop: update available " + current + " -> " + available);
  framework::App* a = &app;
  app.run_on_main([a, current, available] { open_update_window(*a, current, available); });
}

void updater_begin(framework::App& app, framework::Invocation& call) {
  std::string error;
  const auto u = build_updater(app, &error);
  if (!u) {
    call.responder->reject(error);
    return;
  }
  framework::App* a = &app;
  const auto failure = run_update(*u, [a](std::string_view event, const std::string& payload) {
    a->emit_to(std::string(UPDATER_WINDOW), std::string(event), payload);
  });
  if (failure)
    call.responder->reject(*failure);
  else
    call.responder->resolve("null");
}

void updater_dismiss(framework::App& app, framework::Invocation& call) {
  if (auto w = window_by_label(app, std::string(UPDATER_WINDOW))) w->close();
  call.responder->resolve("null");
}

void updater_relaunch(framework::App& app, framework::Invocation& call) {
  log_info("kestrove-desktop: user chose to relaunch into the update");
  const auto exe = startup_executable();
  if (!exe) {
    app.restart();
    call.responder->resolve("null");
    return;
  }
  if (!install_dir_of(*exe)) {
    log_warn("kestrove-desktop: could not resolve .app bundle for relaunch; using restart()");
    app.restart();
    call.responder->resolve("null");
    return;
  }
  stop_all_sidecars(app);
  spawn_relaunch(::getpid(), *exe);
  app.exit(0);
  call.responder->resolve("null");
}

bool spawn_relaunch(pid_t pid, const fs::path& program, const char* shell) {
  const std::string pid_text = std::to_string(pid);
  const std::string path = program.string();
  std::vector<char*> argv = {const_cast<char*>(shell), const_cast<char*>("-c"), const_cast<char*>(RELAUNCH_SCRIPT),
                             const_cast<char*>("kestrove-relaunch"), const_cast<char*>(pid_text.c_str()),
                             const_cast<char*>(path.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: nothing that ends this program's process group
  // reaches the loop, and it starts the new version once this one is gone.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, shell, nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // It starts the new version once this one is gone: the exit's sweep of
  // what this program leaves behind spares it.
  if (rc == 0) common::keep_beyond_exit(child);
  return rc == 0;
}

}  // namespace kestrove::desktop
