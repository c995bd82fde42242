// The test certificates: a throw-away CA made at every start and a server
// certificate it signs for the loopback names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qlm_cloud {

struct CertificateFiles {
  std::filesystem::path ca;     // the CA certificate to trust
  std::filesystem::path cert;   // server certificate followed by the CA
  std::filesystem::path key;    // server private key (mode 0600)
};

// Writes ca.pem, cert.pem and key.pem into `dir` (which must exist and be
// private to this user). The server certificate names localhost, 127.0.0.1,
// 127.0.0.2 and ::1. The CA's key is never written anywhere. Gives an error
// text on failure.
std::optional<CertificateFiles> make_test_certificates(const std::filesystem::path& dir,
                                                       std::string& error);

}  // namespace qlm_cloud
