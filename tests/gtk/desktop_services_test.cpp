// The status-bar item and the global shortcut of the GTK backend on a
// virtual display and a private session bus: a stand-in StatusNotifierWatcher
// (tools/sni-watcher) sees the item, reads its tooltip, icon and menu, clicks
// menu items and activates it, and sees it again after it came back;
// `xdotool key ctrl+alt+n` reaches the shortcut's handler; a stand-in
// notification server gets the notifications, their bodies escaped only for
// a server that reads markup.
//
// Run as: xvfb-run -a dbus-run-session -- desktop_services_test (see
// tests/desktop.cmake). Exit code 0 when every check passed.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "../support/wait.h"
#include "notification_server.h"
#include "platform/gtk/gtk_platform.h"
#include "tray/tray_icon.h"
#include "tray/tray_menu.h"

// Declared so that posix_spawnp hands each child this process's environment, which is how the
// children reach the same X display and session bus that xvfb-run and dbus-run-session set up.
extern char** environ;

using namespace qlm::platform;
using namespace std::chrono_literals;
using JsonDoc = nlohmann::json;

namespace {

// Counters for check; the driver thread writes them, and main reads them only after joining that
// thread, so they need no lock.
int failures = 0;
int passes = 0;

// Flushes after each line so the results so far stay visible if the test hangs or is killed.
void check(bool ok, const std::string& what) {
  if (ok) ++passes;
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// What the handlers saw, in order.
class Journal {
 public:
  // Notifies after releasing the lock so that woken waiters do not immediately block on mu_ again.
  void add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> g(mu_);
      entries_.push_back(entry);
    }
    cv_.notify_all();
  }
  // Waits until `entry` has been seen `count` times.
  bool wait(const std::string& entry, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts occurrences instead of looking for any one, so a second "host shown" can be told
    // apart from the first. For example, wait("host none", 2) stays false until the watcher
    // leaving adds a second entry. Returns false when kWaitLimit passes first.
    return cv_.wait_for(lock, qlm::test::kWaitLimit, [&] { return std::count(entries_.begin(), entries_.end(), entry) >= long(count); });
  }
  // Returns a copy taken under the lock, so the caller can read it while handlers keep adding
  // entries.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// A child process whose standard output is read line by line.
class Child {
 public:
  // The pipe is close-on-exec so the child does not inherit the read end; dup2 onto fd 1 gives the
  // child a stdout without that flag. If pipe2 fails, pid_ and out_ stay -1 and line() only times
  // out.
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    // posix_spawnp takes non-const char pointers. The strings belong to argv, which outlives the
    // call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, so wait_exit reports -1 and the "xdotool ran" style checks
    // fail.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  // Reaps the child so no zombie remains, blocking until it exits.
  ~Child() {
    if (pid_ > 0) wait_exit();
    if (out_ >= 0) ::close(out_);
  }
  // The next line, or nothing after the tests' limit or at the end of output.
  std::optional<std::string> line() {
    // A single deadline covers the whole line, so several partial reads cannot each wait the full
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + qlm::test::kWaitLimit;
    for (;;) {
      // Complete lines already buffered are returned first. A trailing piece with no newline is
      // never returned: end of output yields nothing.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // Both a passed deadline and a poll timeout or error end the wait with nothing.
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  // Follows the shell convention for signals, so SIGTERM (15) gives 143. Returns -1 when there is
  // no child or it was already reaped.
  int wait_exit() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// Builds 64 × 64 opaque red pixels in RGBA order, 4 bytes each, 16384 bytes in all.
RgbaImage red_logo() {
  RgbaImage img{64, 64, {}};
  for (int i = 0; i < 64 * 64; ++i) img.pixels.insert(img.pixels.end(), {255, 0, 0, 255});
  return img;
}

// Joining the thread only waits for tray.update to return. The callback may run later on another
// thread, so the result is awaited separately and counts as false if it does not arrive within
// kWaitLimit.
bool update(Tray& tray, TrayUpdate u) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> result;
  // From a thread of its own: updates come from any thread.
  std::thread([&] {
    tray.update(std::move(u), [&](bool ok) {
      std::lock_guard<std::mutex> g(mu);
      result = ok;
      cv.notify_all();
    });
  }).join();
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, qlm::test::kWaitLimit, [&] { return result.has_value(); });
  return result.value_or(false);
}

void drive_notifications(Platform& platform, Journal& journal) {
  // The server lives only for this function. Its destructor gives up the bus name.
  NotificationServer server([&journal](const std::string& entry) { journal.add(entry); });
  // Waits until the name is owned, so the notifier finds a server to talk to.
  check(journal.wait("notifications up"), "the stand-in notification server runs");
  check(platform.notifier().show("溪石舟", "抖音 · <b>A&B</b>：发布成功"), "a notification is handed on");
  // The markup characters <, > and & become entities, while the CJK text and the full-width colon
  // pass through unchanged.
  check(journal.wait("notify 溪石舟|抖音 · &lt;b&gt;A&amp;B&lt;/b&gt;：发布成功"),
        "a server that reads markup gets the body escaped");
  // With markup off, GetCapabilities stops listing "body-markup". The check below expects the
  // notifier to ask again and send the body raw.
  server.markup = false;
  check(platform.notifier().show("溪石舟", "<i>x</i> & y"), "another one is handed on");
  check(journal.wait("notify 溪石舟|<i>x</i> & y"), "a server of plain text gets the body as it is");
}

void drive(Platform& platform, Journal& journal, const std::string& watcher) {
  drive_notifications(platform, journal);

  // ---- The global shortcut ----
  std::string err = platform.shortcuts().register_shortcut("CommandOrControl+Alt+N", [&](ShortcutState s) {
    journal.add(s == ShortcutState::Pressed ? "shortcut pressed" : "shortcut released");
  });
  check(err.empty(), "Ctrl+Alt+N registers (" + err + ")");
  check(!platform.shortcuts().register_shortcut("Ctrl+Alt+NN", [](ShortcutState) {}).empty(),
        "an unreadable accelerator is refused");
  {
    // The scope destroys and reaps xdotool before the journal is awaited.
    Child xdotool({"xdotool", "key", "ctrl+alt+n"});
    check(xdotool.wait_exit() == 0, "xdotool ran");
  }
  // Only the press is awaited; the release is not checked.
  check(journal.wait("shortcut pressed"), "the key press reached the handler");

  // ---- The status-bar item ----
  TrayConfig config = qlm::tray::tray_config(red_logo());
  config.on_menu = [&](const std::string& id) {
    journal.add("menu " + id);
    // Quit ends the run loop, which is why the "退出溪石舟" click is the last step of drive.
    if (id == "quit") platform.request_exit(0);
  };
  config.on_activate = [&] { journal.add("activate"); };
  config.on_host = [&](TrayHost host, const std::string&) {
    journal.add(host == TrayHost::Shown ? "host shown" : host == TrayHost::NoWatcher ? "host none" : "host unavailable");
  };
  auto created = platform.create_tray(config);
  check(created.ok(), "the item is built");
  if (!created.ok()) return;
  Tray& tray = **created.value;
  // No watcher runs yet, so the first host report must be NoWatcher.
  check(journal.wait("host none"), "without a watcher the item reports that nobody shows it");

  TrayUpdate attention;
  attention.icon = qlm::tray::compose_tray_icon(qlm::core::TrayLevel::NeedsAttention, red_logo());
  attention.tooltip = "溪石舟 · 需要处理";
  // "pause" is a check item; the watcher later reads its toggle_state as 1.
  attention.checked = {{"pause", true}};
  check(update(tray, attention), "an update from another thread is applied");
  TrayUpdate unknown;
  unknown.checked = {{"open", true}};
  check(!update(tray, unknown), "a check mark on a plain item fails the update");

  {
    // The watcher prints "watching", then one JSON dump of the item, then "done" after clicking by
    // label and activating.
    Child host({watcher, "--click", "暂停接收任务", "--click", "新建内容", "--activate"});
    check(host.line() == "watching", "the stand-in watcher runs");
    auto dump = host.line();
    check(dump.has_value(), "the watcher saw the item");
    // With exceptions off, bad JSON gives a discarded value, so the checks below fail instead of
    // throwing.
    JsonDoc item = JsonDoc::parse(dump.value_or("{}"), nullptr, false);
    check(item.value("ToolTip", "") == "溪石舟 · 需要处理", "the tooltip reads 需要处理");
    check(item.value("Title", "") == "溪石舟" && item.value("Id", "") == "main", "title and id");
    // ItemIsMenu false tells the host that a primary click activates the item rather than opening
    // its menu.
    check(item.value("ItemIsMenu", true) == false && item.value("Status", "") == "Active", "a primary click activates");
    JsonDoc icon = item["IconPixmap"];
    check(icon.size() == 1 && icon[0]["width"] == 64 && icon[0]["height"] == 64 && icon[0]["bytes"] == 64 * 64 * 4,
          "one 64 x 64 pixmap");
    // The RGBA pixel 255,0,0,255 is reordered to alpha first, giving 255,255,0,0.
    check(icon.size() == 1 && icon[0]["first_argb"] == JsonDoc::array({255, 255, 0, 0}), "ARGB in network byte order");
    std::vector<std::string> rows;
    for (const auto& e : item["menu"])
      rows.push_back(e["type"].get<std::string>() + "|" + e["label"].get<std::string>() + "|" +
                     (e["enabled"].get<bool>() ? "on" : "off") + "|" + std::to_string(e["toggle_state"].get<int>()));
    const std::vector<std::string> expected = {
        "standard|新建内容|on|-1",   "standard|打开溪石舟|on|-1", "standard|刷新控制台|on|-1",
        "standard|打开这台电脑|on|-1", "separator||on|-1",          "standard|暂停接收任务|on|1",
        "separator||on|-1",          "standard|退出登录|off|-1",  "standard|退出溪石舟|on|-1"};
    check(rows == expected, "the menu as GetLayout shows it");
    check(host.line() == "done", "the watcher clicked and activated");
    check(host.wait_exit() == 0, "the watcher ended well");
  }
  // The entries from the watcher's lifetime stay in the journal, so they can be checked after it
  // exited.
  check(journal.wait("host shown"), "registered with the watcher");
  check(journal.wait("menu pause") && journal.wait("menu new"), "menu clicks arrive by id");
  check(journal.wait("activate"), "the primary click arrives");
  // The first "host none" came before any watcher ran.
  check(journal.wait("host none", 2), "the item notices the watcher leaving");

  // A watcher that appears later sees the item again, and its updates.
  Child host({watcher, "--wait-tooltip", "溪石舟 · 这台电脑在线", "--click", "退出溪石舟"});
  check(host.line() == "watching", "a second watcher runs");
  // A count of 2, because the first "host shown" came from the earlier watcher.
  check(journal.wait("host shown", 2), "registered again with the new watcher");
  TrayUpdate online;
  online.tooltip = "溪石舟 · 这台电脑在线";
  online.enabled = {{"sign_out", true}};
  check(update(tray, online), "the tooltip changes");
  auto dump = host.line();
  JsonDoc item = JsonDoc::parse(dump.value_or("{}"), nullptr, false);
  check(item.value("ToolTip", "") == "溪石舟 · 这台电脑在线", "the watcher saw the new tooltip");
  // Index 7 is "退出登录" in the layout checked above.
  check(item.contains("menu") && item["menu"].size() == 9 && item["menu"][7]["enabled"] == true,
        "sign_out is enabled now");
  check(host.line() == "done" && host.wait_exit() == 0, "the watcher clicked quit");
  check(journal.wait("menu quit"), "quit arrived");
}

// Without a session bus the item still takes updates and says why nothing
// shows it.
void drive_without_bus(Platform& platform, Journal& journal) {
  TrayConfig config = qlm::tray::tray_config(red_logo());
  // Only Unavailable together with a non-empty reason counts.
  config.on_host = [&](TrayHost host, const std::string& detail) {
    journal.add(host == TrayHost::Unavailable && !detail.empty() ? "host unavailable" : "host other");
  };
  auto created = platform.create_tray(config);
  check(created.ok(), "the item is built without a bus");
  if (!created.ok()) return;
  check(journal.wait("host unavailable"), "it reports that there is no session bus");
  TrayUpdate u;
  u.tooltip = "溪石舟 · 等你操作";
  u.checked = {{"pause", true}};
  u.enabled = {{"sign_out", true}};
  // Updates are still validated and applied even though no host can see them.
  check(update(**created.value, u), "updates are still taken");
  TrayUpdate bad;
  bad.enabled = {{"nope", true}};
  check(!update(**created.value, bad), "an unknown id still fails");
}

}  // namespace

int main(int argc, char** argv) {
  // "--no-bus" runs drive_without_bus instead of drive.
  const bool no_bus = argc > 1 && std::string(argv[1]) == "--no-bus";
  auto platform = make_gtk_platform(&argc, &argv);
  // A null platform is reported as no display, with exit code 2 so it is not confused with failed
  // checks (1).
  if (!platform) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const std::string watcher = std::string(QLM_BIN_DIR) + "/qlm-sni-watcher";
  Journal journal;
  std::thread driver;
  // run blocks the main thread in the event loop. The checks run on their own thread so that the
  // loop stays free to dispatch the GTK and D-Bus events they wait for.
  int code = platform->run([&](RunEvent ev) {
    if (ev != RunEvent::Ready) return;
    driver = std::thread([&] {
      if (no_bus)
        drive_without_bus(*platform, journal);
      else
        drive(*platform, journal, watcher);
      // Ends the loop even when drive returned early after a failed check.
      platform->request_exit(0);  // in case a check failed before quit
    });
  });
  // Joined only after run returns. The journal and platform outlive the thread.
  if (driver.joinable()) driver.join();
  check(code == 0, "the loop ended with 0");
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
