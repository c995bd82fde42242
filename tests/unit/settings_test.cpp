#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/fake/fake_platform.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "test_support.h"

namespace qlm {
namespace {

struct ParseCase {
  const char* name;
  const char* text;
  bool parses;
  bool autostart;
  const char* channel;
  bool has_window;
};

TEST(ShellSettingsParse, AcceptsAndRefusesWholeFiles) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_shell_settings(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    ShellSettings s = parsed.value_or(ShellSettings{});
    EXPECT_EQ(s.autostart, c.autostart);
    EXPECT_EQ(s.update_channel, c.channel);
    EXPECT_EQ(s.main_window.has_value(), c.has_window);
  }
}

TEST(ShellSettingsParse, GeometryWithoutMaximizedReadsAsNotMaximized) {
  auto s = parse_shell_settings(R"({"main_window": {"x": 10, "y": 20, "width": 1300, "height": 900}})");
  ASSERT_TRUE(s && s->main_window);
  EXPECT_EQ(*s->main_window, (WindowGeometry{10, 20, 1300, 900, false}));
  EXPECT_TRUE(s->autostart);
  EXPECT_EQ(s->update_channel, "stable");
}

TEST(ShellSettingsSerialize, WritesTheFileFormat) {
  ShellSettings s;
  s.main_window = WindowGeometry{10.5, -20, 1280, 800, true};
  EXPECT_EQ(serialize_shell_settings(s),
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
  s.main_window.reset();
  EXPECT_EQ(serialize_shell_settings(s),
            "{\n  \"autostart\": true,\n  \"update_channel\": \"stable\",\n  \"main_window\": null\n}");
  // What is written reads back the same.
  s.update_channel = "beta";
  s.main_window = WindowGeometry{0.1, 0.2, 1024.25, 640, false};
  auto back = parse_shell_settings(serialize_shell_settings(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->update_channel, "beta");
  EXPECT_EQ(*back->main_window, *s.main_window);
}

TEST(ShellSettingsFile, LoadGivesDefaultsOnMissingOrUnreadableFile) {
  TempDir dir;
  auto s = load_shell_settings(dir.path() / "missing" / "shell.json");
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(s.update_channel, "stable");
  EXPECT_FALSE(s.main_window);
  // A directory where the file should be.
  std::filesystem::create_directories(dir.path() / "shell.json");
  EXPECT_TRUE(load_shell_settings(dir.path() / "shell.json").autostart);
  EXPECT_TRUE(load_shell_settings(std::nullopt).autostart);
}

TEST(ShellSettingsFile, WriteIsAtomicPrivateAndLeavesNoTempFiles) {
  TempDir dir;
  auto path = dir.path() / "conf" / "shell.json";
  ShellSettings s;
  s.autostart = false;
  write_shell_settings_file(path, s);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The configuration directory is private, like the log directory.
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(load_shell_settings(path).autostart);

  s.update_channel = "beta";
  write_shell_settings_file(path, s);
  EXPECT_EQ(load_shell_settings(path).update_channel, "beta");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(ShellSettingsFile, FailedWriteLeavesNoHalfWrittenFile) {
  TempDir dir;
  // The rename cannot replace a directory: the write fails as a whole and its
  // temporary file is removed again.
  auto path = dir.path() / "shell.json";
  std::filesystem::create_directories(path / "occupied");
  write_shell_settings_file(path, ShellSettings{});
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  if (geteuid() == 0) return;  // root ignores directory permissions
  std::filesystem::remove_all(path);
  ShellSettings s;
  s.update_channel = "beta";
  write_shell_settings_file(path, s);
  chmod(dir.path().c_str(), 0500);
  s.update_channel = "stable";
  write_shell_settings_file(path, s);
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(load_shell_settings(path).update_channel, "beta");
}

TEST(ShellSettingsFile, ReplacingTheFileNeverTruncatesItInPlace) {
  // A reader holding the old file keeps complete old contents while a new
  // version is written: the new text goes to a new inode.
  TempDir dir;
  auto path = dir.path() / "shell.json";
  ShellSettings s;
  s.update_channel = "beta";
  write_shell_settings_file(path, s);
  std::ifstream old(path);
  s.update_channel = "stable";
  write_shell_settings_file(path, s);
  std::stringstream buf;
  buf << old.rdbuf();
  EXPECT_EQ(parse_shell_settings(buf.str())->update_channel, "beta");
}

class GeometryTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.emplace(); }
  AppFixture& f() { return *fixture_; }
  std::optional<AppFixture> fixture_;
};

struct RestoreCase {
  const char* name;
  WindowGeometry saved;
  bool restored;
  double width;
  double height;
};

TEST_F(GeometryTest, RestoreFollowsTheMonitorRules) {
  // One monitor at (0,0) of 1440 x 900 logical pixels at scale 2.
  f().platform.monitor_list = std::vector<platform::Monitor>{{{0, 0}, {2880, 1800}, 2.0}};
  const RestoreCase cases[] = {
      {"on screen", {10, 20, 1300, 900, false}, true, 1300, 900},
      {"small size grows to the minimum", {10, 20, 800, 500, false}, true, 1024, 640},
      {"80 px left of the edge", {-80, 20, 1300, 900, false}, false, 1280, 800},
      {"79 px left of the edge", {-79, 20, 1300, 900, false}, true, 1300, 900},
      {"in the bottom 80 px", {10, 820, 1300, 900, false}, false, 1280, 800},
      {"10 px above the top", {10, -10, 1300, 900, false}, true, 1300, 900},
      {"11 px above the top", {10, -11, 1300, 900, false}, false, 1280, 800},
      {"past the right edge", {1360, 20, 1300, 900, false}, false, 1280, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f().shell().main_geometry.set(c.saved);
    RestoredGeometry r = restore_main_geometry(f().app);
    EXPECT_EQ(r.position.has_value(), c.restored);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    if (c.restored) {
      EXPECT_EQ(r.position->first, c.saved.x);
      EXPECT_EQ(r.position->second, c.saved.y);
    }
  }
}

TEST_F(GeometryTest, RestoreFallsBackWithoutMonitorsOrGeometry) {
  f().shell().main_geometry.set(std::nullopt);
  EXPECT_FALSE(restore_main_geometry(f().app).position);
  f().shell().main_geometry.set(WindowGeometry{10, 20, 1300, 900, true});
  f().platform.monitor_list = std::nullopt;
  auto r = restore_main_geometry(f().app);
  EXPECT_FALSE(r.position);
  EXPECT_FALSE(r.maximized);
  EXPECT_EQ(r.width, 1280);
  // A second monitor to the right is found.
  f().platform.monitor_list =
      std::vector<platform::Monitor>{{{0, 0}, {1920, 1080}, 1.0}, {{1920, 0}, {2560, 1440}, 1.0}};
  f().shell().main_geometry.set(WindowGeometry{2500, 100, 1300, 900, true});
  r = restore_main_geometry(f().app);
  ASSERT_TRUE(r.position);
  EXPECT_TRUE(r.maximized);
}

TEST_F(GeometryTest, MovingRecordsLogicalGeometryAndMaximizedKeepsTheFrame) {
  auto w = f().make_window("main");
  w->state().visible = true;
  w->state().scale = 2.0;
  w->state().position = platform::PhysicalPosition{200, 100};
  w->state().size = platform::PhysicalSize{2600, 1800};
  platform::WindowEvent moved{platform::WindowEventKind::Moved};
  on_window_event(f().app, *w, moved);
  EXPECT_EQ(*f().shell().main_geometry.get(), (WindowGeometry{100, 50, 1300, 900, false}));

  // Maximised: only the flag changes.
  w->state().maximized = true;
  w->state().position = platform::PhysicalPosition{0, 0};
  on_window_event(f().app, *w, moved);
  EXPECT_EQ(*f().shell().main_geometry.get(), (WindowGeometry{100, 50, 1300, 900, true}));

  // Un-maximising records the normal frame again.
  w->state().maximized = false;
  w->state().position = platform::PhysicalPosition{400, 400};
  on_window_event(f().app, *w, moved);
  EXPECT_EQ(*f().shell().main_geometry.get(), (WindowGeometry{200, 200, 1300, 900, false}));

  // Minimised or hidden windows record nothing.
  w->state().minimized = true;
  w->state().position = platform::PhysicalPosition{0, 0};
  on_window_event(f().app, *w, moved);
  w->state().minimized = false;
  w->state().visible = false;
  on_window_event(f().app, *w, moved);
  EXPECT_EQ(f().shell().main_geometry.get()->x, 200);

  // A failing scale question counts as 1.0; a failing size records nothing.
  w->state().visible = true;
  w->state().scale = std::nullopt;
  on_window_event(f().app, *w, moved);
  EXPECT_EQ(f().shell().main_geometry.get()->x, 0);
  w->state().size = std::nullopt;
  w->state().position = platform::PhysicalPosition{10, 10};
  on_window_event(f().app, *w, moved);
  EXPECT_EQ(f().shell().main_geometry.get()->x, 0);
}

TEST_F(GeometryTest, CloseHidesAndSavesOnlyWhenChanged) {
  auto w = f().make_window("main");
  w->state().visible = true;
  w->state().position = platform::PhysicalPosition{30, 40};
  w->state().size = platform::PhysicalSize{1100, 700};
  platform::WindowEvent moved{platform::WindowEventKind::Moved};
  on_window_event(f().app, *w, moved);

  bool prevent = false;
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested, &prevent};
  on_window_event(f().app, *w, close);
  EXPECT_TRUE(prevent);
  EXPECT_FALSE(*w->is_visible());
  auto path = *shell_settings_path(f().app);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(*load_shell_settings(path).main_window, (WindowGeometry{30, 40, 1100, 700, false}));

  // A second close without a move does not write again.
  std::filesystem::remove(path);
  on_window_event(f().app, *w, close);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Window "local" only hides.
  auto local = f().make_window("local");
  local->state().visible = true;
  prevent = false;
  on_window_event(f().app, *local, close);
  EXPECT_TRUE(prevent);
  EXPECT_FALSE(*local->is_visible());
}

}  // namespace
}  // namespace qlm
