#pragma once
// The program's offline model service: one model store and one server
// registry for the whole process, offered to the engine through its seam.
#include "kestrove_cli/offline/local_models.hpp"
#include "kestrove_cli/offline/local_server.hpp"

namespace kestrove::offline {

/// The process's store, built from load_offline_settings() on first use
/// (nothing is read before an offline model is needed). Thread-safe.
ModelStore& model_store();

/// The process's server registry over model_store(). Thread-safe.
ServerRegistry& server_registry();

/// Installs the engine's LocalModelService backed by the two above. Only
/// stores a pointer: nothing is read or started. Thread-safe.
void install_offline_services();

}  // namespace kestrove::offline
