#pragma once
// The frame every runner operation shares: reading the event's payload,
// the project folder and the paths inside it, the result with its cache and
// wire form, and the audit log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json_forms.hpp"

namespace kestrove::desktop::runner {

struct RunnerState;
class Link;

inline constexpr std::string_view NO_PROJECT_FOLDER =
    "No project folder is selected — ask the user to choose a folder in the Kestrove app.";

/// The JSON text the runner writes everywhere: compact, keys of every object
/// in ascending byte order, non-ASCII kept as UTF-8 (invalid sequences
/// replaced by U+FFFD). Thread-safe.
std::string json_text(const common::Json& value);
/// value with the keys of every object in ascending byte order.
common::Json sorted_keys(const common::Json& value);

/// The event's first argument as the task payload. Never fails.
common::Json payload_to_json(const common::Json& data);

/// The payload's key as text when it holds text, else nullopt (lenient
/// reading: another type counts as missing).
std::optional<std::string> text_field(const common::Json& payload, std::string_view key);
/// True only for the JSON boolean true.
bool flag_field(const common::Json& payload, std::string_view key);
/// The payload's task_id, "" when missing.
std::string task_id_of(const common::Json& payload);

/// The failure form of a result: error, exit_code null, files [], stderr "",
/// stdout "", task_id.
common::Json error_result(const std::string& task_id, const std::string& message);

/// Lexical normalisation: no ".", "..", empty components or trailing
/// separator; ".." at the root or at the start of a relative path vanishes.
/// Touches no file.
std::filesystem::path normalize_path(const std::filesystem::path& path);

/// A path of the project folder: (resolved path, normalised folder).
using Resolved = std::pair<std::filesystem::path, std::filesystem::path>;
/// Resolves path_text (absolute, or relative to the folder) and keeps it
/// inside the folder, compared component by component without reading the
/// file system; else the message NO_PROJECT_FOLDER or "path '{}' is outside
/// the project folder". Thread-safe.
std::variant<Resolved, std::string> resolve_in_root(const std::optional<std::filesystem::path>& root,
                                                    const std::string& path_text);

/// Whether path lies inside folder, lexically, component by component.
bool lexically_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

/// Takes the payload's `root` as the project folder when it names an
/// existing directory inside the folder the user chose (runner_set_root);
/// a change is written to the audit log. Any thread.
void apply_payload_root(RunnerState& state, const common::Json& payload);

/// Caches result until the relay acknowledges it (when it has a task id)
/// and sends it as runner.result {b64, task_id} on link (may be null).
/// Never fails. Any thread.
void send_result(RunnerState& state, Link* link, const common::Json& result);
/// The runner.result payload of a result.
common::Json result_event(const std::string& task_id, const common::Json& result);

/// Appends {"detail","event","task_id"} and a line feed to
/// ~/.kestrove/agent-audit.log (private, one write per line). Never fails;
/// without a home folder nothing is written. Any thread.
void audit_event(std::string_view event, std::string_view task_id, std::string_view detail);

/// HOME, else USERPROFILE; nullopt when neither is set to a folder name.
std::optional<std::filesystem::path> home_dir();

/// The Unicode White_Space property.
bool is_white_space(char32_t cp);
/// text without White_Space characters at both ends.
std::string trim_white_space(std::string_view text);

}  // namespace kestrove::desktop::runner
