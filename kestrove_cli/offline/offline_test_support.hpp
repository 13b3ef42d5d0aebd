#pragma once
// Test helpers of the offline area: a loopback file server whose answers
// can misbehave in the ways a model hub or a release store can, and
// archives built entry by entry (hostile ones included).
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <condition_variable>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrove::offline::testing {

/// Serves files at "/files/<name>" on 127.0.0.1; "/redirect/<name>" answers
/// 302 to "/files/<name>". Requests are recorded.
class FileServer {
 public:
  /// stall: the first `cut` bytes of the answer, then silence with the
  /// connection open until the server is destroyed.
  enum class Mode { honour_range, ignore_range, cut_short, error_status, stall };

  struct Seen {
    std::string path;
    std::string range;       // "" when no Range header came
    std::string user_agent;
    std::string accept;
  };

  FileServer() {
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, req.matches[1]);
    });
    server_.Get(R"(/redirect/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 302;
      res.set_header("Location", "/files/" + std::string(req.matches[1]));
    });
    server_.Get(R"(/repos/ggml-org/llama.cpp/releases)", [this](const httplib::Request& req,
                                                               httplib::Response& res) {
      note(req);
      std::lock_guard lock(mu_);
      if (listing_status_ != 200) {
        res.status = listing_status_;
        return;
      }
      res.set_content(listing_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test file server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FileServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    closing_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& name, const std::string& content) {
    std::lock_guard lock(mu_);
    files_[name] = content;
  }
  void set_mode(Mode mode, std::size_t cut = 0, int status = 404) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    cut_ = cut;
    status_ = status;
  }
  void set_listing(const std::string& json, int status = 200) {
    std::lock_guard lock(mu_);
    listing_ = json;
    listing_status_ = status;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear_seen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("User-Agent"),
                     req.get_header_value("Accept")});
  }

  void serve(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    note(req);
    std::lock_guard lock(mu_);
    auto it = files_.find(name);
    if (mode_ == Mode::error_status || it == files_.end()) {
      res.status = it == files_.end() ? 404 : status_;
      res.set_content("not here", "text/plain");
      return;
    }
    auto content = std::make_shared<std::string>(it->second);
    if (mode_ == Mode::cut_short) {
      // The announced length is the whole file; the connection ends early.
      const std::size_t cut = cut_;
      res.set_content_provider(content->size(), "application/octet-stream",
                               [content, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;
                                 sink.write(content->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
      return;
    }
    if (mode_ == Mode::stall) {
      const std::size_t cut = cut_;
      res.set_content_provider(
          content->size(), "application/octet-stream",
          [this, content, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < cut) {
              sink.write(content->data() + offset, cut - offset);
              return true;
            }
            std::unique_lock lock(mu_);
            closing_cv_.wait(lock, [this] { return closing_; });
            return false;
          });
      return;
    }
    if (mode_ == Mode::ignore_range) {
      // Sent chunked with status 200 so that nothing applies the range.
      res.status = 200;
      res.set_chunked_content_provider("application/octet-stream",
                                       [content](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset < content->size())
                                           sink.write(content->data() + offset, content->size() - offset);
                                         else
                                           sink.done();
                                         return true;
                                       });
      return;
    }
    // The server answers a Range with 206 and the requested part itself.
    res.set_content_provider(content->size(), "application/octet-stream",
                             [content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(content->data() + offset, std::min(length, content->size() - offset));
                               return true;
                             });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  Mode mode_ = Mode::honour_range;
  bool closing_ = false;
  std::condition_variable closing_cv_;
  std::size_t cut_ = 0;
  int status_ = 404;
  std::string listing_ = "[]";
  int listing_status_ = 200;
  std::vector<Seen> seen_;
};

/// One archive entry to write.
struct Entry {
  Entry(std::string name_, mode_t type_ = AE_IFREG, std::string content_ = {}, mode_t perm_ = 0644,
        bool hardlink_ = false)
      : name(std::move(name_)), type(type_), content(std::move(content_)), perm(perm_), hardlink(hardlink_) {}
  std::string name;
  mode_t type;          // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR
  std::string content;  // file content, or the link target
  mode_t perm;
  bool hardlink;        // content names the earlier entry it links to
};

/// Writes entries as a zip (zip) or gzip-compressed tar archive.
inline void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    if (e.hardlink) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
      if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    archive_write_header(a, entry);
    if (!e.hardlink && e.type == AE_IFREG && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

/// The SHA-256 of data in lower-case hex, as a model's pinned digest is written.
inline std::string sha256_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    hex += d[out[i] >> 4];
    hex += d[out[i] & 15];
  }
  return hex;
}

}  // namespace kestrove::offline::testing
