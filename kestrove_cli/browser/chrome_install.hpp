#pragma once
// The installing half of the browser bridge: the native-messaging host
// manifest that tells a Chromium-family browser which program to start for
// the extension, where each browser looks for it, and the extension folder
// this build carries.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::browser {

using Json = nlohmann::ordered_json;

/// The manifest {name, description, path, type, allowed_origins} for the
/// host program at host_path and one extension id. Pure.
Json native_host_manifest(const std::string& host_path, const std::string& extension_id);

/// The manifest locations of a platform ("macos", "linux"; any other name
/// has none) under home, in the browsers' fixed order. Pure.
std::vector<std::filesystem::path> manifest_paths_for(std::string_view platform,
                                                      const std::filesystem::path& home);

/// This platform's manifest locations under the current HOME.
std::vector<std::filesystem::path> manifest_paths();

/// Whether any manifest location of this platform holds a file (the
/// extension road is installed).
bool extension_installed();

/// An extension id as the browser makes them: 32 letters from a to p.
bool is_extension_id(std::string_view id);

/// The absolute path of the running program (what the manifest names).
std::string host_launcher();

/// Writes the manifest for extension_id into every browser of this
/// platform whose own folder exists (a temporary sibling renamed over the
/// target); a location that fails is skipped. host_path defaults to
/// host_launcher(). The locations written, in order.
std::vector<std::filesystem::path> install_native_host(const std::string& extension_id,
                                                       const std::string& host_path = {});

/// The extension folder, share/kestrove/chrome-extension under the prefix
/// the running program is installed in (the program in <prefix>/bin, or a
/// copy one folder deeper, as in <prefix>/lib/kestrove-desktop); the first
/// of those that exists, else the first. Empty when the program's own file
/// cannot be read. Thread-safe.
std::filesystem::path extension_dir();

}  // namespace kestrove::browser
