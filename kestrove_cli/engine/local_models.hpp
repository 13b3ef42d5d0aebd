#pragma once
// The table of on-device models and the service that downloads and serves
// them. The table is what the rest of the program needs to reason about a
// model id (provider, context window, images); the file and server work sits
// behind LocalModelService so that the engine does not depend on it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrove::engine {

/// One entry of the offline model table (the fields the engine and the
/// command line read; download details belong to the service).
struct LocalModel {
  std::string_view id;
  std::string_view display;  ///< one-line description shown to the user
  std::string_view license;  ///< licence shown with the model
  int ctx;                   ///< native context window in tokens
  bool vision;               ///< accepts images (has an image projector)
};

/// The id that "local" stands for.
inline constexpr std::string_view DEFAULT_LOCAL_MODEL = "qwen2.5-7b";
/// The alias of the default offline model.
inline constexpr std::string_view LOCAL_ALIAS = "local";

/// The offline models in their fixed order (the order `models` lists them).
inline constexpr std::array<LocalModel, 3> LOCAL_MODELS{{
    {"qwen2.5-7b", "Qwen2.5-7B Instruct · Q4_K_M · offline", "Apache-2.0", 32768, false},
    {"qwen2.5-3b", "Qwen2.5-3B Instruct · Q4_K_M · offline",
     "Qwen Research License (non-commercial)", 32768, false},
    {"qwen2.5-vl-3b", "Qwen2.5-VL-3B Instruct · Q4_K_M · offline · vision",
     "Qwen Research License (non-commercial)", 32768, true},
}};

/// Raised by model_for for an id that is not in the table; what() is
/// "Unknown local model: <id>".
class UnknownLocalModel : public std::out_of_range {
 public:
  explicit UnknownLocalModel(const std::string& id);
};

/// True for "local" and for a table id. Exact comparison: callers lower-case
/// the id first. Thread-safe.
bool is_local_model(std::string_view id);

/// DEFAULT_LOCAL_MODEL for "local"; any other id unchanged. Thread-safe.
std::string resolve_alias(std::string_view id);

/// The table entry of the resolved id; throws UnknownLocalModel. Thread-safe.
const LocalModel& model_for(std::string_view id);

/// The entry's vision flag; false for an id not in the table. Thread-safe.
bool is_vision(std::string_view id);

/// The offline home: KESTROVE_HOME, read once at first use, else
/// ~/.kestrove. Only the models and bin folders live under it.
std::filesystem::path local_home();
/// `models` under local_home().
std::filesystem::path models_dir();
/// `bin` under local_home().
std::filesystem::path bin_dir();

/// The llama-server program: KESTROVE_LLAMA_SERVER when that file exists,
/// else bin/llama-server when it exists, else llama-server on PATH;
/// nullopt when none. Thread-safe.
std::optional<std::filesystem::path> find_server_binary(const std::filesystem::path& bin = bin_dir());

/// Progress of a download: (bytes done, bytes total); a total of 0 means
/// the size is not known.
using ProgressCb = std::function<void(std::uint64_t, std::uint64_t)>;

/// A running local model server.
struct LocalServer {
  std::string base_url;    ///< "http://127.0.0.1:<port>/v1"
  std::string model_name;  ///< the model file's name without its extension
};

/// Downloads, verifies, removes and serves offline models. Every call blocks
/// the caller's thread; implementations must allow calls from any thread.
/// Ids may be the alias "local"; an id not in the table throws
/// UnknownLocalModel.
class LocalModelService {
 public:
  virtual ~LocalModelService() = default;

  /// Every required file lies in the models folder with its recorded size.
  virtual bool is_downloaded(std::string_view id) = 0;
  /// The sum of the recorded sizes of the required files, in bytes.
  virtual std::uint64_t total_size(std::string_view id) = 0;
  /// The path of the model's main file in the models folder.
  virtual std::filesystem::path model_path(std::string_view id) = 0;
  /// True when at least one of the model's files existed and was deleted.
  virtual bool remove_model(std::string_view id) = 0;
  /// Downloads and verifies what is missing; returns the main file's path.
  /// Throws with the download's message on a short file, a digest mismatch
  /// or a network or file error.
  virtual std::filesystem::path ensure_model(std::string_view id, ProgressCb progress = {}) = 0;
  /// Fetches a prebuilt llama-server into bin_dir(); throws with an
  /// installation hint when no build fits.
  virtual std::filesystem::path download_server_binary(ProgressCb progress = {}) = 0;
  /// Starts (or reuses) the server for the model and waits until healthy.
  virtual LocalServer start_local_server(std::string_view id) = 0;
  /// Stops the model's server when one runs (a host that moved to another
  /// model). Nothing by default.
  virtual void stop_local_server(std::string_view id) { (void)id; }
};

/// Installs the process's model service (replacing any earlier one).
/// Thread-safe.
void install_local_model_service(std::shared_ptr<LocalModelService> service);

/// The installed model service, or nullptr when the program was built
/// without one. Thread-safe.
std::shared_ptr<LocalModelService> local_model_service();

}  // namespace kestrove::engine
