#pragma once
// llama-server for an offline model, run as a child on 127.0.0.1, and the
// registry that keeps one server per model file for the life of the program.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/offline/local_models.hpp"

namespace kestrove::offline {

class ServerProcess;

/// The context size to run a model with: KESTROVE_LOCAL_CTX when it is a
/// decimal whole number (at least 2048), else the entry's ctx (the default
/// model's for an empty id), else 32768.
int default_ctx(const ModelStore& store, std::string_view id = {});

/// A TCP port free on 127.0.0.1 at the moment of the call.
int free_port();

/// One server process for one model file. Always held by a shared_ptr
/// (the exit handler keeps a weak one). Thread-safe.
class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  /// A record with its port chosen (free_port() when port is 0) and no
  /// process.
  LocalServer(std::filesystem::path model_file, std::filesystem::path binary, int ctx,
              std::optional<std::filesystem::path> mmproj, int port = 0);
  ~LocalServer();

  const std::filesystem::path model_file;
  const std::filesystem::path binary;
  const int ctx;
  const std::optional<std::filesystem::path> mmproj;
  const int port;

  /// Poll interval of the health wait, limit of one probe, and how long a
  /// stop waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds stop_grace{5000};

  /// "http://127.0.0.1:<port>/v1".
  std::string base_url() const;
  /// The model file's name without its last extension.
  std::string model_name() const;
  /// The server's command line.
  std::vector<std::string> args() const;
  /// GET /health answers 200.
  bool healthy() const;
  /// Returns at once when the process runs; waits for a start under way in
  /// another thread and shares its outcome; else spawns the server and
  /// waits until it is healthy. Throws "llama-server exited early (code
  /// <n>). …" or, after stopping it, "llama-server didn't become healthy
  /// within <t>s.", or the spawn error.
  LocalServer& start(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  /// Takes the process away: SIGTERM, stop_grace, SIGKILL. Harmless when
  /// there is none. May run on any thread, more than once.
  void stop();
  /// The process exists and has not ended.
  bool running();
  /// Not yet started and no start under way or behind it.
  bool fresh();
  /// A start is under way.
  bool starting();
  /// The server's process id, or -1.
  int pid();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool starting_ = false;
  unsigned attempts_ = 0;
  std::exception_ptr last_failure_;
  std::shared_ptr<ServerProcess> proc_;
};

/// One live server per model file ("local" and its model share one).
/// Thread-safe.
class ServerRegistry {
 public:
  explicit ServerRegistry(ModelStore& store) : store_(store) {}

  /// The running server of the model (alias allowed), started when needed;
  /// see the class comment of LocalServer::start for its failures. With
  /// require_downloaded a model whose files are missing fails before
  /// anything is fetched or started; without it the model is downloaded
  /// first. progress gets model and server downloads.
  std::shared_ptr<LocalServer> start_local_server(
      std::string_view id, const ProgressCb& progress = {}, bool require_downloaded = true,
      std::chrono::milliseconds timeout = std::chrono::seconds(120));
  /// Stops the server of the model's file (alias allowed) and forgets it;
  /// nothing when none is registered. Never throws.
  void stop_local_server(std::string_view id);
  /// Stops every registered server and empties the registry.
  void stop_all();
  /// Applied to each record this registry creates (tests shorten times).
  std::function<void(LocalServer&)> configure;

 private:
  ModelStore& store_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<LocalServer>> servers_;
};

/// The text when a model is not downloaded and a server is asked for.
inline constexpr std::string_view NOT_DOWNLOADED =
    "Local model isn't downloaded yet. In the app run `/model local` and approve the download, "
    "or run `kestrove models pull` first.";

}  // namespace kestrove::offline
