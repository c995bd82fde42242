// The desktop's default handler of web and mail addresses, for display tests
// that must see what the application hands to the browser: a script that
// writes each address it is given as a line of a file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qlm::test {

// Call after private_app_home: it writes into that home's XDG folders.
inline void install_recording_browser(const std::filesystem::path& home, const std::filesystem::path& record) {
  namespace fs = std::filesystem;
  const fs::path apps = fs::path(getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(apps);
  const fs::path script = home / "record-open.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(apps / "qlm-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(fs::path(getenv("XDG_CONFIG_HOME")) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=qlm-test-browser.desktop\n"
         "x-scheme-handler/https=qlm-test-browser.desktop\nx-scheme-handler/mailto=qlm-test-browser.desktop\n";
}

// The addresses the browser was given, in order.
inline std::vector<std::string> recorded_opens(const std::filesystem::path& record) {
  std::vector<std::string> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace qlm::test
