// A fresh home for the application under test: a new temporary directory
// holding HOME and the XDG folders, with the stand-in core as the engine.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

inline std::filesystem::path private_app_home(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl.data());
  setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    std::filesystem::create_directories(home / v);
    setenv(v, (home / v).c_str(), 1);
  }
  unsetenv("QLM_CORE_URL");
  setenv("QLM_CORE_BIN", QLM_BIN_DIR "/qlm-core", 1);
  return home;
}
