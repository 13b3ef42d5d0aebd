#include "desktop/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/base64.hpp"

namespace kestrove::desktop::updater {

namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Sets the reason and gives nullopt of any type.
std::nullopt_t fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

// The file's text: itself when it starts with its comment line, else the
// decoded Base64 (settings and manifests carry the whole file that way).
std::optional<std::string> file_text(std::string_view text) {
  if (text.starts_with(UNTRUSTED)) return std::string(text);
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  auto decoded = common::base64_decode(compact);
  if (!decoded || !decoded->starts_with(UNTRUSTED)) return std::nullopt;
  return decoded;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = nl + 1;
  }
  return out;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number in hex.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

std::optional<std::string> check_global(const MinisignKey& key, const MinisignSignature& sig) {
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return "the signature's trusted comment was not signed with the update key";
  return std::nullopt;
}

std::optional<std::string> check_header(const MinisignKey& key, const MinisignSignature& sig) {
  if (!sodium_ready()) return "the signature library could not start";
  if (sig.key_id != key.key_id)
    return "the update was signed with another key (key id " + hex_id(sig.key_id) + ", expected " +
           hex_id(key.key_id) + ")";
  return std::nullopt;
}

std::optional<std::string> check_message(const MinisignKey& key, const MinisignSignature& sig,
                                         const unsigned char* msg, std::size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
    return "the update's signature does not match its contents";
  return check_global(key, sig);
}

}  // namespace

std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string* error) {
  const auto file = file_text(text);
  if (!file) return fail(error, "the update key is not a minisign public-key file");
  const auto lines = lines_of(*file);
  const auto raw = lines.size() >= 2 ? common::base64_decode(lines[1]) : std::nullopt;
  if (!raw || raw->size() != 42) return fail(error, "the update key is not a minisign public-key file");
  if (raw->compare(0, 2, "Ed") != 0) return fail(error, "the update key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text, std::string* error) {
  const auto file = file_text(text);
  if (!file) return fail(error, "the update's signature is not a minisign signature");
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(TRUSTED))
    return fail(error, "the update's signature is not a minisign signature");
  const auto raw = common::base64_decode(lines[1]);
  const auto global = common::base64_decode(lines[3]);
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return fail(error, "the update's signature is not a minisign signature");
  MinisignSignature sig;
  const std::string alg = raw->substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return fail(error, "the update's signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = lines[2].substr(TRUSTED.size());
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::optional<std::string> signed_version(const MinisignSignature& sig) {
  constexpr std::string_view FIELD = "version:";
  std::optional<std::string> found;
  const std::string& text = sig.trusted_comment;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find_first_of("\t ", at), text.size());
    const std::string_view field = std::string_view(text).substr(at, end - at);
    if (field.starts_with(FIELD)) {
      if (found || field.size() == FIELD.size()) return std::nullopt;
      found = std::string(field.substr(FIELD.size()));
    }
    at = end + 1;
  }
  return found;
}

std::optional<std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                           std::string_view data) {
  if (auto e = check_header(key, sig)) return e;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return check_message(key, sig, bytes, data.size());
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
  return check_message(key, sig, hash, sizeof hash);
}

std::optional<std::string> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig,
                                                const std::filesystem::path& path) {
  if (auto e = check_header(key, sig)) return e;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto os_error = [&] {
    const int e = errno;
    return "cannot read the update package: " + std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
  };
  if (fd < 0) return os_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = os_error();
    ::close(fd);
    return e;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  if (sig.prehashed) {
    // Hashed as it is read: the package need not fit in memory.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto e = os_error();
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return check_message(key, sig, hash, sizeof hash);
  }
  // The plain algorithm signs the bytes themselves: map them.
  if (size == 0) {
    ::close(fd);
    return check_message(key, sig, reinterpret_cast<const unsigned char*>(""), 0);
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    auto e = os_error();
    ::close(fd);
    return e;
  }
  ::close(fd);
  auto result = check_message(key, sig, static_cast<const unsigned char*>(map), size);
  ::munmap(map, size);
  return result;
}

}  // namespace kestrove::desktop::updater
