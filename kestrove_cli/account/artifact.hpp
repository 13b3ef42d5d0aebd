#pragma once
// Artifacts: self-contained documents the model makes with its `artifact`
// tool. Each is written to a local store kept per project under
// ~/.kestrove/artifacts/ (this works signed out and offline), then uploaded,
// best effort, to the backend's artifact store, which versions it and can
// publish it under a public link on the user's explicit request.
//
// Within one process the model's own key of an artifact maps to the store's
// id (per session), so producing a key again adds a version to the same
// stored artifact. That map is shared by every thread and guarded by one
// lock, never held across a request: every function here is thread-safe.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::account {

/// Deployment settings: where public links live for the two backends, and
/// the host-name fragments that recognise them in the backend base address
/// (the QA fragment is tested first: it contains the production one).
inline constexpr std::string_view QA_API_HOST_FRAGMENT = "staging-api.kestrove.ai";
inline constexpr std::string_view PRODUCTION_API_HOST_FRAGMENT = "api.kestrove.ai";
inline constexpr std::string_view QA_ARTIFACTS_ORIGIN = "https://staging-artifacts.kestrove.ai";
inline constexpr std::string_view PRODUCTION_ARTIFACTS_ORIGIN = "https://artifacts.kestrove.ai";

/// The artifact types; anything else is stored as "code".
inline const std::vector<std::string> ARTIFACT_TYPES = {"html", "react", "markdown",
                                                        "code", "svg",   "mermaid"};

/// The refusal of one-file content that only points at another file.
inline constexpr std::string_view BARE_POINTER_MESSAGE =
    "`content` is a bare file pointer (e.g. 'see <path>'), not real artifact content. For a "
    "multi-file artifact pass `files` (a map of relative path -> content) and `entry` (the root "
    "file). For a single page, inline the full content instead.";

/// Raised by produce for content that is a bare file pointer.
class ArtifactArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// The file extension of a type (unknown types: "txt").
std::string artifact_extension(std::string_view type);

/// The slug of a text: trimmed ("artifact" when empty), every run of
/// characters other than ASCII letters, digits, ".", "_" and "-" made one
/// "-", "-" stripped at both ends, lower-cased, cut to 60 characters;
/// "artifact" when nothing, or nothing but dots, is left (a slug names a
/// file or folder of the store and must not be "." or ".."). Pure.
std::string artifact_slug(std::string_view text);

/// Whether one-file content is a bare file pointer ("see page.html"). Pure.
bool is_bare_file_pointer(std::string_view content);

/// ~/.kestrove/artifacts, or the project's folder in it for a project folder
/// (named by engine::encode_project_dir). Created when missing.
std::filesystem::path artifacts_dir(const std::optional<std::string>& project_dir = std::nullopt);

/// Where public links live: KESTROVE_ARTIFACTS_ORIGIN (trimmed, trailing "/"
/// removed) when set, else the QA or production origin when the backend base
/// address is recognised, else the backend base address itself.
std::string artifacts_origin();

/// One artifact to produce.
using ArtifactRequest = engine::ArtifactRequest;

/// Writes the artifact locally, uploads it (best effort), opens pages and
/// drawings in the browser and returns the metadata record {ok, action, key,
/// ext, filename, multi_file, files, entry, artifact_id, type, title,
/// version, url, local_path, uploaded, opened} in that order. Throws
/// ArtifactArgumentError for a bare file pointer and nothing else.
common::Json produce(const ArtifactRequest& request);

/// The tool result the model gets for a metadata record. Pure.
std::string summary_for_model(const common::Json& record);

/// The store's list of the user's artifacts (newest first), or none when
/// signed out, offline or refused.
std::optional<common::Json> list_remote();

/// One file of the local store.
struct LocalArtifact {
  std::string key;  ///< file name without its extension
  std::filesystem::path path;
  std::string ext;  ///< extension without its dot
};

/// The plain files of the project's folder, newest modification first
/// (bundle folders are not listed).
std::vector<LocalArtifact> list_local(const std::optional<std::string>& project_dir);

/// Opens an artifact (a key, a name or a store id) in the browser: the
/// store's private render link, else the newest local copy. A text saying
/// what was opened, or none when nothing was found.
std::optional<std::string> open_ref(const std::string& reference,
                                    const std::optional<std::string>& project_dir);

/// Publishes an artifact and returns its public link (the same link on
/// every share of one artifact), or none.
std::optional<std::string> share(const std::string& reference,
                                 const std::optional<std::string>& project_dir);

/// Revokes an artifact's public link; whether the store confirmed it.
bool unshare(const std::string& reference, const std::optional<std::string>& project_dir);

/// Deletes the plain files lying directly in the artifact root (left from
/// before the store was kept per project); returns how many were deleted.
std::size_t purge_legacy_flat_artifacts();

/// Forgets every key-to-id entry, as a new process would start (tests).
void forget_artifact_keys();

/// The artifact client as the agent loop uses it.
class ArtifactService : public engine::Artifacts {
 public:
  common::Json produce(const engine::ArtifactRequest& request) override;
  std::string summary_for_model(const common::Json& meta) const override;
};

}  // namespace kestrove::account
