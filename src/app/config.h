// The configuration compiled into the executable: identity, version, the
// pages' security policy and the extension settings. Built once at start-up,
// read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qlm {

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;

  // major.minor.patch
  std::string text() const;
};

struct PackageInfo {
  SemVer version;
};

struct Config {
  std::string identifier;
  std::string content_security_policy;
  // The schemes of the links this application takes.
  std::vector<std::string> deep_link_schemes;
  // What update packages are checked against: kUpdaterPublicKey.
  std::string updater_public_key;
  PackageInfo package;
  // The console's https origin, without path.
  std::string console_origin;
  // The maker's own domain.
  std::string maker_domain;
  // The update host's origin.
  std::string update_host;
  // The 32 x 32 icon as 8-bit RGBA rows, top first: every window's icon.
  std::vector<uint8_t> default_window_icon;
  // The 64 x 64 logo the status-bar icon is composed from, the same way.
  std::vector<uint8_t> tray_picture;
};

// The application's identifier, known before the configuration is built (the
// single-instance guard is named after it).
inline constexpr const char* kIdentifier = "com.quillmarsh.helper";
inline constexpr uint32_t kTrayPictureSide = 64;

// The minisign public key (base64 of the key file) that update packages are
// checked against.
extern const char* const kUpdaterPublicKey;

Config build_context();

}  // namespace qlm
