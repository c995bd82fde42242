#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "package.h"
#include "signer.h"
#include "app/setup.h"
#include "auth/sign_out.h"
#include "core_test_support.h"
#include "net/http.h"
#include "standin_cloud.h"
#include "test_support.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/trial.h"
#include "update/updater.h"

namespace qlm::update {
namespace {

namespace fs = std::filesystem;

// qlm-cloud as the update host: files in its update directory, answers
// scripted through its control endpoint, its throw-away CA trusted for its
// host alone.
class UpdateHost {
 public:
  UpdateHost() {
    if (cloud_.ready()) net::set_extra_trust(net::ExtraTrust{"127.0.0.1", cloud_.ca()});
  }
  ~UpdateHost() { net::set_extra_trust(std::nullopt); }

  bool ready() const { return cloud_.ready(); }
  std::string origin() const { return cloud_.origin(); }
  // Served at /desktop/<path>.
  void put(const std::string& path, const std::string& bytes) {
    const fs::path file = cloud_.dir() / "updates" / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  void remove(const std::string& path) { fs::remove(cloud_.dir() / "updates" / path); }
  // An override of the next answer for /desktop/<path>.
  void queue(const std::string& path, cloud_test::Json rule) {
    rule["path"] = "/desktop/" + path;
    cloud_.control("POST", "/queue", rule);
  }
  void reset() {
    cloud_.control("POST", "/queue/clear");
    requested();
  }
  // The update paths asked for since the last call.
  std::vector<std::string> requested() {
    auto log = cloud_.control("GET", "/log?prefix=/desktop/&since=" + std::to_string(seen_));
    std::vector<std::string> paths;
    for (const auto& e : log["entries"]) paths.push_back(e["path"].get<std::string>());
    seen_ = log.value("last", seen_);
    return paths;
  }

 private:
  cloud_test::Cloud cloud_{{}};
  uint64_t seen_ = 0;
};

class RecordingRestarter : public RestartRequester {
 public:
  void request_restart(const fs::path& executable) override { restarts.push_back(executable); }
  std::vector<fs::path> restarts;
};

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry below `dir`: type, permissions, and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    std::string desc = std::to_string(static_cast<unsigned>(st.permissions()) & 07777) + " ";
    if (fs::is_symlink(st))
      desc += "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      desc += "dir";
    else
      desc += "file " + std::to_string(std::hash<std::string>()(file_text(it->path())));
    out[it->path().lexically_relative(dir).string()] = desc;
  }
  return out;
}

std::string tar_gz(const std::function<void(update_tools::TarGzWriter&)>& fill, const fs::path& scratch) {
  {
    update_tools::TarGzWriter w(scratch);
    fill(w);
    EXPECT_TRUE(w.close());
  }
  std::string bytes = file_text(scratch);
  fs::remove(scratch);
  return bytes;
}

std::string signature_for(const update_tools::SecretKey& key, const std::string& data, const std::string& version,
                          const std::string& arch = "x86_64", const std::string& channel = "stable") {
  update_tools::SignOptions o;
  o.trusted_comment = release_trusted_comment(1700000000, version, arch, channel);
  return update_tools::sign(key, data, o);
}

const std::string kPackagePath = "pkg/quillmarsh-helper.tar.gz";

// A user install of 0.3.6 under <tmp>/lib/quillmarsh-helper, a download
// directory, a key pair and an updater on the stand-in update host.
struct Rig {
  explicit Rig(UpdateHost& h) : host(h) {
    host.reset();
    fs::create_directories(root / "0.3.6");
    std::ofstream(root / "0.3.6" / "quillmarsh-helper") << "old";
    fs::permissions(root / "0.3.6" / "quillmarsh-helper", fs::perms(0755));
    fs::create_directory_symlink("0.3.6", root / "current");
    fs::create_directories(downloads);
    config.update_host = host.origin();
    config.public_key = update_tools::public_key_base64(key);
    config.running_version = "0.3.6";
    config.arch = "x86_64";
    config.executable = root / "current" / "quillmarsh-helper";
    config.temp_dir = downloads;
    config.package_limits.max_bytes = 64 * 1024;
  }

  Updater& updater() {
    if (!updater_)
      updater_ = std::make_unique<Updater>(config, through ? *through : downloader, [this] { return channel; },
                                           restarter);
    return *updater_;
  }

  std::string package(const std::string& executable = "new") {
    return tar_gz([&](update_tools::TarGzWriter& w) { w.file("quillmarsh-helper", executable, 0755); },
                  tmp.path() / "scratch.tar.gz");
  }

  void publish_feed(const std::string& version, const std::string& signature,
                    std::optional<std::string> notes = std::nullopt, const std::string& channel_name = "stable") {
    nlohmann::json f;
    f["version"] = version;
    if (notes) f["notes"] = *notes;
    f["platforms"]["x86_64"] = {{"url", host.origin() + "/desktop/" + kPackagePath}, {"signature", signature}};
    host.put(channel_name + "/latest.json", f.dump());
  }

  // A feed offering `version`, and its package signed by `key`.
  void publish(const std::string& version, const std::string& package_bytes) {
    publish_feed(version, signature_for(key, package_bytes, version));
    host.put(kPackagePath, package_bytes);
  }

  UpdateHost& host;
  TempDir tmp;
  fs::path root = tmp.path() / "lib" / "quillmarsh-helper";
  fs::path downloads = tmp.path() / "downloads";
  update_tools::SecretKey key = update_tools::generate_key();
  NetDownloader downloader;
  Downloader* through = nullptr;  // another downloader, set before updater()
  RecordingRestarter restarter;
  std::string channel = "stable";
  UpdaterConfig config;

 private:
  std::unique_ptr<Updater> updater_;
};

std::string answer_text(const std::variant<nlohmann::ordered_json, std::string>& answer) {
  if (auto* text = std::get_if<std::string>(&answer)) return "text:" + *text;
  return std::get<nlohmann::ordered_json>(answer).dump();
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.ready()); }
  UpdateHost host;
};

TEST_F(UpdaterTest, CheckReadsTheChannelOfTheMomentAndHoldsWhatItFinds) {
  Rig rig(host);
  rig.publish_feed("0.4.0", "sig", "修复了若干问题", "beta");
  rig.publish_feed("0.4.0-beta.1", "sig", std::nullopt, "stable");
  auto& u = rig.updater();

  rig.channel = "beta";
  EXPECT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.0","notes":"修复了若干问题"})");
  EXPECT_EQ(u.pending_update().dump(), R"({"version":"0.4.0","notes":"修复了若干问题"})");
  rig.channel = "stable";
  EXPECT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.0-beta.1","notes":null})");
  EXPECT_EQ(host.requested(), (std::vector<std::string>{"/desktop/beta/latest.json", "/desktop/stable/latest.json"}));

  // A hand-edited channel never reaches the address; what was held stays.
  for (const char* bad : {"Beta", " beta", "../beta", ""}) {
    rig.channel = bad;
    EXPECT_EQ(answer_text(u.check_update({})), "text:更新地址无效") << bad;
  }
  EXPECT_TRUE(host.requested().empty());
  EXPECT_EQ(u.pending_update()["version"], "0.4.0-beta.1");

  // A failed check keeps the held update; one that finds nothing forgets it.
  rig.channel = "stable";
  host.queue("stable/latest.json", {{"status", 500}, {"body", "{}"}});
  EXPECT_EQ(answer_text(u.check_update({})), "text:没能检查更新，请检查网络后重试");
  host.queue("stable/latest.json", {{"body", "{\"version\":"}});
  EXPECT_EQ(answer_text(u.check_update({})), "text:没能检查更新，请检查网络后重试");
  host.queue("stable/latest.json", {{"pad_to", kMaxFeedBytes + 1}});
  EXPECT_EQ(answer_text(u.check_update({})), "text:没能检查更新，请检查网络后重试");
  host.queue("stable/latest.json", {{"status", 302}, {"headers", {{"Location", "/desktop/beta/latest.json"}}}});
  EXPECT_EQ(answer_text(u.check_update({})), "text:没能检查更新，请检查网络后重试");
  EXPECT_EQ(host.requested(), std::vector<std::string>(4, "/desktop/stable/latest.json"));  // no redirect followed
  EXPECT_EQ(u.pending_update()["version"], "0.4.0-beta.1");
  for (const char* same_or_older : {"0.3.6", "0.3.6-rc.2", "0.3.5"}) {
    rig.publish_feed(same_or_older, "sig");
    EXPECT_EQ(answer_text(u.check_update({})), "null") << same_or_older;
  }
  EXPECT_TRUE(u.pending_update().is_null());
}

TEST_F(UpdaterTest, CheckWithoutAUsableKeyOrHost) {
  Rig rig(host);
  rig.publish_feed("0.4.0", "sig");
  rig.config.public_key = "not a key";
  EXPECT_EQ(answer_text(rig.updater().check_update({})), "text:没能检查更新");
  Rig plain(host);
  plain.config.update_host = "http://127.0.0.1";
  EXPECT_EQ(answer_text(plain.updater().check_update({})), "text:更新地址无效");
  // Another host's certificate is not trusted through the stand-in's CA.
  Rig other(host);
  other.config.update_host = "https://localhost:" + host.origin().substr(host.origin().rfind(':') + 1);
  EXPECT_EQ(answer_text(other.updater().check_update({})), "text:没能检查更新，请检查网络后重试");
}

TEST_F(UpdaterTest, InstallPutsTheNewVersionOnTrialAndRestarts) {
  Rig rig(host);
  rig.publish("0.4.0", rig.package("new"));
  auto& u = rig.updater();
  ASSERT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.0","notes":null})");

  EXPECT_EQ(u.install_update({}), std::nullopt);
  const fs::path root = fs::canonical(rig.root);
  EXPECT_EQ(rig.restarter.restarts, (std::vector<fs::path>{root / "0.4.0" / "quillmarsh-helper"}));
  // `current` waits for the new version to show that it starts.
  EXPECT_EQ(fs::read_symlink(rig.root / "current"), "0.3.6");
  EXPECT_EQ(fs::read_symlink(rig.root / ".trial"), "0.4.0");
  EXPECT_EQ(file_text(rig.root / "0.4.0" / "quillmarsh-helper"), "new");
  EXPECT_EQ(file_text(rig.root / "0.3.6" / "quillmarsh-helper"), "old");
  EXPECT_EQ(snapshot(rig.root).size(), 6u);  // current, .trial, two versions, two executables
  EXPECT_TRUE(fs::is_empty(rig.downloads));
  EXPECT_TRUE(u.pending_update().is_null());
  // A second install while the restart is on its way finds nothing held.
  EXPECT_EQ(u.install_update({}), "请先检查更新");
}

TEST_F(UpdaterTest, EveryRefusedPackageLeavesTheDiskAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
  } cases[] = {
      {"bad signature",
       [](Rig& r) {
         r.publish_feed("0.4.0", signature_for(r.key, r.package("other"), "0.4.0"));
         r.host.put(kPackagePath, r.package("new"));
       }},
      {"wrong key id",
       [](Rig& r) {
         const auto pkg = r.package();
         r.publish_feed("0.4.0", signature_for(update_tools::generate_key(), pkg, "0.4.0"));
         r.host.put(kPackagePath, pkg);
       }},
      {"older package relabelled as newer",
       [](Rig& r) {
         const auto pkg = r.package("older");
         r.publish_feed("0.4.0", signature_for(r.key, pkg, "0.3.5"));
         r.host.put(kPackagePath, pkg);
       }},
      {"package signed for another architecture",
       [](Rig& r) {
         const auto pkg = r.package("arm");
         r.publish_feed("0.4.0", signature_for(r.key, pkg, "0.4.0", "aarch64"));
         r.host.put(kPackagePath, pkg);
       }},
      {"package signed for another channel",
       [](Rig& r) {
         const auto pkg = r.package("beta");
         r.publish_feed("0.4.0", signature_for(r.key, pkg, "0.4.0", "x86_64", "beta"));
         r.host.put(kPackagePath, pkg);
       }},
      {"unreadable signature",
       [](Rig& r) {
         r.publish("0.4.0", r.package());
         r.publish_feed("0.4.0", "untrusted comment: x\n");
       }},
      {"truncated download",
       [](Rig& r) {
         r.publish("0.4.0", r.package());
         r.host.queue(kPackagePath, {{"truncate_at", 100}});
       }},
      {"oversized download, announced",
       [](Rig& r) {
         r.publish("0.4.0", r.package());
         r.host.queue(kPackagePath, {{"pad_to", 64 * 1024 + 1}});
       }},
      {"oversized download, unannounced",
       [](Rig& r) {
         r.publish("0.4.0", r.package());
         r.host.queue(kPackagePath, {{"pad_to", 1 << 20}, {"chunked", true}});
       }},
      {"package over the cap though signed",
       [](Rig& r) {
         std::string noise(100000, '\0');  // does not compress below the cap
         randombytes_buf(noise.data(), noise.size());
         r.publish("0.4.0", r.package(noise));
       }},
      {"package missing",
       [](Rig& r) {
         r.publish("0.4.0", r.package());
         r.host.remove(kPackagePath);
       }},
      {"hostile package",
       [](Rig& r) {
         r.publish("0.4.0", tar_gz([](update_tools::TarGzWriter& w) {
                     w.file("quillmarsh-helper", "x", 0755).file("../../escape", "x");
                   }, r.tmp.path() / "scratch.tar.gz"));
       }},
      {"package without the executable",
       [](Rig& r) {
         r.publish("0.4.0", tar_gz([](update_tools::TarGzWriter& w) { w.file("README", "x"); },
                                   r.tmp.path() / "scratch.tar.gz"));
       }},
      {"not installed in the updatable layout",
       [](Rig& r) {
         r.publish("0.4.0", r.package());
         fs::create_directories(r.tmp.path() / "bin");
         fs::copy_file(r.root / "0.3.6" / "quillmarsh-helper", r.tmp.path() / "bin" / "quillmarsh-helper");
         r.config.executable = r.tmp.path() / "bin" / "quillmarsh-helper";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(host);
    c.arrange(rig);
    auto& u = rig.updater();
    ASSERT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.0","notes":null})");
    const auto before = snapshot(rig.tmp.path());

    EXPECT_EQ(u.install_update({}), "更新没有完成，请稍后再试");
    EXPECT_EQ(snapshot(rig.tmp.path()), before);
    EXPECT_TRUE(rig.restarter.restarts.empty());
    // The failed attempt used up the held update.
    EXPECT_EQ(u.install_update({}), "请先检查更新");
  }
}

TEST_F(UpdaterTest, InstallNeedsACheckFirst) {
  Rig rig(host);
  EXPECT_EQ(rig.updater().install_update({}), "请先检查更新");
  EXPECT_TRUE(host.requested().empty());
}

TEST_F(UpdaterTest, ACancelledInstallChangesNothing) {
  Rig rig(host);
  rig.publish("0.4.0", rig.package());
  auto& u = rig.updater();
  ASSERT_EQ(u.check_update({}).index(), 0u);
  const auto before = snapshot(rig.tmp.path());
  CancelSource source;
  CancelToken token = source.token();
  source.cancel();
  EXPECT_EQ(u.install_update(token), "更新没有完成，请稍后再试");
  EXPECT_EQ(snapshot(rig.tmp.path()), before);
}

// Gets the feed from the host; the package's download writes a part, then
// waits until released and fails.
class PausedDownloader : public Downloader {
 public:
  DownloadStatus get(const std::string& url, const DownloadLimits& limits, const CancelToken& cancel,
                     const DownloadSink& sink) override {
    if (url.find(kPackagePath) == std::string::npos) return net_.get(url, limits, cancel, sink);
    sink("part of a package");
    std::unique_lock<std::mutex> lk(mu_);
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    return DownloadStatus::Failed;
  }
  bool paused() {
    std::lock_guard<std::mutex> g(mu_);
    return paused_;
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  NetDownloader net_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool released_ = false;
};

// A kill during an install leaves its download directory; the next start
// removes it, and only it.
TEST_F(UpdaterTest, StaleDownloadDirectoriesGoButNotOneInUseOrALookAlike) {
  Rig rig(host);
  PausedDownloader paused;
  rig.through = &paused;
  rig.publish("0.4.0", rig.package());
  auto& u = rig.updater();
  ASSERT_EQ(u.check_update({}).index(), 0u);
  std::optional<std::string> answer;
  std::thread install([&] { answer = u.install_update({}); });
  ASSERT_TRUE(test::wait_until([&] { return paused.paused(); }));
  ASSERT_EQ(std::distance(fs::directory_iterator(rig.downloads), fs::directory_iterator()), 1);
  const fs::path in_use = fs::directory_iterator(rig.downloads)->path();

  const fs::path elsewhere = rig.tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "keep";
  auto left_dir = [&](const std::string& name) {
    fs::create_directory(rig.downloads / name);
    std::ofstream(rig.downloads / name / "package.tar.gz") << "part";
  };
  left_dir("quillmarsh-update-a1B2c3");
  left_dir("quillmarsh-update-Zz9yX8");
  for (const char* name : {"quillmarsh-update-a1B2c", "quillmarsh-updates-a1B2c3", "quillmarsh-helper-a1B2c3"})
    left_dir(name);
  std::ofstream(rig.downloads / "quillmarsh-update-file01") << "mine";
  fs::create_directory_symlink(elsewhere, rig.downloads / "quillmarsh-update-link01");
  // Somebody else's.
  const bool root = ::geteuid() == 0;
  if (root) {
    left_dir("quillmarsh-update-other1");
    ASSERT_EQ(::chown((rig.downloads / "quillmarsh-update-other1").c_str(), 1, 1), 0);
  }
  struct timespec hour_ago[2];
  ::clock_gettime(CLOCK_REALTIME, &hour_ago[0]);
  hour_ago[0].tv_sec -= 3600;
  hour_ago[1] = hour_ago[0];
  for (const auto& e : fs::directory_iterator(rig.downloads))
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), hour_ago, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, elsewhere.c_str(), hour_ago, 0), 0);
  // Just made: it may not be marked in use yet.
  left_dir("quillmarsh-update-young1");

  EXPECT_EQ(download_dir_parent(rig.config), rig.downloads);
  EXPECT_EQ(remove_stale_download_dirs(rig.downloads), 2u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(rig.downloads)) names.insert(e.path().filename().string());
  std::set<std::string> kept{in_use.filename().string(), "quillmarsh-update-a1B2c",  "quillmarsh-updates-a1B2c3",
                             "quillmarsh-helper-a1B2c3",  "quillmarsh-update-file01", "quillmarsh-update-link01",
                             "quillmarsh-update-young1"};
  if (root) kept.insert("quillmarsh-update-other1");
  EXPECT_EQ(names, kept);
  EXPECT_EQ(file_text(in_use / "package.tar.gz"), "part of a package");
  EXPECT_EQ(file_text(elsewhere / "keep"), "keep");

  paused.release();
  install.join();
  EXPECT_EQ(answer, "更新没有完成，请稍后再试");
  EXPECT_FALSE(fs::exists(in_use));
}

class ScriptedSleeper : public Sleeper {
 public:
  // `steps[i]` runs during the i-th sleep; the sleep after the last step is
  // the one that ends the loop.
  explicit ScriptedSleeper(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {}
  bool sleep_for(std::chrono::seconds duration, const CancelToken&) override {
    slept.push_back(duration.count());
    if (slept.size() > steps_.size()) return false;
    steps_[slept.size() - 1]();
    return true;
  }
  std::vector<long> slept;

 private:
  std::vector<std::function<void()>> steps_;
};

class RecordingNotifier : public UpdateNotifier {
 public:
  void announce(const std::string& title, const std::string& body) override { shown.push_back(title + "|" + body); }
  std::vector<std::string> shown;
};

TEST_F(UpdaterTest, NoticeOncePerVersionHeld) {
  Rig rig(host);
  auto& u = rig.updater();
  auto feed = [&](const char* version) { return [&rig, version] { rig.publish_feed(version, "sig"); }; };
  ScriptedSleeper sleeper({
      feed("0.4.0"),  // first check: a notice
      [] {},          // the same version again: none
      [&] {           // a check that finds nothing forgets it, so it is announced again
        rig.publish_feed("0.3.6", "sig");
        u.check_update({});
        rig.publish_feed("0.4.0", "sig");
      },
      feed("0.5.0"),                                                          // a newer one: a notice
      [&] { host.queue("stable/latest.json", {{"status", 503}}); },           // failure: nothing changes
  });
  RecordingNotifier notifier;
  u.update_notice_loop(sleeper, notifier, {});

  EXPECT_EQ(sleeper.slept, (std::vector<long>{60, 21600, 21600, 21600, 21600, 21600}));
  EXPECT_EQ(notifier.shown, (std::vector<std::string>{
                                "溪石舟|新版本 0.4.0 可以更新了，在「这台电脑 → 设置」里更新。",
                                "溪石舟|新版本 0.4.0 可以更新了，在「这台电脑 → 设置」里更新。",
                                "溪石舟|新版本 0.5.0 可以更新了，在「这台电脑 → 设置」里更新。",
                            }));
  EXPECT_EQ(u.pending_update()["version"], "0.5.0");
}

// A version the watcher rolled back is offered neither by the check nor by
// the notice, so the user is not led into the same failure; a newer one is.
// The mark goes once `current` has passed it.
TEST_F(UpdaterTest, ARolledBackVersionIsNotOfferedAgain) {
  Rig rig(host);
  const fs::path broken = rig.root / "0.4.0" / "quillmarsh-helper";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "#!/bin/sh\nexit 3\n";
  fs::permissions(broken, fs::perms(0755));
  fs::create_directory_symlink("0.4.0", rig.root / ".trial");
  ASSERT_EQ(watch_trial(rig.root / "0.3.6" / "quillmarsh-helper", {}, std::chrono::minutes(2)),
            TrialOutcome::RolledBack);
  // The old version's start clears the broken one away.
  remove_previous_versions(*InstallLayout::discover(rig.config.executable));
  ASSERT_FALSE(fs::exists(broken));

  auto& u = rig.updater();
  rig.publish_feed("0.4.0", "sig");
  EXPECT_EQ(answer_text(u.check_update({})), "null");
  EXPECT_EQ(u.install_update({}), "请先检查更新");
  ScriptedSleeper sleeper({[] {}});
  RecordingNotifier notifier;
  u.update_notice_loop(sleeper, notifier, {});
  EXPECT_EQ(sleeper.slept.size(), 2u);  // one check
  EXPECT_TRUE(notifier.shown.empty());
  EXPECT_TRUE(u.pending_update().is_null());

  rig.publish_feed("0.4.1", "sig");
  EXPECT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.1","notes":null})");

  // Still there at the next start of 0.3.6; gone once 0.4.1 runs.
  ASSERT_TRUE(fs::exists(rig.root / ".rolled-back"));
  remove_previous_versions(*InstallLayout::discover(rig.config.executable));
  EXPECT_TRUE(fs::exists(rig.root / ".rolled-back"));
  fs::create_directories(rig.root / "0.4.1");
  std::ofstream(rig.root / "0.4.1" / "quillmarsh-helper") << "newer";
  fs::remove(rig.root / "current");
  fs::create_directory_symlink("0.4.1", rig.root / "current");
  remove_previous_versions(*InstallLayout::discover(rig.config.executable));
  EXPECT_FALSE(fs::exists(rig.root / ".rolled-back"));
}

TEST(UpdateNoticeSleep, EndsWhenCancelled) {
  TokenSleeper sleeper;
  CancelSource source;
  CancelToken token = source.token();
  std::thread canceller([&] { source.cancel(); });
  EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(6), token));
  canceller.join();
  EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(6), token));
}

TEST_F(UpdaterTest, DownloadStatusCapsRedirectsAndCancellation) {
  host.reset();
  host.put("t/ok", "hello");
  host.put("t/big", std::string(2000, 'b'));
  host.put("t/long", std::string(100000, 't'));
  const std::string base = host.origin() + "/desktop/t/";
  NetDownloader client;
  const DownloadLimits limits{1000, std::chrono::seconds(30)};

  std::string body;
  auto collect = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  EXPECT_EQ(client.get(base + "ok", limits, {}, collect), DownloadStatus::Ok);
  EXPECT_EQ(body, "hello");
  host.queue("t/ok", {{"status", 302}, {"headers", {{"Location", base + "big"}}}});
  host.queue("t/long", {{"chunked", true}});
  struct Case {
    const char* name;
    DownloadStatus status;
  } cases[] = {
      {"missing", DownloadStatus::HttpStatus}, {"ok", DownloadStatus::HttpStatus},  // the redirect
      {"big", DownloadStatus::TooLarge},       {"long", DownloadStatus::TooLarge},  // unannounced
  };
  for (const auto& c : cases) {
    body.clear();
    EXPECT_EQ(client.get(base + c.name, limits, {}, collect), c.status) << c.name;
    EXPECT_LE(body.size(), limits.max_bytes) << c.name;
  }
  const DownloadLimits roomy{1 << 20, std::chrono::seconds(30)};
  host.queue("t/long", {{"truncate_at", 5000}});
  EXPECT_EQ(client.get(base + "long", roomy, {}, collect), DownloadStatus::Failed);
  EXPECT_EQ(client.get(base + "ok", roomy, {}, [](std::string_view) { return false; }), DownloadStatus::SinkFailed);

  CancelSource source;
  CancelToken token = source.token();
  // Cancelled while the host holds the answer back.
  host.queue("t/ok", {{"delay_ms", 120000}});
  host.requested();
  std::thread canceller([&] {
    test::wait_until([&] { return !host.requested().empty(); });
    source.cancel();
  });
  EXPECT_EQ(client.get(base + "ok", roomy, token, collect), DownloadStatus::Cancelled);
  canceller.join();
  EXPECT_EQ(client.get(base + "ok", roomy, token, collect), DownloadStatus::Cancelled);

  // https only, and only with the stand-in's CA trusted.
  std::string plain = base;
  plain.replace(0, 5, "http");
  EXPECT_EQ(client.get(plain + "ok", roomy, {}, collect), DownloadStatus::Failed);
  net::set_extra_trust(std::nullopt);
  EXPECT_EQ(client.get(base + "ok", roomy, {}, collect), DownloadStatus::Failed);
}


// An answer as text: "ok:" or "error:", then a text as it is, any other
// value as JSON.
std::string text_of(const platform::IpcAnswer& a) {
  const auto& j = std::get<platform::Json>(a.value);
  return (a.ok ? "ok:" : "error:") + (j.is_string() ? j.get<std::string>() : j.dump());
}

// A call made now whose answer the test looks at later.
class Started {
 public:
  Started(App& app, const std::string& window, const std::string& url, const std::string& command,
          platform::Json args = platform::Json::object()) {
    auto answer = std::make_shared<std::promise<std::string>>();
    answer_ = answer->get_future().share();
    platform::IpcRequest req{window, window, url, command, std::move(args), false};
    handle_ipc(app, req, [answer](platform::IpcAnswer a) { answer->set_value(text_of(a)); });
  }
  bool answered() const {
    return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready && answer() != kNoAnswer;
  }
  // kNoAnswer when none came in time, or the call ended without one.
  std::string answer() const {
    if (answer_.wait_for(test::kWaitLimit) != std::future_status::ready) return kNoAnswer;
    try {
      return answer_.get();
    } catch (const std::future_error&) {
      return kNoAnswer;
    }
  }
  static constexpr const char* kNoAnswer = "no answer";

 private:
  std::shared_future<std::string> answer_;
};

// A core that holds every request until the test lets them go, and counts
// the requests whose client gave up meanwhile.
class HeldCore {
 public:
  // Lets held requests go, so the server's threads can end.
  ~HeldCore() { let_go(); }
  void hold() { let_go_ = false; }
  void let_go() { let_go_ = true; }
  size_t arrived() const { return server_.request_count(); }
  size_t abandoned() const { return abandoned_; }
  core::CoreEndpoint endpoint() const { return {server_.base_url(), "tok"}; }

 private:
  void serve(test::HttpConn& c) {
    while (!let_go_) {
      if (c.wait_for_close(std::chrono::milliseconds(20))) {
        ++abandoned_;
        return;
      }
    }
    c.send(test::http_answer(200, R"({"ok":true})"));
  }

  std::atomic<bool> let_go_{true};
  std::atomic<size_t> abandoned_{0};
  test::TestHttpServer server_{[this](const test::HttpRequest&, test::HttpConn& c) { serve(c); }};
};

// The commands as window "local" calls them, on the fake platform, with the
// application pointed at the stand-in host and the test key.
class UpdateCommands : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    rig = std::make_unique<Rig>(host);
    const std::string pubkey = rig->config.public_key;
    const std::string origin = host.origin();
    const fs::path exe = rig->config.executable;
    app = std::make_unique<AppFixture>(true, [&](Config& c, AppPaths& p) {
      c.update_host = origin;
      c.updater_public_key = pubkey;
      p.exe_path = exe;
    });
    app->app.launch_args = {"--hidden", "quillmarsh://open?path=%2Fdashboard"};
  }

  std::optional<platform::IpcAnswer> call(const std::string& command, std::chrono::milliseconds wait) {
    return call_page(app->app, "local", "qlm://localhost/index.html", command, platform::Json::object(), wait);
  }
  std::string answer(const std::string& command) {
    auto a = call(command, test::kWaitLimit);
    return a ? text_of(*a) : "no answer";
  }

  std::unique_ptr<Rig> rig;
  std::unique_ptr<AppFixture> app;
};

TEST_F(UpdateCommands, AFailedInstallUsesUpTheHeldUpdate) {
  rig->publish("0.4.0", rig->package());
  rig->publish_feed("0.4.0", signature_for(rig->key, rig->package("other"), "0.4.0"), "说明");
  EXPECT_EQ(answer("pending_update"), "ok:null");
  EXPECT_EQ(answer("check_update"), R"(ok:{"version":"0.4.0","notes":"说明"})");
  EXPECT_EQ(answer("pending_update"), R"(ok:{"version":"0.4.0","notes":"说明"})");
  EXPECT_EQ(answer("install_update"), "error:更新没有完成，请稍后再试");
  EXPECT_EQ(answer("install_update"), "error:请先检查更新");
  EXPECT_EQ(answer("pending_update"), "ok:null");
  EXPECT_FALSE(app->platform.exit_requested.get());
  // The channel of the moment picks the feed.
  app->app.subsystems->settings.modify([](settings::Settings& s) {
    s.update_channel = "beta";
    return false;
  });
  host.requested();
  EXPECT_EQ(answer("check_update"), "error:没能检查更新，请检查网络后重试");  // no beta feed published
  EXPECT_EQ(host.requested(), std::vector<std::string>{"/desktop/beta/latest.json"});
}

TEST_F(UpdateCommands, AnInstallRestartsIntoTheNewVersionThroughExit) {
  rig->publish("0.4.0", rig->package("new"));
  ASSERT_EQ(answer("check_update"), R"(ok:{"version":"0.4.0","notes":null})");

  std::optional<platform::IpcAnswer> got;
  platform::IpcRequest req{"local", "local", "qlm://localhost/index.html", "install_update",
                           platform::Json::object(), false};
  handle_ipc(app->app, req, [&got](platform::IpcAnswer a) { got = std::move(a); });
  // The loop is asked to end once the new version is in place.
  test::wait_until([&] { return app->platform.exit_requested.get().has_value(); });
  ASSERT_EQ(app->platform.exit_requested.get(), std::optional<int>(0));
  const fs::path installed = fs::canonical(rig->root) / "0.4.0" / "quillmarsh-helper";
  EXPECT_EQ(fs::read_symlink(rig->root / "current"), "0.3.6");
  EXPECT_EQ(fs::read_symlink(rig->root / ".trial"), "0.4.0");
  EXPECT_EQ(app->app.restart_into.get(), std::optional<fs::path>(installed));

  // Exit runs first (the update's own task is stopped too), then this
  // version replaces the process as the watcher of the new one's start,
  // which gets the arguments this one was started with but for its links,
  // which this version has handled.
  EXPECT_TRUE(app->platform.restart_impl.execs.empty());
  on_run_event(app->app, platform::RunEvent::Exit, true);
  EXPECT_TRUE(app->app.quit.exiting());
  testing::internal::CaptureStderr();
  restart_if_requested(app->app);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(app->platform.restart_impl.execs.size(), 1u);
  EXPECT_EQ(app->platform.restart_impl.execs[0].executable, rig->config.executable);
  EXPECT_EQ(app->platform.restart_impl.execs[0].args, (std::vector<std::string>{"--start-update", "--hidden"}));
  EXPECT_NE(log.find("没能启动新版本"), std::string::npos);  // the fake's exec fails
  // Success has no answer: the page goes with the process.
  EXPECT_FALSE(got);
  // The old version stays until the new one runs.
  EXPECT_EQ(file_text(rig->root / "0.3.6" / "quillmarsh-helper"), "old");
}

// Sign-out ends what the signed-in user's console started, and nothing of
// window "local": its core call, and an update check and then an install
// that the host holds back across each sign-out, go on to their results.
TEST_F(UpdateCommands, ASignOutEndsOnlyTheConsolesTasks) {
  connect_subsystems(app->app, app->sys());  // the sign-out's hooks
  HeldCore core;
  app->sys().core.endpoint.set(core.endpoint());
  rig->publish("0.4.0", rig->package("new"));
  const std::string local_page = "qlm://localhost/index.html";
  const std::string console_page = app->app.config.console_origin + "/references";
  const platform::Json fetch_args = {{"input", "https://example.com/a"}};
  const platform::Json status_args = {{"method", "GET"}, {"path", "/v1/status"}};
  const fs::path installed = fs::canonical(rig->root) / "0.4.0" / "quillmarsh-helper";

  struct Step {
    const char* command;
    std::string held_path;
  };
  for (const Step& step : {Step{"check_update", "stable/latest.json"}, Step{"install_update", kPackagePath}}) {
    SCOPED_TRACE(step.command);
    // Long enough for the sign-out to land while the host holds the answer;
    // nothing waits for it but the update's own result.
    host.queue(step.held_path, {{"delay_ms", 2000}});
    host.requested();
    std::vector<std::string> asked;
    core.hold();
    const size_t arrived = core.arrived(), abandoned = core.abandoned();
    Started update(app->app, "local", local_page, step.command);
    Started local(app->app, "local", local_page, "core_call", status_args);
    Started console(app->app, "main", console_page, "reference_fetch", fetch_args);
    ASSERT_TRUE(test::wait_until(
        [&] {
          for (auto& p : host.requested()) asked.push_back(p);
          return update.answered() ||
                 (core.arrived() == arrived + 2 &&
                  std::find(asked.begin(), asked.end(), "/desktop/" + step.held_path) != asked.end());
        }));
    ASSERT_FALSE(update.answered()) << update.answer();

    auth::perform_sign_out(app->sys().sign_in, false);
    // The console's request is given up, not answered.
    EXPECT_EQ(console.answer(), R"(error:{"code":"unavailable"})");
    EXPECT_TRUE(test::wait_until([&] { return core.abandoned() > abandoned; }));
    EXPECT_FALSE(local.answered());
    EXPECT_EQ(core.abandoned(), abandoned + 1);
    core.let_go();
    EXPECT_EQ(local.answer(), R"(ok:{"ok":true})");
    // The console's next call, like the next signed-in user's, runs as usual.
    EXPECT_EQ(Started(app->app, "main", console_page, "reference_fetch", fetch_args).answer(), R"(ok:{"ok":true})");

    if (std::string(step.command) == "check_update") {
      EXPECT_EQ(update.answer(), R"(ok:{"version":"0.4.0","notes":null})");
      EXPECT_EQ(answer("pending_update"), R"(ok:{"version":"0.4.0","notes":null})");
    } else {
      // Success has no answer: the application restarts into the new version.
      EXPECT_TRUE(test::wait_until([&] { return app->app.restart_into.get().has_value(); }));
      EXPECT_EQ(app->app.restart_into.get(), std::optional<fs::path>(installed));
      EXPECT_EQ(update.answer(), Started::kNoAnswer);
    }
  }
}

// The user's quit wins over an install that finishes on the way out,
// before or after the quit; only an install of its own restarts.
TEST_F(UpdateCommands, QuittingWinsOverAnInstallThatFinishes) {
  enum Step { Install, Quit, Exit };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool restarts;
  } cases[] = {
      {"an install", {Install, Exit}, true},
      {"no install", {Exit}, false},
      {"quit, then the install finishes", {Quit, Install, Exit}, false},
      {"the install finishes, then quit", {Install, Quit, Exit}, false},
      {"the install finishes after Exit", {Exit, Install}, false},
  };
  const fs::path exe = rig->config.executable;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppFixture f(true, [&](Config&, AppPaths& p) { p.exe_path = exe; });
    for (Step step : c.steps) {
      if (step == Install) request_restart(f.app, rig->root / "0.4.0" / "quillmarsh-helper");
      if (step == Quit) f.app.quit.quit();
      if (step == Exit) on_run_event(f.app, platform::RunEvent::Exit, true);
    }
    testing::internal::CaptureStderr();
    restart_if_requested(f.app);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.platform.restart_impl.execs.size(), c.restarts ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qlm::update
