#pragma once
// The desktop program's application context: identity, the main window, the
// plugin settings of deep links and updates, and the embedded pages. Fixed
// at build time; nothing here reads the disk, the environment or the network.
#include <array>
#include <stdexcept>
#include <string>

#include "desktop/framework/context.hpp"

namespace kestrove::desktop::pages {
class PageTable;
}

namespace kestrove::desktop::config {

/// The texts the context is built from; each is parsed when the context is
/// generated, so a broken one fails the start and never a later step.
struct ConfigConstants {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string web_origin;                       // the product's https web origin
  std::array<std::string, 3> update_endpoints;  // macOS, Linux, Windows feeds
  std::string update_pubkey;                    // Base64 of a minisign public-key file
};

/// The constants of this build (the addresses and the key are build settings).
const ConfigConstants& built_in_constants();

/// A constant did not parse.
class ContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Builds a fresh context from constants and the page table. Throws
/// ContextError when a version, address or key does not parse. No side effect.
framework::AppContext generate_context(const ConfigConstants& constants,
                                       const pages::PageTable& table);

/// The program's context: the built-in constants and the embedded pages.
framework::AppContext build_app_configuration();

/// The 32 x 32 window icon, decoded from icons/32x32.png at build time.
framework::Icon default_window_icon();

/// The embedded pages as the framework serves them.
class TablePageSource : public framework::PageSource {
 public:
  explicit TablePageSource(const pages::PageTable& table) : table_(table) {}
  std::optional<framework::Page> fetch(std::string_view path) const override;
  const pages::PageTable& table() const { return table_; }

 private:
  const pages::PageTable& table_;
};

}  // namespace kestrove::desktop::config
