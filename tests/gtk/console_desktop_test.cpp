// Window "main" of the real application on WebKitGTK showing the stand-in
// cloud's console, and what the console asks of the desktop: a file it
// downloads lands in the Downloads folder the user directories name, under
// a name nothing there has, and a stand-in notification server is told; a
// download that breaks off leaves nothing and says so; set_badge reaches a
// launcher listening on the session bus; desktop_info describes this
// computer; open_local opens window "local".
//
// Run as: xvfb-run -a dbus-run-session -- console_desktop_test (see
// tests/console.cmake). Exit code 0 when every check passed.
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_home.h"
#include "console_app.h"
#include "notification_server.h"

using namespace qlm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::check;
using test::eventually;
using test::read_text;
using test::Reports;

namespace {

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& e : entries(dir)) out += "[" + e + "] ";
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

// The Update signals of launcher entries on the session bus, heard on a
// connection of their own as a dock would: "<app uri> <count> <visible>".
class Launcher {
 public:
  Launcher() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (bus_)
      id_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_update, this, nullptr);
  }
  ~Launcher() {
    if (id_) g_dbus_connection_signal_unsubscribe(bus_, id_);
    if (bus_) g_object_unref(bus_);
  }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> g(mu_);
    return heard_;
  }

 private:
  static void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    gint64 count = -1;
    gboolean visible = FALSE;
    g_variant_lookup(props, "count", "x", &count);
    g_variant_lookup(props, "count-visible", "b", &visible);
    g_variant_unref(props);
    auto* l = static_cast<Launcher*>(self);
    std::lock_guard<std::mutex> g(l->mu_);
    l->heard_.push_back(std::string(uri) + " " + std::to_string(count) + " " + (visible ? "true" : "false"));
  }

  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

struct Test {
  Test(App& a, StandInCloud& c, Launcher& l, fs::path d) : app(a), cloud(c), launcher(l), downloads(std::move(d)) {}

  App& app;
  StandInCloud& cloud;
  Launcher& launcher;
  fs::path downloads;
  std::string origin = cloud.value("origin");
  std::mutex mu;
  std::vector<std::string> notifications;
  Reports reports{cloud};

  std::vector<std::string> notified() {
    std::lock_guard<std::mutex> g(mu);
    return notifications;
  }
  bool notified_with(const std::string& entry) {
    return eventually([&] {
      auto n = notified();
      return std::find(n.begin(), n.end(), entry) != n.end();
    });
  }
  void act(const Json& action) {
    cloud.control("POST", "/page/actions", {{"channel", "top"}, {"actions", Json::array({action})}});
  }
  std::optional<Json> invoke(const std::string& cmd, const Json& args) {
    act({{"do", "invoke"}, {"cmd", cmd}, {"args", args}});
    return reports.wait([&](const Json& r) { return r.value("kind", "") == "invoke" && r.value("cmd", "") == cmd; });
  }
  void download(const std::string& path, const Json& override_fields) {
    Json ov = override_fields;
    ov["path"] = path;
    const Json queued = cloud.control("POST", "/queue", ov);
    check(queued.is_object() && !queued.contains("error"), "the stand-in serves " + path, queued.dump());
    act({{"do", "navigate"}, {"url", path}});
  }

  void run() {
    auto main = app.platform.get_window("main");
    main->navigate(origin + "/dashboard");
    check(reports.loaded("/dashboard").has_value(), "window main shows the stand-in console");

    // ---- A download beside two files of the same name ----
    // Large enough to arrive in several pieces.
    const std::string start = "%PDF-1.4 stand-in report\n";
    const std::string body = start + std::string(200000 - start.size(), ' ');
    download("/files/report.pdf", {{"body", start},
                                   {"pad_to", body.size()},
                                   {"content_type", "application/pdf"},
                                   {"headers", {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}}});
    // Waited for before the listing is taken: the order of a call's
    // arguments is the compiler's choice.
    bool heard = notified_with("notify 溪石舟|已保存到「下载」：report (2).pdf");
    check(heard, "the finish notification names the unique name", joined(notified()));
    check(read_text(downloads / "report (2).pdf") == body, "the file landed under the next free name");
    check(read_text(downloads / "report.pdf") == "mine" && read_text(downloads / "report (1).pdf") == "mine too",
          "the files already there are untouched");
    check(entries(downloads) == std::set<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf"},
          "nothing else is left in the folder", listing(downloads));

    // ---- A download that breaks off ----
    download("/files/broken.bin", {{"body", "b"},
                                   {"pad_to", 500000},
                                   {"truncate_at", 4096},
                                   {"content_type", "application/octet-stream"},
                                   {"headers", {{"Content-Disposition", "attachment; filename=\"broken.bin\""}}}});
    heard = notified_with("notify 溪石舟|下载没有完成：broken.bin");
    check(heard, "a broken download is reported as not finished", joined(notified()));
    check(entries(downloads).size() == 3, "and leaves nothing behind", listing(downloads));

    // ---- What the console asks of the desktop ----
    act({{"do", "navigate"}, {"url", "/dashboard"}});
    reports.loaded("/dashboard");
    auto badge = invoke("set_badge", {{"count", 12000}});
    check(badge && badge->value("ok", false), "set_badge answers", badge ? badge->dump() : "no report");
    invoke("set_badge", {{"count", 0}});
    const std::string uri = "application://com.quillmarsh.helper.desktop";
    heard = eventually([&] { return launcher.heard().size() >= 2; });
    check(heard && launcher.heard() == std::vector<std::string>{uri + " 9999 true", uri + " 0 false"},
          "the launcher hears the clamped count, then none", joined(launcher.heard()));

    auto info = invoke("desktop_info", Json::object());
    const Json value = info ? info->value("value", Json()) : Json();
    check(info && info->value("ok", false) && value.value("os", "") == "linux" &&
              !value.value("arch", "").empty() && value.value("app_version", "") == QLM_PROJECT_VERSION,
          "desktop_info describes this computer", info ? info->dump() : "no report");

    auto local = invoke("open_local", {{"route", "accounts/abc-123"}});
    check(local && local->value("ok", false) && local->value("value", Json(0)).is_null(), "open_local answers null",
          local ? local->dump() : "no report");
    check(eventually([&] {
            auto w = app.platform.get_window("local");
            return w && w->is_visible().value_or(false);
          }),
          "window local is open");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path home = private_app_home("qlm-console-desktop");
  // The user's Downloads folder has a name of its own, and two files already.
  std::ofstream(home / "XDG_CONFIG_HOME" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/下载 文件\"\n";
  const fs::path downloads = home / "下载 文件";
  fs::create_directories(downloads);
  std::ofstream(downloads / "report.pdf") << "mine";
  std::ofstream(downloads / "report (1).pdf") << "mine too";

  test::ConsoleApp console(home, &argc, &argv);
  if (!console.ready()) return 1;
  Launcher launcher;
  Test t(console.app(), console.cloud, launcher, downloads);
  NotificationServer server([&t](const std::string& entry) {
    std::lock_guard<std::mutex> g(t.mu);
    t.notifications.push_back(entry);
  });
  console.run([&] { t.run(); });
}
