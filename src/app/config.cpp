#include "app/config.h"

#include "app/assets.h"

namespace qlm {

extern const unsigned char kDefaultWindowIcon[];
extern const std::size_t kDefaultWindowIconSize;
extern const unsigned char kTrayPicture[];
extern const std::size_t kTrayPictureSize;

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Config build_context() {
  Config c;
  c.product_name = "溪石舟";
  c.identifier = kIdentifier;
  c.content_security_policy = kContentSecurityPolicy;
  c.deep_link_settings = {{"desktop", {{"schemes", {"quillmarsh"}}}}};
  c.update_host = QLM_UPDATE_HOST;
  c.updater_public_key = kUpdaterPublicKey;
  // The version is the build's: CMake's project version.
  c.package = PackageInfo{c.product_name, SemVer{QLM_VERSION_MAJOR, QLM_VERSION_MINOR, QLM_VERSION_PATCH, "", ""},
                          "Quillmarsh", "溪石舟", "quillmarsh-helper"};
  c.console_origin = QLM_CONSOLE_ORIGIN;
  c.maker_domain = QLM_MAKER_DOMAIN;
  c.default_window_icon.assign(kDefaultWindowIcon, kDefaultWindowIcon + kDefaultWindowIconSize);
  c.tray_picture.assign(kTrayPicture, kTrayPicture + kTrayPictureSize);
  return c;
}

}  // namespace qlm
