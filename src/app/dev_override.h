// The development build's stand-in cloud: another console origin and update
// host, and a test authority trusted for the console's host only. The
// shipped executable links a unit whose answer is always "no override", so
// it has no way to be pointed elsewhere or to trust anything but the system.
#pragma once

#include <optional>
#include <string>

#include "app/config.h"
#include "platform/platform.h"

namespace qlm {

struct DevOverride {
  std::optional<std::string> console_origin;  // an https origin
  std::optional<std::string> update_host;     // an https origin
  std::optional<std::string> ca_file;         // PEM of the test authority
  // The key update packages are checked against (base64 of the key file),
  // for a test that signs its own; set by the tests' programs only.
  std::optional<std::string> update_key;
};

// Read once at start-up by the executable's own unit (main links one).
std::optional<DevOverride> dev_override();

// Checks the raw values (unset: nullptr; empty counts as unset). An error
// text, or the override.
struct DevOverrideCheck {
  std::optional<DevOverride> value;
  std::string error;
};
DevOverrideCheck check_dev_override(const char* console_origin, const char* update_host, const char* ca_file);

// Points the configuration at the stand-in and trusts its authority in the
// HTTP client and the webviews, for the console's host only.
void apply_dev_override(const DevOverride& dev, Config& config, platform::Platform& platform);

}  // namespace qlm
