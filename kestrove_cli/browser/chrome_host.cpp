#include "kestrove_cli/browser/chrome_host.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/utf8.hpp"

namespace kestrove::browser {

namespace fs = std::filesystem;

std::string bridge_unavailable_frame() { return encode_native(Json{{"event", "bridge_unavailable"}}); }

namespace {

// A connection to the bridge socket, or -1. Only a socket file owned by this
// user, served by a process of this user, is trusted with the browser.
int connect_bridge(const fs::path& path) {
  const std::string p = path.string();
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bridge connection and a pipe that tells the main loop the agent's
// side has ended. Shared by both threads and closed with the last of them,
// so no descriptor is closed under a thread still using it.
struct Wake {
  int sock;
  int fds[2] = {-1, -1};
  explicit Wake(int s) : sock(s) {
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Wake() {
    for (int fd : {sock, fds[0], fds[1]})
      if (fd >= 0) ::close(fd);
  }
};

// Socket lines to frames on out_fd, until the socket ends; then the wake
// pipe tells the main loop.
void socket_to_chrome(int sock, int out_fd, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<Wake> wake) {
  std::string buf;
  char chunk[65536];
  while (!stop->load()) {
    ssize_t r = ::recv(sock, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(r));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buf.substr(start, nl - start);
      const char* ws = " \t\r\n\f\v";
      std::size_t b = line.find_first_not_of(ws);
      if (b == std::string::npos) continue;
      line = line.substr(b, line.find_last_not_of(ws) - b + 1);
      Json v;
      if (!common::is_valid_utf8(line) || !common::try_parse(line, v)) continue;
      // A failed write loses that frame only.
      (void)write_all(out_fd, encode_native(v));
    }
    buf.erase(0, start);
    if (buf.size() > MAX_SOCKET_LINE) break;
  }
  stop->store(true);
  (void)!::write(wake->fds[1], "x", 1);
}

// Waits until the browser sends something or the agent's side has ended;
// whether a frame can be read.
bool browser_has_data(int in_fd, int wake) {
  pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace

int relay_host(const fs::path& socket_path, int in_fd, int out_fd) {
  int sock = connect_bridge(socket_path);
  if (sock < 0) {
    (void)write_all(out_fd, bridge_unavailable_frame());
    return 0;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<Wake>(sock);
  std::thread(socket_to_chrome, sock, out_fd, stop, wake).detach();
  // When the agent goes away the host ends at once, not at the browser's
  // next message: the extension then sees the connection close and opens a
  // new one to whichever agent listens next.
  while (!stop->load() && browser_has_data(in_fd, wake->fds[0])) {
    std::optional<Json> frame = read_native(in_fd);
    if (!frame) break;
    if (!write_all(sock, socket_line(*frame))) break;
  }
  stop->store(true);
  // Shut down rather than close: the relay thread may still be reading it.
  ::shutdown(sock, SHUT_RDWR);
  return 0;
}

int host_main(const std::vector<std::string>& args) {
  (void)args;
  ::signal(SIGPIPE, SIG_IGN);
  return relay_host(default_socket_path(), 0, 1);
}

}  // namespace kestrove::browser
