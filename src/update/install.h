// The installed layout and the swap that puts a new version in place.
//
// The application is installed per version under one root the user can
// write, with a link naming the version in use:
//
//   <root>/current -> 0.3.6          relative link, replaced by rename(2)
//   <root>/0.3.6/quillmarsh-helper   the executables of one version
//   <root>/0.4.0/...                 an update, unpacked beside it
//   <root>/.trial -> 0.4.0           the update on trial, until it has
//                                    started (update/trial.h)
//   <root>/.rolled-back              the version the last rollback left,
//                                    not offered again
//
// For a user install <root> is ~/.local/lib/quillmarsh-helper and
// ~/.local/bin/quillmarsh-helper (and the autostart and desktop entries)
// lead to <root>/current/quillmarsh-helper. An executable outside such a
// layout (a distribution package, a build directory) is not updated in place.
//
// `current` only ever moves to a version that has started: the new version
// itself renames `.trial` over it once it is set up. Renaming and removing
// `.trial` are each one step, so of the new version's confirmation and the
// watcher's rollback exactly one happens.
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

// Unpacks the verified package into <root>/<version> and puts it on trial;
// `current` and the running version stay as they are. Returns the new
// executable. On any failure the root is as it was (but for a stale
// <version> directory of an earlier, unfinished attempt, which is replaced).
std::variant<std::filesystem::path, InstallError> install_package(const InstallLayout& layout,
                                                                  const std::filesystem::path& package,
                                                                  const std::string& version_text,
                                                                  const UnpackLimits& limits = {});

// The version `current` leads to as the link is now; empty when it is no
// link.
std::string current_version(const std::filesystem::path& root);

// The version `.trial` names, when it is a version directory other than
// `current`'s.
std::optional<std::string> version_on_trial(const InstallLayout& layout);

enum class Confirmation {
  NotOnTrial,  // an ordinary start
  Confirmed,   // `current` leads to this version now
  TooLate,     // the trial was ended (or `current` could not move)
};
// Called by a version once it is set up: when it is the one on trial, makes
// it `current`, which ends the trial.
Confirmation confirm_started(const std::filesystem::path& executable);

// The watcher's side: removes `.trial`. True when this call ended the trial;
// false when the new version had confirmed (or nothing was on trial).
bool end_trial(const std::filesystem::path& root);

// Once the new version runs: removes the other version directories and what
// unfinished installs or trials left behind, and the rollback's mark once
// `current` has caught up with it. Entries the updater did not make stay.
void remove_previous_versions(const InstallLayout& layout);

// The watcher's side after a rollback: marks `version` as one that did not
// start, replacing an earlier mark. 0 or the errno of the failed write.
int remember_rolled_back(const std::filesystem::path& root, const std::string& version);

// The version the mark names; nothing without a mark, or when it is not a
// small file holding one version.
std::optional<std::string> rolled_back_version(const std::filesystem::path& root);

}  // namespace qlm::update
