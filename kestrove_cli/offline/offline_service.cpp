#include "kestrove_cli/offline/offline_service.hpp"

#include <memory>
#include <mutex>

namespace kestrove::offline {

namespace {

class Service final : public engine::LocalModelService {
 public:
  bool is_downloaded(std::string_view id) override { return model_store().is_downloaded(id); }
  std::uint64_t total_size(std::string_view id) override { return model_store().total_size(id); }
  std::filesystem::path model_path(std::string_view id) override { return model_store().model_path(id); }
  bool remove_model(std::string_view id) override { return model_store().remove_model(id); }
  std::filesystem::path ensure_model(std::string_view id, engine::ProgressCb progress) override {
    return model_store().ensure_model(id, progress);
  }
  std::filesystem::path download_server_binary(engine::ProgressCb progress) override {
    return model_store().download_server_binary(progress);
  }
  engine::LocalServer start_local_server(std::string_view id) override {
    const auto server = server_registry().start_local_server(id);
    return {server->base_url(), server->model_name()};
  }
  void stop_local_server(std::string_view id) override { server_registry().stop_local_server(id); }
};

}  // namespace

ModelStore& model_store() {
  // Never destroyed: the servers' exit handler may run after static
  // destructors would have.
  static ModelStore* store = new ModelStore(load_offline_settings());
  return *store;
}

ServerRegistry& server_registry() {
  static ServerRegistry* registry = new ServerRegistry(model_store());
  return *registry;
}

void install_offline_services() { engine::install_local_model_service(std::make_shared<Service>()); }

}  // namespace kestrove::offline
