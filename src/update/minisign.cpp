/*
 * Parses minisign public key and signature files, verifies Ed25519 signatures with libsodium, and
 * builds and reads the release fields carried in a signature's trusted comment. Text is split into
 * lines, each base64 line is strictly decoded, and fixed-size fields are copied into PublicKey or
 * Signature. Both verifiers first check the key id and the global signature over the trusted
 * comment. They then check the file's signature, over the data itself in the legacy form or over
 * its BLAKE2b-512 digest in the prehashed form. check_release_label compares the trusted comment's
 * tab-separated fields against what the feed claims a package is.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <sodium.h>

namespace qlm::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// These caps are checked on the raw text before any splitting or decoding, so oversized input is
// refused without further work.
constexpr size_t kMaxSignatureFileBytes = 4096;
constexpr size_t kMaxKeyTextBytes = 1024;

bool sodium_ready() {
  // sodium_init returns 0 on first success and 1 when already initialised, so >= 0 accepts both.
  // The function-local static runs it once, even with concurrent first callers, and every later
  // call sees the same result, including a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits into lines; "\r" before a newline is dropped and one final newline
// is allowed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a" and "b", each ending in a newline, give ["a", "b"], while "a" followed by two
  // newlines gives ["a", ""]. A second trailing newline therefore changes the line count the
  // parsers require, and empty text gives no lines at all.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const std::string& bytes, size_t offset) {
  // Copies exactly N bytes starting at offset. Callers check the decoded size first: a key is 42
  // bytes, so offset 10 plus 32 stays in range.
  std::memcpy(out.data(), bytes.data() + offset, N);
}

// Unkeyed BLAKE2b with the 64-byte maximum output, fed incrementally so a prehashed file can be
// hashed in chunks. finish is meant to be called once, after the last update.
class FileHasher {
 public:
  FileHasher() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  void update(const void* data, size_t size) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
  }
  std::array<uint8_t, crypto_generichash_BYTES_MAX> finish() {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
  }

 private:
  crypto_generichash_state state_;
};

// The detached Ed25519 check. msg is the file itself for legacy signatures, or the 64-byte digest
// for prehashed ones.
bool check_file_signature(const Signature& sig, const PublicKey& key, const uint8_t* msg, size_t size) {
  return crypto_sign_verify_detached(sig.signature.data(), msg, size, key.key.data()) == 0;
}

}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes room for the terminating NUL, so the string is cut back to the
  // text sodium actually wrote.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // An upper bound on the decoded size plus slack: 56 characters (a key line) allow 45 bytes for
  // the 42 decoded. Decoding fails unless end reaches the last character, so trailing junk or
  // whitespace is refused.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<PublicKey> PublicKey::parse_file(std::string_view text) {
  if (text.size() > kMaxKeyTextBytes) return std::nullopt;
  auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  auto raw = base64_decode(lines[1]);
  // The decoded key must be exactly 2 + 8 + 32 = 42 bytes and begin with "Ed". The id is taken
  // from offset 2 and the key from offset 10.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

// The outer base64 wraps the whole two-line key file, which is then parsed exactly as if read from
// disk; both layers share the same size cap.
std::optional<PublicKey> PublicKey::parse_base64(std::string_view b64) {
  if (b64.size() > kMaxKeyTextBytes) return std::nullopt;
  auto file = base64_decode(b64);
  if (!file) return std::nullopt;
  return parse_file(*file);
}

std::optional<std::string> compiled_in_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (PublicKey::parse_base64(text)) return std::string(text);
  if (!PublicKey::parse_file(text)) return std::nullopt;
  const std::string file = std::string(text) + "\n";
  return base64_encode(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}

std::optional<Signature> Signature::parse(std::string_view text) {
  if (text.size() > kMaxSignatureFileBytes) return std::nullopt;
  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line must decode to 2 + 8 + 64 = 74 bytes, and the global signature line to
  // exactly 64.
  if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) return std::nullopt;
  Signature sig;
  // The two-byte tag decides which message check_file_signature later verifies; any other tag
  // rejects the file.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return std::nullopt;
  }
  copy_into(sig.key_id, *raw, 2);
  copy_into(sig.signature, *raw, 10);
  // The comment text is kept byte for byte, tabs included, because the global signature covers
  // exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

std::optional<VerifyError> verify_trusted_comment(const Signature& sig, const PublicKey& key) {
  // If libsodium failed to initialise, the global signature is reported as bad rather than treated
  // as checked.
  if (!sodium_ready()) return VerifyError::BadTrustedComment;
  // A key id mismatch is reported before any cryptography, so a different signer is told apart
  // from a tampered comment.
  if (sig.key_id != key.key_id) return VerifyError::KeyIdMismatch;
  // The global signature's message is the 64 raw signature bytes followed by the comment text,
  // which also binds the file signature to this comment.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const uint8_t*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0) {
    return VerifyError::BadTrustedComment;
  }
  return std::nullopt;
}

std::optional<VerifyError> verify_data(std::string_view data, const Signature& sig, const PublicKey& key) {
  if (auto err = verify_trusted_comment(sig, key)) return err;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The same two-stage order as verify_file, applied to bytes already in memory.
  if (sig.prehashed) {
    FileHasher h;
    h.update(bytes, data.size());
    auto digest = h.finish();
    if (!check_file_signature(sig, key, digest.data(), digest.size())) return VerifyError::BadSignature;
  } else if (!check_file_signature(sig, key, bytes, data.size())) {
    return VerifyError::BadSignature;
  }
  return std::nullopt;
}

std::optional<VerifyError> verify_file(const std::filesystem::path& file, const Signature& sig,
                                       const PublicKey& key) {
  if (auto err = verify_trusted_comment(sig, key)) return err;
  // O_NOFOLLOW refuses a symlink as the final component, and the fstat check refuses anything but
  // a regular file. All later reads go through this descriptor.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return VerifyError::Unreadable;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return VerifyError::Unreadable;
  }
  std::optional<VerifyError> result;
  if (sig.prehashed) {
    FileHasher h;
    // Reads in 64 KiB chunks. EINTR is retried, any other read error becomes Unreadable, and the
    // digest is checked only at end of file.
    std::vector<uint8_t> buf(1 << 16);
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = VerifyError::Unreadable;
        break;
      }
      if (n == 0) {
        auto digest = h.finish();
        if (!check_file_signature(sig, key, digest.data(), digest.size())) result = VerifyError::BadSignature;
        break;
      }
      h.update(buf.data(), static_cast<size_t>(n));
    }
  } else {
    // The legacy form signs the whole file: map it rather than copy it.
    const size_t size = static_cast<size_t>(st.st_size);
    // A zero-length file is not mapped; it is verified as an empty message with a null pointer.
    void* map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (size && map == MAP_FAILED) {
      result = VerifyError::Unreadable;
    } else {
      if (!check_file_signature(sig, key, static_cast<const uint8_t*>(map), size)) result = VerifyError::BadSignature;
      if (map) munmap(map, size);
    }
  }
  ::close(fd);
  return result;
}

std::string package_file_name(std::string_view version, std::string_view arch) {
  std::string out = "quillmarsh-helper-";
  out += version;
  out += "-";
  out += arch;
  out += ".tar.gz";
  return out;
}

std::string release_trusted_comment(uint64_t timestamp, std::string_view version, std::string_view arch,
                                    std::string_view channel) {
  // Example: (1000, "1.4.0", "x86_64", "stable") gives timestamp:1000,
  // file:quillmarsh-helper-1.4.0-x86_64.tar.gz, version:1.4.0 and channel:stable, joined by tabs,
  // which is the layout trusted_field reads back.
  std::string out = "timestamp:" + std::to_string(timestamp);
  out += "\tfile:" + package_file_name(version, arch);
  out += "\tversion:";
  out += version;
  out += "\tchannel:";
  out += channel;
  return out;
}

std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name) {
  std::optional<std::string> found;
  size_t start = 0;
  // Walks the tab-separated fields. A field matches only when the name is followed by a colon, so
  // "versions:2" does not match "version", while "version:" yields an empty value. A second match
  // returns nullopt, so a duplicated field cannot hide behind the first.
  while (start <= trusted_comment.size()) {
    size_t tab = trusted_comment.find('\t', start);
    std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos
                                                                                         : tab - start);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      if (found) return std::nullopt;
      found = std::string(field.substr(name.size() + 1));
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return found;
}

std::optional<LabelMismatch> check_release_label(std::string_view trusted_comment, const ReleaseLabel& label) {
  // An optional compared with a value is unequal when it is nullopt, so an absent or repeated
  // field counts as a mismatch. The checks run in the order version, file, channel, and the first
  // failure is returned.
  if (trusted_field(trusted_comment, "version") != label.version) return LabelMismatch::Version;
  // The file's name carries the architecture.
  if (trusted_field(trusted_comment, "file") != package_file_name(label.version, label.arch)) return LabelMismatch::File;
  if (trusted_field(trusted_comment, "channel") != label.channel) return LabelMismatch::Channel;
  return std::nullopt;
}

}  // namespace qlm::update
