/*
 * Fills the single Config the executable carries, all from values fixed at build time. The
 * identifier, page policy and updater key come from named constants, the hosts, origins and
 * version from build macros, and the two embedded pictures are copied out of their byte arrays.
 */
#include "app/config.h"

#include "app/assets.h"

namespace qlm {

extern const unsigned char kDefaultWindowIcon[];
extern const std::size_t kDefaultWindowIconSize;
extern const unsigned char kTrayPicture[];
extern const std::size_t kTrayPictureSize;

// Joins the three numbers with dots, so {1, 4, 0} gives "1.4.0".
std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Config build_context() {
  Config c;
  c.identifier = kIdentifier;
  c.content_security_policy = kContentSecurityPolicy;
  c.deep_link_schemes = {"quillmarsh"};
  c.update_host = QLM_UPDATE_HOST;
  c.updater_public_key = kUpdaterPublicKey;
  // The version is the build's: CMake's project version.
  c.package = PackageInfo{SemVer{QLM_VERSION_MAJOR, QLM_VERSION_MINOR, QLM_VERSION_PATCH}};
  c.console_origin = QLM_CONSOLE_ORIGIN;
  c.maker_domain = QLM_MAKER_DOMAIN;
  // The array has no length of its own, so its separate size symbol bounds the copy; the vector
  // then owns the pixels.
  c.default_window_icon.assign(kDefaultWindowIcon, kDefaultWindowIcon + kDefaultWindowIconSize);
  c.tray_picture.assign(kTrayPicture, kTrayPicture + kTrayPictureSize);
  return c;
}

}  // namespace qlm
