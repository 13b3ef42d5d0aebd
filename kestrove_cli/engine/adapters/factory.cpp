#include "kestrove_cli/engine/adapters/factory.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "kestrove_cli/engine/adapters/kestrove_adapter.hpp"
#include "kestrove_cli/engine/adapters/local_adapter.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::engine {

namespace {

std::mutex g_anthropic_mutex;
AnthropicAdapterFactory g_anthropic;

AnthropicAdapterFactory anthropic_factory() {
  std::lock_guard lock(g_anthropic_mutex);
  return g_anthropic;
}

}  // namespace

void register_anthropic_factory(AnthropicAdapterFactory factory) {
  std::lock_guard lock(g_anthropic_mutex);
  g_anthropic = std::move(factory);
}

std::unique_ptr<Adapter> build_adapter(const Config& config, const std::string& system) {
  const std::string provider = config.provider();
  if (provider == "local") return std::make_unique<LocalAdapter>(system, config.model, config.max_tokens);
  if (provider == "anthropic") {
    AnthropicAdapterFactory factory = anthropic_factory();
    if (!factory)
      throw std::runtime_error("Claude models are not available in this build of kestrove (model " +
                               config.model + ").");
    return factory(system, config.model, config.effort, config.max_tokens);
  }
  if (!auth_services().is_logged_in()) throw NotLoggedIn(SIGN_IN_MESSAGE);
  return std::make_unique<KestroveAdapter>(system, config.model, config.max_tokens);
}

}  // namespace kestrove::engine
