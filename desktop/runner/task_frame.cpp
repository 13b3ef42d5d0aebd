#include "desktop/runner/task_frame.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/strict_base64.hpp"

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;
using common::Json;

common::Json sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, v] : keys) out[k] = sorted_keys(*v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  return value;
}

std::string json_text(const Json& value) {
  try {
    return sorted_keys(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

Json payload_to_json(const Json& data) { return data; }

std::optional<std::string> text_field(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag_field(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

std::string task_id_of(const Json& payload) { return text_field(payload, "task_id").value_or(""); }

Json error_result(const std::string& task_id, const std::string& message) {
  Json r = Json::object();
  r["error"] = message;
  r["exit_code"] = nullptr;
  r["files"] = Json::array();
  r["stderr"] = "";
  r["stdout"] = "";
  r["task_id"] = task_id;
  return r;
}

fs::path normalize_path(const fs::path& path) {
  const std::string text = path.string();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return fs::path(out);
}

bool lexically_inside(const fs::path& path, const fs::path& folder) {
  const std::string p = normalize_path(path).string();
  const std::string base = normalize_path(folder).string();
  if (base.empty()) return p.empty() || p.front() != '/';
  if (p.size() < base.size() || p.compare(0, base.size(), base) != 0) return false;
  // The folder "/" admits every absolute path; otherwise the next character
  // must end a component (a folder /p/a admits /p/a/x, not /p/ab).
  return p.size() == base.size() || base == "/" || p[base.size()] == '/';
}

std::variant<Resolved, std::string> resolve_in_root(const std::optional<fs::path>& root, const std::string& path_text) {
  if (!root) return std::string(NO_PROJECT_FOLDER);
  const fs::path base = normalize_path(*root);
  fs::path candidate;
  if (!path_text.empty() && path_text.front() == '/')
    candidate = path_text;
  else if (path_text.empty())
    candidate = base;
  else
    candidate = fs::path(base.string() + "/" + path_text);
  candidate = normalize_path(candidate);
  if (lexically_inside(candidate, base))
    return Resolved{candidate, base};
  return "path '" + common::lossy_utf8(path_text) + "' is outside the project folder";
}

void apply_payload_root(RunnerState& state, const Json& payload) {
  const auto root = text_field(payload, "root");
  if (!root || root->empty()) return;
  std::error_code ec;
  if (!fs::is_directory(*root, ec) || ec) return;
  const auto chosen = state.chosen_root.with([](const auto& r) { return r; });
  // Only a folder the user chose, or one inside it, may become the project
  // folder: the relay must not point the runner at the rest of the disk.
  if (!chosen) return;
  const fs::path real_root = fs::canonical(*root, ec);
  if (ec) return;
  const fs::path real_chosen = fs::canonical(*chosen, ec);
  if (ec || !lexically_inside(real_root, real_chosen)) return;
  const bool changed = state.root.with([&](auto& r) {
    if (r && *r == fs::path(*root)) return false;
    r = fs::path(*root);
    return true;
  });
  if (changed) audit_event("set_root", task_id_of(payload), *root);
}

Json result_event(const std::string& task_id, const Json& result) {
  Json e = Json::object();
  e["b64"] = b64_encode(json_text(result));
  e["task_id"] = task_id;
  return e;
}

void send_result(RunnerState& state, Link* link, const Json& result) {
  std::string id;
  if (result.is_object()) {
    if (const auto it = result.find("task_id"); it != result.end() && it->is_string()) id = it->get<std::string>();
  }
  if (!id.empty()) state.results.with([&](ResultCache& c) { c.put(id, result); });
  const Json event = result_event(id, result);
  if (link) link->emit("runner.result", event);
}

std::optional<fs::path> home_dir() {
  // An empty value would make the state folder relative to wherever the
  // program was started: treat it as unset.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  return std::nullopt;
}

void audit_event(std::string_view event, std::string_view task_id, std::string_view detail) {
  const auto home = home_dir();
  if (!home) return;
  Json line = Json::object();
  line["detail"] = common::lossy_utf8(detail);
  line["event"] = common::lossy_utf8(event);
  line["task_id"] = common::lossy_utf8(task_id);
  // The log names files and commands the service ran here: owner only.
  common::append_line(*home / ".kestrove" / "agent-audit.log", json_text(line) + "\n", 0600);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t pos = begin;
    if (!is_white_space(common::decode_cp(text, pos))) break;
    begin = pos;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t cp = common::decode_cp(text, pos);
    if (pos != end || !is_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace kestrove::desktop::runner
