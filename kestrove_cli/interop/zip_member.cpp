#include "kestrove_cli/interop/zip_member.hpp"

#include <algorithm>
#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace kestrove::interop {

namespace {

bool same_name_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string why(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s && *s ? std::string(s) : std::string(fallback);
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<std::string> read_zip_member(const std::filesystem::path& path, std::string_view name,
                                           std::size_t max_bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) throw ArchiveError("out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    throw ArchiveError(why(a.get(), "not a readable zip archive"));

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw ArchiveError(why(a.get(), "damaged zip archive"));
    const char* raw = archive_entry_pathname(entry);
    std::string_view member = raw ? raw : "";
    std::size_t slash = member.rfind('/');
    std::string_view last = slash == std::string_view::npos ? member : member.substr(slash + 1);
    if (!same_name_ci(last, name)) continue;
    const std::string shown(member);
    if (archive_entry_filetype(entry) != AE_IFREG && archive_entry_filetype(entry) != 0)
      throw ArchiveError(shown + " in the archive is not a file");
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes)
      throw ArchiveError(shown + " in the archive is larger than " + size_text(max_bytes));

    std::string data;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      data.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
    for (;;) {
      const void* buf = nullptr;
      std::size_t n = 0;
      la_int64_t offset = 0;
      int rb = archive_read_data_block(a.get(), &buf, &n, &offset);
      if (rb == ARCHIVE_EOF) break;
      if (rb != ARCHIVE_OK && rb != ARCHIVE_WARN) throw ArchiveError(why(a.get(), "damaged zip archive"));
      // A declared size can lie: the cap is checked on what inflates.
      if (offset < 0 || static_cast<std::uint64_t>(offset) + n > max_bytes)
        throw ArchiveError(shown + " in the archive is larger than " + size_text(max_bytes));
      const auto at = static_cast<std::size_t>(offset);
      if (at > data.size()) data.resize(at, '\0');  // a hole reads as zeros
      data.replace(at, std::min(n, data.size() - at), static_cast<const char*>(buf), n);
    }
    return data;
  }
}

}  // namespace kestrove::interop
