#include "desktop/testing/x_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/process.hpp"
#include "common/text.hpp"

namespace kestrove::desktop::testing {

struct XSession::Parts {
  std::unique_ptr<common::Child> xvfb, bus, wm;
  // HOME of the session's programs and of the services the bus starts for
  // them (dconf writes its settings there): the HOME of the test that
  // happened to start the session is removed when that test ends, and a
  // late write would bring it back as a folder nobody removes.
  std::filesystem::path home;

  ~Parts() {
    // Window manager first, then the bus, then the display they use.
    wm.reset();
    bus.reset();
    xvfb.reset();
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};

namespace {

// One line from a child's pipe, waiting up to limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::unique_ptr<common::Child> start(const std::vector<std::string>& argv,
                                     std::map<std::string, std::string> env, bool want_stdout) {
  common::ProcessOptions o;
  o.argv = argv;
  o.env_add = std::move(env);
  common::Child::Pipes pipes;
  pipes.stdout_pipe = want_stdout;
  pipes.stderr_pipe = false;
  std::string error;
  auto child = common::Child::spawn(o, pipes, &error);
  if (!child) throw std::runtime_error("cannot start " + argv[0] + ": " + error);
  return child;
}

}  // namespace

std::string run_x(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                  int* exit_code);

XSession& XSession::get() {
  static XSession session;
  return session;
}

XSession::XSession() : parts_(std::make_unique<Parts>()) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrove-test-" +
                      std::to_string(::getpid()) + "-xsession-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make the X session's folder");
  parts_->home = templ;
  const std::map<std::string, std::string> home{{"HOME", templ}};
  parts_->xvfb = start({"Xvfb", "-displayfd", "1", "-screen", "0",
                        std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT) + "x24",
                        "-nolisten", "tcp", "-noreset"},
                       home, true);
  const std::string number = read_line(parts_->xvfb->stdout_fd(), std::chrono::seconds(20));
  if (number.empty()) throw std::runtime_error("Xvfb did not report its display");
  display_ = ":" + number;
  parts_->bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, home, true);
  bus_ = read_line(parts_->bus->stdout_fd(), std::chrono::seconds(10));
  if (bus_.empty()) throw std::runtime_error("dbus-daemon did not report its address");
  std::map<std::string, std::string> wm_env = env();
  wm_env["HOME"] = templ;
  parts_->wm = start({"openbox", "--sm-disable"}, wm_env, false);
  const bool wm_up = eventually(
      [this] {
        return run_x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env(), nullptr).find("window id") !=
               std::string::npos;
      },
      std::chrono::seconds(20));
  if (!wm_up) throw std::runtime_error("openbox did not start");
}

XSession::~XSession() = default;

std::map<std::string, std::string> XSession::env() const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          // The program checks its update feed at start: any request that
          // is not for this machine goes to a port where nothing listens.
          {"https_proxy", "http://127.0.0.1:9"},
          {"no_proxy", "127.0.0.1,localhost"}};
}

std::string run_x(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                  int* exit_code) {
  common::ProcessOptions o;
  o.argv = argv;
  o.env_add = std::move(env);
  o.timeout = std::chrono::seconds(30);
  const auto r = common::run_process(o);
  if (exit_code) *exit_code = r.exit_code;
  return r.exit_code == 0 ? r.out : "";
}

std::string x_tool(const std::vector<std::string>& argv, int* exit_code) {
  return run_x(argv, XSession::get().env(), exit_code);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<unsigned long> wait_window(const std::string& name, std::chrono::milliseconds limit) {
  std::optional<unsigned long> found;
  eventually(
      [&] {
        const std::string out = x_tool({"xdotool", "search", "--onlyvisible", "--name", name});
        std::istringstream in(out);
        unsigned long id = 0;
        if (in >> id) found = id;
        return found.has_value();
      },
      limit);
  return found;
}

std::optional<Geometry> window_geometry(unsigned long id) {
  // xwininfo rather than xdotool, which counts a reparenting window
  // manager's frame offset twice.
  const std::string out = x_tool({"xwininfo", "-id", std::to_string(id)});
  if (out.empty()) return std::nullopt;
  Geometry g;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const int value = std::atoi(line.c_str() + colon + 1);
    if (key.find("Absolute upper-left X") != std::string::npos) g.x = value;
    if (key.find("Absolute upper-left Y") != std::string::npos) g.y = value;
    if (key == "  Width") g.width = value;
    if (key == "  Height") g.height = value;
  }
  return g;
}

bool screenshot(const std::filesystem::path& out) {
  int code = -1;
  x_tool({"import", "-window", "root", out.string()}, &code);
  return code == 0 && std::filesystem::exists(out);
}

std::string pixel_hex(const std::filesystem::path& png, int x, int y) {
  common::ProcessOptions o;
  o.argv = {"convert", png.string(), "-format",
            "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"};
  o.timeout = std::chrono::seconds(30);
  const auto r = common::run_process(o);
  std::string hex = r.exit_code == 0 ? r.out : "";
  hex = common::trim_right(hex);
  return hex.substr(0, 6);
}

}  // namespace kestrove::desktop::testing
