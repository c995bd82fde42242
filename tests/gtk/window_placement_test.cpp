// Where the GTK backend puts a new window on a virtual display: centred on
// the screen when asked and no position is given, at its position when one
// is, and otherwise where the desktop puts it (with no window manager on
// the display: not centred).
//
// Run under Xvfb (see tests/gtk.cmake). Exit code 0 when every check passed.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "../support/wait.h"
#include "checks.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/main_thread.h"

using namespace qlm::platform;
using qlm::test::check;
using qlm::test::failures;

namespace {

struct Case {
  const char* label;
  bool center;
  std::optional<std::pair<double, double>> position;
  enum { Centred, AtPosition, NotCentred } expect;
};

const Case kCases[] = {
    {"centred", true, std::nullopt, Case::Centred},
    {"placed-by-desktop", false, std::nullopt, Case::NotCentred},
    {"position-wins", true, std::make_pair(120.0, 70.0), Case::AtPosition},
};

constexpr int kWidth = 400;
constexpr int kHeight = 300;

// Whether the window titled `title` is mapped on the display, so that its
// position is where it was placed (asked on the main thread).
bool mapped(Platform& platform, const std::string& title) {
  return run_on_main(platform, [&title] {
           bool found = false;
           GList* windows = gtk_window_list_toplevels();
           for (GList* l = windows; l; l = l->next) {
             const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
             if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(l->data)) &&
                 gdk_window_is_viewable(gtk_widget_get_window(GTK_WIDGET(l->data))))
               found = true;
           }
           g_list_free(windows);
           return found;
         })
      .value_or(false);
}

std::string text(const std::optional<PhysicalPosition>& p) {
  return p ? std::to_string(p->x) + "," + std::to_string(p->y) : "none";
}

}  // namespace

int main(int argc, char** argv) {
  auto platform = make_gtk_platform(&argc, &argv);
  if (!platform) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  platform->set_asset_handler([](const std::string&) {
    const std::string page = "<!doctype html><title>placement</title><p>placement</p>";
    return AssetResponse{200, "text/html", std::vector<uint8_t>(page.begin(), page.end()), {}};
  });

  std::thread checker;
  // Each page has loaded before the loop ends, so no web process is left
  // starting on a display that goes away.
  std::mutex mu;
  std::vector<std::string> loaded;

  int code = platform->run([&](RunEvent ev) {
    if (ev != RunEvent::Ready) return;
    for (const Case& c : kCases) {
      WindowConfig config;
      config.label = c.label;
      config.page = "placement.html";
      config.title = c.label;
      config.width = kWidth;
      config.height = kHeight;
      config.center = c.center;
      config.position = c.position;
      config.hooks.on_page_load = [&mu, &loaded, label = std::string(c.label)](PageLoadEvent e, const std::string&) {
        std::lock_guard<std::mutex> g(mu);
        if (e == PageLoadEvent::Finished) loaded.push_back(label);
      };
      auto created = platform->create_window(config);
      check(created.ok(), std::string("window ") + c.label + " created", created.error.message);
    }
    checker = std::thread([&] {
      auto monitors = platform->monitors();
      check(monitors && !monitors->empty(), "the display has a monitor");
      const PhysicalSize screen = monitors && !monitors->empty() ? (*monitors)[0].size : PhysicalSize{};
      const PhysicalPosition centred{(static_cast<int32_t>(screen.width) - kWidth) / 2,
                                     (static_cast<int32_t>(screen.height) - kHeight) / 2};
      auto near = [](const std::optional<PhysicalPosition>& p, PhysicalPosition want) {
        return p && std::abs(p->x - want.x) <= 1 && std::abs(p->y - want.y) <= 1;
      };
      // The windows that have a place to reach are waited for.
      for (const Case& c : kCases) {
        if (c.expect == Case::NotCentred) continue;
        auto window = platform->get_window(c.label);
        const PhysicalPosition want = c.expect == Case::Centred
                                          ? centred
                                          : PhysicalPosition{static_cast<int32_t>(c.position->first),
                                                             static_cast<int32_t>(c.position->second)};
        std::optional<PhysicalPosition> at;
        const bool reached = window && qlm::test::wait_until([&] { return near(at = window->outer_position(), want); });
        check(reached, std::string(c.label) + ": at " + text(want), "at " + text(at));
      }
      // Unplaced, a window reports a position that proves nothing.
      for (const Case& c : kCases) {
        if (c.expect != Case::NotCentred) continue;
        check(qlm::test::wait_until([&] { return mapped(*platform, c.label); }), std::string(c.label) + ": placed");
        auto window = platform->get_window(c.label);
        auto at = window ? window->outer_position() : std::nullopt;
        check(at && !near(at, centred), std::string(c.label) + ": not centred", "at " + text(at));
      }
      check(qlm::test::wait_until([&] {
              std::lock_guard<std::mutex> g(mu);
              return loaded.size() >= std::size(kCases);
            }),
            "every page loaded");
      platform->request_exit(0);
    });
  });
  if (checker.joinable()) checker.join();
  std::printf("%d checks passed, %d failed\n", qlm::test::passes, failures);
  return failures ? 1 : code;
}
