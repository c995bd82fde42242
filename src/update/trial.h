// The first start of an installed update, watched by the version it
// replaces.
//
// Once its loop has ended, the old version executes itself with kTrialFlag
// in place of its process: nothing of the application stays but this small
// watcher, run from an executable known to start. The watcher starts the
// version on trial (install.h) with the same arguments and waits:
//  - the new version, once set up, makes itself `current` (confirm_started):
//    the watcher ends and the new version runs on;
//  - it cannot be executed, ends, or has not confirmed within the bound: the
//    watcher ends the trial (so a late confirmation fails), kills what is
//    left of it, marks its version as rolled back (not offered again, see
//    install.h) and goes on as the old version, which `current` still names.
// Whatever is killed at any moment, `current` leads to a version that has
// started: only the new version's own confirmation moves it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::update {

// The first argument of the watcher's start.
inline constexpr std::string_view kTrialFlag = "--start-update";

// How long a new version has to be set up. A start at login on a busy
// machine may take a while; a version that hangs is rolled back after it.
inline constexpr std::chrono::seconds kTrialBound{60};

enum class TrialOutcome {
  NoTrial,     // nothing on trial beside this executable: start as usual
  Confirmed,   // the new version runs and is `current`: this process ends
  RolledBack,  // the new version did not start: start as usual
};

using TrialClock = std::function<std::chrono::steady_clock::time_point()>;

// The watcher, for `executable` (this process's own, `current`'s version)
// and the arguments the new version gets. Blocks until the outcome; the
// bound runs on `now`.
TrialOutcome watch_trial(const std::filesystem::path& executable, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound, const TrialClock& now = std::chrono::steady_clock::now);

}  // namespace qlm::update
