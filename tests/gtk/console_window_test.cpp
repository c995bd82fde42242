// Window "main" of the real application on WebKitGTK, pointed at the
// stand-in cloud's console pages (its test certificate trusted for its two
// hosts): outside links go to the browser (a recording opener stands in for
// it) and nothing else leaves; a console navigation asked for before the
// window's first load has started still ends on the console, and the
// sign-in page stays out of the console's reach; a frame's navigation never opens the
// browser; a page whose code chunk fails reloads once; a notification of
// the console reaches the notification server (python3-dbusmock's template,
// started by the test's private session bus), and its click opens its
// route in the console page.
//
// Run as: xvfb-run -a dbus-run-session --config-file=… -- console_window_test
// (see tests/console.cmake). Exit code 0 when every check passed; an
// argument names a screenshot to write of the links page.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_home.h"
#include "console_app.h"
#include "mock_notifications.h"
#include "recording_browser.h"
#include "stderr_tap.h"
#include "windows/windows.h"

using namespace qlm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::check;
using test::eventually;
using test::Reports;
using test::StderrTap;

namespace {

// GET requests of `path` the console origin has answered.
int requests_of(StandInCloud& cloud, const std::string& path, const std::string& origin = "main") {
  Json log = cloud.control("GET", "/log?prefix=" + path);
  int n = 0;
  for (const auto& e : log.value("entries", Json::array()))
    if (e.value("path", "") == path && e.value("origin", "") == origin) ++n;
  return n;
}

struct Test {
  Test(App& a, e2e::Recording& p, StandInCloud& c, fs::path r, std::string screenshot, FirstEntry& f, StderrTap& e)
      : app(a), recording(p), cloud(c), record(std::move(r)), shot(std::move(screenshot)), first_entry(f), log(e) {}

  App& app;
  e2e::Recording& recording;
  StandInCloud& cloud;
  MockNotifications server;
  fs::path record;
  std::string shot;
  FirstEntry& first_entry;
  StderrTap& log;
  std::string origin = cloud.value("origin");
  Reports reports{cloud};
  int markers = 0;

  std::shared_ptr<platform::Window> main() { return app.platform.get_window("main"); }
  // What the application handed to the browser, as it decided to.
  std::vector<std::string> opened() { return recording.opened(); }

  void act(const Json& action, const std::string& channel = "top") {
    cloud.control("POST", "/page/actions", {{"channel", channel}, {"actions", Json::array({action})}});
  }
  // Clicks an element of the console page. A click that leaves the page
  // cuts off its report: then there is nothing to wait for.
  bool click(const std::string& selector, bool leaves = false) {
    act({{"do", "click"}, {"selector", selector}});
    if (leaves) return true;
    return reports
        .wait([&](const Json& r) { return r.value("kind", "") == "click" && r.value("selector", "") == selector; })
        .has_value();
  }
  // Asks the console page for its state until its title is one `wanted`
  // takes (running `script` in it first each time, when there is one); that
  // title. The script's title may land after a state report already on its
  // way.
  std::optional<std::string> title_when(const std::function<bool(const std::string&)>& wanted,
                                        const std::string& script = "") {
    std::optional<std::string> title;
    test::wait_until(
        [&] {
          if (!script.empty()) main()->eval(script);
          act({{"do", "state"}});
          auto state = reports.wait([](const Json& r) { return r.value("kind", "") == "state"; });
          if (state && wanted(state->value("title", ""))) title = state->value("title", "");
          return title.has_value();
        },
        test::kWaitLimit, 200ms);
    return title;
  }
  // A navigation of the console page that the guard refuses and logs: once
  // it is refused, whatever the page asked for before it has been decided,
  // and an outside address it led to has been handed over.
  void settle() {
    const size_t from = log.size();
    act({{"do", "navigate"}, {"url", "qlm-marker:" + std::to_string(++markers)}});
    if (!log.wait_line("[shell] 拦下了一次跳转：qlm-marker", from))
      check(false, "a marker navigation is refused", "window main on " + main()->url().value_or("no address"));
  }
  // The throttle lets two outside opens through in any second: the next one
  // goes once the last but one is a second old, by the clock.
  void pace() {
    const auto at = recording.opened_at();
    if (at.size() >= 2) std::this_thread::sleep_until(at[at.size() - 2] + 1s);
  }
  // A click of the pointer itself (a page's own click() cannot open
  // windows): where the element is, asked of the page, then xdotool.
  static bool note_false(const char* why) {
    std::fprintf(stderr, "     (%s)\n", why);
    return false;
  }
  bool pointer_click(const std::string& selector) {
    const std::string prefix = "at " + selector + " ";
    int x = 0, y = 0;
    auto place = title_when(
        [&](const std::string& title) {
          return title.starts_with(prefix) && std::sscanf(title.c_str() + prefix.size(), "%d %d", &x, &y) == 2;
        },
        "{const r = document.querySelector('" + selector + "').getBoundingClientRect(); document.title = '" + prefix +
            "' + Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2);}");
    if (!place) return note_false("the link's place was not reported");
    auto at = main()->outer_position();
    if (!at) return note_false("window main has no position");
    const std::string cmd = "xdotool mousemove " + std::to_string(at->x + x) + " " + std::to_string(at->y + y) +
                            " click 1";
    return std::system(cmd.c_str()) == 0 || note_false("xdotool failed");
  }
  bool open_console(const std::string& page) {
    main()->navigate(origin + page);
    return reports.loaded(page).has_value();
  }
  // The browser was handed exactly these addresses since `before` of them,
  // and nothing else the page's last actions could lead to; the desktop's
  // handler (the recording opener) got each.
  bool opened_since(size_t before, const std::vector<std::string>& expected) {
    eventually([&] { return opened().size() >= before + expected.size(); });
    settle();
    const auto now = opened();
    const bool exact =
        now.size() == before + expected.size() && std::equal(expected.begin(), expected.end(), now.begin() + before);
    return exact && handed_over();
  }
  bool handed_over() {
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    return eventually([&] { return sorted(test::recorded_opens(record)) == sorted(opened()); });
  }

  // On the main thread right after setup, before window main's first load
  // (the sign-in page) has started: the console entry of a stored session
  // that was quicker than the engine.
  void enter_before_first_load() {
    // The first entry finds no session; its sign-in page would replace the
    // console here.
    first_entry.keep_console_page(true);
    main()->navigate(origin + "/dashboard");
  }
  void entered_before_first_load() {
    check(reports.loaded("/dashboard").has_value(), "a console entry before the first load opens the console");
    act({{"do", "state"}});
    auto state = reports.wait([](const Json& r) { return r.value("kind", "") == "state"; });
    check(state && state->value("page", "") == "/dashboard", "and window main stays on it",
          state ? state->dump() : "no state");
    check(main()->url().value_or("").starts_with(origin + "/dashboard"), "not on a cancelled load",
          main()->url().value_or("no address"));
    // The sign-in page belongs to the application, not to the console.
    const size_t before = log.size();
    act({{"do", "navigate"}, {"url", std::string(platform::kAssetOrigin) + "/shell.html"}});
    check(log.wait_line("[shell] 拦下了一次跳转：qlm", before), "the console page cannot open the sign-in page");
    act({{"do", "state"}});
    state = reports.wait([](const Json& r) { return r.value("kind", "") == "state"; });
    check(state && state->value("page", "") == "/dashboard" && main()->url().value_or("").starts_with(origin) &&
              app.subsystems->windows.console_loaded.load(),
          "window main still shows the console", state ? state->dump() : "no state");
    // A load the guard refuses never starts; the one asked for next still goes.
    main()->navigate(std::string(platform::kAssetOrigin) + "/shell.html");
    main()->navigate(origin + "/tasks/after-refusal");
    check(reports.loaded("/tasks/after-refusal").has_value(), "a navigation behind a refused one still loads");
    first_entry.keep_console_page(false);
  }

  void links() {
    check(open_console("/_test/links"), "window main shows the console's links page");
    size_t before = opened().size();
    // The page reports the click after it: its request is not cut off by a
    // load that never was.
    check(click("#link-allowed"), "following an outside link leaves the page's own requests alone");
    check(opened_since(before, {"https://www.quillmarsh.com/help"}), "an allowed https link opens in the browser",
          "opened: " + std::to_string(opened().size() - before));
    before = opened().size();
    pace();
    click("#link-mailto");
    check(opened_since(before, {"mailto:help@quillmarsh.com"}), "a mail link opens in the mail program");
    before = opened().size();
    pace();
    click("#link-file");
    click("#link-other");
    check(opened_since(before, {"https://example.org/elsewhere"}),
          "a file link is refused; another site's page goes to the browser too");
    act({{"do", "state"}});
    auto state = reports.wait([](const Json& r) { return r.value("kind", "") == "state"; });
    check(state && state->value("page", "") == "/_test/links", "the console page stayed where it was",
          state ? state->dump() : "no state");
    // What the engine never asked for: no request of an outside page left.
    Json top_navigation = Json{{"do", "navigate"}, {"url", cloud.value("other_origin") + "/_frame/embed?top"}};
    before = opened().size();
    pace();
    act(top_navigation);
    check(opened_since(before, {cloud.value("other_origin") + "/_frame/embed?top"}),
          "the top document's navigation to another origin goes to the browser");
    check(requests_of(cloud, "/_frame/embed", "other") == 0, "and no request of it left the window");
    check(app.subsystems->windows.console_loaded.load(), "window main still counts as showing the console");
    if (!shot.empty() && std::system(("import -window root '" + shot + "'").c_str()) != 0)
      std::fprintf(stderr, "screenshot failed\n");
    // Links into new windows: never a window; outside ones go to the
    // browser, the console's load in window main.
    before = opened().size();
    pace();
    check(pointer_click("#blank-allowed"), "the pointer clicks a link into a new window");
    check(opened_since(before, {"https://www.quillmarsh.com/blank"}), "a link into a new window opens in the browser");
    pointer_click("#blank-console");
    check(reports.loaded("/tasks/demo-3").has_value(), "a console link into a new window loads in window main");
    check(open_console("/_test/links"), "back on the links page");
    click("#link-console", true);
    check(reports.loaded("/tasks/demo-2").has_value(), "a console link loads in window main");
  }

  // The console's login page is announced once per load, and a refused
  // outside navigation from it is no load.
  std::atomic<int> announced{0};
  void login_page() {
    first_entry.keep_console_page(true);
    app.subsystems->windows.console_login_page_loaded.connect([this](const std::string&) { ++announced; });
    // A slow page cut off by the login page once its request is out: its
    // load finishes as itself.
    const int slow = requests_of(cloud, "/tasks/slow");
    cloud.control("POST", "/queue", {{"path", "/tasks/slow"}, {"delay_ms", 5000}});
    main()->navigate(origin + "/tasks/slow");
    check(eventually([&] { return requests_of(cloud, "/tasks/slow") > slow; }), "the slow page is asked for");
    check(open_console("/login"), "the console's login page loads");
    const bool once = eventually([&] { return announced == 1; });  // before the count is read
    check(once, "its finished load is announced", std::to_string(announced) + " times");
    const size_t before = opened().size();
    pace();
    act({{"do", "navigate"}, {"url", "https://www.bilibili.com/from-login"}});
    check(opened_since(before, {"https://www.bilibili.com/from-login"}), "a script's outside navigation goes to the browser");
    check(announced == 1 && app.subsystems->windows.console_loaded.load(), "and counts as no load of the page",
          std::to_string(announced) + " announcements");
    first_entry.keep_console_page(false);
  }

  void frames() {
    check(open_console("/_test/frame"), "the frame page loads");
    // The page's load ends once its frame of another origin has loaded or
    // been refused.
    check(title_when([](const std::string& t) { return t == "complete"; },
                     "if (document.readyState === 'complete') document.title = 'complete'; "
                     "else addEventListener('load', () => { document.title = 'complete'; });")
              .has_value(),
          "the frame page finishes loading");
    const size_t before = opened().size();
    check(requests_of(cloud, "/_frame/embed", "other") == 0, "the frame of another origin is refused before its request");
    // A frame of the console navigates itself and its links to outside
    // addresses, each decided before the next: refused, and never a tab.
    main()->eval(R"JS(
      const f = document.createElement('iframe');
      f.id = 'inner';
      f.srcdoc = '<a id="out" href="https://www.quillmarsh.com/in-frame">x</a><a id="mail" href="mailto:f@quillmarsh.com">m</a>';
      f.onload = () => { f.onload = null; document.title = 'inner'; };
      document.body.appendChild(f);
    )JS");
    check(title_when([](const std::string& t) { return t == "inner"; }).has_value(), "a frame of the console loads");
    for (const char* step : {"f.contentDocument.getElementById('out').click()",
                             "f.contentDocument.getElementById('mail').click()",
                             "f.src = 'https://www.bilibili.com/video/in-frame'"}) {
      main()->eval(std::string("{const f = document.getElementById('inner'); ") + step + ";}");
      settle();
    }
    check(opened().size() == before, "navigations inside frames never open the browser",
          "opened: " + std::to_string(opened().size() - before));
    // The same page's top document still can.
    pace();
    main()->eval("location.href = 'https://www.quillmarsh.com/from-top'");
    check(opened_since(before, {"https://www.quillmarsh.com/from-top"}), "while its top document does");
  }

  void chunk() {
    const int before = requests_of(cloud, "/_test/chunk");
    check(open_console("/_test/chunk"), "the page with a broken code chunk loads");
    check(eventually([&] { return requests_of(cloud, "/_test/chunk") >= before + 2; }),
          "the watchdog reloads it once");
    // The reloaded page fails the same way, and within 30 s takes no second
    // reload: once its document is parsed (the failure is behind it), the
    // watchdog's stamp is still the one from before the document began.
    const auto verdict = title_when(
        [](const std::string& t) { return t.starts_with("chunk reload "); },
        "(() => { const show = () => { const at = Number(sessionStorage.getItem('qlm-shell-reload-at'));"
        " document.title = 'chunk ' + (performance.navigation.type === 1 ? 'reload' : 'navigate') + ' ' +"
        " (at <= performance.timing.navigationStart ? 'kept' : 'stamped again'); };"
        " if (document.readyState === 'loading') addEventListener('DOMContentLoaded', show); else show(); })()");
    check(verdict == "chunk reload kept", "the reloaded page is not reloaded again", verdict.value_or("no verdict"));
    check(requests_of(cloud, "/_test/chunk") == before + 2, "and only once",
          std::to_string(requests_of(cloud, "/_test/chunk") - before) + " loads");
  }

  // The console page asks for a notification while window main is away;
  // its click hands the route to the page.
  guint32 notify_away(const std::string& kind, const std::string& text, const std::string& route,
                      const std::string& title, const std::string& body) {
    main()->hide();
    const size_t before = server.shown().size();
    act({{"do", "invoke"}, {"cmd", "notify"}, {"args", {{"kind", kind}, {"text", text}, {"route", route}}}});
    auto answer = reports.wait([](const Json& r) { return r.value("kind", "") == "invoke"; });
    check(answer && answer->value("ok", false) && answer->value("value", Json(1)).is_null(), "notify answers null",
          answer ? answer->dump() : "no answer");
    std::vector<MockNotifications::Shown> shown;
    eventually([&] { return (shown = server.shown()).size() > before; });
    check(shown.size() == before + 1, "the notification server is asked once",
          std::to_string(shown.size() - before) + " times");
    if (shown.size() <= before) return 0;
    const auto& n = shown.back();
    check(n.summary == title && n.body == body, "it shows " + title + "|" + body, n.summary + "|" + n.body);
    check(n.actions == std::vector<std::string>{"default", "打开"}, "with a default action");
    return n.id;
  }

  void notification() {
    auto& windows = app.subsystems->windows;
    // The console is signed in here; the sign-in itself is not under test.
    windows.signed_in = [] { return true; };
    check(open_console("/dashboard"), "the dashboard loads");

    // A page that handles routes itself gets the route and stays.
    act({{"do", "handle_routes"}, {"on", true}});
    reports.wait([](const Json& r) { return r.value("kind", "") == "handle_routes"; });
    guint32 id = notify_away("review", "待审核：<b>第 7 条</b> & 更多", "/tasks/demo-1", "待审核",
                             "待审核：&lt;b&gt;第 7 条&lt;/b&gt; &amp; 更多");
    check(id != 0 && server.click(id), "the user clicks it");
    auto routed = reports.wait([](const Json& r) { return r.value("kind", "") == "notification-open"; });
    check(routed && routed->value("route", "") == "/tasks/demo-1" && routed->value("handled", false),
          "a click hands the route to the console page", routed ? routed->dump() : "none");
    check(eventually([&] { return main()->is_visible().value_or(false); }), "and brings window main back");

    // A page that does not goes there.
    act({{"do", "handle_routes"}, {"on", false}});
    reports.wait([](const Json& r) { return r.value("kind", "") == "handle_routes"; });
    id = notify_away("publish", "发布成功", "/tasks/demo-9", "发布", "发布成功");
    check(id != 0 && server.click(id), "the user clicks it");
    check(reports.loaded("/tasks/demo-9").has_value(), "without a handler the console page opens the route");
    check(main()->is_visible().value_or(false), "in window main, back on screen");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string shot = argc > 1 ? argv[1] : "";
  const fs::path home = private_app_home("qlm-console");
  const fs::path record = home / "opened.txt";
  test::install_recording_browser(home, record);

  StderrTap log;
  test::ConsoleApp console(home, &argc, &argv);
  if (!console.ready()) return 1;
  Test t(console.app(), console.recording(), console.cloud, record, shot, console.first_entry, log);
  console.run(
      [&] {
        t.entered_before_first_load();
        t.links();
        t.login_page();
        t.frames();
        t.chunk();
        t.notification();
      },
      [&] { t.enter_before_first_load(); });
}
