// The checks of the GTK tests that run as plain programs: each check is
// reported on stdout as it happens, and counted; the program ends with the
// count of failures.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qlm::test {

inline int failures = 0;
inline int passes = 0;

// `detail` is shown with a failure only.
inline void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::printf("%s %s%s\n", ok ? "ok  " : "FAIL", what.c_str(), ok || detail.empty() ? "" : (" — " + detail).c_str());
  std::fflush(stdout);
  if (ok)
    ++passes;
  else
    ++failures;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace qlm::test
