// The installed layout and the swap that puts a new version in place.
//
// The application is installed per version under one root the user can
// write, with a link naming the version in use:
//
//   <root>/current -> 0.3.6          relative link, replaced by rename(2)
//   <root>/0.3.6/quillmarsh-helper   the executables of one version
//   <root>/0.4.0/...                 an update, unpacked beside it
//
// For a user install <root> is ~/.local/lib/quillmarsh-helper and
// ~/.local/bin/quillmarsh-helper (and the autostart and desktop entries)
// lead to <root>/current/quillmarsh-helper. An executable outside such a
// layout (a distribution package, a build directory) is not updated in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/unpack.h"

namespace qlm::update {

inline constexpr std::string_view kExecutableName = "quillmarsh-helper";

struct InstallLayout {
  std::filesystem::path root;
  std::string current;  // the version directory `current` leads to

  // From the running executable's real path: it must be
  // <root>/<version>/quillmarsh-helper with <root>/current leading to
  // <version>. Nullopt otherwise.
  static std::optional<InstallLayout> discover(const std::filesystem::path& executable);
};

struct InstallError {
  std::string reason;  // for tests and diagnostics
};

// Unpacks the verified package into <root>/<version> and points `current` at
// it with one rename; the running version stays where it is. Returns the new
// executable. On any failure the root is as it was (but for a stale
// <version> directory of an earlier, unfinished attempt, which is replaced).
std::variant<std::filesystem::path, InstallError> install_package(const InstallLayout& layout,
                                                                  const std::filesystem::path& package,
                                                                  const std::string& version_text,
                                                                  const UnpackLimits& limits = {});

// Once the new version runs: removes the other version directories and what
// unfinished installs left behind. Entries the updater did not make stay.
void remove_previous_versions(const InstallLayout& layout);

}  // namespace qlm::update
