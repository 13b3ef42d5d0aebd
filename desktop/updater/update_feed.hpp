#pragma once
// The update feed as the updater reads it: endpoint addresses with their
// placeholders, the platform keys of this build, and the manifest.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::desktop::updater {

/// This build's operating system, processor and package kind as the feed
/// names them.
inline constexpr std::string_view FEED_TARGET = "linux";
inline constexpr std::string_view FEED_ARCH = "x86_64";
inline constexpr std::string_view FEED_BUNDLE_KIND = "tar";

/// One release as a manifest offers it for this platform.
struct FeedRelease {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

/// The platform keys looked up in a manifest's `platforms`, in order:
/// "<target>-<arch>-<kind>", then "<target>-<arch>".
std::vector<std::string> platform_keys();

/// Fills {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} (also
/// URL-encoded, "%7B%7Bcurrent_version%7D%7D") in an endpoint address. Pure.
std::string fill_endpoint(std::string url, std::string_view current_version);

/// Reads a manifest: `version`, optional `notes` and `pub_date`, and `url`
/// with `signature` either under the first of keys found in `platforms` or
/// at the top level. nullopt and the reason in *error when it is not
/// usable. Pure.
std::optional<FeedRelease> parse_manifest(std::string_view body, const std::vector<std::string>& keys,
                                          std::string* error);

}  // namespace kestrove::desktop::updater
