#include "kestrove_cli/interop/store_interop.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/style.hpp"
#include "kestrove_cli/interop/claude_code.hpp"
#include "kestrove_cli/interop/claude_export.hpp"
#include "kestrove_cli/interop/importer.hpp"

namespace kestrove::interop {

std::vector<engine::ClaudeSession> StoreInterop::discover_sessions(const std::string& folder,
                                                                   bool all_dirs,
                                                                   std::size_t limit) {
  return interop::discover_sessions(folder, all_dirs, limit);
}

std::optional<std::filesystem::path> StoreInterop::find_session(const std::string& session_id) {
  return interop::find_session(session_id);
}

engine::ClaudeConversation StoreInterop::load_session(const std::filesystem::path& path) {
  return interop::load_session(path);
}

void StoreInterop::mirror_session(const engine::SavedRecord& record) {
  interop::mirror_session(record);
}

int StoreInterop::run_backfill(const std::vector<std::string>& args) {
  static common::StyledWriter err(stderr);
  return interop::run_backfill(args, err);
}

int StoreInterop::run_import(const std::filesystem::path& path, bool all_branches) {
  static common::StyledWriter out(stdout);
  return interop::run_import(path.string(), all_branches, out);
}

void install_session_interop() { engine::set_session_interop(std::make_shared<StoreInterop>()); }

}  // namespace kestrove::interop
