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
