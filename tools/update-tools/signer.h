// Signing side of the update format, for tests and the stand-in update host:
// key pairs and minisign signatures. Release packages are signed with a key
// kept off this repository.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/minisign.h"

namespace qlm::update_tools {

struct SecretKey {
  update::KeyId key_id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret{};
};

SecretKey generate_key();

// The minisign public key file, and its base64: the compiled-in form.
std::string public_key_file(const SecretKey& key);
std::string public_key_base64(const SecretKey& key);

// Our own unencrypted secret key file (not minisign's): an untrusted comment
// line, then base64("Ed" | key id | Ed25519 secret key).
std::string secret_key_file(const SecretKey& key);
std::optional<SecretKey> parse_secret_key_file(std::string_view text);

struct SignOptions {
  bool prehashed = true;  // "ED"; false writes the legacy "Ed" form
  std::string trusted_comment;
  std::string untrusted_comment = "signature from quillmarsh update key";
};

// A minisign signature file for `data`.
std::string sign(const SecretKey& key, std::string_view data, const SignOptions& options);

}  // namespace qlm::update_tools
