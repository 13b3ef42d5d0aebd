#include "kestrove_cli/engine/local_models.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/paths.hpp"
#include "common/process.hpp"

namespace kestrove::engine {
namespace fs = std::filesystem;

UnknownLocalModel::UnknownLocalModel(const std::string& id)
    : std::out_of_range("Unknown local model: " + id) {}

namespace {

const LocalModel* find_model(std::string_view id) {
  for (const LocalModel& model : LOCAL_MODELS) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::mutex service_mutex;
std::shared_ptr<LocalModelService> service;

}  // namespace

bool is_local_model(std::string_view id) {
  return id == LOCAL_ALIAS || find_model(id) != nullptr;
}

std::string resolve_alias(std::string_view id) {
  return std::string(id == LOCAL_ALIAS ? DEFAULT_LOCAL_MODEL : id);
}

const LocalModel& model_for(std::string_view id) {
  const std::string resolved = resolve_alias(id);
  const LocalModel* model = find_model(resolved);
  if (!model) throw UnknownLocalModel(std::string(id));
  return *model;
}

bool is_vision(std::string_view id) {
  const LocalModel* model = find_model(resolve_alias(id));
  return model && model->vision;
}

fs::path local_home() {
  // Read once: moving the folder under a running program would split its
  // downloads between two places.
  static const fs::path home = [] {
    const char* value = std::getenv("KESTROVE_HOME");
    if (value && *value) return fs::path(common::expand_user(value));
    return common::state_dir();
  }();
  return home;
}

fs::path models_dir() { return local_home() / "models"; }

fs::path bin_dir() { return local_home() / "bin"; }

std::optional<fs::path> find_server_binary(const fs::path& bin) {
  if (const char* named = std::getenv("KESTROVE_LLAMA_SERVER"); named && *named) {
    if (is_file(named)) return fs::path(named);
  }
  if (fs::path own = bin / "llama-server"; is_file(own)) return own;
  if (std::string found = common::which("llama-server"); !found.empty()) return fs::path(found);
  return std::nullopt;
}

void install_local_model_service(std::shared_ptr<LocalModelService> next) {
  std::lock_guard lock(service_mutex);
  service = std::move(next);
}

std::shared_ptr<LocalModelService> local_model_service() {
  std::lock_guard lock(service_mutex);
  return service;
}

}  // namespace kestrove::engine
