#pragma once
// Test support (header only, used by the socketio tests): runs one of the
// Node scripts of tests/peers/ as a child with JSON lines on its standard
// input and output, and waits for the lines it prints.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "tests/support/test_env.hpp"

extern char** environ;

namespace kestrove::socketio::testing {

using Json = common::Json;

/// The folder of the Node peers; their modules come from `npm ci` there.
inline std::filesystem::path peers_dir() { return kestrove::testing::source_dir() / "tests" / "peers"; }

/// True when the npm packages of the peers are installed.
inline bool peers_installed() {
  return std::filesystem::exists(peers_dir() / "node_modules" / "socket.io" / "package.json") &&
         std::filesystem::exists(peers_dir() / "node_modules" / "socket.io-client" / "package.json");
}

class NodePeer {
 public:
  /// Starts `node <script> <options as JSON>` in tests/peers, in a process
  /// group of its own.
  NodePeer(const std::string& script, const Json& options) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string path = (peers_dir() / script).string();
    std::string opts = options.dump();
    std::string node = "node";
    std::vector<char*> argv = {node.data(), path.data(), opts.data(), nullptr};
    int rc = posix_spawnp(&pid_, "node", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("cannot start node");
    }
    to_child_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~NodePeer() { stop(); }

  /// Ends the peer (its whole process group) and waits for it.
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (to_child_ >= 0) {
      close(to_child_);
      to_child_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  /// Sends one command line.
  void send(const Json& command) {
    std::string line = command.dump() + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write to the peer");
  }

  /// Waits for the first not yet taken line that satisfies pred, takes it
  /// and returns it; throws with everything seen so far on time-out.
  Json wait_for(const std::function<bool(const Json&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(*it)) {
          Json j = std::move(*it);
          lines_.erase(it);
          return j;
        }
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        std::string seen;
        for (auto& l : all_) seen += l + "\n";
        throw std::runtime_error("timed out waiting for the peer; it printed:\n" + seen);
      }
    }
  }

  /// Waits for a line whose "type" is type.
  Json wait_type(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return wait_for([&](const Json& j) { return j.value("type", "") == type; }, timeout);
  }

  /// Lines not taken yet whose "type" is type.
  std::vector<Json> pending(const std::string& type) {
    std::lock_guard lk(mu_);
    std::vector<Json> r;
    for (auto& l : lines_)
      if (l.value("type", "") == type) r.push_back(l);
    return r;
  }

 private:
  void read_lines(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        Json j = Json::parse(line, nullptr, false);
        std::lock_guard lk(mu_);
        all_.push_back(line);
        if (!j.is_discarded()) lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> lines_;
  std::vector<std::string> all_;
};

/// A thread-safe record of things that happened (events, notifications),
/// with waiting for one that satisfies a condition.
class Inbox {
 public:
  void push(Json j) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(j));
    }
    cv_.notify_all();
  }

  /// Waits for (and takes) the first item satisfying pred; nullopt on time-out.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (pred(*it)) {
          Json j = std::move(*it);
          items_.erase(it);
          return j;
        }
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::optional<Json> wait_kind(const std::string& kind,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return wait_for([&](const Json& j) { return j.value("kind", "") == kind; }, timeout);
  }

  /// How many items of a kind are waiting (not taken).
  std::size_t count(const std::string& kind) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& j : items_)
      if (j.value("kind", "") == kind) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> items_;
};

}  // namespace kestrove::socketio::testing
