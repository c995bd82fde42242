// This computer as the cloud is told about it: the sign-in's start request
// and the console's device information read it from here, never from a
// subprocess.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qlm::platform {

struct DeviceInfo {
  std::string hostname;    // at most 64 characters
  std::string os;          // "linux"
  std::string os_version;  // PRETTY_NAME of os-release, at most 64 characters
  std::string arch;        // "x86_64", "arm64", …
};

// Where the facts come from; tests point them elsewhere.
struct DeviceSources {
  std::filesystem::path machine_info = "/etc/machine-info";
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path os_release_fallback = "/usr/lib/os-release";
  std::function<std::string()> host_name;  // empty: gethostname()
  std::function<std::string()> machine;    // empty: uname()'s machine
};

DeviceInfo device_info(const DeviceSources& sources = {});

// The value of `key` in an os-release style text (KEY=value, the value
// optionally quoted with shell escapes); empty when absent.
std::string env_file_value(const std::string& text, const std::string& key);

}  // namespace qlm::platform
