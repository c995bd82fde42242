/*
 * Tests that gzip tar archives unpack only inside their destination and that a package installs
 * into a versioned layout without taking over `current`. UpdateUnpack builds archives with
 * TarGzWriter under its own temp directory and hands them to unpack_tar_gz, whose std::nullopt
 * means success and any value a refusal. UpdateInstall builds a root holding 0.3.6 with `current`
 * pointing at it, gets an InstallLayout from an executable path, and drives install_package,
 * confirm_started, end_trial and remove_previous_versions in the order an update takes.
 * install_package answers with either the installed executable's path or an InstallError.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "package.h"
#include "platform/xdg_autostart.h"
#include "test_support.h"
#include "update/install.h"
#include "update/unpack.h"

namespace qlm::update {
namespace {

namespace fs = std::filesystem;
using update_tools::TarGzWriter;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses symlink_status so a link's own mode is read, not its target's, and keeps the set-id and
// sticky bits (07777) so the tests can see that they were stripped.
unsigned perms_of(const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()) & 07777; }

bool is_empty_dir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

class UpdateUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dest_);
    fs::create_directories(outside_);
  }
  fs::path archive(const std::function<void(TarGzWriter&)>& fill) {
    // The counter gives each archive its own name (a0.tar.gz, a1.tar.gz, ...), so archives built
    // in one test never overwrite each other.
    const fs::path out = tmp_.path() / ("a" + std::to_string(n_++) + ".tar.gz");
    TarGzWriter w(out);
    fill(w);
    // Only a closed writer has a complete archive; EXPECT rather than ASSERT because the helper
    // must still return the path.
    EXPECT_TRUE(w.close());
    return out;
  }

  TempDir tmp_;
  fs::path dest_ = tmp_.path() / "dest";
  fs::path outside_ = tmp_.path() / "outside";
  int n_ = 0;
};

TEST_F(UpdateUnpack, UnpacksFilesDirectoriesAndInnerLinks) {
  auto a = archive([](TarGzWriter& w) {
    // share/doc is never listed as a directory, so its parents must be created on the way;
    // requested modes go in as 04755, 0775, 0666 and 0600.
    w.dir("./")
        .file("./quillmarsh-helper", "#!/bin/sh\n", 04755)
        .dir("lib", 0775)
        .file("lib/libx.so.1", "elf", 0666)
        .symlink("lib/libx.so", "libx.so.1")
        .file("share/doc/readme", "hello", 0600);
  });
  ASSERT_EQ(unpack_tar_gz(a, dest_), std::nullopt);
  EXPECT_EQ(read_text(dest_ / "quillmarsh-helper"), "#!/bin/sh\n");
  // No set-id bits, nothing writable by others.
  EXPECT_EQ(perms_of(dest_ / "quillmarsh-helper"), 0755u);
  // The mode checks show how modes are reduced: 04755 becomes 0755, 0775 becomes 0755 and 0666
  // becomes 0644, while 0600 is kept.
  EXPECT_EQ(perms_of(dest_ / "lib"), 0755u);
  EXPECT_EQ(perms_of(dest_ / "lib/libx.so.1"), 0644u);
  EXPECT_EQ(perms_of(dest_ / "share/doc/readme"), 0600u);
  // A link to a sibling inside the archive is kept as written and resolves to that file's content.
  EXPECT_EQ(fs::read_symlink(dest_ / "lib/libx.so"), "libx.so.1");
  EXPECT_EQ(read_text(dest_ / "lib/libx.so"), "elf");
}

// outside_ is dest_'s sibling, so any escape through `..`, an absolute path or a link would land
// there; each case must fail and leave it empty.
TEST_F(UpdateUnpack, RefusesHostileArchives) {
  const std::string abs = (outside_ / "abs").string();
  struct Case {
    const char* what;
    std::function<void(TarGzWriter&)> fill;
    UnpackLimits limits;
  } cases[] = {
      {"absolute path", [&](TarGzWriter& w) { w.file(abs, "x"); }, {}},
      {"dot-dot", [](TarGzWriter& w) { w.file("../outside/evil", "x"); }, {}},
      {"inner dot-dot", [](TarGzWriter& w) { w.file("a/../../outside/evil", "x"); }, {}},
      {"absolute link", [&](TarGzWriter& w) { w.symlink("l", outside_.string()); }, {}},
      {"climbing link", [](TarGzWriter& w) { w.symlink("l", "../outside"); }, {}},
      {"link climbing inside out", [](TarGzWriter& w) { w.dir("sub").symlink("l", "sub/../.."); }, {}},
      {"link to the root", [](TarGzWriter& w) { w.symlink("l", "."); }, {}},
      {"write through a link", [](TarGzWriter& w) { w.dir("sub").symlink("l", "sub").file("l/x", "x"); }, {}},
      {"hard link", [](TarGzWriter& w) { w.file("a", "x").hardlink("h", "a"); }, {}},
      {"hard link outside", [&](TarGzWriter& w) { w.hardlink("h", abs); }, {}},
      {"device", [](TarGzWriter& w) { w.char_device("null"); }, {}},
      {"fifo", [](TarGzWriter& w) { w.fifo("pipe"); }, {}},
      {"same file twice", [](TarGzWriter& w) { w.file("a", "1").file("a", "2"); }, {}},
      {"file over a directory", [](TarGzWriter& w) { w.dir("a").file("a", "2"); }, {}},
      {"too many entries", [](TarGzWriter& w) { w.file("a", "").file("b", "").file("c", "").file("d", ""); },
       {.max_entries = 3}},
      {"too large", [](TarGzWriter& w) { w.file("a", std::string(600, 'x')).file("b", std::string(600, 'y')); },
       {.max_total_bytes = 1000}},
      {"long path", [](TarGzWriter& w) { w.file(std::string(200, 'd') + "/" + std::string(200, 'e') + "/f", "x"); },
       {.max_path_bytes = 300}},
      {"deep path", [](TarGzWriter& w) { w.file("a/b/c/d/e", "x"); }, {.max_depth = 4}},
  };
  // dest_ is rebuilt for each case so what an earlier refused case left, such as the first `a` of
  // "same file twice", cannot change the next case's result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    // The limit cases just exceed their caps: 4 entries over 3, 600 + 600 = 1200 bytes over 1000,
    // a 403-byte path over 300, and 5 components over a depth of 4.
    EXPECT_NE(unpack_tar_gz(archive(c.fill), dest_, c.limits), std::nullopt);
    EXPECT_TRUE(is_empty_dir(outside_));
  }
}

TEST_F(UpdateUnpack, RefusesBrokenAndForeignFiles) {
  // 100000 identical bytes compress far below their size, so cutting the compressed bytes in half
  // ends the stream partway through.
  auto good = archive([](TarGzWriter& w) { w.file("quillmarsh-helper", std::string(100000, 'x')); });
  const std::string bytes = read_text(good);
  const fs::path truncated = tmp_.path() / "truncated.tar.gz";
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const fs::path text = tmp_.path() / "text.tar.gz";
  std::ofstream(text) << "not an archive\n";
  // A cut stream, plain text and a file that does not exist are all reported as failures.
  for (const auto& p : {truncated, text, tmp_.path() / "missing.tar.gz"}) {
    SCOPED_TRACE(p.filename().string());
    EXPECT_NE(unpack_tar_gz(p, dest_), std::nullopt);
  }
}

// <tmp>/lib/quillmarsh-helper/{0.3.6/quillmarsh-helper, current -> 0.3.6}
class UpdateInstall : public ::testing::Test {
 protected:
  // `current` is a relative link to the version directory, the form discover and the tests read
  // back with read_symlink.
  void SetUp() override {
    fs::create_directories(root_ / "0.3.6");
    std::ofstream(root_ / "0.3.6" / "quillmarsh-helper") << "old";
    fs::permissions(root_ / "0.3.6" / "quillmarsh-helper", fs::perms(0755));
    fs::create_directory_symlink("0.3.6", root_ / "current");
  }
  fs::path package(const std::function<void(TarGzWriter&)>& fill) {
    const fs::path out = tmp_.path() / "p.tar.gz";
    TarGzWriter w(out);
    fill(w);
    EXPECT_TRUE(w.close());
    return out;
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path() / "lib" / "quillmarsh-helper";
};

TEST_F(UpdateInstall, FindsTheLayoutFromTheRunningExecutable) {
  // The path may run through `current` or name the current version's directory directly; either
  // way the root comes back canonical.
  auto layout = InstallLayout::discover(root_ / "current" / "quillmarsh-helper");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->root, fs::canonical(root_));
  EXPECT_EQ(layout->current, "0.3.6");
  EXPECT_TRUE(InstallLayout::discover(root_ / "0.3.6" / "quillmarsh-helper"));

  fs::create_directories(root_ / "0.3.5");
  std::ofstream(root_ / "0.3.5" / "quillmarsh-helper") << "older";
  std::ofstream(root_ / "0.3.6" / "other-name") << "x";
  // Only the executable of the version `current` names is accepted, and only under its expected
  // file name.
  EXPECT_FALSE(InstallLayout::discover(root_ / "0.3.5" / "quillmarsh-helper"));  // not the current one
  EXPECT_FALSE(InstallLayout::discover(root_ / "0.3.6" / "other-name"));
  EXPECT_FALSE(InstallLayout::discover(tmp_.path() / "missing" / "quillmarsh-helper"));
  // Once `current` is a real directory instead of a link, no executable yields a layout.
  fs::remove(root_ / "current");
  fs::create_directory(root_ / "current");
  EXPECT_FALSE(InstallLayout::discover(root_ / "0.3.6" / "quillmarsh-helper"));
}

// A leftover 0.4.0 directory must be replaced, not merged into: its junk is gone after the
// install.
TEST_F(UpdateInstall, PutsTheNewVersionOnTrialUntilItHasStarted) {
  // An unfinished earlier attempt left a directory of the same version.
  fs::create_directories(root_ / "0.4.0" / "junk");
  auto layout = *InstallLayout::discover(root_ / "current" / "quillmarsh-helper");
  auto result = install_package(layout, package([](TarGzWriter& w) { w.file("quillmarsh-helper", "new", 0755); }),
                                "0.4.0");
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<InstallError>(result).reason;
  const fs::path installed = std::get<fs::path>(result);
  EXPECT_EQ(installed, layout.root / "0.4.0" / "quillmarsh-helper");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
  EXPECT_EQ(fs::read_symlink(root_ / ".trial"), "0.4.0");
  EXPECT_EQ(version_on_trial(layout), "0.4.0");
  EXPECT_EQ(read_text(installed), "new");
  EXPECT_FALSE(fs::exists(root_ / "0.4.0" / "junk"));
  EXPECT_EQ(perms_of(root_ / "0.4.0"), 0755u);
  // Its entries (launch at login, links) go through `current` all the same.
  EXPECT_EQ(platform::XdgAutostart::launch_path(installed.string()),
            (layout.root / "current" / "quillmarsh-helper").string());

  // The old version's start changes nothing; the new one's makes it current.
  EXPECT_EQ(confirm_started(root_ / "0.3.6" / "quillmarsh-helper"), Confirmation::NotOnTrial);
  // Confirmation points `current` at 0.4.0 and removes `.trial`; the old version's files stay
  // until a later cleanup.
  EXPECT_EQ(confirm_started(installed), Confirmation::Confirmed);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.4.0");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".trial")));
  EXPECT_EQ(read_text(root_ / "0.3.6" / "quillmarsh-helper"), "old");
  // The watcher's rollback comes too late.
  EXPECT_FALSE(end_trial(layout.root));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.4.0");

  // The new version, once started, clears what the updater left, a trial a
  // crash cut short included.
  fs::create_directories(root_ / "0.5.0");
  fs::create_directory_symlink("0.5.0", root_ / ".trial");
  fs::create_directories(root_ / ".incoming-abc123" / "x");
  std::ofstream(root_ / "notes.txt") << "mine";
  fs::create_directories(root_ / "plugins");
  // The layout is discovered again because `current` now names 0.4.0.
  auto now = InstallLayout::discover(root_ / "current" / "quillmarsh-helper");
  ASSERT_TRUE(now);
  remove_previous_versions(*now);
  EXPECT_FALSE(fs::exists(root_ / "0.3.6"));
  EXPECT_FALSE(fs::exists(root_ / "0.5.0"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".trial")));
  EXPECT_FALSE(fs::exists(root_ / ".incoming-abc123"));
  EXPECT_TRUE(fs::exists(root_ / "0.4.0" / "quillmarsh-helper"));
  EXPECT_TRUE(fs::exists(root_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(root_ / "plugins"));
}

// Of the new version's confirmation and the watcher's rollback, whichever
// comes first stands.
TEST_F(UpdateInstall, ARollbackBeforeTheConfirmationStands) {
  auto layout = *InstallLayout::discover(root_ / "current" / "quillmarsh-helper");
  auto result = install_package(layout, package([](TarGzWriter& w) { w.file("quillmarsh-helper", "new", 0755); }),
                                "0.4.0");
  ASSERT_TRUE(std::holds_alternative<fs::path>(result));
  // The first end_trial succeeds and a second finds no trial; a confirmation afterwards is
  // refused, so `current` stays on 0.3.6.
  EXPECT_TRUE(end_trial(layout.root));
  EXPECT_FALSE(end_trial(layout.root));
  EXPECT_EQ(confirm_started(std::get<fs::path>(result)), Confirmation::NotOnTrial);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
  EXPECT_EQ(version_on_trial(layout), std::nullopt);
}

TEST_F(UpdateInstall, ARefusedPackageLeavesTheRootAsItWas) {
  auto layout = *InstallLayout::discover(root_ / "current" / "quillmarsh-helper");
  struct Case {
    const char* what;
    std::function<void(TarGzWriter&)> fill;
    const char* version;
  } cases[] = {
      {"no executable", [](TarGzWriter& w) { w.file("README", "x"); }, "0.4.0"},
      {"executable not executable", [](TarGzWriter& w) { w.file("quillmarsh-helper", "x", 0644); }, "0.4.0"},
      {"executable is a link", [](TarGzWriter& w) { w.file("bin", "x", 0755).symlink("quillmarsh-helper", "bin"); },
       "0.4.0"},
      {"hostile entry after good ones",
       [](TarGzWriter& w) { w.file("quillmarsh-helper", "x", 0755).file("../evil", "x"); }, "0.4.0"},
      {"the running version", [](TarGzWriter& w) { w.file("quillmarsh-helper", "x", 0755); }, "0.3.6"},
      {"not a version", [](TarGzWriter& w) { w.file("quillmarsh-helper", "x", 0755); }, "../0.4.0"},
  };
  // Each refusal must leave exactly `0.3.6` and `current` in the root, with no `.trial` and no
  // staging directory, and nothing written to the root's parent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = install_package(layout, package(c.fill), c.version);
    EXPECT_TRUE(std::holds_alternative<InstallError>(result));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.3.6", "current"}));
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
    EXPECT_FALSE(fs::exists(root_.parent_path() / "evil"));
  }
}

TEST_F(UpdateInstall, ARootItCannotWriteIsAFailure) {
  // The superuser ignores the 0555 mode, so the refusal could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  auto layout = *InstallLayout::discover(root_ / "current" / "quillmarsh-helper");
  fs::permissions(root_, fs::perms(0555));
  auto result = install_package(layout, package([](TarGzWriter& w) { w.file("quillmarsh-helper", "x", 0755); }),
                                "0.4.0");
  // The mode is restored before the checks so the temp directory can still delete what lies under
  // root_.
  fs::permissions(root_, fs::perms(0755));
  EXPECT_TRUE(std::holds_alternative<InstallError>(result));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.3.6");
}

}  // namespace
}  // namespace qlm::update
