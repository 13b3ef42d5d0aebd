#pragma once
// The adapter for an offline model, served by the local model server that
// the offline subsystem starts on first use.
#include <string>

#include "kestrove_cli/engine/adapters/fireworks_adapter.hpp"

namespace kestrove::engine {

/// Output limit when none is given.
inline constexpr int LOCAL_DEFAULT_MAX_TOKENS = 4096;
/// Temperature when KESTROVE_LOCAL_TEMP is unset or not a number.
inline constexpr double LOCAL_DEFAULT_TEMPERATURE = 0.2;

/// KESTROVE_LOCAL_TEMP read as a decimal number, else 0.2. Thread-safe.
double local_temperature();

/// An offline model. Building it starts nothing; the server is started (or
/// reused) on the worker thread at the first turn or compaction check.
/// Threads: as FireworksAdapter.
class LocalAdapter : public FireworksAdapter {
 public:
  /// model: an offline model id or the alias "local".
  LocalAdapter(std::string system, std::string model, int max_tokens = LOCAL_DEFAULT_MAX_TOKENS,
               ClientOverrides overrides = {});

  const std::string& model_id() const { return model_id_; }

 protected:
  ChatClient& client_for_request() override;
  void before_compaction_check() override { ensure_client(); }

 private:
  /// Starts the server when there is no client yet. Throws when the model
  /// is not fully downloaded, when no model service is installed, or with
  /// the service's error when the server cannot be started.
  void ensure_client();

  std::string model_id_;
  ClientOverrides overrides_;
};

}  // namespace kestrove::engine
