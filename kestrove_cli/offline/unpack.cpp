#include "kestrove_cli/offline/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kestrove::offline {
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& why) { throw UnpackError("cannot unpack the archive: " + why); }

// The name's components with leading "/" and "." components dropped; a
// ".." component fails.
std::vector<std::string> components(std::string_view name, const std::string& shown) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") fail("entry " + shown + " leads outside the target folder");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// Opens (creating when missing) the folders of parts[0..count) below root,
// never following a symbolic link.
Fd open_folder(int root, const std::vector<std::string>& parts, std::size_t count,
               const std::string& shown) {
  Fd dir(::dup(root));
  if (dir.get() < 0) fail(std::strerror(errno));
  for (std::size_t k = 0; k < count; ++k) {
    const char* name = parts[k].c_str();
    int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST)
        fail("cannot create a folder for " + shown + ": " + std::strerror(errno));
      fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) fail("entry " + shown + " goes through something that is not a folder");
    dir = Fd(fd);
  }
  return dir;
}

// Removes a file or link of that name so an entry can take its place; a
// folder stays (an entry never replaces a folder).
void clear_name(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) fail("entry " + shown + " would replace a folder");
  if (::unlinkat(dir, name.c_str(), 0) != 0) fail("cannot replace " + shown + ": " + std::strerror(errno));
}

mode_t safe_mode(mode_t mode) {
  // No set-user-id, set-group-id or sticky bit; nobody but the owner writes.
  return mode & 0755;
}

void write_file(archive* a, int dir, const std::string& name, mode_t mode, const std::string& shown,
                std::uint64_t& total, const UnpackLimits& limits) {
  clear_name(dir, name, shown);
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) fail("cannot create " + shown + ": " + std::strerror(errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t written = 0;
  for (;;) {
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) fail(archive_error_string(a) ? archive_error_string(a) : "damaged entry");
    if (offset < 0 || static_cast<std::uint64_t>(offset) < written) fail("damaged entry " + shown);
    // Sparse entries leave holes that are filled with zeros by seeking.
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    total += end - written;
    if (total > limits.max_total_bytes) fail("the archive unpacks to more than the size limit");
    if (static_cast<std::uint64_t>(offset) > written &&
        ::lseek(out.get(), offset, SEEK_SET) < 0)
      fail("cannot write " + shown + ": " + std::strerror(errno));
    const char* p = static_cast<const char*>(block);
    size_t left = size;
    while (left > 0) {
      const ssize_t n = ::write(out.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot write " + shown + ": " + std::strerror(errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    written = end;
  }
  if (::ftruncate(out.get(), static_cast<off_t>(written)) != 0 ||
      ::fchmod(out.get(), safe_mode(mode)) != 0)
    fail("cannot write " + shown + ": " + std::strerror(errno));
}

// A link's target may climb at most as many folders as the link lies deep,
// and only at its start: then it ends inside the target folder whatever
// the links it goes through, since each of them was held to the same rule.
void check_link_target(std::string_view target, std::size_t depth, const std::string& shown) {
  if (target.empty() || target.front() == '/') fail("link " + shown + " points outside the target folder");
  std::size_t ups = 0;
  bool descended = false;
  std::size_t i = 0;
  while (i <= target.size()) {
    std::size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view part = target.substr(i, j - i);
    if (part == "..") {
      if (descended || ++ups > depth) fail("link " + shown + " points outside the target folder");
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    i = j + 1;
  }
}

}  // namespace

void unpack_archive(const fs::path& archive_path, const fs::path& dest, bool zip,
                    const UnpackLimits& limits) {
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) fail("cannot open " + dest.string() + ": " + std::strerror(errno));

  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) fail("out of memory");
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open the archive");

  struct Folder {
    std::vector<std::string> parts;
    mode_t mode;
  };
  std::vector<Folder> folders;
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "damaged archive");
    if (++entries > limits.max_entries) fail("the archive holds too many entries");

    const char* raw = archive_entry_pathname(entry);
    const std::string shown = raw ? raw : "";
    const std::vector<std::string> parts = components(shown, shown);
    const mode_t mode = archive_entry_mode(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (parts.empty()) {
      if (type == AE_IFDIR) continue;  // the archive's own top folder, "./"
      fail("entry " + shown + " has no name");
    }
    Fd dir = open_folder(root.get(), parts, parts.size() - 1, shown);
    const std::string& name = parts.back();

    if (const char* hard = archive_entry_hardlink(entry)) {
      const std::string hard_shown = hard;
      const std::vector<std::string> target = components(hard_shown, hard_shown);
      if (target.empty()) fail("hard link " + shown + " has no target");
      Fd target_dir = open_folder(root.get(), target, target.size() - 1, hard_shown);
      struct stat st;
      if (::fstatat(target_dir.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        fail("hard link " + shown + " does not point to an earlier file of the archive");
      clear_name(dir.get(), name, shown);
      if (::linkat(target_dir.get(), target.back().c_str(), dir.get(), name.c_str(), 0) != 0)
        fail("cannot link " + shown + ": " + std::strerror(errno));
      continue;
    }
    switch (type) {
      case AE_IFREG:
        write_file(a.get(), dir.get(), name, mode, shown, total, limits);
        break;
      case AE_IFDIR: {
        struct stat st;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (!S_ISDIR(st.st_mode)) fail("entry " + shown + " would replace a file with a folder");
        } else if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) {
          fail("cannot create " + shown + ": " + std::strerror(errno));
        }
        folders.push_back({parts, mode});
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        check_link_target(target ? target : "", parts.size() - 1, shown);
        clear_name(dir.get(), name, shown);
        if (::symlinkat(target, dir.get(), name.c_str()) != 0)
          fail("cannot create link " + shown + ": " + std::strerror(errno));
        break;
      }
      default:
        fail("entry " + shown + " is a device, FIFO or other special file");
    }
  }
  // Folder permissions last, so a read-only folder could still be filled;
  // the owner keeps full access so the folder can be moved and removed.
  for (const Folder& folder : folders) {
    Fd parent = open_folder(root.get(), folder.parts, folder.parts.size() - 1, folder.parts.back());
    ::fchmodat(parent.get(), folder.parts.back().c_str(), safe_mode(folder.mode) | 0700, 0);
  }
}

}  // namespace kestrove::offline
