#pragma once
// Picks the adapter for a run configuration.
#include <functional>
#include <memory>
#include <string>

#include "kestrove_cli/engine/adapters/base.hpp"

namespace kestrove::engine {

struct Config;

/// Builds the messages-interface adapter for a Claude model: system
/// prompt, model id, effort, output limit.
using AnthropicAdapterFactory = std::function<std::unique_ptr<Adapter>(
    const std::string& system, const std::string& model, const std::string& effort, int max_tokens)>;

/// Installs the builder of Claude adapters (the messages-interface adapter
/// registers itself here, so a build without it still runs every other
/// provider). An empty function removes it. Thread-safe.
void register_anthropic_factory(AnthropicAdapterFactory factory);

/// Text of the error raised when a backend model is chosen and nobody is
/// signed in.
inline constexpr const char* SIGN_IN_MESSAGE =
    "Sign in to use Kestrove models: run `kestrove login` (or `kestrove login --paste` on a headless "
    "machine).";

/// The adapter for config's provider: LocalAdapter for an offline model,
/// the registered Claude adapter for an id beginning "claude", else a
/// KestroveAdapter when someone is signed in. Throws NotLoggedIn with
/// SIGN_IN_MESSAGE when nobody is; std::runtime_error when a Claude model
/// is asked for and no Claude adapter is registered; whatever the chosen
/// adapter's construction throws. Thread-safe.
std::unique_ptr<Adapter> build_adapter(const Config& config, const std::string& system);

}  // namespace kestrove::engine
