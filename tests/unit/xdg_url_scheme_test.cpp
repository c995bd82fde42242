// The user's desktop entry that sends links of the application's scheme to
// its executable.
#include "platform/xdg_url_scheme.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qlm::platform {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UrlSchemeEntry, NamesTheQuotedExecutableWithTheLinkAsItsArgument) {
  EXPECT_EQ(url_scheme_entry("/opt/My Apps/quill$marsh 100%", {"quillmarsh"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=溪石舟\n"
            "Exec=\"/opt/My Apps/quill\\\\$marsh 100%%\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/quillmarsh;\n");
}

TEST(UrlSchemeEntry, IsWrittenOnceAndAgainWhenTheExecutableMoves) {
  TempDir dir;
  const std::string home = (dir.path() / "data").string();
  const auto entry = dir.path() / "data" / "applications" / kDesktopEntryName;

  auto first = install_url_scheme_entry(home, "/opt/a/quillmarsh-helper", {"quillmarsh"});
  ASSERT_TRUE(first.ok()) << first.error.message;
  EXPECT_TRUE(*first.value);
  EXPECT_EQ(read_file(entry), url_scheme_entry("/opt/a/quillmarsh-helper", {"quillmarsh"}));
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto same = install_url_scheme_entry(home, "/opt/a/quillmarsh-helper", {"quillmarsh"});
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same.value);

  auto moved = install_url_scheme_entry(home, "/opt/b/quillmarsh-helper", {"quillmarsh"});
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved.value);
  EXPECT_EQ(read_file(entry), url_scheme_entry("/opt/b/quillmarsh-helper", {"quillmarsh"}));
}

TEST(UrlSchemeEntry, RefusesWhatWouldWriteAWrongEntry) {
  TempDir dir;
  const std::string home = (dir.path() / "data").string();
  std::filesystem::create_directories(home);
  std::ofstream(home + "/applications") << "a file where the folder goes";
  const struct {
    std::string home;
    std::string exec;
    std::vector<std::string> schemes;
  } cases[] = {
      {(dir.path() / "other").string(), "quillmarsh-helper", {"quillmarsh"}},
      {(dir.path() / "other").string(), "", {"quillmarsh"}},
      {(dir.path() / "other").string(), "/opt/a/q", {}},
      {(dir.path() / "other").string(), "/opt/a/q", {"QuillMarsh"}},
      {(dir.path() / "other").string(), "/opt/a/q", {"quillmarsh;\nExec=/bin/evil"}},
      {(dir.path() / "other").string(), "/opt/a/q", {"1x"}},
      {home, "/opt/a/q", {"quillmarsh"}},
  };
  for (const auto& c : cases) {
    auto r = install_url_scheme_entry(c.home, c.exec, c.schemes);
    EXPECT_FALSE(r.ok()) << c.exec << " " << (c.schemes.empty() ? "" : c.schemes[0]);
    EXPECT_FALSE(r.error.message.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other"));
}

// An installed copy writes the launcher the install wrote (shown in the
// menu, Exec through `current`, the link as its argument); a copy a package
// put in place writes nothing that would hide the package's entry; any other
// copy writes the hidden entry for links.
TEST(UrlSchemeEntry, AnInstalledCopyKeepsTheLauncherAndAPackagedOneIsNotHidden) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(dir.path()) / "lib" / "quillmarsh-helper";
  for (const char* version : {"0.3.6", "0.4.0"}) {
    fs::create_directories(root / version);
    std::ofstream(root / version / "quillmarsh-helper") << "exe";
  }
  fs::create_directory_symlink("0.3.6", root / "current");
  fs::create_directory_symlink("0.4.0", root / ".trial");
  fs::create_directories(dir.path() / "build" / "bin");
  const std::string packaged = (dir.path() / "usr" / "share").string();
  fs::create_directories(packaged + "/applications");
  std::ofstream(packaged + "/applications/" + kDesktopEntryName) << "[Desktop Entry]\n";
  const std::string unpackaged = (dir.path() / "none").string();
  const std::string current = (root / "current" / "quillmarsh-helper").string();

  const struct {
    const char* what;
    fs::path exe;
    std::vector<std::string> system_dirs;
    std::optional<EntryKind> kind;
  } cases[] = {
      {"the version in use", root / "0.3.6" / "quillmarsh-helper", {unpackaged}, EntryKind::Launcher},
      {"the version on trial", root / "0.4.0" / "quillmarsh-helper", {unpackaged}, EntryKind::Launcher},
      {"a user install beside a package", root / "0.3.6" / "quillmarsh-helper", {packaged}, EntryKind::Launcher},
      {"a build directory", dir.path() / "build" / "bin" / "quillmarsh-helper", {unpackaged}, EntryKind::LinksOnly},
      {"beside a package's entry", dir.path() / "build" / "bin" / "quillmarsh-helper", {unpackaged, packaged},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(entry_kind_for(c.exe.string(), c.system_dirs), c.kind);
  }

  const std::string home = (dir.path() / "data").string();
  auto written = install_url_scheme_entry(home, current, {"quillmarsh"}, EntryKind::Launcher);
  ASSERT_TRUE(written.ok()) << written.error.message;
  const std::string text = read_file(dir.path() / "data" / "applications" / kDesktopEntryName);
  EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;
  const std::vector<std::string> lines = {"[Desktop Entry]\n", "\nName=溪石舟\n", "\nExec=\"" + current + "\" %u\n",
                                          "\nIcon=com.quillmarsh.helper\n", "\nStartupWMClass=Quillmarsh-helper\n",
                                          "\nMimeType=x-scheme-handler/quillmarsh;\n"};
  for (const auto& line : lines)
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

TEST(UrlSchemeEntry, SystemDataDirsFollowXdgRules) {
  {
    ScopedEnv dirs("XDG_DATA_DIRS", std::string("/opt/share::relative/share:/usr/share/"));
    EXPECT_EQ(system_data_dirs(), (std::vector<std::string>{"/opt/share", "/usr/share/"}));
  }
  for (const std::optional<std::string>& unusable : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv dirs("XDG_DATA_DIRS", unusable);
    EXPECT_EQ(system_data_dirs(), (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
  }
}

TEST(UrlSchemeEntry, DataHomeFollowsXdgRules) {
  ScopedEnv home("HOME", std::string("/home/someone"));
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::string("/data"));
    EXPECT_EQ(default_data_home(), "/data");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::string("relative/data"));
    EXPECT_EQ(default_data_home(), "/home/someone/.local/share");
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(default_data_home(), "/home/someone/.local/share");
}

}  // namespace
}  // namespace qlm::platform
