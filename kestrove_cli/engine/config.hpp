#pragma once
// The run configuration, the model tables with the rules that map a model id
// to its provider, context window and image support, the backend base
// address, the two scopes of settings files (user ~/.kestrove/settings.json,
// project <folder>/.kestrove/settings.json), MCP server definitions and the
// browser profile folders.
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::engine {

using common::Json;

// ---- model tables -------------------------------------------------------

/// The maker's backend's model ids.
inline constexpr std::array<std::string_view, 4> FIREWORKS_MODELS{
    "deepseek-v4-flash-vision", "kimi-k3", "glm-5.3-flash", "deepseek-v4.1-flash"};
/// Backend ids that accept images.
inline constexpr std::array<std::string_view, 4> VISION_MODELS{
    "deepseek-v4-flash-vision", "kimi-k3", "glm-5.3-flash", "deepseek-v4.1-flash"};
/// Retired id to its successor.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3>
    LEGACY_MODEL_MIGRATION{{
        {"kimi-k2.6", "kimi-k3"},
        {"glm-5.2", "glm-5.3-flash"},
        {"deepseek-v4-pro", "deepseek-v4.1-flash"},
    }};
/// Claude ids offered when ANTHROPIC_API_KEY is present, in picker order.
inline constexpr std::array<std::string_view, 3> CLAUDE_MODELS{
    "claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5"};

/// Context windows of the rules in get_context_limit.
inline constexpr int CLAUDE_CONTEXT_LIMIT = 200000;
inline constexpr int BACKEND_CONTEXT_LIMIT = 128000;
inline constexpr int LOCAL_CONTEXT_FALLBACK = 32768;
inline constexpr int LOCAL_CONTEXT_MIN = 2048;

/// The model when KESTROVE_MODEL is unset, and the effort when
/// KESTROVE_EFFORT is unset.
inline constexpr std::string_view BUILTIN_MODEL = "kimi-k3";
inline constexpr std::string_view BUILTIN_EFFORT = "xhigh";

/// KESTROVE_MODEL (when set and not empty) else "kimi-k3", through
/// migrate_legacy_model. Read once, at the first call (program start).
/// Thread-safe.
const std::string& DEFAULT_MODEL();
/// KESTROVE_EFFORT (when set and not empty) else "xhigh". Read once, at the
/// first call. Thread-safe.
const std::string& DEFAULT_EFFORT();

/// Retired id (compared with surrounding blanks removed, letter case
/// counting) to its successor; any other id returned exactly as given.
std::string migrate_legacy_model(std::string_view id);
/// "anthropic" for ids beginning "claude" (any case), "local" for offline
/// ids and "local", else "fireworks".
std::string provider_for(std::string_view id);
/// Whether the model accepts images.
bool is_vision_model(std::string_view id);
/// The model's context window in tokens; offline models honour
/// KESTROVE_LOCAL_CTX (a whole number, raised to at least 2048).
int get_context_limit(std::string_view id);
/// Ids for the model pickers: backend ids sorted, offline ids sorted, then
/// the Claude ids when ANTHROPIC_API_KEY is set and not empty.
std::vector<std::string> available_models();

// ---- backend address ----------------------------------------------------

/// Built-in backend addresses (deployment settings).
inline constexpr std::string_view PRODUCTION_API_BASE = "https://api.kestrove.ai";
inline constexpr std::string_view STAGING_API_BASE = "https://staging-api.kestrove.ai";

/// The production address in a packaged build (KESTROVE_PACKAGED defined),
/// the staging address in a build from source.
std::string default_api_base();
/// KESTROVE_API_BASE when set and not empty, else default_api_base(),
/// trailing "/" removed. Read at every call.
std::string api_base();
/// KESTROVE_API_BASE when set and not empty, else the staging address in
/// every build, trailing "/" removed: the base of the chat proxy and of the
/// backend search route.
std::string staging_api_base();

// ---- boolean reading ----------------------------------------------------

/// A boolean is itself, null is unset; a number or text is read as text,
/// trimmed and lower-cased: "1", "on", "true", "yes", "y" are true; "0",
/// "off", "false", "no", "n" are false; anything else is unset.
std::optional<bool> as_bool(const Json& value);
std::optional<bool> as_bool(std::string_view text);
std::optional<bool> as_bool(const std::string& text);
/// nullptr (an unset variable) is unset.
std::optional<bool> as_bool(const char* text);

// ---- the run configuration ----------------------------------------------

/// The fields given when a Config is built; an unset field takes its
/// default, read from the environment at construction.
struct ConfigOptions {
  std::string task{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<int> max_tokens{};
  std::optional<std::string> cwd{};
  std::optional<std::string> permission_mode{};
  std::optional<bool> grounded{};
  std::optional<int> max_iterations{};
  std::optional<std::string> resume{};
  bool fork = false;
  std::optional<bool> browser{};
  std::optional<bool> chrome{};
  std::optional<bool> headed{};
  std::optional<bool> mouse{};
  std::vector<std::string> allow{};
  std::vector<std::string> deny{};
};

/// One run's configuration. A plain value: not thread-safe by itself; share
/// it between threads through SharedConfig.
struct Config {
  std::string task;            ///< "" for interactive runs
  std::string model;           ///< DEFAULT_MODEL()
  std::string effort;          ///< DEFAULT_EFFORT()
  int max_tokens = 32000;      ///< output limit of one model turn
  std::filesystem::path cwd;   ///< absolute, "~" expanded, links resolved
  std::string permission_mode; ///< KESTROVE_MODE, else "auto"
  bool grounded = false;       ///< KESTROVE_GROUNDED is 1/true/yes/on
  int max_iterations = 0;      ///< KESTROVE_MAX_ITERATIONS; 0: no step ceiling
  /// A session id, "__last__" (newest of the folder) or "__pick__".
  std::optional<std::string> resume;
  bool fork = false;           ///< resume into a new session id
  bool browser = true;         ///< KESTROVE_BROWSER; true when unset or unreadable
  bool chrome = false;         ///< KESTROVE_CHROME reads as true
  bool headed = false;         ///< KESTROVE_BROWSER_HEADED reads as true
  bool mouse = true;           ///< KESTROVE_MOUSE; true when unset or unreadable
  std::vector<std::string> allow;  ///< allow rules given at launch
  std::vector<std::string> deny;   ///< deny rules given at launch

  /// All defaults (an empty task).
  Config();
  /// The given fields, the others from their defaults; normalised.
  explicit Config(ConfigOptions options);

  /// provider_for(model), computed at each call.
  std::string provider() const;
  /// A copy with change applied, normalised again (sub-agents run on such
  /// copies).
  Config with(const std::function<void(Config&)>& change) const;
  /// Makes cwd absolute ("~" expanded, links resolved) and migrates a
  /// retired model id. Idempotent.
  void normalise();
};

/// The run configuration shared by the front end, its agent and the
/// commands that change it from other threads (model switch, mode cycle,
/// browser switches, remote configuration). Thread-safe.
class SharedConfig {
 public:
  explicit SharedConfig(Config config = Config());

  /// A copy of the current configuration.
  Config snapshot() const;
  /// Applies change to the configuration as one step: other threads see
  /// either none of it or all of it, normalised. change runs under the
  /// lock and must not call back into this object; when it throws, the
  /// configuration is left as it was.
  void update(const std::function<void(Config&)>& change);
  /// Replaces the whole configuration (normalised).
  void replace(Config config);
  /// The permission mode now in force (cheaper than a snapshot; read at
  /// every permission decision, so a switch applies to the next action).
  std::string permission_mode() const;

 private:
  mutable std::mutex mutex_;
  Config config_;
};

// ---- settings files -----------------------------------------------------

/// Raised when a settings file cannot be written. The target file keeps its
/// previous content.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The settings file of a scope: "project" is <folder>/.kestrove/settings.json,
/// any other name the user's ~/.kestrove/settings.json.
std::filesystem::path settings_path(std::string_view scope, const std::filesystem::path& folder);

/// The scope's settings as a JSON object, read through the one settings
/// reader (a FIFO, a folder or an oversized file in its place is refused
/// unread); an empty object when the file is missing or unusable.
/// Thread-safe.
Json read_settings(std::string_view scope, const std::filesystem::path& folder);

/// A settings file that exists but whose content cannot be used.
struct SettingsProblem {
  std::filesystem::path path;
  std::string reason;  ///< "the file is not valid JSON", ...
};

/// The warning shown at start for an unusable settings file.
std::string settings_warning(const SettingsProblem& problem);

/// Permission rule lists of one scope, or of both joined, with the settings
/// files that could not be read for them.
struct PermissionLists {
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
  /// Settings files that exist but could not be used: their rules are
  /// missing from the lists, so nothing may be approved on the mode alone.
  std::vector<SettingsProblem> problems;
  /// Keys under `permissions` or `hooks` that guard nothing ("Deny",
  /// "pretooluse", "PreToolUse "), one warning naming each.
  std::vector<std::string> warnings;
};

/// The scope's `permissions` lists; a missing file, or a missing list, reads
/// as empty; a file that exists but cannot be read or parsed reads as empty
/// and is named in `problems`; so is one whose `permissions`, `allow`,
/// `ask`, `deny` or `hooks` holds a value of the wrong type (a list that is
/// not a list of texts, hook rules that are not objects): its lists then
/// read as empty too. An unknown key under `permissions` or an unknown
/// event name under `hooks` is named in `warnings`. Thread-safe.
PermissionLists read_scope_permissions(std::string_view scope, const std::filesystem::path& folder);
/// The user's lists with the project's appended to each (problems of both).
/// Thread-safe.
PermissionLists load_permission_rules(const std::filesystem::path& folder);

/// Starts from default_value; a value under key in the user file, then in
/// the project file, that reads as a boolean replaces it (the project wins;
/// an unreadable value leaves the result as it was). Thread-safe.
std::optional<bool> read_bool_setting(std::string_view key, const std::filesystem::path& folder,
                                      std::optional<bool> default_value = std::nullopt);

/// A saved boolean switch (chrome, browser_headed, mouse) as start-up
/// settles it: the command-line option when given; else env_name when it
/// reads as a boolean; else the saved setting (project over user) when it
/// reads as one; else fallback. Thread-safe.
bool resolve_switch(std::optional<bool> option, const char* env_name,
                    std::string_view setting_key, const std::filesystem::path& folder,
                    bool fallback);

/// Sets key to value in the scope's file, keeping every other key, written
/// atomically (indent 2, non-ASCII escaped). A missing or empty file starts
/// from {}. Throws SettingsError, leaving the file as it was, when the file
/// exists but cannot be read or is not a JSON object (a write would destroy
/// what the user wrote) or when the write fails. Safe across threads and
/// processes: the read, change and write hold a lock on the file's sibling
/// "settings.json.lock", so concurrent updates all land.
void write_setting(std::string_view key, const Json& value, std::string_view scope = "user",
                   const std::filesystem::path& folder = {});

/// Adds rule to (or with remove, drops every equal entry from) the list
/// `permissions.<kind>` of the scope's file; an equal entry is not added
/// twice. kind must be "allow", "ask" or "deny", else std::invalid_argument
/// "bad rule kind: <kind>" and nothing is written. Otherwise as
/// write_setting.
void write_permission_rule(std::string_view rule, std::string_view kind,
                           std::string_view scope = "user",
                           const std::filesystem::path& folder = {}, bool remove = false);

// ---- browser automation and MCP servers ---------------------------------

/// The package the automatic browser server runs through npx, pinned to one
/// version so that no unreviewed release is fetched and run.
inline constexpr std::string_view PLAYWRIGHT_MCP_PACKAGE = "@playwright/mcp@0.0.86";

/// ~/.kestrove/chrome-profile: the profile used when driving installed Chrome.
std::filesystem::path chrome_profile_dir();
/// ~/.kestrove/browser-profile: the dedicated automation browser's profile.
std::filesystem::path browser_profile_dir();

/// The automatic browser server's launch definition {command, args, _auto}.
/// Creates the chosen profile folder (a failure is ignored).
Json playwright_server(bool chrome = false, bool headless = true);
/// True when npx is on the search path.
bool browser_prereqs_ok();

/// Raised by load_mcp_servers when an mcp.json holds an `mcpServers` value
/// that is not an object.
class McpConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Server name to launch definition: the user's mcp.json, then the
/// project's (a project server replaces a user server of the same name;
/// missing or broken files are skipped), then, when browser or chrome is
/// asked for, no "playwright" server is defined and npx is found, the
/// automatic "playwright" server. Throws McpConfigError. Thread-safe.
Json load_mcp_servers(const std::filesystem::path& folder, bool browser = false,
                      bool chrome = false, bool headless = true);

}  // namespace kestrove::engine
