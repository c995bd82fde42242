// Minisign public keys and signatures, checked with libsodium.
//
// Public key file: "untrusted comment: ..." then base64("Ed" | key id (8) |
// Ed25519 public key (32)). Signature file: "untrusted comment: ...",
// base64(algorithm "Ed" or "ED" | key id (8) | signature (64)),
// "trusted comment: ...", base64(global signature (64)). "Ed" signs the file
// itself, "ED" its BLAKE2b-512 hash; the global signature covers the
// signature followed by the trusted comment's text.
//
// A release package is signed with what it is for in the trusted comment, as
// tab-separated fields: "timestamp:<unix>\tfile:<name>\tversion:<semver>\t
// channel:<stable|beta>", its name being
// "quillmarsh-helper-<semver>-<arch>.tar.gz". The feed itself is not signed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::update {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};

  // The two-line key file.
  static std::optional<PublicKey> parse_file(std::string_view text);
  // The key file as standard base64, the form compiled into the application.
  static std::optional<PublicKey> parse_base64(std::string_view b64);
};

// A public key given as its file or as the compiled-in form, in the
// compiled-in form; nullopt when the text is neither. The development build
// takes its update key this way (tests sign with key pairs of their own).
std::optional<std::string> compiled_in_key(std::string_view text);

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};

  // The four-line signature file (a final newline, and "\r" before
  // newlines, are allowed). At most 4 KiB.
  static std::optional<Signature> parse(std::string_view text);
};

enum class VerifyError {
  KeyIdMismatch,     // signed by another key
  BadTrustedComment, // the global signature does not check
  BadSignature,      // the file's signature does not check
  Unreadable,        // the file cannot be read
};

// Key id and global signature: what can be checked before the file is at
// hand. Nullopt when both are good.
std::optional<VerifyError> verify_trusted_comment(const Signature& sig, const PublicKey& key);

// The whole check: key id, global signature, then the file's signature.
std::optional<VerifyError> verify_file(const std::filesystem::path& file, const Signature& sig,
                                       const PublicKey& key);
std::optional<VerifyError> verify_data(std::string_view data, const Signature& sig, const PublicKey& key);

// "quillmarsh-helper-<version>-<arch>.tar.gz".
std::string package_file_name(std::string_view version, std::string_view arch);
// The trusted comment of a release package.
std::string release_trusted_comment(uint64_t timestamp, std::string_view version, std::string_view arch,
                                    std::string_view channel);
// The value of the one `name` field ("version" for "version:<value>") of a
// trusted comment; nullopt when there is none or more than one.
std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name);

// What the feed says a package is.
struct ReleaseLabel {
  std::string_view version;
  std::string_view arch;
  std::string_view channel;
};
enum class LabelMismatch { Version, File, Channel };
// The first field of the trusted comment that does not sign `label` (absent
// or repeated fields included); nullopt when all of them do.
std::optional<LabelMismatch> check_release_label(std::string_view trusted_comment, const ReleaseLabel& label);

// Base64 (standard alphabet, padded); decoding is strict.
std::string base64_encode(const uint8_t* data, size_t size);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qlm::update
