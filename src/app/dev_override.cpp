/*
 * Turns the development override's raw values into checked ones and then applies them.
 * check_dev_override accepts each set value only as an https origin or a readable file, and
 * returns the first failure as text. apply_dev_override then overwrites the configured origins and
 * trusts the test authority in both the HTTP client and the platform.
 */
#include "app/dev_override.h"

#include <fstream>

#include "base/log.h"
#include "net/http.h"
#include "net/url.h"

namespace qlm {

namespace {

// Keeps only the origin, so a path or query given in the variable is dropped.
std::optional<std::string> https_origin(const char* text) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https" || !url->has_host()) return std::nullopt;
  if (!url->username().empty() || url->password()) return std::nullopt;
  return url->origin();
}

bool set(const char* v) { return v && *v; }

}  // namespace

DevOverrideCheck check_dev_override(const char* console_origin, const char* update_host, const char* ca_file) {
  DevOverride dev;
  if (set(console_origin)) {
    dev.console_origin = https_origin(console_origin);
    if (!dev.console_origin) return {std::nullopt, "控制台地址不是 https 地址"};
  }
  if (set(update_host)) {
    dev.update_host = https_origin(update_host);
    if (!dev.update_host) return {std::nullopt, "更新地址不是 https 地址"};
  }
  if (set(ca_file)) {
    if (!std::ifstream(ca_file)) return {std::nullopt, std::string("测试证书读不了：") + ca_file};
    // The authority is scoped to the console host, so it is refused when no console origin is set,
    // even if the update host is.
    if (!dev.console_origin) return {std::nullopt, "测试证书只能和控制台地址一起用"};
    dev.ca_file = ca_file;
  }
  // A CA file alone has already failed above, so this is the case where nothing is set: no value
  // and no error.
  if (!dev.console_origin && !dev.update_host) return {std::nullopt, {}};
  return {dev, {}};
}

void apply_dev_override(const DevOverride& dev, Config& config, platform::Platform& platform) {
  if (dev.console_origin) config.console_origin = *dev.console_origin;
  if (dev.update_host) config.update_host = *dev.update_host;
  log_line("[shell] 开发配置：控制台 " + config.console_origin + "，更新 " + config.update_host);
  if (dev.ca_file) {
    // The host is taken after the override is applied, so the authority covers the host the
    // console pages actually load from.
    const std::string host = Url::parse(config.console_origin)->host();
    net::set_extra_trust(net::ExtraTrust{host, *dev.ca_file});
    if (!platform.trust_authority_for_host(*dev.ca_file, host)) log_line("[shell] 开发配置：测试证书读不了");
  }
}

}  // namespace qlm
