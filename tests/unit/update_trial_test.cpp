// The watcher of an update's first start, with small shell scripts as the
// new version in a layout of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "test_support.h"
#include "update/install.h"
#include "update/trial.h"

namespace qlm::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a new version that does start may take here.
constexpr std::chrono::milliseconds kGenerousBound = 120s;

// <tmp>/lib/quillmarsh-helper/{0.3.6, current -> 0.3.6}, with 0.4.0 on
// trial as the script `body` (the test's scratch directory is $1).
class UpdateTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "0.3.6");
    std::ofstream(old_exe()) << "the watcher's own executable";
    fs::create_directory_symlink("0.3.6", root_ / "current");
  }

  fs::path old_exe() const { return root_ / "0.3.6" / "quillmarsh-helper"; }
  fs::path new_exe() const { return root_ / "0.4.0" / "quillmarsh-helper"; }
  fs::path scratch() const { return tmp_.path(); }

  void put_on_trial(const std::string& body) {
    fs::create_directories(root_ / "0.4.0");
    std::ofstream(new_exe()) << body;
    fs::permissions(new_exe(), fs::perms(0755));
    fs::create_directory_symlink("0.4.0", root_ / ".trial");
  }

  TrialOutcome watch(std::chrono::milliseconds bound = kGenerousBound,
                     const TrialClock& now = std::chrono::steady_clock::now) {
    return watch_trial(old_exe(), {scratch().string()}, bound, now);
  }

  // The pid a script wrote to $1/pid; 0 while there is none.
  pid_t script_pid() const {
    std::ifstream in(scratch() / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path() / "lib" / "quillmarsh-helper";
};

// Writes its pid, confirms the way the application does (one rename), and
// runs on.
constexpr const char* kConfirms =
    "#!/bin/sh\n"
    "echo $$ > \"$1/pid.tmp\" && mv \"$1/pid.tmp\" \"$1/pid\"\n"
    "cd \"$(dirname \"$0\")/..\" && mv -T .trial current\n"
    "exec sleep 600\n";

TEST_F(UpdateTrial, AVersionThatConfirmsRunsOnAsCurrent) {
  put_on_trial(kConfirms);
  EXPECT_EQ(watch(), TrialOutcome::Confirmed);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.4.0");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".trial")));
  const pid_t pid = script_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the new version was ended";
  kill_group_and_reap(pid);
}

// Every way a start can fail brings the previous version back: `current`
// never left it, the trial is over and the new version is gone.
TEST_F(UpdateTrial, AStartThatFailsRollsBack) {
  struct Case {
    const char* what;
    const char* body;
  } cases[] = {
      {"not a program", "\x7f" "ELF truncated"},
      {"its interpreter is missing", "#!/nonexistent/interpreter\n"},
      {"ends before it is set up", "#!/bin/sh\nexit 3\n"},
      {"killed before it is set up", "#!/bin/sh\nkill -9 $$\n"},
      {"ends well before it is set up", "#!/bin/sh\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_on_trial(c.body);
    EXPECT_EQ(watch(), TrialOutcome::RolledBack);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".trial")));
    // A confirmation after the rollback changes nothing.
    EXPECT_EQ(confirm_started(new_exe()), Confirmation::NotOnTrial);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
    fs::remove_all(root_ / "0.4.0");
  }
}

// A new version that never confirms is ended once the bound has passed on
// the watcher's clock, which here passes once the script runs.
TEST_F(UpdateTrial, AVersionThatHangsIsEndedAfterTheBound) {
  put_on_trial(
      "#!/bin/sh\n"
      "echo $$ > \"$1/pid.tmp\" && mv \"$1/pid.tmp\" \"$1/pid\"\n"
      "exec sleep 600\n");
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path pid_file = scratch() / "pid";
  EXPECT_EQ(watch(60s, [&] { return fs::exists(pid_file) ? t0 + 61s : t0; }), TrialOutcome::RolledBack);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".trial")));
  const pid_t pid = script_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(UpdateTrial, NothingToWatchWithoutAVersionOnTrial) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> arrange;
  } cases[] = {
      {"no trial", [](const fs::path&) {}},
      {"the trial names the current version",
       [](const fs::path& root) { fs::create_directory_symlink("0.3.6", root / ".trial"); }},
      {"the trial names no version directory",
       [](const fs::path& root) { fs::create_directory_symlink("0.4.0", root / ".trial"); }},
      {"the trial names something else",
       [](const fs::path& root) {
         fs::create_directories(root / "bin");
         fs::create_directory_symlink("bin", root / ".trial");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(root_);
    EXPECT_EQ(watch(), TrialOutcome::NoTrial);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
    fs::remove(root_ / ".trial");
  }
  // Nor from an executable that is not `current`'s.
  put_on_trial(kConfirms);
  EXPECT_EQ(watch_trial(new_exe(), {}, kGenerousBound), TrialOutcome::NoTrial);
  EXPECT_EQ(fs::read_symlink(root_ / ".trial"), "0.4.0");
}

}  // namespace
}  // namespace qlm::update
