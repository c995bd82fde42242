/*
 * Makes Ed25519 key pairs, minisign public key files and minisign signature files with libsodium,
 * plus a separate secret key file that parse_secret_key_file reads back. Every key or signature
 * line uses the same layout: a two-letter algorithm tag, the 8-byte key id, then the key or
 * signature bytes, all base64-encoded. sign() makes two signatures: one over the data or its
 * BLAKE2b hash, then a global one over that signature followed by the trusted comment, which ties
 * the comment to the data.
 */
#include "signer.h"

#include <cstdio>
#include <cstring>

#include <sodium.h>

namespace qlm::update_tools {

namespace {

std::string key_id_hex(const update::KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  char buf[3];
  // Bytes are printed from last to first: ids 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

std::string b64(std::string_view bytes) {
  return update::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

template <size_t N>
std::string_view view(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

std::array<uint8_t, 64> sign_bytes(const SecretKey& key, std::string_view msg) {
  std::array<uint8_t, 64> sig{};
  // The length output is not needed because an Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
                       key.secret.data());
  return sig;
}

}  // namespace

SecretKey generate_key() {
  // libsodium must be initialised before any random bytes are drawn; a failure aborts the program.
  if (sodium_init() < 0) std::abort();
  SecretKey key;
  // The key id is random and not derived from the key pair.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  crypto_sign_keypair(key.public_key.data(), key.secret.data());
  return key;
}

std::string public_key_file(const SecretKey& key) {
  return "untrusted comment: minisign public key " + key_id_hex(key.key_id) + "\n" +
         b64(std::string("Ed") + std::string(view(key.key_id)) + std::string(view(key.public_key))) + "\n";
}

std::string public_key_base64(const SecretKey& key) { return b64(public_key_file(key)); }

std::string secret_key_file(const SecretKey& key) {
  return "untrusted comment: quillmarsh update secret key " + key_id_hex(key.key_id) + "\n" +
         b64(std::string("Ed") + std::string(view(key.key_id)) + std::string(view(key.secret))) + "\n";
}

std::optional<SecretKey> parse_secret_key_file(std::string_view text) {
  // The first line is skipped unread, and text with no newline at all is rejected.
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(nl + 1);
  if (size_t end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  auto raw = update::base64_decode(line);
  // The decoded form must be exactly 74 bytes: the tag "Ed", 8 bytes of key id and 64 bytes of
  // secret key.
  if (!raw || raw->size() != 2 + 8 + 64 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  SecretKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.secret.data(), raw->data() + 10, 64);
  // The public key is not stored in the file, so it is derived again from the secret key.
  crypto_sign_ed25519_sk_to_pk(key.public_key.data(), key.secret.data());
  return key;
}

std::string sign(const SecretKey& key, std::string_view data, const SignOptions& options) {
  // sign() may be called without generate_key() ever having run, so it initialises libsodium
  // itself.
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, 64> sig{};
  if (options.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // An unkeyed 64-byte BLAKE2b digest of the data is what gets signed in the "ED" form.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       nullptr, 0);
    sig = sign_bytes(key, view(digest));
  } else {
    sig = sign_bytes(key, data);
  }
  // The global signature covers the 64 raw signature bytes followed directly by the trusted
  // comment, with no newline between them.
  const auto global = sign_bytes(key, std::string(view(sig)) + options.trusted_comment);
  return "untrusted comment: " + options.untrusted_comment + "\n" +
         b64(std::string(options.prehashed ? "ED" : "Ed") + std::string(view(key.key_id)) + std::string(view(sig))) +
         "\ntrusted comment: " + options.trusted_comment + "\n" + b64(view(global)) + "\n";
}

}  // namespace qlm::update_tools
