// A throw-away home for the real application in a display test: its XDG
// directories in a fresh folder under /tmp, and this build's stand-in core.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

inline std::filesystem::path app_test_home(const std::string& name) {
  std::string tmpl = "/tmp/" + name + "-XXXXXX";
  std::filesystem::path home = mkdtemp(tmpl.data());
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    auto dir = home / v;
    std::filesystem::create_directories(dir);
    setenv(v, dir.c_str(), 1);
  }
  unsetenv("QLM_CORE_URL");
  setenv("QLM_CORE_BIN", QLM_BIN_DIR "/qlm-core", 1);
  return home;
}
