#pragma once
// For the update tests: key pairs made at test time, minisign files written
// with them, tar.gz packages with any members, and a loopback HTTPS feed
// whose certificate a test-only authority issued (tests/fixtures/socketio).
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/process.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::updater::testing {

/// A fresh Ed25519 key pair with a random minisign key id.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  /// The public-key file.
  std::string pubkey_file() const {
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: minisign public key\n" + common::base64_encode(raw) + "\n";
  }
  /// Base64 of the public-key file, as the update settings hold it.
  std::string pubkey_b64() const { return common::base64_encode(pubkey_file()); }

  /// A signature file over data: prehashed ("ED") or plain ("Ed").
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1700000000\tfile:update.tar.gz") const {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    if (prehashed) {
      crypto_generichash(hash, sizeof hash, msg, len, nullptr, 0);
      msg = hash;
      len = sizeof hash;
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, msg, len, sk);
    std::string raw = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(sig), 64);
    std::string global_msg = std::string(reinterpret_cast<const char*>(sig), 64) + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    return "untrusted comment: signature from a test key\n" + common::base64_encode(raw) + "\ntrusted comment: " +
           trusted + "\n" + common::base64_encode(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
  }
  /// Base64 of sign(), as a manifest carries it, for a release signed as
  /// version.
  std::string sign_b64(const std::string& data, const std::string& version, bool prehashed = true) const {
    return common::base64_encode(
        sign(data, prehashed, "timestamp:1700000000\tfile:update.tar.gz\tversion:" + version));
  }
};

/// A key pair of Debian's minisign program, in a folder of the test's
/// HOME, signing as a release pipeline does.
class MinisignTool {
 public:
  MinisignTool() : dir_(kestrove::testing::make_dir("minisign-key")) {
    run({"minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec"});
  }
  /// Base64 of the public-key file, as the update settings hold it.
  std::string pubkey_b64() const { return common::base64_encode(kestrove::testing::read_text(dir_ / "key.pub")); }
  /// Base64 of the signature file `minisign -S -t trusted` writes for data.
  std::string sign_b64(const std::string& data, const std::string& trusted) const {
    kestrove::testing::write_text(dir_ / "package.tar.gz", data);
    run({"minisign", "-S", "-s", "key.sec", "-m", "package.tar.gz", "-t", trusted});
    return common::base64_encode(kestrove::testing::read_text(dir_ / "package.tar.gz.minisig"));
  }

 private:
  void run(std::vector<std::string> argv) const {
    common::ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = dir_.string();
    o.timeout = std::chrono::seconds(30);
    const auto r = common::run_process(o);
    if (r.exit_code != 0) throw std::runtime_error("minisign failed: " + r.err);
  }
  std::filesystem::path dir_;
};

/// One member of a test package.
struct Member {
  enum class Kind { file, dir, symlink, hardlink, fifo, char_device };
  Member(std::string path, std::string content = "", unsigned mode = 0644, Kind kind = Kind::file,
         std::string target = "")
      : path(std::move(path)), content(std::move(content)), mode(mode), kind(kind), target(std::move(target)) {}
  std::string path;
  std::string content;  // regular files
  unsigned mode;
  Kind kind;
  std::string target;  // links
};

/// A gzip-compressed tar archive of members, in order.
inline std::string make_package(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, m.mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.kind) {
      case Member::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case Member::Kind::dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Member::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.target.c_str());
        break;
      case Member::Kind::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.target.c_str());
        archive_entry_set_size(e, 0);
        break;
      case Member::Kind::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case Member::Kind::char_device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, 0x0103);
        break;
    }
    archive_write_header(a, e);
    if (m.kind == Member::Kind::file && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

/// Trusts the test authority for this process while it lives.
class TrustTestAuthority {
 public:
  TrustTestAuthority() {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", (dir() / "ca.crt").c_str(), 1);
  }
  ~TrustTestAuthority() {
    if (old_)
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  static std::filesystem::path dir() { return kestrove::testing::source_dir() / "tests" / "fixtures" / "socketio"; }

 private:
  std::optional<std::string> old_;
};

/// An HTTPS server on 127.0.0.1 with the test authority's certificate for
/// 127.0.0.1 and localhost; routes are added before start().
class HttpsFeed {
 public:
  HttpsFeed()
      : server_((TrustTestAuthority::dir() / "local.crt").c_str(), (TrustTestAuthority::dir() / "local.key").c_str()) {}
  ~HttpsFeed() { stop(); }
  httplib::SSLServer& server() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test feed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kestrove::desktop::updater::testing
