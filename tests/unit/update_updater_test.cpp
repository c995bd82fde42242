#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "package.h"
#include "signer.h"
#include "test_support.h"
#include "update/curl_downloader.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace qlm::update {
namespace {

namespace fs = std::filesystem;

// A stand-in update host on loopback, plain http.
class TestUpdateHost {
 public:
  enum class Mode { Whole, Truncated, Endless };
  struct Reply {
    int status = 200;
    std::string body;
    Mode mode = Mode::Whole;
    std::string location;
  };
  static Reply body(std::string content, Mode mode = Mode::Whole) { return {200, std::move(content), mode, ""}; }
  static Reply status(int code, std::string location = "") { return {code, "", Mode::Whole, std::move(location)}; }

  TestUpdateHost() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestUpdateHost() {
    server_.stop();
    thread_.join();
  }

  void put(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lk(mu_);
    replies_[path] = std::move(reply);
  }
  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> lk(mu_);
    return requested_;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Reply r;
    {
      std::lock_guard<std::mutex> lk(mu_);
      requested_.push_back(req.path);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      r = it->second;
    }
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    switch (r.mode) {
      case Mode::Whole:
        res.set_content(r.body, "application/octet-stream");
        break;
      case Mode::Truncated:
        // Announces the whole length, sends half, then drops the connection.
        res.set_content_provider(r.body.size(), "application/octet-stream",
                                 [body = r.body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset != 0) return false;
                                   return sink.write(body.data(), body.size() / 2);
                                 });
        break;
      case Mode::Endless:
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
          if (offset > (64u << 20)) return false;
          const std::string chunk(16384, 'z');
          return sink.write(chunk.data(), chunk.size());
        });
        break;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requested_;
};

constexpr const char* kHost = "https://updates.test";

CurlDownloader::Options plain_http() {
  CurlDownloader::Options o;
  o.protocols = "http";
  return o;
}

// The production client, pointed at the loopback host instead of the update
// host.
class LoopbackDownloader : public Downloader {
 public:
  explicit LoopbackDownloader(std::string origin) : origin_(std::move(origin)) {}
  DownloadStatus get(const std::string& url, const DownloadLimits& limits, std::stop_token stop,
                     const DownloadSink& sink) override {
    std::string local = url;
    if (local.starts_with(kHost)) local = origin_ + local.substr(std::string_view(kHost).size());
    return curl_.get(local, limits, stop, sink);
  }

 private:
  std::string origin_;
  CurlDownloader curl_{plain_http()};
};

class RecordingRestarter : public RestartRequester {
 public:
  void request_restart(const fs::path& executable) override { restarts.push_back(executable); }
  std::vector<fs::path> restarts;
};

std::string read_text(const fs::path& p) {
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
      desc += "file " + std::to_string(std::hash<std::string>()(read_text(it->path())));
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
  std::string bytes = read_text(scratch);
  fs::remove(scratch);
  return bytes;
}

std::string signature_for(const update_tools::SecretKey& key, const std::string& data, const std::string& version) {
  update_tools::SignOptions o;
  o.trusted_comment = release_trusted_comment(1700000000, "quillmarsh-helper.tar.gz", version);
  return update_tools::sign(key, data, o);
}

// A user install of 0.3.6 under <tmp>/lib/quillmarsh-helper, a download
// directory, a key pair and an updater on the loopback host.
struct Rig {
  Rig() {
    fs::create_directories(root / "0.3.6");
    std::ofstream(root / "0.3.6" / "quillmarsh-helper") << "old";
    fs::permissions(root / "0.3.6" / "quillmarsh-helper", fs::perms(0755));
    fs::create_directory_symlink("0.3.6", root / "current");
    fs::create_directories(downloads);
    config.update_host = kHost;
    config.public_key = update_tools::public_key_base64(key);
    config.running_version = "0.3.6";
    config.arch = "x86_64";
    config.executable = root / "current" / "quillmarsh-helper";
    config.temp_dir = downloads;
    config.package_limits.max_bytes = 64 * 1024;
  }

  Updater& updater() {
    if (!updater_) updater_ = std::make_unique<Updater>(config, downloader, [this] { return channel; }, restarter);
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
    f["platforms"]["x86_64"] = {{"url", std::string(kHost) + "/pkg/quillmarsh-helper.tar.gz"},
                                {"signature", signature}};
    host.put("/desktop/" + channel_name + "/latest.json", TestUpdateHost::body(f.dump()));
  }

  // A feed offering `version`, and its package signed by `key`.
  void publish(const std::string& version, const std::string& package_bytes,
               TestUpdateHost::Mode mode = TestUpdateHost::Mode::Whole) {
    publish_feed(version, signature_for(key, package_bytes, version));
    host.put("/pkg/quillmarsh-helper.tar.gz", TestUpdateHost::body(package_bytes, mode));
  }

  TempDir tmp;
  fs::path root = tmp.path() / "lib" / "quillmarsh-helper";
  fs::path downloads = tmp.path() / "downloads";
  update_tools::SecretKey key = update_tools::generate_key();
  TestUpdateHost host;
  LoopbackDownloader downloader{host.origin()};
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

TEST(Updater, CheckReadsTheChannelOfTheMomentAndHoldsWhatItFinds) {
  Rig rig;
  rig.publish_feed("0.4.0", "sig", "修复了若干问题", "beta");
  rig.publish_feed("0.4.0-beta.1", "sig", std::nullopt, "stable");
  auto& u = rig.updater();

  rig.channel = "beta";
  EXPECT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.0","notes":"修复了若干问题"})");
  EXPECT_EQ(u.pending_update().dump(), R"({"version":"0.4.0","notes":"修复了若干问题"})");
  rig.channel = "stable";
  EXPECT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.0-beta.1","notes":null})");
  EXPECT_EQ(rig.host.requested(), (std::vector<std::string>{"/desktop/beta/latest.json", "/desktop/stable/latest.json"}));

  // A hand-edited channel never reaches the address; what was held stays.
  for (const char* bad : {"Beta", " beta", "../beta"}) {
    rig.channel = bad;
    EXPECT_EQ(answer_text(u.check_update({})), "text:更新地址无效") << bad;
  }
  EXPECT_EQ(rig.host.requested().size(), 2u);
  EXPECT_EQ(u.pending_update()["version"], "0.4.0-beta.1");

  // A failed check keeps the held update; one that finds nothing forgets it.
  rig.channel = "stable";
  rig.host.put("/desktop/stable/latest.json", TestUpdateHost::Reply{500, "{}", TestUpdateHost::Mode::Whole, ""});
  EXPECT_EQ(answer_text(u.check_update({})), "text:没能检查更新，请检查网络后重试");
  rig.host.put("/desktop/stable/latest.json", TestUpdateHost::body("{\"version\":"));
  EXPECT_EQ(answer_text(u.check_update({})), "text:没能检查更新，请检查网络后重试");
  rig.host.put("/desktop/stable/latest.json", TestUpdateHost::body(std::string(kMaxFeedBytes + 1, ' ')));
  EXPECT_EQ(answer_text(u.check_update({})), "text:没能检查更新，请检查网络后重试");
  EXPECT_EQ(u.pending_update()["version"], "0.4.0-beta.1");
  for (const char* same_or_older : {"0.3.6", "0.3.6-rc.2", "0.3.5"}) {
    rig.publish_feed(same_or_older, "sig");
    EXPECT_EQ(answer_text(u.check_update({})), "null") << same_or_older;
  }
  EXPECT_TRUE(u.pending_update().is_null());
}

TEST(Updater, CheckWithoutAUsableKeyOrHost) {
  Rig rig;
  rig.publish_feed("0.4.0", "sig");
  rig.config.public_key = "not a key";
  EXPECT_EQ(answer_text(rig.updater().check_update({})), "text:没能检查更新");
  Rig plain;
  plain.config.update_host = "http://updates.test";
  EXPECT_EQ(answer_text(plain.updater().check_update({})), "text:更新地址无效");
}

TEST(Updater, InstallSwapsTheNewVersionInAndRestartsIntoIt) {
  Rig rig;
  rig.publish("0.4.0", rig.package("new"));
  auto& u = rig.updater();
  ASSERT_EQ(answer_text(u.check_update({})), R"({"version":"0.4.0","notes":null})");

  EXPECT_EQ(u.install_update({}), std::nullopt);
  const fs::path root = fs::canonical(rig.root);
  EXPECT_EQ(rig.restarter.restarts, (std::vector<fs::path>{root / "0.4.0" / "quillmarsh-helper"}));
  EXPECT_EQ(fs::read_symlink(rig.root / "current"), "0.4.0");
  EXPECT_EQ(read_text(rig.root / "current" / "quillmarsh-helper"), "new");
  EXPECT_EQ(read_text(rig.root / "0.3.6" / "quillmarsh-helper"), "old");
  EXPECT_EQ(snapshot(rig.root).size(), 5u);  // current, two versions, two executables
  EXPECT_TRUE(fs::is_empty(rig.downloads));
  EXPECT_TRUE(u.pending_update().is_null());
}

TEST(Updater, EveryRefusedPackageLeavesTheDiskAsItWas) {
  using Mode = TestUpdateHost::Mode;
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
  } cases[] = {
      {"bad signature",
       [](Rig& r) {
         r.publish_feed("0.4.0", signature_for(r.key, r.package("other"), "0.4.0"));
         r.host.put("/pkg/quillmarsh-helper.tar.gz", TestUpdateHost::body(r.package("new")));
       }},
      {"wrong key id",
       [](Rig& r) {
         const auto pkg = r.package();
         r.publish_feed("0.4.0", signature_for(update_tools::generate_key(), pkg, "0.4.0"));
         r.host.put("/pkg/quillmarsh-helper.tar.gz", TestUpdateHost::body(pkg));
       }},
      {"older package relabelled as newer",
       [](Rig& r) {
         const auto pkg = r.package("older");
         r.publish_feed("0.4.0", signature_for(r.key, pkg, "0.3.5"));
         r.host.put("/pkg/quillmarsh-helper.tar.gz", TestUpdateHost::body(pkg));
       }},
      {"unreadable signature", [](Rig& r) {
         r.publish("0.4.0", r.package());
         r.publish_feed("0.4.0", "untrusted comment: x\n");
       }},
      {"truncated download", [](Rig& r) { r.publish("0.4.0", r.package(), Mode::Truncated); }},
      {"oversized download",
       [](Rig& r) {
         std::string noise(100000, '\0');  // does not compress below the cap
         randombytes_buf(noise.data(), noise.size());
         r.publish("0.4.0", r.package(noise));
       }},
      {"endless download", [](Rig& r) { r.publish("0.4.0", r.package(), Mode::Endless); }},
      {"package missing", [](Rig& r) {
         r.publish("0.4.0", r.package());
         r.host.put("/pkg/quillmarsh-helper.tar.gz", TestUpdateHost::status(404));
       }},
      {"hostile package", [](Rig& r) {
         r.publish("0.4.0", tar_gz([](update_tools::TarGzWriter& w) {
                     w.file("quillmarsh-helper", "x", 0755).file("../../escape", "x");
                   }, r.tmp.path() / "scratch.tar.gz"));
       }},
      {"package without the executable", [](Rig& r) {
         r.publish("0.4.0", tar_gz([](update_tools::TarGzWriter& w) { w.file("README", "x"); },
                                   r.tmp.path() / "scratch.tar.gz"));
       }},
      {"not installed in the updatable layout", [](Rig& r) {
         r.publish("0.4.0", r.package());
         fs::create_directories(r.tmp.path() / "bin");
         fs::copy_file(r.root / "0.3.6" / "quillmarsh-helper", r.tmp.path() / "bin" / "quillmarsh-helper");
         r.config.executable = r.tmp.path() / "bin" / "quillmarsh-helper";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    c.arrange(rig);
    auto& u = rig.updater();
    ASSERT_EQ(u.check_update({}).index(), 0u);
    const auto before = snapshot(rig.tmp.path());

    EXPECT_EQ(u.install_update({}), "更新没有完成，请稍后再试");
    EXPECT_EQ(snapshot(rig.tmp.path()), before);
    EXPECT_TRUE(rig.restarter.restarts.empty());
    // The failed attempt used up the held update.
    EXPECT_EQ(u.install_update({}), "请先检查更新");
  }
}

TEST(Updater, InstallNeedsACheckFirst) {
  Rig rig;
  EXPECT_EQ(rig.updater().install_update({}), "请先检查更新");
  EXPECT_TRUE(rig.host.requested().empty());
}

TEST(Updater, ACancelledInstallChangesNothing) {
  Rig rig;
  rig.publish("0.4.0", rig.package());
  auto& u = rig.updater();
  ASSERT_EQ(u.check_update({}).index(), 0u);
  const auto before = snapshot(rig.tmp.path());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(u.install_update(stop.get_token()), "更新没有完成，请稍后再试");
  EXPECT_EQ(snapshot(rig.tmp.path()), before);
}

class ScriptedSleeper : public Sleeper {
 public:
  // `steps[i]` runs during the i-th sleep; the sleep after the last step is
  // the one that ends the loop.
  explicit ScriptedSleeper(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {}
  bool sleep_for(std::chrono::seconds duration, std::stop_token) override {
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
  void show_notification(const std::string& title, const std::string& body) override {
    shown.push_back(title + "|" + body);
  }
  void mark_notification_shown() override { ++marked; }
  std::vector<std::string> shown;
  int marked = 0;
};

TEST(Updater, NoticeOncePerVersionHeld) {
  Rig rig;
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
      feed("0.5.0"),  // a newer one: a notice
      [&] { rig.host.put("/desktop/stable/latest.json", TestUpdateHost::status(503)); },  // failure: nothing changes
  });
  RecordingNotifier notifier;
  u.update_notice_loop(sleeper, notifier, {});

  EXPECT_EQ(sleeper.slept, (std::vector<long>{60, 21600, 21600, 21600, 21600, 21600}));
  EXPECT_EQ(notifier.shown, (std::vector<std::string>{
                                "溪石舟|新版本 0.4.0 可以更新了，在「这台电脑 → 设置」里更新。",
                                "溪石舟|新版本 0.4.0 可以更新了，在「这台电脑 → 设置」里更新。",
                                "溪石舟|新版本 0.5.0 可以更新了，在「这台电脑 → 设置」里更新。",
                            }));
  EXPECT_EQ(notifier.marked, 3);
  EXPECT_EQ(u.pending_update()["version"], "0.5.0");
}

TEST(Updater, TheNoticeSleepEndsOnStop) {
  StoppableSleeper sleeper;
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(6), stop.get_token()));
  stopper.join();
  EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(6), stop.get_token()));
}

TEST(UpdateDownload, StatusCapsRedirectsAndCancellation) {
  TestUpdateHost host;
  host.put("/ok", TestUpdateHost::body("hello"));
  host.put("/big", TestUpdateHost::body(std::string(2000, 'b')));
  host.put("/moved", TestUpdateHost::status(302, host.origin() + "/ok"));
  host.put("/endless", TestUpdateHost::body("", TestUpdateHost::Mode::Endless));
  host.put("/truncated", TestUpdateHost::body(std::string(100000, 't'), TestUpdateHost::Mode::Truncated));
  CurlDownloader curl(plain_http());
  const DownloadLimits limits{1000, std::chrono::seconds(30)};

  std::string body;
  auto collect = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  EXPECT_EQ(curl.get(host.origin() + "/ok", limits, {}, collect), DownloadStatus::Ok);
  EXPECT_EQ(body, "hello");
  struct Case {
    const char* path;
    DownloadStatus status;
  } cases[] = {
      {"/missing", DownloadStatus::HttpStatus}, {"/moved", DownloadStatus::HttpStatus},
      {"/big", DownloadStatus::TooLarge},       {"/endless", DownloadStatus::TooLarge},
      {"/truncated", DownloadStatus::TooLarge},
  };
  for (const auto& c : cases) {
    body.clear();
    EXPECT_EQ(curl.get(host.origin() + c.path, limits, {}, collect), c.status) << c.path;
    EXPECT_LE(body.size(), limits.max_bytes) << c.path;
  }
  const DownloadLimits roomy{1 << 20, std::chrono::seconds(30)};
  EXPECT_EQ(curl.get(host.origin() + "/truncated", roomy, {}, collect), DownloadStatus::Failed);
  EXPECT_EQ(curl.get(host.origin() + "/ok", roomy, {}, [](std::string_view) { return false; }),
            DownloadStatus::SinkFailed);

  std::stop_source stop;
  auto stop_on_first = [&stop](std::string_view) {
    stop.request_stop();
    return true;
  };
  EXPECT_EQ(curl.get(host.origin() + "/endless", roomy, stop.get_token(), stop_on_first), DownloadStatus::Cancelled);
  EXPECT_EQ(curl.get(host.origin() + "/ok", roomy, stop.get_token(), collect), DownloadStatus::Cancelled);

  // The default client speaks https only.
  EXPECT_EQ(CurlDownloader().get(host.origin() + "/ok", roomy, {}, collect), DownloadStatus::Failed);
}

}  // namespace
}  // namespace qlm::update
