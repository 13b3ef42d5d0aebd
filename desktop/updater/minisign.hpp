#pragma once
// minisign signatures of update packages, checked with libsodium: the
// public-key file and the signature file as minisign writes them, both the
// prehashed ("ED", BLAKE2b-512 of the file) and the plain ("Ed") algorithm,
// the key id, and the global signature over the trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::desktop::updater {

/// A minisign public key: its 8-byte key id and 32-byte Ed25519 key.
struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

/// A parsed signature file.
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

/// Parses a public-key file (a comment line and a key line); text may be
/// the file itself or its Base64 (as update settings hold it). nullopt and
/// the reason in *error when it is not one. Pure.
std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string* error = nullptr);

/// Parses a signature file (four lines); text may be the file or its
/// Base64 (as update manifests carry it). Pure.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text, std::string* error = nullptr);

/// The release version the signer wrote into the trusted comment: the value
/// of its one `version:` field (fields are separated by tabs or blanks, as
/// in `minisign -t "timestamp:1700000000 version:0.3.54"`). nullopt when it
/// names none, or more than one. Only signed text once the signature
/// verified. Pure.
std::optional<std::string> signed_version(const MinisignSignature& sig);

/// Checks that sig was made with key over the bytes of the file at path,
/// and that its trusted comment is the signed one. nullopt when it holds,
/// else the reason. Reads the file; any thread.
std::optional<std::string> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig,
                                                const std::filesystem::path& path);

/// The same over bytes in memory. Pure.
std::optional<std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                           std::string_view data);

}  // namespace kestrove::desktop::updater
