#include "desktop/updater/bundle_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kestrove::desktop::updater {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// The member's path split into its parts, "." parts dropped; nullopt when
// it is absolute or climbs with "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = slash + 1;
  }
  return parts;
}

// Whether a link at link_parts pointing to target stays inside the root,
// resolving the target from the link's own folder.
bool link_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> at(link_parts.begin(), link_parts.end() - 1);
  std::size_t pos = 0;
  while (pos <= target.size()) {
    auto slash = target.find('/', pos);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(pos, slash - pos);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    pos = slash + 1;
  }
  return true;
}

fs::path joined(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path p = root;
  for (const auto& s : parts) p /= s;
  return p;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// A folder beside path (same parent, so a rename between them never
// crosses file systems), hidden and uniquely named.
std::optional<fs::path> make_sibling(const fs::path& path, std::string* error) {
  const fs::path parent = path.parent_path();
  std::string pattern = (parent / ("." + path.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    *error = "cannot prepare the update beside " + path.string() + ": " + os_error_text(errno);
    return std::nullopt;
  }
  return fs::path(pattern);
}

}  // namespace

std::optional<std::string> unpack_package(const fs::path& archive_path, const fs::path& dest_in,
                                          const UnpackLimits& limits) {
  std::error_code ec;
  // Links inside the destination's own path would trip the check that no
  // member is written through a link.
  const fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return "cannot open " + dest_in.string() + ": " + ec.message();

  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return "the update package cannot be read: " + archive_text(in.get());

  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());

  std::uint64_t total = 0, entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return "the update package is damaged: " + archive_text(in.get());
    if (++entries > limits.max_entries) return "the update package holds too many files";
    const char* name = archive_entry_pathname(entry);
    const std::string shown = name ? name : "";
    const auto parts = safe_parts(shown);
    if (!parts) return "the update package holds an unsafe path: " + shown;
    if (parts->empty()) continue;  // the archive's own top folder "./"
    const auto type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (hard) {
      const auto target = safe_parts(hard);
      if (!target || target->empty()) return "the update package holds a link that leaves it: " + shown;
      archive_entry_set_hardlink(entry, joined(dest, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !link_stays_inside(*parts, to)) return "the update package holds a link that leaves it: " + shown;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return "the update package holds a device or pipe: " + shown;
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      total += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (total > limits.max_total_bytes) return "the update package unpacks to more than allowed";
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, joined(dest, *parts).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return "cannot unpack " + shown + ": " + archive_text(out.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t written = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return "the update package is damaged: " + archive_text(in.get());
      // The header's size is checked above; this catches members that
      // claim less than they hold.
      written += size;
      if (written > limits.max_total_bytes) return "the update package unpacks to more than allowed";
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return "cannot unpack " + shown + ": " + archive_text(out.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return "cannot unpack " + shown + ": " + archive_text(out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return "cannot unpack the update: " + archive_text(out.get());
  return std::nullopt;
}

std::optional<std::string> install_package(const fs::path& archive_path, const fs::path& install_in,
                                           const UnpackLimits& limits, const std::function<void()>& before_swap) {
  fs::path install = install_in;
  while (install.has_filename() == false && install.has_parent_path() && install != install.root_path())
    install = install.parent_path();  // "a/b/" names the folder b
  if (install.empty() || install == install.root_path() || install.filename() == "." || install.filename() == "..")
    return "cannot install the update into " + install_in.string();
  std::string error;
  const auto staging = make_sibling(install, &error);
  if (!staging) return error;
  auto give_up = [&](std::string why) {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    return why;
  };
  if (auto e = unpack_package(archive_path, *staging, limits)) return give_up(*e);

  // One top-level folder is the install folder itself; a flat archive is
  // the folder's contents.
  fs::path bundle = *staging;
  std::vector<fs::directory_entry> top;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*staging, ec)) top.push_back(e);
  if (ec) return give_up("cannot read the unpacked update: " + ec.message());
  if (top.empty()) return give_up("the update package is empty");
  if (top.size() == 1 && top[0].is_directory(ec) && !top[0].is_symlink(ec)) bundle = top[0].path();

  if (before_swap) before_swap();
  if (fs::exists(fs::symlink_status(install, ec))) {
    // Swapped in one step: a crash leaves either the old or the new folder
    // in place, never neither.
    if (::renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      if (err != EINVAL && err != ENOSYS) return give_up("cannot replace " + install.string() + ": " + os_error_text(err));
      // File systems without the exchange: move the old folder aside first.
      const auto aside = make_sibling(install, &error);
      if (!aside) return give_up(error);
      if (::rename(install.c_str(), aside->c_str()) != 0) {
        const int e1 = errno;
        fs::remove(*aside, ec);
        return give_up("cannot replace " + install.string() + ": " + os_error_text(e1));
      }
      if (::rename(bundle.c_str(), install.c_str()) != 0) {
        const int e2 = errno;
        ::rename(aside->c_str(), install.c_str());
        return give_up("cannot replace " + install.string() + ": " + os_error_text(e2));
      }
      fs::remove_all(*aside, ec);
    }
  } else if (::rename(bundle.c_str(), install.c_str()) != 0) {
    return give_up("cannot install the update as " + install.string() + ": " + os_error_text(errno));
  }
  // The staging folder now holds the old version (or is empty).
  give_up("");
  return std::nullopt;
}

}  // namespace kestrove::desktop::updater
