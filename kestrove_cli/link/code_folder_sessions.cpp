#include "kestrove_cli/link/code_folder_sessions.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::link {

namespace fs = std::filesystem;

fs::path folder_sessions_path() { return common::state_dir() / "code_folder_sessions.json"; }

std::string folder_key(const std::string& folder) {
  fs::path p = common::expand_user(folder.empty() ? "." : folder);
  std::error_code ec;
  if (p.is_relative()) {
    const fs::path base = fs::current_path(ec);
    if (!ec) p = base / p;
  }
  std::string key = p.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string stable_session_id(const std::string& folder) {
  const std::string key = folder_key(folder);
  const fs::path path = folder_sessions_path();
  static std::mutex mu;
  try {
    common::make_dirs(path.parent_path());
    common::FileLock lock(mu, path.string() + ".lock", std::chrono::seconds(5));
    std::string text;
    common::Json map = common::Json::object();
    if (common::read_state_file(path, text)) {
      common::Json parsed;
      if (common::try_parse(text, parsed) && parsed.is_object()) {
        map = std::move(parsed);
      } else if (!text.empty()) {
        common::atomic_write(path.string() + ".bad", text);
      }
    }
    if (auto it = map.find(key); it != map.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
    const std::string id = random_hex(12);
    map[key] = id;
    common::atomic_write(path, map.dump(2) + "\n");
    return id;
  } catch (...) {
    return random_hex(12);
  }
}

}  // namespace kestrove::link
