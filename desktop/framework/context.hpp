#pragma once
// The application context: everything the framework needs to know before it
// opens a window. Built once at start and fixed afterwards; plain data with
// no toolkit types, so it can be built and tested without a display.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"
#include "common/url.hpp"

namespace kestrove::desktop::framework {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

/// Logical pixels.
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

/// RGBA image, 4 bytes per pixel, rows top to bottom.
struct Icon {
  const unsigned char* rgba = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t byte_size() const { return std::size_t{width} * height * 4; }
};

/// One window's description; what is not set keeps the toolkit's default.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  /// A page of the embedded pages ("index.html") or an absolute URL.
  std::string url = "index.html";
  Size inner{800, 600};
  std::optional<Size> min_inner;
  std::optional<Size> max_inner;
  bool center = false;
  /// Shown before and behind the page.
  std::optional<Color> background;
  bool resizable = true;
  /// Whether the window manager offers to minimise or maximise it.
  bool minimizable = true;
  bool maximizable = true;
  bool visible = true;
  bool focus = true;
  /// Created by the framework when the event loop is ready.
  bool create = true;
  /// When set, the only origins ("scheme://host[:port]") the window's own
  /// page may come from: a load of any other address, a dropped file among
  /// them, is refused. Frames inside the page are not limited.
  std::optional<std::vector<std::string>> page_origins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  /// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt when it does not parse.
  static std::optional<SemVer> parse(std::string_view text);
  std::string str() const;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

/// A file the framework serves to its web views.
struct Page {
  std::string mime;
  std::string bytes;
};

/// The embedded pages as the framework's protocol sees them. Implementations
/// must be safe to call from the main thread while other threads run.
class PageSource {
 public:
  virtual ~PageSource() = default;
  /// The answer to a request path ("/chat"); nullopt for none (served as 404).
  virtual std::optional<Page> fetch(std::string_view path) const = 0;
};

enum class PagePattern { plain, isolation };

/// The configuration proper: identity, windows, build, bundle and plugins.
struct AppConfig {
  std::string product_name;
  std::string version;
  /// Reverse-domain form; names the per-user folders of the program.
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;
  bool asset_protocol = false;
  std::vector<std::string> capabilities;
  bool global_script_interface = true;
  std::string frontend_dist;
  common::Url dev_url;
  std::vector<std::string> bundle_icons;
  std::string macos_minimum_system_version;
  /// One JSON value per plugin name, in order.
  std::vector<std::pair<std::string, std::shared_ptr<const common::Json>>> plugins;

  /// The settings of one plugin, or nullptr.
  const common::Json* plugin_settings(std::string_view name) const;
};

/// The command authority: nullopt admits a call of key from the page at url
/// in window (web view); otherwise the refusal text the page receives.
using AccessCheck = std::function<std::optional<std::string>(std::string_view key, std::string_view window,
                                                             std::string_view webview, std::string_view url)>;

struct AppContext {
  AppConfig config;
  /// Unset: every command call is refused.
  AccessCheck authority;
  std::shared_ptr<const PageSource> pages;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  PackageInfo package;
  PagePattern pattern = PagePattern::plain;
};

}  // namespace kestrove::desktop::framework
