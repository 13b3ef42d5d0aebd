#pragma once
// The transport between the agent and the user's browser: the browser's
// native-messaging frames (4-byte little-endian length, one JSON value), the
// lines of the local socket between the native host and the agent, and the
// agent's end of that socket, ChromeBridge, which sends tool requests to the
// extension and matches the replies by call number.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::browser {

using Json = nlohmann::ordered_json;

/// The native-messaging host name: manifest name and file name.
inline constexpr std::string_view HOST_NAME = "com.kestrove.chrome";
/// Largest frame body read from the browser (64 MiB).
inline constexpr std::uint32_t MAX_NATIVE_FRAME = 67108864;
/// Largest socket line kept in a reader's buffer before the connection is
/// dropped: a frame's worth of JSON.
inline constexpr std::size_t MAX_SOCKET_LINE = MAX_NATIVE_FRAME + 1024;

/// ~/.kestrove/chrome.sock under the current HOME.
std::filesystem::path default_socket_path();

/// One native-messaging frame: the compact, ASCII-only JSON of value behind
/// its byte length (unsigned 32-bit little-endian). Pure.
std::string encode_native(const Json& value);

/// Reads one frame from fd: nothing at the end of input, for a header or
/// body cut short, for a length of 0 or above MAX_NATIVE_FRAME (refused
/// before any body byte is read), and for a body that is not UTF-8 JSON.
/// Blocks on fd.
std::optional<Json> read_native(int fd);

/// One socket line: the JSON with a blank after commas and colons,
/// non-ASCII escaped, and a final line feed. Pure.
std::string socket_line(const Json& value);

/// Writes all of data to fd (retrying short writes and EINTR; no SIGPIPE on
/// sockets). False with errno set when a write fails.
bool write_all(int fd, std::string_view data);

/// The one error of the bridge: a transport failure or a time-out.
class ChromeBridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view NOT_CONNECTED_TEXT =
    "Chrome extension not connected (run `kestrove chrome install` and load the extension).";

/// The agent's end of the browser road: a Unix-domain socket server that
/// native hosts connect to. The newest connection is the current one;
/// older ones keep being read until they end. Calls are numbered from 1 and
/// a reply is matched by its number, whichever connection carries it.
///
/// The socket file gets mode 0600 and only peers running as this user are
/// accepted. Threads: every member may be called from any thread; the
/// accept and receive threads are detached and hold the shared state, so
/// they never outlive it and never keep the process alive.
class ChromeBridge {
 public:
  explicit ChromeBridge(std::filesystem::path socket_path = default_socket_path());
  /// Closes the bridge when it was started and not yet closed.
  ~ChromeBridge();
  ChromeBridge(const ChromeBridge&) = delete;
  ChromeBridge& operator=(const ChromeBridge&) = delete;

  /// Creates the socket's folder, removes a stale socket file, binds,
  /// listens and starts accepting. Throws std::system_error when the
  /// socket cannot be created, bound or listened on.
  void start();
  /// Listens on the socket path again when its file is gone or is not this
  /// bridge's own (another bridge replaced it, then maybe removed it), so
  /// hosts started from now on reach this bridge. Connections already made
  /// stay. Nothing when the file is still this bridge's. Throws as start().
  void ensure_listening();
  /// Whether the socket file at the path is the one this bridge bound.
  bool owns_socket_file() const;
  /// Whether a host connection is current.
  bool connected() const;
  /// Waits until a host is connected or timeout_seconds pass; whether one is.
  bool wait_connected(double timeout_seconds = 30.0);
  /// Sends {id, tool, args} to the current host and waits for the reply with
  /// that id: the reply object as received ({id, ok, result} or {id, ok:
  /// false, error}). Throws ChromeBridgeError without a connection (using
  /// no number), when sending fails, and after timeout_seconds without a
  /// reply.
  Json call(const std::string& tool, const Json& args, double timeout_seconds = 45.0);
  /// call with no arguments and the default time-out.
  Json call(const std::string& tool);
  /// Stops accepting and reading and removes the socket file while it is
  /// still this bridge's own.
  void close();

  const std::filesystem::path& socket_path() const { return socket_path_; }

  struct State;

 private:
  std::filesystem::path socket_path_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrove::browser
