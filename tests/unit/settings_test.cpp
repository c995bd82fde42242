/*
 * Tests the settings module from end to end. parse accepts a whole JSON object or a short array
 * form and refuses anything malformed, mistyped or duplicated. serialize writes a fixed
 * pretty-printed layout that parse reads back. load falls back to defaults when the file is
 * missing, is not a regular file or is over one mebibyte. write_file replaces the file through a
 * new private file. Each file test works in its own TempDir, and the FIFO cases run load on a
 * separate thread so that a blocking read becomes a failure instead of a hang.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"
#include "settings/settings.h"
#include "test_support.h"

namespace qlm {
namespace {

using settings::Settings;
using settings::WindowGeometry;

// One row of the table: the input text, whether parse must succeed, and the fields expected
// afterwards. For refused input the expected fields are the defaults (autostart true, channel
// "stable", no window), because the loop substitutes Settings{} when parsing fails.
struct ParseCase {
  const char* name;
  const char* text;
  bool parses;
  bool autostart;
  const char* channel;
  bool has_window;
};

TEST(SettingsParse, AcceptsAndRefusesWholeFiles) {
  const ParseCase cases[] = {
      {"full object", R"({"autostart": false, "update_channel": "beta", "main_window": null})", true, false, "beta", false},
      {"keys in any order", R"({"update_channel":"beta","autostart":false})", true, false, "beta", false},
      {"extra key of its own", R"({"autostart": false, "theme": {"a": [1, 2]}})", true, false, "stable", false},
      {"leading white space", " \t\r\n{\"autostart\": false}", true, false, "stable", false},
      {"empty object takes defaults", "{}", true, true, "stable", false},
      {"any channel text", R"({"update_channel":"nightly"})", true, true, "nightly", false},
      {"array form, short", "[false]", true, false, "stable", false},
      {"array form, full", R"([true, "beta", [1, 2, 1300, 900]])", true, true, "beta", true},
      {"duplicated key", R"({"autostart": true, "autostart": false})", false, true, "stable", false},
      {"duplicated key in the geometry", R"({"main_window": {"x":1,"x":2,"y":1,"width":1,"height":1}})", false, true, "stable", false},
      {"trailing comma", R"({"autostart": true,})", false, true, "stable", false},
      {"string for a bool", R"({"autostart": "false"})", false, true, "stable", false},
      {"number for the channel", R"({"update_channel": 1})", false, true, "stable", false},
      {"geometry without height", R"({"main_window": {"x": 1, "y": 2, "width": 3}})", false, true, "stable", false},
      {"geometry with a string", R"({"main_window": {"x": "1", "y": 2, "width": 3, "height": 4}})", false, true, "stable", false},
      {"text after the value", R"({"autostart": false} x)", false, true, "stable", false},
      {"two values", R"({} {})", false, true, "stable", false},
      {"array too long", R"([true, "beta", null, 1])", false, true, "stable", false},
      {"not an object", R"("autostart")", false, true, "stable", false},
      {"empty file", "", false, true, "stable", false},
      {"invalid UTF-8", "{\"update_channel\": \"\xff\"}", false, true, "stable", false},
  };
  // Builds 600 nested empty arrays under an otherwise valid object, so the nesting limit that
  // parse keeps lies below 600 levels.
  const std::string deep = R"({"autostart": false, "x": )" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_FALSE(settings::parse(deep)) << "nested past the limit";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = settings::parse(c.text);
    // An ASSERT failure inside the loop ends the whole test, so the field checks below never run
    // against a result with the wrong verdict.
    ASSERT_EQ(parsed.has_value(), c.parses);
    // On refusal value_or yields a default Settings, which is why every refused row lists the
    // defaults as its expected fields.
    Settings s = parsed.value_or(Settings{});
    EXPECT_EQ(s.autostart, c.autostart);
    EXPECT_EQ(s.update_channel, c.channel);
    EXPECT_EQ(s.main_window.has_value(), c.has_window);
  }
}

TEST(SettingsParse, GeometryWithoutMaximizedReadsAsNotMaximized) {
  auto s = settings::parse(R"({"main_window": {"x": 10, "y": 20, "width": 1300, "height": 900}})");
  ASSERT_TRUE(s && s->main_window);
  // A geometry object with four numbers and no maximized key comes back with maximized false, and
  // the top-level keys that are absent keep their defaults.
  EXPECT_EQ(*s->main_window, (WindowGeometry{10, 20, 1300, 900, false}));
  EXPECT_TRUE(s->autostart);
  EXPECT_EQ(s->update_channel, "stable");
}

TEST(SettingsSerialize, WritesTheFileFormat) {
  Settings s;
  // Fractional and negative coordinates check the number format: every value is written with at
  // least one decimal place, so -20 appears as -20.0 and 1280 as 1280.0.
  s.main_window = WindowGeometry{10.5, -20, 1280, 800, true};
  EXPECT_EQ(settings::serialize(s),
            "{\n"
            "  \"autostart\": true,\n"
            "  \"update_channel\": \"stable\",\n"
            "  \"main_window\": {\n"
            "    \"x\": 10.5,\n"
            "    \"y\": -20.0,\n"
            "    \"width\": 1280.0,\n"
            "    \"height\": 800.0,\n"
            "    \"maximized\": true\n"
            "  }\n"
            "}");
  // With no window the key is still written, as null, rather than left out.
  s.main_window.reset();
  EXPECT_EQ(settings::serialize(s),
            "{\n  \"autostart\": true,\n  \"update_channel\": \"stable\",\n  \"main_window\": null\n}");
  // What is written reads back the same.
  s.update_channel = "beta";
  // Values such as 0.1 and 1024.25 must compare equal after a write and a read, so serialize has
  // to print enough digits for the doubles to round-trip.
  s.main_window = WindowGeometry{0.1, 0.2, 1024.25, 640, false};
  auto back = settings::parse(settings::serialize(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->update_channel, "beta");
  EXPECT_EQ(*back->main_window, *s.main_window);
}

TEST(SettingsFile, LoadGivesDefaultsOnMissingOrUnreadableFile) {
  TempDir dir;
  // The parent directory is missing too; load still returns defaults rather than failing.
  auto s = settings::load(dir.path() / "missing" / "shell.json");
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(s.update_channel, "stable");
  EXPECT_FALSE(s.main_window);
  // A directory where the file should be.
  std::filesystem::create_directories(dir.path() / "shell.json");
  EXPECT_TRUE(settings::load(dir.path() / "shell.json").autostart);
  // With no path at all, load also returns defaults.
  EXPECT_TRUE(settings::load(std::nullopt).autostart);
}

// Loads on a thread of its own. A read stuck on a FIFO is freed by opening
// the FIFO's other end, so that a hang shows as a failure, not as a test
// that never ends.
Settings load_without_hanging(const std::filesystem::path& path, const std::filesystem::path& fifo) {
  // std::launch::async forces a real thread; a deferred task would run inside get() and could
  // block the test itself.
  auto loaded = std::async(std::launch::async, [path] { return settings::load(path); });
  if (loaded.wait_for(test::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " hangs";
    // Opening the FIFO for writing completes the reader's blocked open, and closing it at once
    // gives the reader end-of-file, so load can return.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  // After a timeout, get() still waits for load, which the writer opened above lets finish.
  return loaded.get();
}

TEST(SettingsFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  TempDir dir;
  const std::string wanted = R"({"autostart": false})";
  const auto file = dir.path() / "real.json";
  std::ofstream(file) << wanted;
  const auto at_cap = dir.path() / "at-cap.json";
  // Pads the wanted text with spaces to exactly 1 << 20 = 1048576 bytes; the over-cap file below
  // is 1048577. Trailing white space keeps both valid JSON, so only the size decides.
  std::ofstream(at_cap) << wanted << std::string((1 << 20) - wanted.size(), ' ');
  const auto over_cap = dir.path() / "over-cap.json";
  std::ofstream(over_cap) << wanted << std::string((1 << 20) - wanted.size() + 1, ' ');
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::filesystem::path target;  // what shell.json is, or links to
    bool link;
    bool read;  // the file's own setting comes through
  };
  // The file's own setting is autostart false, so a case whose file is read yields false and a
  // refused one yields the default true; the check below compares against !c.read for that reason.
  const Case cases[] = {
      {"regular file", file, false, true},
      {"link to a regular file (a kept dotfile)", file, true, true},
      {"exactly 1 MiB", at_cap, false, true},
      {"one byte over 1 MiB", over_cap, false, false},
      {"FIFO without a writer", fifo, false, false},
      {"link to a FIFO", fifo, true, false},
      {"link to a device", "/dev/null", true, false},
      {"directory", dir.path(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell_json = dir.path() / "shell.json";
    // Each case starts with no shell.json, since create_symlink, mkfifo and copy_file all fail
    // when the name already exists.
    std::filesystem::remove(shell_json);
    if (c.link) {
      std::filesystem::create_symlink(c.target, shell_json);
    } else if (c.target == fifo) {
      ASSERT_EQ(::mkfifo(shell_json.c_str(), 0600), 0);
    } else {
      std::filesystem::copy_file(c.target, shell_json);
    }
    // For a link the writer must open the link's target FIFO; otherwise shell.json is the FIFO
    // itself. For non-FIFO targets this argument is used only if load hangs.
    EXPECT_EQ(load_without_hanging(shell_json, c.link ? c.target : shell_json).autostart, !c.read);
  }
}

TEST(SettingsFile, WriteIsAtomicPrivateAndLeavesNoTempFiles) {
  TempDir dir;
  auto path = dir.path() / "conf" / "shell.json";
  Settings s;
  s.autostart = false;
  // The conf directory does not exist yet, so write_file has to create it.
  settings::write_file(path, s);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The configuration directory is private, like the log directory.
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(settings::load(path).autostart);

  s.update_channel = "beta";
  settings::write_file(path, s);
  EXPECT_EQ(settings::load(path).update_channel, "beta");
  // After two writes the directory must hold only shell.json, with no temporary file left by
  // either write.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(SettingsFile, FailedWriteLeavesNoHalfWrittenFile) {
  TempDir dir;
  // The rename cannot replace a directory: the write fails as a whole and its
  // temporary file is removed again.
  auto path = dir.path() / "shell.json";
  std::filesystem::create_directories(path / "occupied");
  settings::write_file(path, Settings{});
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // One entry means only the directory named shell.json remains; any leftover temporary file would
  // count as a second entry.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // The second half relies on a read-only directory refusing new files, which does not hold for
  // root.
  if (geteuid() == 0) return;  // root ignores directory permissions
  std::filesystem::remove_all(path);
  Settings s;
  s.update_channel = "beta";
  settings::write_file(path, s);
  // 0500 allows reading and searching the directory but not creating entries in it, so the next
  // write cannot place its temporary file.
  chmod(dir.path().c_str(), 0500);
  s.update_channel = "stable";
  settings::write_file(path, s);
  // Write permission is restored before the check so that the directory's contents can be removed
  // afterwards.
  chmod(dir.path().c_str(), 0700);
  // The failed write must leave the earlier "beta" file intact.
  EXPECT_EQ(settings::load(path).update_channel, "beta");
}

TEST(SettingsFile, ReplacingTheFileNeverTruncatesItInPlace) {
  // A reader holding the old file keeps complete old contents while a new
  // version is written: the new text goes to a new inode.
  TempDir dir;
  auto path = dir.path() / "shell.json";
  Settings s;
  s.update_channel = "beta";
  settings::write_file(path, s);
  // The stream opens the first version before the second write. If write_file truncated and
  // rewrote the same inode, this stream would see the new text or a mix.
  std::ifstream old(path);
  s.update_channel = "stable";
  settings::write_file(path, s);
  std::stringstream buf;
  buf << old.rdbuf();
  // The read happens only now, after the replacement, yet it must still yield the old channel.
  EXPECT_EQ(settings::parse(buf.str())->update_channel, "beta");
}

}  // namespace
}  // namespace qlm
