#include "platform/xdg_autostart.h"
#include "../support/wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

namespace qlm::platform {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qlm-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  std::string root;
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  XdgAutostart autostart("/opt/qlm/quillmarsh-helper", root + "/config");
  const std::string path = root + "/config/autostart/com.quillmarsh.helper.desktop";
  EXPECT_EQ(autostart.entry_path(), path);

  auto off = autostart.is_enabled();
  ASSERT_TRUE(off.ok()) << off.error.message;
  EXPECT_FALSE(*off.value);

  auto on = autostart.enable();
  ASSERT_TRUE(on.ok()) << on.error.message;
  EXPECT_TRUE(*on.value);
  EXPECT_EQ(read_file(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=溪石舟\n"
            "Exec=\"/opt/qlm/quillmarsh-helper\" --hidden\n"
            "X-GNOME-Autostart-enabled=true\n"
            "Terminal=false\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(root + "/config/autostart"), std::vector<std::string>{"com.quillmarsh.helper.desktop"});
  EXPECT_TRUE(*autostart.is_enabled().value);

  auto disabled = autostart.disable();
  ASSERT_TRUE(disabled.ok()) << disabled.error.message;
  EXPECT_FALSE(*disabled.value);
  EXPECT_FALSE(*autostart.is_enabled().value);
  EXPECT_TRUE(autostart.disable().ok());  // already gone
}

TEST_F(XdgAutostartTest, HiddenEntryCountsAsOffUntilEnabledAgain) {
  XdgAutostart autostart("/usr/bin/qlm", root);
  ASSERT_EQ(mkdir((root + "/autostart").c_str(), 0755), 0);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action x]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const auto& [text, enabled] : cases) {
    write_file(autostart.entry_path(), text);
    auto r = autostart.is_enabled();
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(*r.value, enabled) << text;
  }
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled().value);
  EXPECT_EQ(read_file(autostart.entry_path()).find("Hidden"), std::string::npos);
}

TEST_F(XdgAutostartTest, ErrorsCarryTheSystemText) {
  // The configuration home is a file: no directory can be made under it.
  write_file(root + "/file", "x");
  XdgAutostart blocked("/usr/bin/qlm", root + "/file");
  auto r = blocked.enable();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.message.find("Not a directory"), std::string::npos) << r.error.message;

  // The entry's name is taken by a directory with content.
  XdgAutostart odd("/usr/bin/qlm", root);
  ASSERT_EQ(mkdir((root + "/autostart").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(odd.entry_path().c_str(), 0755), 0);
  write_file(odd.entry_path() + "/inner", "x");
  auto q = odd.is_enabled();
  ASSERT_FALSE(q.ok());
  EXPECT_NE(q.error.message.find("Is a directory"), std::string::npos) << q.error.message;
  auto d = odd.disable();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error.message.find(odd.entry_path()), std::string::npos) << d.error.message;
  auto e = odd.enable();
  ASSERT_FALSE(e.ok());
  // No temporary file is left behind.
  EXPECT_EQ(entries(root + "/autostart"), std::vector<std::string>{"com.quillmarsh.helper.desktop"});
}

// Read at every start: what is not a plain file is an error, never a hang.
TEST_F(XdgAutostartTest, EntryThatIsNotAPlainFileIsAnError) {
  XdgAutostart autostart("/usr/bin/qlm", root);
  ASSERT_EQ(mkdir((root + "/autostart").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(autostart.entry_path().c_str(), 0600), 0);
  auto r = std::async(std::launch::async, [&] { return autostart.is_enabled(); });
  if (r.wait_for(qlm::test::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "a FIFO as the entry hangs the check";
    int fd = open(autostart.entry_path().c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }
  auto q = r.get();
  EXPECT_FALSE(q.ok());
  EXPECT_NE(q.error.message.find(autostart.entry_path()), std::string::npos) << q.error.message;

  // Through a link, a plain file still counts.
  unlink(autostart.entry_path().c_str());
  write_file(root + "/kept.desktop", "[Desktop Entry]\nType=Application\n");
  ASSERT_EQ(symlink((root + "/kept.desktop").c_str(), autostart.entry_path().c_str()), 0);
  auto linked = autostart.is_enabled();
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(*linked.value);
}

TEST(XdgAutostartExec, ArgumentsAreQuotedForTheDesktopEntryFormat) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/qlm", R"("/usr/bin/qlm")"},
      {"/home/a b/qlm", R"("/home/a b/qlm")"},
      {"/x/\"q\"", R"("/x/\\"q\\"")"},
      {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {"/x\\y", R"("/x\\\\y")"},
      {"/x/100%", R"("/x/100%%")"},
      {"/x/溪石舟", R"("/x/溪石舟")"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(XdgAutostart::quote_exec_arg(arg), quoted) << arg;
}

TEST(XdgAutostartExec, ConfigHomeFollowsXdgRules) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(XdgAutostart::default_config_home(), "/cfg");
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(XdgAutostart::default_config_home(), "/home/someone/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(XdgAutostart::default_config_home(), "/home/someone/.config");

  if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

TEST(XdgAutostartExec, CurrentExecutableIsAbsolute) {
  std::string exe = XdgAutostart::current_executable();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  EXPECT_EQ(access(exe.c_str(), X_OK), 0);
}

}  // namespace
}  // namespace qlm::platform
