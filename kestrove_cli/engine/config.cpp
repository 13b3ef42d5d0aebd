#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/hooks.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "kestrove_cli/engine/local_models.hpp"

namespace kestrove::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

/// A variable's value when it is set and not empty.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

/// A whole number with optional sign and surrounding blanks; nullopt for
/// anything else, out-of-range values included.
std::optional<long long> parse_whole(std::string_view text) {
  text = common::trim_view(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<long long> env_whole(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return parse_whole(value);
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string model_from_environment() {
  return migrate_legacy_model(env_text("KESTROVE_MODEL").value_or(std::string(BUILTIN_MODEL)));
}

// ---- settings file access ----

struct SettingsFile {
  Json data = Json::object();
  /// Why the file's content cannot be used ("" when it can, or is missing).
  std::string problem;
};

/// Settings files are small; one larger than this is damage (or an
/// attempt to stall every start), refused unread.
constexpr std::size_t MAX_SETTINGS_BYTES = 4 << 20;

/// The first key that appears twice in one object of a JSON text, or "":
/// a parser keeps one of the two values and silently drops the other list.
std::string duplicate_key(const std::string& text) {
  struct Sax : nlohmann::json_sax<Json> {
    std::vector<std::unordered_set<std::string>> objects;
    std::string duplicate;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      objects.emplace_back();
      return true;
    }
    bool key(string_t& name) override {
      if (!objects.back().insert(name).second) {
        duplicate = name;
        return false;
      }
      return true;
    }
    bool end_object() override {
      objects.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  };
  Sax sax;
  try {
    Json::sax_parse(text, &sax);
  } catch (...) {
  }
  return sax.duplicate;
}

SettingsFile read_settings_file_uncached(const fs::path& path) {
  SettingsFile file;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (!exists && !ec) {
    // A link whose target is gone was meant to hold settings.
    if (fs::is_symlink(fs::symlink_status(path, ec)))
      file.problem = "it is a link whose target is missing";
    return file;
  }
  std::string text;
  std::string error;
  if (ec || !common::read_file_capped(path, text, MAX_SETTINGS_BYTES, &error)) {
    file.problem = error.ends_with("is not a regular file") ? "it is not a regular file"
                   : error.find(" is larger than ") != std::string::npos
                       ? "it is larger than " + std::to_string(MAX_SETTINGS_BYTES >> 20) + " MiB"
                       : "the file cannot be read";
    return file;
  }
  // An empty file holds nothing that a write could lose.
  if (common::trim_view(text).empty()) return file;
  Json parsed;
  if (!common::try_parse(text, parsed)) {
    file.problem = "the file is not valid JSON";
  } else if (!parsed.is_object()) {
    file.problem = "the file does not hold a JSON object";
  } else if (const std::string key = duplicate_key(text); !key.empty()) {
    file.problem = "the key \"" + key + "\" appears twice in one object";
  } else {
    file.data = std::move(parsed);
  }
  return file;
}

/// A settings file is read once while it stays as it was: the rules, the
/// switches, the hooks and the servers of one run all come from it.
SettingsFile read_settings_file(const fs::path& path) {
  struct Seen {
    struct stat st {};
    SettingsFile file;
  };
  static std::mutex mutex;
  static std::map<std::string, Seen> seen;
  struct stat st {};
  // A file changed within the last moments may change again within the
  // clock's tick, leaving its times and size as they were: read it afresh.
  const bool stat_ok = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       std::time(nullptr) - st.st_mtim.tv_sec > 2 &&
                       std::time(nullptr) - st.st_ctim.tv_sec > 2;
  auto same = [&](const struct stat& a) {
    return a.st_dev == st.st_dev && a.st_ino == st.st_ino && a.st_size == st.st_size &&
           a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  if (stat_ok) {
    std::lock_guard lock(mutex);
    const auto it = seen.find(path.string());
    if (it != seen.end() && same(it->second.st)) return it->second.file;
  }
  SettingsFile file = read_settings_file_uncached(path);
  if (stat_ok) {
    std::lock_guard lock(mutex);
    seen[path.string()] = Seen{st, file};
  }
  return file;
}

/// How long an update waits for another writer of the same file.
constexpr std::chrono::milliseconds SETTINGS_LOCK_WAIT{10000};

/// Reads, changes and rewrites one settings file, refusing to replace a
/// file whose content could not be read (it would be lost). The lock spans
/// the read as well as the write: two sessions changing settings at once
/// must each see the other's change, not overwrite it.
void update_settings_file(const fs::path& path, const std::function<void(Json&)>& change) {
  static std::mutex process_mutex;
  std::optional<common::FileLock> lock;
  try {
    lock.emplace(process_mutex, fs::path(path.string() + ".lock"), SETTINGS_LOCK_WAIT);
  } catch (const common::LockUnavailable& e) {
    throw SettingsError("cannot update " + path.string() + ": " + e.what());
  }
  SettingsFile file = read_settings_file(path);
  if (!file.problem.empty()) {
    throw SettingsError("cannot update " + path.string() + ": " + file.problem +
                        ". It was left as it is; fix or remove it and try again.");
  }
  change(file.data);
  // Keep the permission bits the user gave the file.
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string error;
  if (!common::atomic_write(path, common::dump_indent2(file.data), mode, &error)) {
    throw SettingsError("cannot write " + path.string() + ": " + error);
  }
}

fs::path folder_or_current(const fs::path& folder) {
  if (!folder.empty()) return folder;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

/// Why the permission and hook parts of a settings object cannot be used
/// ("" when they can): a value of the wrong type there would otherwise
/// drop rules without a word. A missing or null value is fine.
std::string shape_problem(const Json& data) {
  const auto present = [](const Json& object, const char* key) -> const Json* {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* perms = present(data, "permissions")) {
    if (!perms->is_object()) return "\"permissions\" is not a JSON object";
    for (const char* kind : {"allow", "ask", "deny"}) {
      const Json* list = present(*perms, kind);
      if (!list) continue;
      const bool texts = list->is_array() && std::all_of(list->begin(), list->end(),
                                                         [](const Json& e) { return e.is_string(); });
      if (!texts) return "\"permissions." + std::string(kind) + "\" is not a list of texts";
    }
  }
  if (const Json* hooks = present(data, "hooks")) {
    if (!hooks->is_object()) return "\"hooks\" is not a JSON object";
    for (const auto& [event, rules] : hooks->items()) {
      if (rules.is_null()) continue;
      const bool objects = rules.is_array() && std::all_of(rules.begin(), rules.end(),
                                                           [](const Json& r) { return r.is_object(); });
      if (!objects) return "\"hooks." + event + "\" is not a list of hook objects";
      for (std::size_t i = 0; i < rules.size(); ++i)
        if (std::string why = hook_entry_problem(event, i, rules[i]); !why.empty()) return why;
    }
  }
  return {};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// ---- model tables ----

const std::string& DEFAULT_MODEL() {
  static const std::string value = model_from_environment();
  return value;
}

const std::string& DEFAULT_EFFORT() {
  static const std::string value =
      env_text("KESTROVE_EFFORT").value_or(std::string(BUILTIN_EFFORT));
  return value;
}

std::string migrate_legacy_model(std::string_view id) {
  const std::string_view key = common::trim_view(id);
  for (const auto& [retired, successor] : LEGACY_MODEL_MIGRATION) {
    if (key == retired) return std::string(successor);
  }
  return std::string(id);
}

std::string provider_for(std::string_view id) {
  const std::string m = common::to_lower(id);
  if (starts_with(m, "claude")) return "anthropic";
  if (is_local_model(m)) return "local";
  return "fireworks";
}

bool is_vision_model(std::string_view id) {
  const std::string m = common::to_lower(id);
  if (is_local_model(m)) return is_vision(m);
  if (std::find(VISION_MODELS.begin(), VISION_MODELS.end(), m) != VISION_MODELS.end()) {
    return true;
  }
  return starts_with(m, "claude") || m.find("vision") != std::string::npos;
}

int get_context_limit(std::string_view id) {
  const std::string m = common::to_lower(id);
  if (starts_with(m, "claude")) return CLAUDE_CONTEXT_LIMIT;
  if (!is_local_model(m)) return BACKEND_CONTEXT_LIMIT;
  if (const auto ctx = env_whole("KESTROVE_LOCAL_CTX")) {
    return static_cast<int>(std::clamp<long long>(*ctx, LOCAL_CONTEXT_MIN, INT_MAX));
  }
  try {
    return model_for(m).ctx;
  } catch (const std::exception&) {
    return LOCAL_CONTEXT_FALLBACK;
  }
}

std::vector<std::string> available_models() {
  std::vector<std::string> backend(FIREWORKS_MODELS.begin(), FIREWORKS_MODELS.end());
  std::sort(backend.begin(), backend.end());
  std::vector<std::string> local;
  for (const LocalModel& model : LOCAL_MODELS) local.emplace_back(model.id);
  std::sort(local.begin(), local.end());
  std::vector<std::string> out = std::move(backend);
  append(out, local);
  if (env_text("ANTHROPIC_API_KEY")) out.insert(out.end(), CLAUDE_MODELS.begin(), CLAUDE_MODELS.end());
  return out;
}

// ---- backend address ----

std::string default_api_base() {
#ifdef KESTROVE_PACKAGED
  return std::string(PRODUCTION_API_BASE);
#else
  return std::string(STAGING_API_BASE);
#endif
}

std::string api_base() {
  return strip_trailing_slashes(env_text("KESTROVE_API_BASE").value_or(default_api_base()));
}

std::string staging_api_base() {
  return strip_trailing_slashes(
      env_text("KESTROVE_API_BASE").value_or(std::string(STAGING_API_BASE)));
}

// ---- boolean reading ----

std::optional<bool> as_bool(std::string_view text) {
  const std::string t = common::to_lower(common::trim_view(text));
  if (t == "1" || t == "on" || t == "true" || t == "yes" || t == "y") return true;
  if (t == "0" || t == "off" || t == "false" || t == "no" || t == "n") return false;
  return std::nullopt;
}

std::optional<bool> as_bool(const std::string& text) { return as_bool(std::string_view(text)); }

std::optional<bool> as_bool(const char* text) {
  if (!text) return std::nullopt;
  return as_bool(std::string_view(text));
}

std::optional<bool> as_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return as_bool(value.get_ref<const std::string&>());
  // Whole numbers read through their decimal text, so 1 and 0 count; a
  // fraction's text ("1.0") never matches.
  if (value.is_number_integer()) return as_bool(value.dump());
  return std::nullopt;
}

// ---- the run configuration ----

Config::Config() : Config(ConfigOptions{}) {}

Config::Config(ConfigOptions o)
    : task(std::move(o.task)),
      model(o.model ? std::move(*o.model) : DEFAULT_MODEL()),
      effort(o.effort ? std::move(*o.effort) : DEFAULT_EFFORT()),
      max_tokens(o.max_tokens.value_or(32000)),
      cwd(o.cwd ? fs::path(*o.cwd) : folder_or_current({})),
      resume(std::move(o.resume)),
      fork(o.fork),
      allow(std::move(o.allow)),
      deny(std::move(o.deny)) {
  permission_mode = o.permission_mode ? std::move(*o.permission_mode)
                                      : env_text("KESTROVE_MODE").value_or("auto");
  if (o.grounded) {
    grounded = *o.grounded;
  } else {
    const std::string g = common::to_lower(common::trim_view(env_text("KESTROVE_GROUNDED").value_or("")));
    grounded = g == "1" || g == "true" || g == "yes" || g == "on";
  }
  if (o.max_iterations) {
    max_iterations = *o.max_iterations;
  } else {
    // Malformed values count as unset: no ceiling.
    const long long n = env_whole("KESTROVE_MAX_ITERATIONS").value_or(0);
    max_iterations = static_cast<int>(std::clamp<long long>(n, 0, INT_MAX));
  }
  browser = o.browser ? *o.browser : as_bool(std::getenv("KESTROVE_BROWSER")).value_or(true);
  chrome = o.chrome ? *o.chrome : as_bool(std::getenv("KESTROVE_CHROME")).value_or(false);
  headed = o.headed ? *o.headed : as_bool(std::getenv("KESTROVE_BROWSER_HEADED")).value_or(false);
  mouse = o.mouse ? *o.mouse : as_bool(std::getenv("KESTROVE_MOUSE")).value_or(true);
  normalise();
}

std::string Config::provider() const { return provider_for(model); }

Config Config::with(const std::function<void(Config&)>& change) const {
  Config copy = *this;
  change(copy);
  copy.normalise();
  return copy;
}

void Config::normalise() {
  cwd = common::resolve_path(cwd.string());
  model = migrate_legacy_model(model);
}

SharedConfig::SharedConfig(Config config) : config_(std::move(config)) { config_.normalise(); }

Config SharedConfig::snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void SharedConfig::update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mutex_);
  // Changed on a copy so a throwing change leaves no half-applied state.
  Config next = config_;
  change(next);
  next.normalise();
  config_ = std::move(next);
}

void SharedConfig::replace(Config config) {
  config.normalise();
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

std::string SharedConfig::permission_mode() const {
  std::lock_guard lock(mutex_);
  return config_.permission_mode;
}

// ---- settings files ----

fs::path settings_path(std::string_view scope, const fs::path& folder) {
  if (scope == "project") return folder_or_current(folder) / ".kestrove" / "settings.json";
  return common::state_dir() / "settings.json";
}

constexpr std::string_view HOOK_EVENTS[] = {
    hook_event::PreToolUse,   hook_event::PostToolUse, hook_event::UserPromptSubmit,
    hook_event::SessionStart, hook_event::SessionEnd,  hook_event::PreCompact,
    hook_event::Stop,         hook_event::SubagentStop,
};

Json read_settings(std::string_view scope, const fs::path& folder) {
  SettingsFile file = read_settings_file(settings_path(scope, folder));
  return file.data.is_object() ? std::move(file.data) : Json::object();
}

std::string settings_warning(const SettingsProblem& problem) {
  return "Settings file " + problem.path.string() + " is ignored: " + problem.reason +
         ". Until it is fixed, actions that would run without asking need approval.";
}

PermissionLists read_scope_permissions(std::string_view scope, const fs::path& folder) {
  const fs::path path = settings_path(scope, folder);
  const SettingsFile file = read_settings_file(path);
  PermissionLists lists;
  if (!file.problem.empty()) lists.problems.push_back({path, file.problem});
  // A part of the wrong shape makes the whole file as unusable as a syntax
  // error would: none of its rules is certain.
  if (const std::string shape = shape_problem(file.data); !shape.empty()) {
    lists.problems.push_back({path, shape});
    return lists;
  }
  // A key spelt otherwise is silently no guard at all: say so.
  if (const auto hooks = file.data.find("hooks"); hooks != file.data.end() && hooks->is_object()) {
    for (const auto& [event, rules] : hooks->items()) {
      const bool known = std::any_of(std::begin(HOOK_EVENTS), std::end(HOOK_EVENTS),
                                     [&](std::string_view e) { return e == event; });
      if (!known)
        lists.warnings.push_back("Settings file " + path.string() + ": \"hooks\" has an unknown event \"" +
                                 event + "\"; its hooks never run (events are named as in PreToolUse).");
    }
  }
  const auto it = file.data.find("permissions");
  if (it == file.data.end() || !it->is_object()) return lists;
  const Json& perms = *it;
  for (const auto& [key, value] : perms.items()) {
    if (key != "allow" && key != "ask" && key != "deny")
      lists.warnings.push_back("Settings file " + path.string() + ": \"permissions\" has an unknown key \"" +
                               key + "\"; its rules are ignored (the keys are allow, ask and deny).");
  }
  if (perms.contains("allow")) lists.allow = text_list(perms["allow"]);
  if (perms.contains("ask")) lists.ask = text_list(perms["ask"]);
  if (perms.contains("deny")) lists.deny = text_list(perms["deny"]);
  return lists;
}

PermissionLists load_permission_rules(const fs::path& folder) {
  PermissionLists rules = read_scope_permissions("user", folder);
  const PermissionLists project = read_scope_permissions("project", folder);
  append(rules.allow, project.allow);
  append(rules.ask, project.ask);
  append(rules.deny, project.deny);
  rules.problems.insert(rules.problems.end(), project.problems.begin(), project.problems.end());
  append(rules.warnings, project.warnings);
  return rules;
}

std::optional<bool> read_bool_setting(std::string_view key, const fs::path& folder,
                                      std::optional<bool> default_value) {
  std::optional<bool> result = default_value;
  for (const std::string_view scope : {"user", "project"}) {
    const SettingsFile file = read_settings_file(settings_path(scope, folder));
    const auto it = file.data.find(std::string(key));
    if (it == file.data.end()) continue;
    if (const auto value = as_bool(*it)) result = value;
  }
  return result;
}

bool resolve_switch(std::optional<bool> option, const char* env_name,
                    std::string_view setting_key, const fs::path& folder, bool fallback) {
  if (option) return *option;
  if (const auto from_env = as_bool(std::getenv(env_name))) return *from_env;
  return read_bool_setting(setting_key, folder).value_or(fallback);
}

void write_setting(std::string_view key, const Json& value, std::string_view scope,
                   const fs::path& folder) {
  update_settings_file(settings_path(scope, folder),
                       [&](Json& data) { data[std::string(key)] = value; });
}

void write_permission_rule(std::string_view rule, std::string_view kind, std::string_view scope,
                           const fs::path& folder, bool remove) {
  if (kind != "allow" && kind != "ask" && kind != "deny") {
    throw std::invalid_argument("bad rule kind: " + std::string(kind));
  }
  update_settings_file(settings_path(scope, folder), [&](Json& data) {
    Json& perms = data["permissions"];
    if (!perms.is_object()) perms = Json::object();
    Json& list = perms[std::string(kind)];
    if (!list.is_array()) list = Json::array();
    const Json entry = std::string(rule);
    if (remove) {
      Json kept = Json::array();
      for (const Json& item : list) {
        if (item != entry) kept.push_back(item);
      }
      list = std::move(kept);
    } else if (std::find(list.begin(), list.end(), entry) == list.end()) {
      list.push_back(entry);
    }
  });
}

// ---- browser automation and MCP servers ----

fs::path chrome_profile_dir() { return common::state_dir() / "chrome-profile"; }

fs::path browser_profile_dir() { return common::state_dir() / "browser-profile"; }

Json playwright_server(bool chrome, bool headless) {
  Json args = Json::array({"-y", std::string(PLAYWRIGHT_MCP_PACKAGE)});
  if (chrome) {
    args.push_back("--browser");
    args.push_back("chrome");
  }
  const fs::path profile = chrome ? chrome_profile_dir() : browser_profile_dir();
  args.push_back("--user-data-dir");
  args.push_back(profile.string());
  if (headless) args.push_back("--headless");
  std::error_code ec;
  fs::create_directories(profile, ec);  // the server reports a missing profile itself
  Json server = Json::object();
  server["command"] = "npx";
  server["args"] = std::move(args);
  server["_auto"] = true;
  return server;
}

bool browser_prereqs_ok() { return !common::which("npx").empty(); }

Json load_mcp_servers(const fs::path& folder, bool browser, bool chrome, bool headless) {
  Json servers = Json::object();
  const fs::path files[] = {common::state_dir() / "mcp.json",
                            folder_or_current(folder) / ".kestrove" / "mcp.json"};
  for (const fs::path& path : files) {
    const SettingsFile file = read_settings_file(path);
    if (file.problem == "it is not a regular file")
      throw McpConfigError(path.string() + " is not a regular file");
    const auto it = file.data.find("mcpServers");
    if (it == file.data.end()) continue;
    if (!it->is_object()) {
      throw McpConfigError(path.string() + ": \"mcpServers\" must be a JSON object");
    }
    for (const auto& [name, definition] : it->items()) servers[name] = definition;
  }
  if ((browser || chrome) && !servers.contains("playwright") && browser_prereqs_ok()) {
    servers["playwright"] = playwright_server(chrome, headless);
  }
  return servers;
}

}  // namespace kestrove::engine
