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
  c.version_text = "0.3.6";
  c.identifier = kIdentifier;
  c.content_security_policy = kContentSecurityPolicy;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.deep_link_settings = {{"desktop", {{"schemes", {"quillmarsh"}}}}};
  c.update_host = QLM_UPDATE_HOST;
  c.updater_settings = nlohmann::json::object();
  c.updater_settings["endpoints"] = {c.update_host + "/desktop/stable/latest.json"};
  c.updater_settings["pubkey"] = kUpdaterPublicKey;
  c.updater_settings["windows"] = {{"installMode", "passive"}};
  c.package = PackageInfo{c.product_name, SemVer{0, 3, 6, "", ""}, "Quillmarsh", "溪石舟", "quillmarsh-helper"};
  c.console_origin = QLM_CONSOLE_ORIGIN;
  c.maker_domain = QLM_MAKER_DOMAIN;
  c.default_window_icon.assign(kDefaultWindowIcon, kDefaultWindowIcon + kDefaultWindowIconSize);
  c.tray_picture.assign(kTrayPicture, kTrayPicture + kTrayPictureSize);
  return c;
}

}  // namespace qlm
