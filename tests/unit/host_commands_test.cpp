// The host commands of window "local" through the dispatcher, on the fake
// platform: version and launch at login, the update channel, revealing the
// core's archives and the pending route.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "test_support.h"
#include "windows/reveal.h"
#include "windows/windows.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// Page URL the calls claim to come from, for window "local".
const std::string kLocalPage = "qlm://localhost/index.html";

class HostCommands : public ::testing::Test {
 protected:
  // A zero wait means only commands answered synchronously count. A missing answer becomes a
  // failure so callers can still format it.
  platform::IpcAnswer call(const std::string& command, platform::Json args = platform::Json::object()) {
    auto answer = call_page(f.app, "local", kLocalPage, command, std::move(args), std::chrono::milliseconds(0));
    EXPECT_TRUE(answer) << command << " did not answer at once";
    return answer.value_or(platform::IpcAnswer::failure("no answer"));
  }
  static std::string text(const platform::IpcAnswer& a) {
    const auto& j = std::get<platform::Json>(a.value);
    // ok/error prefix, then string values bare and anything else as compact JSON; for example,
    // null gives "ok:null" and true gives "ok:true".
    return (a.ok ? "ok:" : "error:") + (j.is_string() ? j.get<std::string>() : j.dump());
  }
  std::string file_text() {
    // Reads the settings file itself, to check what was written to disk rather than what is held
    // in memory.
    std::ifstream in(*f.sys().settings.file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  AppFixture f;
  // Refers into f's fake platform; f is declared first, so it exists when this reference binds.
  platform::FakeAutostart& autostart = f.platform.autostart_impl;
};

TEST_F(HostCommands, ShellInfoReportsTheLoginItemAsItIsNow) {
  EXPECT_EQ(text(call("shell_info")),
            std::string(R"(ok:{"version":")") + QLM_PROJECT_VERSION +
                R"(","os":"linux","autostart":false,"update_channel":"stable"})");
  autostart.enabled = true;
  EXPECT_EQ(std::get<platform::Json>(call("shell_info").value)["autostart"], true);
  // A question that fails counts as no login item.
  autostart.query_error = "unreadable";
  EXPECT_EQ(std::get<platform::Json>(call("shell_info").value)["autostart"], false);
  // What shell.json holds is reported as it is, even a hand-edited channel.
  f.sys().settings.modify([](settings::Settings& s) {
    s.update_channel = "nightly";
    return false;
  });
  EXPECT_EQ(std::get<platform::Json>(call("shell_info").value)["update_channel"], "nightly");
}

TEST_F(HostCommands, SetAutostartKeepsTheChoiceAndReportsTheLoginItem) {
  struct Case {
    const char* what;
    bool enabled;
    std::optional<std::string> enable_error, disable_error, query_error;
    const char* answer;
    bool item_after;
  } cases[] = {
      {"on", true, {}, {}, {}, "ok:true", true},
      {"off", false, {}, {}, {}, "ok:false", false},
      {"on, the item cannot be written", true, "read-only", {}, {}, "error:没能修改开机启动设置", false},
      {"off, the item cannot be removed", false, {}, "read-only", {}, "error:没能修改开机启动设置", true},
      {"on, the question fails afterwards", true, {}, {}, "unreadable", "ok:true", true},
      {"off, the question fails afterwards", false, {}, {}, "unreadable", "ok:false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the opposite state, so a command that did nothing would be visible.
    autostart.enabled = !c.enabled;
    autostart.enable_error = c.enable_error;
    autostart.disable_error = c.disable_error;
    autostart.query_error = c.query_error;
    EXPECT_EQ(text(call("set_autostart", {{"enabled", c.enabled}})), c.answer);
    EXPECT_EQ(autostart.enabled, c.item_after);
    // The choice stands in memory and in the file, whatever the login item did.
    EXPECT_EQ(f.sys().settings.copy().autostart, c.enabled);
    EXPECT_EQ(settings::parse(file_text())->autostart, c.enabled);
    // shell_info shows the login item itself, not the request.
    autostart.query_error.reset();
    EXPECT_EQ(std::get<platform::Json>(call("shell_info").value)["autostart"], c.item_after);
  }
  // A non-boolean value is refused; rfind at position 0 checks that the text starts with "error:".
  EXPECT_EQ(text(call("set_autostart", {{"enabled", "yes"}})).rfind("error:", 0), 0u);
}

TEST_F(HostCommands, SetUpdateChannelTakesOnlyTheTwoChannelsByteForByte) {
  EXPECT_EQ(text(call("set_update_channel", {{"channel", "beta"}})), "ok:null");
  EXPECT_EQ(f.sys().settings.copy().update_channel, "beta");
  EXPECT_EQ(settings::parse(file_text())->update_channel, "beta");
  const std::string written = file_text();
  for (const char* bad : {"Beta", " beta", "beta ", "BETA", "stable\n", "", "nightly"}) {
    EXPECT_EQ(text(call("set_update_channel", {{"channel", bad}})), "error:无效的更新渠道") << bad;
  }
  // Built with length 5 so the embedded NUL is part of the value and must not be cut off before
  // comparison.
  EXPECT_EQ(text(call("set_update_channel", {{"channel", std::string("beta\0", 5)}})), "error:无效的更新渠道");
  EXPECT_EQ(f.sys().settings.copy().update_channel, "beta");
  // Refused values leave the file byte-for-byte as it was.
  EXPECT_EQ(file_text(), written);
  EXPECT_EQ(text(call("set_update_channel", {{"channel", "stable"}})), "ok:null");
  EXPECT_EQ(std::get<platform::Json>(call("shell_info").value)["update_channel"], "stable");
}

TEST_F(HostCommands, TakePendingRouteEmptiesIt) {
  EXPECT_EQ(text(call("take_pending_route")), "ok:null");
  f.windows().local_route.set("/accounts/abc");
  EXPECT_EQ(text(call("take_pending_route")), "ok:/accounts/abc");
  EXPECT_EQ(text(call("take_pending_route")), "ok:null");
}

// x.zip is a directory. The other names are regular files holding "PK". Around them are links to a
// file, a directory and nothing, plus a FIFO, so each kind of entry is tested.
class RevealFile : public HostCommands {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "x.zip");
    fs::create_directories(dir / "sub");
    for (const char* name : {"report.zip", "A.ZIP", "report.Zip", ".zip", "..zip", "a.tar.zip", "notes.zip.txt",
                             "zip", "report.", "名单 2024.zip"})
      std::ofstream(dir / name) << "PK";
    fs::create_symlink(dir / "report.zip", dir / "link.zip");
    fs::create_symlink(dir / "report.zip", dir / "sub" / "link-to-zip");
    fs::create_symlink(dir / "missing.zip", dir / "dangling.zip");
    fs::create_symlink(dir / "x.zip", dir / "dirlink.zip");
    ASSERT_EQ(mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  }

  TempDir tmp;
  fs::path dir = tmp.path();
};

TEST_F(RevealFile, OnlyExistingZipFilesAreRevealed) {
  struct Case {
    std::string path;
    bool revealed;
  } cases[] = {
      {(dir / "report.zip").string(), true},
      {(dir / "名单 2024.zip").string(), true},
      {(dir / "a.tar.zip").string(), true},
      {(dir / "..zip").string(), true},  // the name has a second "."
      {(dir / "link.zip").string(), true},       // a link to a zip
      {(dir / "sub" / ".." / "report.zip").string(), true},
      {(dir / "A.ZIP").string(), false},         // case-sensitive
      {(dir / "report.Zip").string(), false},
      {(dir / ".zip").string(), false},          // a leading dot is no extension
      {(dir / "zip").string(), false},
      {(dir / "report.").string(), false},
      {(dir / "notes.zip.txt").string(), false},
      {(dir / "x.zip").string(), false},         // a directory
      {(dir / "dirlink.zip").string(), false},   // a link to a directory
      {(dir / "dangling.zip").string(), false},
      {(dir / "pipe.zip").string(), false},
      {(dir / "missing.zip").string(), false},
      {(dir / "sub" / "link-to-zip").string(), false},  // the link's own name counts
      {(dir / "report.zip").string() + "/", false},
      {(dir / "report.zip").string() + std::string("\0.zip", 5), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    f.platform.revealed.clear();
    // Refusals are answered at once; an accepted path gets no immediate answer.
    auto answer = call_page(f.app, "local", kLocalPage, "reveal_file", {{"path", c.path}}, std::chrono::milliseconds(0));
    if (!c.revealed) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(text(*answer), "error:找不到这个文件");
      EXPECT_TRUE(f.platform.revealed.empty());
      continue;
    }
    // Answered once the file manager has taken it, not before.
    EXPECT_FALSE(answer);
    // The path goes to the file manager as given, not resolved; "sub/../report.zip" stays in that
    // form.
    EXPECT_EQ(f.platform.revealed, std::vector<std::string>{c.path});
  }
}

TEST_F(RevealFile, AnswersWhatTheDesktopDid) {
  const std::string path = (dir / "report.zip").string();
  for (bool works : {true, false}) {
    f.platform.reveal_works = works;
    std::optional<platform::IpcAnswer> got;
    platform::IpcRequest req{"local", "local", kLocalPage, "reveal_file", {{"path", path}}, false};
    handle_ipc(f.app, req, [&got](platform::IpcAnswer a) { got = std::move(a); });
    // Nothing is answered until the fake platform runs its queued work in pump().
    EXPECT_FALSE(got);
    f.platform.pump();
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), works ? "ok:null" : "error:没能打开所在文件夹");
  }
}

TEST_F(RevealFile, RelativePathsStartAtTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // Relative paths are joined to the working directory without being normalized. The directory is
  // restored before any expectation so later tests are unaffected.
  fs::current_path(dir / "sub");
  auto in_sub = windows::revealable_zip("../report.zip");
  auto missing = windows::revealable_zip("report.zip");
  fs::current_path(before);
  EXPECT_EQ(in_sub, (dir / "sub" / ".." / "report.zip").string());
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace qlm
