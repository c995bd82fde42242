/*
 * Tests the download path end to end: deriving a file name from a suggestion or a URL and cutting
 * it to character and byte limits, numbering it and finding a free one in a folder, placing a
 * staged file without replacing anything, and locating the Downloads and private temporary
 * folders. The Downloads tests act as the engine. They call on_request to get a staging path,
 * write the file there, then call on_finished, on_progress or cancel_stalled. They check the
 * folder contents and the title|body notices collected through DownloadsEnv. Stall tests swap in
 * TestClock so time moves only on advance. The last test seeds stale staging directories and
 * checks which ones remove_stale_staging deletes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "downloads/downloads.h"
#include "downloads/folders.h"
#include "downloads/naming.h"
#include "test_support.h"
#include "../support/wait.h"

namespace qlm::downloads {
namespace {

namespace fs = std::filesystem;

// Builds names of known length; for example, repeat("报", 66) is 66 characters and 198 bytes, since
// each of those characters is three bytes in UTF-8.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it; binary mode writes the bytes unchanged.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads every byte; a file that cannot be opened gives an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  // Only the top level, and names rather than paths; a set makes comparisons independent of
  // directory order.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Last changed an hour ago (a link itself, not what it names).
void age(const fs::path& p) {
  // Element 0 is the access time and element 1 the modification time; both are set to now minus
  // 3600 seconds.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW stamps a link itself, so aging a link never touches its target; the ASSERT
  // returns from this helper only, not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A steady clock that moves only when told, from any thread.
class TestClock {
 public:
  // The time is a fixed start plus the counted milliseconds; the count is atomic because the stall
  // watcher thread reads it while the test thread advances it.
  std::chrono::steady_clock::time_point now() const { return start_ + std::chrono::milliseconds(ms_.load()); }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ms_{0};
};

TEST(DownloadName, FromTheSuggestionOrTheUrl) {
  struct Case {
    std::string suggested, url, expected;
  } cases[] = {
      {"report.pdf", "https://c.example/x/y", "report.pdf"},
      {".hidden", "https://c.example/", "hidden"},
      {"...tar.gz", "https://c.example/", "tar.gz"},
      {"a<b>:c.txt", "https://c.example/", "abc.txt"},
      {"<>:\"|?*..", "https://c.example/a.txt", kDefaultName},
      {" \t . \u3000", "https://c.example/a.txt", kDefaultName},
      {"dir/sub\\name.txt", "https://c.example/", "name.txt"},
      {"../../etc/passwd", "https://c.example/", "passwd"},
      {"  名单 2024.xlsx\u3000", "https://c.example/", "名单 2024.xlsx"},
      // Control characters, C0, DEL and C1 alike (U+0085 among them).
      {std::string("a\x01" "b\x7f" "c\xc2\x85" "d\xc2\x9f.txt"), "https://c.example/", "abcd.txt"},
      // Characters just outside the removed ranges stay.
      {"\u00a0x\u00a1.txt", "https://c.example/", "x\u00a1.txt"},
      // No usable suggestion: the URL's last path segment as it stands.
      {"", "https://c.example/files/report%202024.pdf?v=2#top", "report%202024.pdf"},
      {"\xff\xfe.pdf", "https://c.example/files/b.txt", "b.txt"},
      {"", "https://c.example/files/", kDefaultName},
      {"", "https://c.example", kDefaultName},
      {"", "data:text/plain,hello", kDefaultName},
      {"", "blob:https://c.example/0d6a", kDefaultName},
      {"", "not a url", kDefaultName},
  };
  for (const auto& c : cases) {
    // Puts the inputs into any failure reported from this loop pass, since every case shares one
    // EXPECT.
    SCOPED_TRACE(c.suggested + " | " + c.url);
    EXPECT_EQ(download_name(c.suggested, c.url), c.expected);
  }
}

// Limits here are 120 characters and 200 bytes. The third case gives a worked cut: "a" plus 70
// three-byte characters is 211 bytes. A cut at byte 200 lands one byte into the 67th character, so
// it steps back to 199 bytes, keeping "a" plus 66 characters. Sixty emoji are 240 bytes; 50 of
// them are exactly 200.
TEST(DownloadName, CutToCharactersAndBytesOnABoundary) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      // 120 characters, the extension counted.
      {repeat("a", 116) + ".pdf", repeat("a", 116) + ".pdf"},
      // 120 characters of three bytes would be 360 bytes: 66 fit in 200.
      {repeat("报", 200), repeat("报", 66)},
      // One byte first: the cut falls inside a character and steps back.
      {"a" + repeat("报", 70), "a" + repeat("报", 66)},
      // Four-byte characters: exactly 200 bytes.
      {repeat("😀", 60), repeat("😀", 50)},
  };
  for (const auto& c : cases) {
    const std::string got = download_name(c.name, "https://c.example/");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got, c.expected);
    // These bounds hold for every case, so a wrong expected string in the table cannot hide an
    // over-long or broken result.
    EXPECT_LE(got.size(), kMaxNameBytes);
    EXPECT_LE(count_scalars(got), kMaxNameChars);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// The cut falls only on the stem. 196 a's plus ".pdf" is 200 characters and becomes 116 plus 4 =
// 120. Two-byte é hits the byte limit first: 98 * 2 + 4 = 200 bytes. A two-part extension of 7
// characters leaves 113. A dot-file first loses its leading dot. ".tar.gz" followed by 200 z's
// then has ".gzzz…" as its tail, which is too long to be an extension, so it is cut as a whole: 6
// + 114 = 120.
TEST(DownloadName, ALongNameIsCutInTheStemAndKeepsItsExtension) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {repeat("a", 196) + ".pdf", repeat("a", 116) + ".pdf"},
      {repeat("é", 100) + ".txt", repeat("é", 98) + ".txt"},
      // Three-byte characters: the bytes run out first (65 * 3 + 5 = 200).
      {repeat("报", 100) + ".xlsx", repeat("报", 65) + ".xlsx"},
      // The cut steps back to the start of a character.
      {"a" + repeat("报", 70) + ".pdf", "a" + repeat("报", 65) + ".pdf"},
      {repeat("😀", 60) + ".txt", repeat("😀", 49) + ".txt"},
      // An extension of two parts.
      {repeat("a", 200) + ".tar.gz", repeat("a", 113) + ".tar.gz"},
      {repeat("a", 200) + ".TAR.XZ", repeat("a", 113) + ".TAR.XZ"},
      // Too long after the dot to be an extension: cut as a whole.
      {"a." + repeat("b", 300), "a." + repeat("b", 118)},
      // Nor are words after a full stop.
      {repeat("a", 150) + ". see notes", repeat("a", 120)},
      // No extension.
      {repeat("报", 300), repeat("报", 66)},
      // A dot-file loses its leading dot, then keeps its extension.
      {"." + repeat("a", 200) + ".conf", repeat("a", 115) + ".conf"},
      // All extension: without its leading dot it is a name of its own.
      {"." + repeat("a", 200), repeat("a", 120)},
      {".tar.gz" + repeat("z", 200), "tar.gz" + repeat("z", 114)},
  };
  for (const auto& c : cases) {
    const std::string got = download_name(c.name, "https://c.example/");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), kMaxNameBytes);
    EXPECT_LE(count_scalars(got), kMaxNameChars);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(DownloadName, NumberedCandidatesKeepTheExtension) {
  struct Case {
    const char* name;
    int n;
    const char* expected;
  } cases[] = {
      {"report.pdf", 0, "report.pdf"},          {"report.pdf", 1, "report (1).pdf"},
      {"report.final.pdf", 2, "report.final (2).pdf"}, {"README", 999, "README (999)"},
      {".profile", 3, ".profile (3)"},          {"archive.", 4, "archive (4)."},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
}

// Each test gets a fresh temporary folder; free() defaults the reservation predicate to nullptr,
// which the first check shows is treated as no names reserved.
class Folder : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir() const { return tmp.path(); }
  std::optional<std::string> free(const std::string& name,
                                  const std::function<bool(const std::string&)>& reserved = nullptr) {
    return free_name(dir(), name, reserved);
  }
};

// The number climbs past every existing entry, whether file, dangling link or directory, and then
// past any name the predicate reports as reserved.
TEST_F(Folder, FreeNameCountsEveryKindOfEntryAndReservationAsTaken) {
  EXPECT_EQ(free("report.pdf"), "report.pdf");
  write(dir() / "report.pdf", "1");
  write(dir() / "report (1).pdf", "2");
  EXPECT_EQ(free("report.pdf"), "report (2).pdf");
  // A dangling link is taken: nothing is ever written through one.
  ASSERT_EQ(symlink((dir() / "nowhere").c_str(), (dir() / "report (2).pdf").c_str()), 0);
  // So is a directory.
  fs::create_directory(dir() / "report (3).pdf");
  EXPECT_EQ(free("report.pdf"), "report (4).pdf");
  // Names that running downloads hold.
  EXPECT_EQ(free("report.pdf", [](const std::string& n) { return n == "report (4).pdf"; }), "report (5).pdf");
  // free_name only looks: the dangling link's target is never created.
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
}

// Writing numbers 1 through kMaxNumbered - 1 leaves only "(999)" free, so 999 is the last numbered
// candidate tried; once it is reserved or taken, nullopt is returned.
TEST_F(Folder, NoFreeNameWhenAllCandidatesAreTaken) {
  write(dir() / "x.bin", "");
  for (int n = 1; n < kMaxNumbered; ++n) write(dir() / numbered_name("x.bin", n), "");
  EXPECT_EQ(free("x.bin"), "x (999).bin");
  EXPECT_EQ(free("x.bin", [](const std::string& n) { return n == "x (999).bin"; }), std::nullopt);
  write(dir() / "x (999).bin", "");
  EXPECT_EQ(free("x.bin"), std::nullopt);
}

// place_file takes the staged file, the folder, the original name, the name chosen at request
// time, the reservation predicate and whether to place by hard link or by create-and-rename. It
// returns the name actually used; both strategies must keep every existing entry.
TEST_F(Folder, PlacingNeverReplacesAnythingEitherWay) {
  for (bool hard_links : {true, false}) {
    SCOPED_TRACE(hard_links ? "link" : "create and rename");
    TempDir folder;
    TempDir staging;
    const fs::path staged = staging.path() / "report.pdf";
    auto none = [](const std::string&) { return false; };

    write(staged, "first");
    // A free chosen name is used as is, and the staged file is moved away rather than copied.
    EXPECT_EQ(place_file(staged, folder.path(), "report.pdf", "report.pdf", none, hard_links), "report.pdf");
    EXPECT_EQ(read(folder.path() / "report.pdf"), "first");
    EXPECT_FALSE(fs::exists(staged));

    // The name was taken while the download ran: by a file, by a dangling
    // link; and the next by another download's reservation.
    write(staged, "second");
    write(folder.path() / "report (1).pdf", "theirs");
    ASSERT_EQ(symlink((folder.path() / "target").c_str(), (folder.path() / "report (2).pdf").c_str()), 0);
    // With "report (1).pdf" taken, numbering restarts from the original name. report.pdf and (1)
    // hold files, (2) is a dangling link and (3) is reserved, so (4) is chosen.
    auto reserved = [](const std::string& n) { return n == "report (3).pdf"; };
    EXPECT_EQ(place_file(staged, folder.path(), "report.pdf", "report (1).pdf", reserved, hard_links),
              "report (4).pdf");
    // Once placed the staged file is gone: another try fails and leaves nothing.
    EXPECT_EQ(place_file(staged, folder.path(), "report.pdf", "report.pdf", reserved, hard_links), std::nullopt);
    EXPECT_FALSE(fs::exists(folder.path() / "report (5).pdf"));
    EXPECT_EQ(read(folder.path() / "report (4).pdf"), "second");
    EXPECT_EQ(read(folder.path() / "report.pdf"), "first");
    EXPECT_EQ(read(folder.path() / "report (1).pdf"), "theirs");
    // The dangling link is still a link and its target was never created, so nothing was written
    // through it.
    EXPECT_FALSE(fs::exists(folder.path() / "target"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "report (2).pdf"));
  }
}

// Per these cases, a line may be indented and have spaces around "=". The value must be
// double-quoted and start with $HOME followed by "/" or the closing quote, or be an absolute path.
// A trailing slash is dropped, \" is an escaped quote, commented lines are skipped, the key must
// match exactly, and the last matching line wins.
TEST(UserDirs, DownloadFolderEntry) {
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<fs::path> expected;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home / "Dl"},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n  XDG_DOWNLOAD_DIR = \"$HOME/下载/\"", home / "下载"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"", fs::path("/data/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"", home / "a \"b\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", home / "two"},
      // Every other form is ignored.
      {"XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/open", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/x\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_dirs_entry(c.text, "XDG_DOWNLOAD_DIR", home), c.expected) << c.text;
}

// Without a usable user-dirs file the result is home/Downloads; with an empty home there is no
// answer at all.
TEST(UserDirs, DownloadsFolderFromTheConfigurationElseHome) {
  TempDir tmp;
  FolderSources s;
  s.home = (tmp.path() / "home").string();
  s.config_home = (tmp.path() / "config").string();
  fs::create_directories(s.config_home);
  EXPECT_EQ(user_downloads_dir(s), fs::path(s.home) / "Downloads");
  write(fs::path(s.config_home) / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(user_downloads_dir(s), fs::path(s.home) / "下载");
  // Not a regular file: as if there were none.
  fs::remove(fs::path(s.config_home) / "user-dirs.dirs");
  // A directory with the file's name must be treated like no file, not read or rejected as an
  // error.
  fs::create_directory(fs::path(s.config_home) / "user-dirs.dirs");
  EXPECT_EQ(user_downloads_dir(s), fs::path(s.home) / "Downloads");
  s.home.clear();
  EXPECT_EQ(user_downloads_dir(s), std::nullopt);
}

// The directory is named from tmp_root and the uid and is created with mode 0700. A second call
// returns the same one. It is refused when its mode is looser, when it is a symlink, when it is a
// regular file, or when its owner differs from the uid given.
TEST(PrivateTempDir, OnlyADirectoryOfThisUserNobodyElseMayEnter) {
  TempDir tmp;
  FolderSources s;
  s.tmp_root = tmp.path().string();
  s.uid = ::geteuid();
  const fs::path expected = tmp.path() / ("quillmarsh-helper-" + std::to_string(s.uid));
  EXPECT_EQ(private_temp_dir(s), expected);
  struct stat st;
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of those set would also
  // fail the check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(private_temp_dir(s), expected) << "the same one again";

  ::chmod(expected.c_str(), 0755);
  EXPECT_EQ(private_temp_dir(s), std::nullopt);
  fs::remove(expected);
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", expected);
  EXPECT_EQ(private_temp_dir(s), std::nullopt);
  fs::remove(expected);
  write(expected, "");
  EXPECT_EQ(private_temp_dir(s), std::nullopt);
  // Someone else's directory.
  s.uid = ::geteuid() + 1;
  fs::create_directory(tmp.path() / ("quillmarsh-helper-" + std::to_string(s.uid)));
  ::chmod((tmp.path() / ("quillmarsh-helper-" + std::to_string(s.uid))).c_str(), 0700);
  EXPECT_EQ(private_temp_dir(s), std::nullopt);
}

// The hooks of window "main" against a temporary Downloads folder and a
// fallback folder, with the notifications they show.
class DownloadsTest : public ::testing::Test {
 protected:
  // Runs before each test body, after the members below are initialized, so both folders exist
  // from the start.
  DownloadsTest() {
    fs::create_directory(downloads_dir);
    fs::create_directory(fallback_dir);
  }

  // The lambdas read downloads_folder and fallback_folder each time they are called, so a test can
  // change or reset them before constructing Downloads.
  DownloadsEnv env() {
    DownloadsEnv e;
    e.downloads_dir = [this] { return downloads_folder; };
    e.fallback_dir = [this] { return fallback_folder; };
    e.notify = [this](const std::string& title, const std::string& body) { shown.push_back(title + "|" + body); };
    return e;
  }

  // The engine's part: the request, then the file written where it was told.
  std::optional<fs::path> start(Downloads& d, uint64_t id, const std::string& suggested,
                                const std::string& url = "https://c.example/f") {
    // nullopt means the download was refused at request time; otherwise the file is written at the
    // staging path, standing in for the engine.
    auto dest = d.on_request({id, url, suggested});
    if (!dest) return std::nullopt;
    write(*dest, "content " + std::to_string(id));
    return fs::path(*dest);
  }

  TempDir tmp;
  // tmp is declared first so it exists before these paths are built from it during member
  // initialization.
  const fs::path downloads_dir = tmp.path() / "Downloads";
  const fs::path fallback_dir = tmp.path() / "private";
  std::optional<fs::path> downloads_folder = downloads_dir;
  std::optional<fs::path> fallback_folder = fallback_dir;
  std::vector<std::string> shown;
};

// Two names are taken already, so the request picks "(2)". It stages the file under that name in a
// 0700 directory directly inside the Downloads folder. The final name only appears when
// on_finished reports success, and the staging directory is removed afterwards.
TEST_F(DownloadsTest, SavedUnderTheNextFreeNameOnlyOnceFinished) {
  write(downloads_dir / "report.pdf", "old");
  write(downloads_dir / "report (1).pdf", "old 1");
  Downloads d(env());
  auto staged = start(d, 7, "report.pdf");
  ASSERT_TRUE(staged);
  // The engine writes into a private directory in the Downloads folder,
  // never at the final name.
  EXPECT_EQ(staged->filename(), "report (2).pdf");
  EXPECT_EQ(staged->parent_path().parent_path(), downloads_dir);
  struct stat st;
  ASSERT_EQ(::lstat(staged->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(downloads_dir / "report (2).pdf"));
  EXPECT_EQ(d.running(), 1u);

  d.on_finished({7, "https://c.example/f", staged->string(), true});
  EXPECT_EQ(read(downloads_dir / "report (2).pdf"), "content 7");
  EXPECT_EQ(read(downloads_dir / "report.pdf"), "old");
  EXPECT_EQ(entries(downloads_dir), (std::set<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf"}))
      << "the private directory is gone";
  EXPECT_EQ(shown, std::vector<std::string>{"溪石舟|已保存到「下载」：report (2).pdf"});
  EXPECT_EQ(d.running(), 0u);
}

// A name stays reserved from request to finish. The second download was given "(1)", but a link
// takes it meanwhile. When it finishes, it skips the link and "(2)", which the still-running third
// holds, and lands at "(3)". A failed download's notice uses the name it was given.
TEST_F(DownloadsTest, RunningDownloadsKeepTheirNamesWhateverOrderTheyFinishIn) {
  Downloads d(env());
  // Two downloads of the same URL at once, and a third of another.
  auto first = start(d, 1, "a.txt", "https://c.example/same");
  auto second = start(d, 2, "a.txt", "https://c.example/same");
  auto third = start(d, 3, "a.txt", "https://c.example/other");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(second->filename(), "a (1).txt");
  EXPECT_EQ(third->filename(), "a (2).txt");
  // Something else takes the second's name meanwhile (a dangling link).
  ASSERT_EQ(symlink("nowhere", (downloads_dir / "a (1).txt").c_str()), 0);

  d.on_finished({2, "https://c.example/same", second->string(), true});
  d.on_finished({1, "https://c.example/same", first->string(), true});
  d.on_finished({3, "https://c.example/other", std::nullopt, false});
  EXPECT_EQ(read(downloads_dir / "a.txt"), "content 1");
  EXPECT_EQ(read(downloads_dir / "a (3).txt"), "content 2") << "the second skips the taken and the reserved names";
  EXPECT_TRUE(fs::is_symlink(downloads_dir / "a (1).txt"));
  EXPECT_FALSE(fs::exists(downloads_dir / "a (2).txt")) << "a failed download leaves nothing";
  EXPECT_EQ(entries(downloads_dir), (std::set<std::string>{"a.txt", "a (1).txt", "a (3).txt"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"溪石舟|已保存到「下载」：a (3).txt", "溪石舟|已保存到「下载」：a.txt",
                                             "溪石舟|下载没有完成：a (2).txt"}));
}

// With all 1000 names taken, the request is refused at once: nothing is staged, nothing goes to
// the fallback folder, and the notice uses the suggested name.
TEST_F(DownloadsTest, AllNumberedNamesTakenCancelsWithoutWritingAnything) {
  write(downloads_dir / "x", "");
  for (int n = 1; n <= kMaxNumbered; ++n) write(downloads_dir / numbered_name("x", n), "");
  Downloads d(env());
  EXPECT_EQ(d.on_request({1, "https://c.example/x", "x"}), std::nullopt);
  EXPECT_EQ(entries(downloads_dir).size(), 1000u);
  EXPECT_TRUE(fs::is_empty(fallback_dir)) << "not saved elsewhere either";
  EXPECT_EQ(shown, std::vector<std::string>{"溪石舟|下载没有完成：x"});
  EXPECT_EQ(d.running(), 0u);
}

TEST_F(DownloadsTest, WithoutAUsableDownloadsFolderTheTextNamesTheFolderUsed) {
  // No Downloads folder known; then one that cannot be made.
  for (auto folder : {std::optional<fs::path>(), std::optional<fs::path>(tmp.path() / "file" / "Downloads")}) {
    write(tmp.path() / "file", "");
    downloads_folder = folder;
    shown.clear();
    Downloads d(env());
    auto staged = start(d, 1, "r.txt");
    ASSERT_TRUE(staged);
    d.on_finished({1, "", staged->string(), true});
    EXPECT_EQ(read(fallback_dir / "r.txt"), "content 1");
    EXPECT_EQ(shown, std::vector<std::string>{"溪石舟|已保存到「" + fallback_dir.string() + "」：r.txt"});
    fs::remove(fallback_dir / "r.txt");
  }
  // Neither folder: cancelled.
  downloads_folder.reset();
  fallback_folder.reset();
  shown.clear();
  Downloads d(env());
  // The suggestion is empty, so the URL's last segment names the notice.
  EXPECT_EQ(d.on_request({1, "https://c.example/r.txt", ""}), std::nullopt);
  EXPECT_EQ(shown, std::vector<std::string>{"溪石舟|下载没有完成：r.txt"});
}

// The folder is created when missing rather than falling back.
TEST_F(DownloadsTest, AMissingDownloadsFolderIsMade) {
  fs::remove(downloads_dir);
  Downloads d(env());
  auto staged = start(d, 1, "r.txt");
  ASSERT_TRUE(staged);
  d.on_finished({1, "", staged->string(), true});
  EXPECT_EQ(read(downloads_dir / "r.txt"), "content 1");
}

// Unknown ids are only announced: a success is named by the reported path's file name, a failure
// without a path by an empty name, and no file is moved.
TEST_F(DownloadsTest, AFinishNobodyAskedForNamesWhatItCan) {
  Downloads d(env());
  d.on_finished({9, "https://c.example/f", std::string("/somewhere/x.bin"), true});
  d.on_finished({10, "https://c.example/f", std::nullopt, false});
  EXPECT_EQ(shown, (std::vector<std::string>{"溪石舟|已保存到「下载」：x.bin", "溪石舟|下载没有完成："}));
  EXPECT_TRUE(fs::is_empty(downloads_dir));
}

// The request past kMaxRunning is refused with a notice. Any finish, even a failed one, frees a
// slot, and ids need not be sequential.
TEST_F(DownloadsTest, TooManyAtOnceAreCancelled) {
  Downloads d(env());
  for (uint64_t id = 1; id <= kMaxRunning; ++id) ASSERT_TRUE(d.on_request({id, "", "f.bin"})) << id;
  EXPECT_EQ(d.on_request({kMaxRunning + 1, "", "f.bin"}), std::nullopt);
  EXPECT_EQ(shown, std::vector<std::string>{"溪石舟|下载没有完成：f.bin"});
  d.on_finished({1, "", std::nullopt, false});
  EXPECT_TRUE(d.on_request({kMaxRunning + 2, "", "f.bin"}));
}

TEST_F(DownloadsTest, ADownloadThatReceivesNothingForTheStallLimitIsCancelledAndFreesItsSlot) {
  using std::chrono::seconds;
  TestClock clock;
  auto e = env();
  e.now = [&clock] { return clock.now(); };
  // The background check is pushed a day out so only the direct cancel_stalled calls can cancel
  // anything.
  e.stall_check = std::chrono::hours(24);  // the test looks for stalls itself
  std::vector<uint64_t> cancelled;
  auto request = [&cancelled](uint64_t id) {
    // The fourth field is the engine's cancel hook; recording the ids shows which downloads were
    // stopped.
    return platform::DownloadRequest{id, "https://c.example/f", "f.bin", [&cancelled, id] { cancelled.push_back(id); }};
  };
  Downloads d(e);
  // Every slot taken; only the first receives anything.
  for (uint64_t id = 1; id <= kMaxRunning; ++id) ASSERT_TRUE(d.on_request(request(id))) << id;
  clock.advance(kStallLimit - seconds(1));
  // Progress on id 1 restarts its timer at kStallLimit - 1s, while the others keep counting from
  // the start.
  d.on_progress(1);
  d.cancel_stalled();
  EXPECT_TRUE(cancelled.empty());
  EXPECT_EQ(d.running(), kMaxRunning);
  EXPECT_TRUE(shown.empty());

  // The others have now gone exactly kStallLimit without data and are cancelled, so reaching the
  // limit is enough.
  clock.advance(seconds(1));
  testing::internal::CaptureStderr();
  d.cancel_stalled();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[download] 下载 5 分钟没有收到数据，取消了\n"),
            std::string::npos);
  // The others: stopped in the engine, their private directories gone, the
  // notice of a failed download each.
  ASSERT_EQ(cancelled.size(), kMaxRunning - 1);
  EXPECT_EQ(cancelled.front(), 2u);
  EXPECT_EQ(d.running(), 1u);
  EXPECT_EQ(entries(downloads_dir).size(), 1u) << "only the first one's private directory";
  ASSERT_EQ(shown.size(), kMaxRunning - 1);
  // Id 1 holds f.bin, so the first cancelled one, id 2, was staged as "f (1).bin".
  EXPECT_EQ(shown.front(), "溪石舟|下载没有完成：f (1).bin");
  // The engine then reports them failed, which says nothing more.
  for (uint64_t id = 2; id <= kMaxRunning; ++id) d.on_finished({id, "https://c.example/f", std::nullopt, false});
  EXPECT_EQ(shown.size(), kMaxRunning - 1);

  // Their slots and names are free again.
  auto later = d.on_request(request(100));
  ASSERT_TRUE(later);
  EXPECT_EQ(fs::path(*later).filename(), "f (1).bin");
  // The first one's limit counts from its last byte.
  clock.advance(kStallLimit - seconds(2));
  d.cancel_stalled();
  EXPECT_EQ(d.running(), 2u);
  clock.advance(seconds(1));
  testing::internal::CaptureStderr();
  d.cancel_stalled();
  // Ends the capture; this cancellation's log line is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cancelled.back(), 1u);
  EXPECT_EQ(d.running(), 1u);
  EXPECT_EQ(shown.back(), "溪石舟|下载没有完成：f.bin");
}

// With a 1 ms check interval, the watcher thread notices the stall by itself. Notices then arrive
// from that thread, so they go through a mutex and an atomic flag.
TEST_F(DownloadsTest, TheWatcherCancelsAStalledDownloadByItself) {
  TestClock clock;
  std::mutex mu;
  std::vector<std::string> notices;
  std::atomic<bool> cancelled{false};
  auto e = env();
  e.now = [&clock] { return clock.now(); };
  e.stall_check = std::chrono::milliseconds(1);
  e.notify = [&](const std::string& title, const std::string& body) {
    std::lock_guard<std::mutex> g(mu);
    notices.push_back(title + "|" + body);
  };
  Downloads d(e);
  ASSERT_TRUE(d.on_request({1, "https://c.example/f", "f.bin", [&cancelled] { cancelled = true; }}));
  clock.advance(kStallLimit);
  // Polls until the watcher has posted its notice, rather than sleeping a fixed time.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard<std::mutex> g(mu);
    return !notices.empty();
  }));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(d.running(), 0u);
  // The watcher may still be running, so the notices are read under the lock.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(notices, std::vector<std::string>{"溪石舟|下载没有完成：f.bin"});
}

// What a crash or a quit left in the Downloads folder and the private
// folder goes at the next start; look-alikes and a running download's
// directory stay.
TEST(StaleStaging, OnlyOurUnusedPrivateDirectoriesGo) {
  TempDir tmp;
  FolderSources s;
  s.home = (tmp.path() / "home").string();
  s.config_home = (tmp.path() / "config").string();
  s.tmp_root = (tmp.path() / "tmp").string();
  s.uid = ::geteuid();
  const fs::path downloads = fs::path(s.home) / "Downloads";
  const fs::path private_dir = fs::path(s.tmp_root) / ("quillmarsh-helper-" + std::to_string(s.uid));
  fs::create_directories(downloads);
  fs::create_directories(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "keep.txt", "keep");

  // Each stale directory holds a partial file so removal must delete non-empty directories.
  auto stale_dir = [](const fs::path& p) {
    fs::create_directory(p);
    write(p / "report.pdf", "partial");
  };
  stale_dir(downloads / ".quillmarsh-helper-a1B2c3");
  stale_dir(private_dir / ".quillmarsh-helper-Zz9yX8");
  // Other names, a file, a link to a folder elsewhere.
  for (const char* name : {".quillmarsh-helper-abc12", ".quillmarsh-helper-abc1234", ".quillmarsh-helper-ab_c12",
                           "quillmarsh-helper-abcdef", ".quillmarsh-update-abcdef"})
    stale_dir(downloads / name);
  write(downloads / ".quillmarsh-helper-file01", "mine");
  fs::create_directory_symlink(elsewhere, downloads / ".quillmarsh-helper-link01");
  // Just made: it may not be marked in use yet.
  stale_dir(downloads / ".quillmarsh-helper-young1");
  // Somebody else's.
  const bool root = ::geteuid() == 0;
  // Only root can chown to another user, so this case exists only when running as root.
  if (root) {
    stale_dir(downloads / ".quillmarsh-helper-other1");
    ASSERT_EQ(::chown((downloads / ".quillmarsh-helper-other1").c_str(), s.uid + 1, 0), 0);
  }
  // A download in progress.
  DownloadsEnv e;
  e.downloads_dir = [&downloads] { return downloads; };
  // Only downloads_dir is provided; the request still stages in a directory that
  // remove_stale_staging must recognize as in use.
  Downloads d(e);
  auto staged = d.on_request({1, "https://c.example/r", "r.bin"});
  ASSERT_TRUE(staged);
  write(*staged, "half");
  const std::string in_use = fs::path(*staged).parent_path().filename().string();
  // Everything except young1 is aged, including the in-use directory, so only its use keeps that
  // one; young1 survives on age alone.
  for (const auto& folder : {downloads, private_dir}) {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename() != ".quillmarsh-helper-young1") age(entry.path());
  }
  // The link's target is aged too, so it qualifies by age; it must still be left alone, because
  // links are not followed.
  age(elsewhere);

  testing::internal::CaptureStderr();
  remove_stale_staging(s);
  const std::string log = testing::internal::GetCapturedStderr();
  // Kept are names with too few or too many characters after the prefix, with an underscore,
  // without the leading dot or with a different prefix. Also kept are the file, the link, the
  // young directory and the one in use; only the two matching aged directories go.
  std::set<std::string> kept{".quillmarsh-helper-abc12", ".quillmarsh-helper-abc1234", ".quillmarsh-helper-ab_c12",
                             "quillmarsh-helper-abcdef", ".quillmarsh-update-abcdef", ".quillmarsh-helper-file01",
                             ".quillmarsh-helper-link01", ".quillmarsh-helper-young1", in_use};
  if (root) kept.insert(".quillmarsh-helper-other1");
  EXPECT_EQ(entries(downloads), kept);
  EXPECT_TRUE(fs::is_empty(private_dir));
  EXPECT_EQ(entries(elsewhere), std::set<std::string>{"keep.txt"});
  EXPECT_NE(log.find("[download] 删掉了 1 个没下载完的临时文件夹"), std::string::npos) << log;
  // The running download finishes as usual.
  d.on_finished({1, "https://c.example/r", *staged, true});
  EXPECT_EQ(read(downloads / "r.bin"), "half");

  // No private folder: none is made for the look.
  fs::remove_all(private_dir);
  remove_stale_staging(s);
  EXPECT_FALSE(fs::exists(private_dir));
}

}  // namespace
}  // namespace qlm::downloads
