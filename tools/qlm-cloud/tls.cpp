/*
 * Generates a fresh P-256 CA key and server key, builds a CA certificate that signs itself and a
 * server certificate the CA signs, then writes them out as PEM. new_cert fills in the serial,
 * validity, public key and names. The caller then adds extensions with add_ext, giving the CA as
 * issuer so key identifiers resolve, and signs last so the signature covers the extensions. Only
 * the server key is written to disk; the CA key stays in memory and is freed when
 * make_test_certificates returns.
 */
#include "tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qlm_cloud {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Thirty days counted from now; notBefore is set an hour back, so a checker whose clock runs
// slightly behind still accepts the certificate.
constexpr long kValidSeconds = 30L * 24 * 3600;

// Appends the oldest queued OpenSSL error to `what`, or gives `what` alone when the queue is
// empty; ERR_get_error also removes that entry from the queue.
std::string openssl_error(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return what + (e != 0 ? std::string(": ") + buf : std::string());
}

// Null on failure, which make_test_certificates tests before using either key.
KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Builds one extension from its text form. The context names both issuer and subject because the
// key-identifier extensions need them: authority key id with keyid:always reads the issuer's
// subject key id, so on the CA the subject key id has to be added first.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`; `issuer` null makes it
// self-signed. Extensions are added by the caller before signing.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return cert;
  // 120 random bits keep the serial positive and well under the 20-octet limit, and make serials
  // from separate runs unlikely to repeat.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  bool ok = serial && BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
            X509_set_version(cert.get(), 2) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) &&
            X509_set_pubkey(cert.get(), key) == 1;
  // The subject name belongs to cert, so entries are added to it in place; for a self-signed
  // certificate the same name then becomes the issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("qlm-cloud stand-in"), -1,
                                  -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  // Any failed step yields a null pointer instead of a half-built certificate.
  if (!ok) cert.reset();
  return cert;
}

bool write_pem(const std::filesystem::path& path, mode_t mode,
               const std::function<bool(FILE*)>& write) {
  // O_NOFOLLOW refuses a symbolic link at the final path component, and O_TRUNC replaces a file
  // left by an earlier run.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // The mode given to open only applies when the file is created, so fchmod also sets it on an
  // existing file; a key.pem left at 0644 becomes 0600.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    return false;
  }
  // Once fdopen succeeds the stream owns fd, so fclose alone closes it.
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return false;
  }
  bool ok = write(f);
  // fclose flushes the buffer; a failed flush counts as failure even when the writer callback
  // succeeded.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::optional<CertificateFiles> make_test_certificates(const std::filesystem::path& dir,
                                                       std::string& error) {
  KeyPtr ca_key = new_key();
  KeyPtr server_key = new_key();
  if (!ca_key || !server_key) {
    error = openssl_error("key generation failed");
    return std::nullopt;
  }

  // pathlen:0 lets this CA sign end-entity certificates but no further CAs.
  CertPtr ca = new_cert(ca_key.get(), "qlm-cloud test CA", nullptr);
  bool ok = ca && add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            add_ext(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
            X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) {
    error = openssl_error("CA certificate failed");
    return std::nullopt;
  }

  CertPtr server = new_cert(server_key.get(), "localhost", ca.get());
  ok = server && add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
       add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       add_ext(server.get(), ca.get(), NID_subject_alt_name,
               "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1") &&
       add_ext(server.get(), ca.get(), NID_subject_key_identifier, "hash") &&
       add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
       X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) {
    error = openssl_error("server certificate failed");
    return std::nullopt;
  }

  CertificateFiles files{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  // cert.pem holds the server certificate and then the CA, so a server loading it sends the whole
  // chain; only the key file is restricted to 0600.
  ok = write_pem(files.ca, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }) &&
       write_pem(files.cert, 0644,
                 [&](FILE* f) {
                   return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1;
                 }) &&
       write_pem(files.key, 0600, [&](FILE* f) {
         return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) == 1;
       });
  if (!ok) {
    error = "cannot write the certificates into " + dir.string();
    return std::nullopt;
  }
  return files;
}

}  // namespace qlm_cloud
