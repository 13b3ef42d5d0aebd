#pragma once
// The embedded pages: a read-only table generated at build time from the web
// export folder. Keys are the files' paths with a leading "/"; values are
// brotli-compressed and decompressed only when served.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/pages/phf.hpp"

namespace kestrove::desktop::pages {

struct PageEntry {
  std::string_view path;
  std::uint64_t offset = 0;    // into the compressed blob
  std::uint64_t size = 0;      // compressed bytes
  std::uint64_t raw_size = 0;  // bytes once decompressed
};

/// A file ready to serve.
struct ServedPage {
  std::string path;  // the table key that answered
  std::string mime;
  std::string bytes;
};

/// Immutable; every member function is safe from any thread.
class PageTable {
 public:
  PageTable(std::uint64_t key, std::span<const Displacement> disps,
            std::span<const PageEntry> entries, const unsigned char* blob,
            std::span<const std::string_view> script_hashes)
      : key_(key), disps_(disps), entries_(entries), blob_(blob), script_hashes_(script_hashes) {}

  /// The entry stored under exactly this key, or nullptr.
  const PageEntry* find(std::string_view key) const;

  /// The entry answering a request path, first hit of: the path, the path +
  /// ".html", the path + "/index.html", "/index.html" (an empty path is
  /// "/index.html"). nullptr only when the table has no home page.
  const PageEntry* resolve(std::string_view request_path) const;

  /// The decompressed file of resolve(request_path) with its MIME type;
  /// nullopt when nothing answers or the stored bytes do not decompress.
  std::optional<ServedPage> serve(std::string_view request_path) const;

  /// The decompressed bytes of one entry; nullopt when they are damaged.
  std::optional<std::string> bytes(const PageEntry& entry) const;

  std::size_t size() const { return entries_.size(); }
  std::span<const PageEntry> entries() const { return entries_; }
  std::span<const Displacement> displacements() const { return disps_; }
  /// "'sha256-<base64>'" for every script file, for a content-security policy.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::uint64_t key_;
  std::span<const Displacement> disps_;
  std::span<const PageEntry> entries_;
  const unsigned char* blob_;
  std::span<const std::string_view> script_hashes_;
};

/// The table generated from the export folder the build was configured with.
const PageTable& embedded_page_table();

/// The table of the repository's fixture export (for tests, whatever export
/// the program embeds).
const PageTable& fixture_page_table();

}  // namespace kestrove::desktop::pages
