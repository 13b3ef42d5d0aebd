#pragma once
// The real interop behind the session store's SessionInterop seam: the
// reader, the mirror and the importer of this area.
#include <memory>

#include "kestrove_cli/engine/interop.hpp"

namespace kestrove::interop {

/// The reader, mirror and importer as one SessionInterop. Stateless but for
/// the mirror's version cache; thread-safe.
class StoreInterop : public engine::SessionInterop {
 public:
  std::vector<engine::ClaudeSession> discover_sessions(const std::string& folder, bool all_dirs,
                                                       std::size_t limit) override;
  std::optional<std::filesystem::path> find_session(const std::string& session_id) override;
  engine::ClaudeConversation load_session(const std::filesystem::path& path) override;
  void mirror_session(const engine::SavedRecord& record) override;
  /// Messages on standard error.
  int run_backfill(const std::vector<std::string>& args) override;
  /// Messages on standard output.
  int run_import(const std::filesystem::path& path, bool all_branches) override;
};

/// Installs StoreInterop as the session store's interop. Thread-safe.
void install_session_interop();

}  // namespace kestrove::interop
