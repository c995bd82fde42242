// The GTK backend's website data, cookies and modal question on a virtual
// display: the data directory is taken only before the first window and
// keeps the cookies on disk; cookies are set with their attributes and
// cleared for one host whatever their path; the question shows its texts,
// answers with the check box on the main thread, whoever asked (nobody
// waits for it), and a question still open when the loop ends gets no
// answer instead of none at all. Cookie calls made on the main thread are
// refused.
//
// Run as: xvfb-run -a web_data_test [SCREENSHOT.png]. Exit code 0 when every
// check passed.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../support/wait.h"
#include "checks.h"
#include "platform/gtk/gtk_platform.h"

using namespace qlm::platform;
using qlm::test::check;
using qlm::test::failures;
using qlm::test::read_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Cookie cookie(std::string name, std::string domain, std::string path = "/") {
  Cookie c;
  c.name = std::move(name);
  c.value = "value-of-" + c.name;
  c.domain = std::move(domain);
  c.path = std::move(path);
  return c;
}

// The open question dialog, read and answered on the main thread.
struct Seen {
  bool found = false;
  std::string title;
  std::string texts;
  std::string buttons;
};

void collect_labels(GtkWidget* w, std::string& out) {
  if (GTK_IS_LABEL(w)) out += std::string(gtk_label_get_text(GTK_LABEL(w))) + "|";
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l; l = l->next) collect_labels(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

GtkWidget* find_check(GtkWidget* w) {
  if (GTK_IS_CHECK_BUTTON(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = children; l && !found; l = l->next) found = find_check(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

GtkWidget* open_dialog() {
  GtkWidget* dialog = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
  g_list_free(tops);
  return dialog;
}

// Runs `fn` on the main thread and waits for it; false when the loop did
// not run it in time.
bool on_main(Platform& p, const std::function<void()>& fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!p.post_to_main([fn, done] {
        fn();
        *done = true;
      }))
    return false;
  return qlm::test::wait_until([&] { return done->load(); }, qlm::test::kWaitLimit, 5ms);
}

// Waits for the dialog, then answers it with `response` (none: leaves it
// open); `tick` ticks the box first.
Seen answer_dialog(Platform& p, std::optional<int> response, bool tick, const char* screenshot) {
  Seen seen;
  qlm::test::wait_until(
      [&] {
        // Shared: a look the loop runs only after the wait gave up still has it.
        auto now = std::make_shared<Seen>();
        if (!on_main(p, [now] {
              if (GtkWidget* dialog = open_dialog()) {
                now->found = true;
                const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
                now->title = title ? title : "";
                collect_labels(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)), now->texts);
                for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
                  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
                  if (button) now->buttons += std::string(gtk_button_get_label(GTK_BUTTON(button))) + "|";
                }
              }
            }))
          return false;
        if (now->found) seen = *now;
        return seen.found;
      },
      qlm::test::kWaitLimit, 20ms);
  if (!seen.found) return seen;
  if (screenshot) {
    // Once the dialog has been drawn: a draw asked for now and done.
    using Flag = std::shared_ptr<std::atomic<bool>>;
    Flag drawn = std::make_shared<std::atomic<bool>>(false);
    on_main(p, [drawn] {
      GtkWidget* dialog = open_dialog();
      if (!dialog) return;
      g_signal_connect_data(
          dialog, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
            (*static_cast<Flag*>(data))->store(true);
            return FALSE;
          }),
          new Flag(drawn), +[](gpointer data, GClosure*) { delete static_cast<Flag*>(data); }, G_CONNECT_AFTER);
      gtk_widget_queue_draw(dialog);
    });
    qlm::test::wait_until([&] { return drawn->load(); });
    std::string cmd = std::string("import -window root '") + screenshot + "'";
    if (std::system(cmd.c_str()) != 0) check(false, "screenshot");
  }
  if (!response) return seen;
  p.post_to_main([response, tick] {
    GtkWidget* dialog = open_dialog();
    if (!dialog) return;
    if (tick) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(find_check(dialog)), TRUE);
    gtk_dialog_response(GTK_DIALOG(dialog), *response);
  });
  return seen;
}

Question sign_out_question() {
  Question q;
  q.title = "退出登录";
  q.message = "退出登录？";
  q.detail = "退出后，这台电脑仍会照常发布已安排的内容。";
  q.accept = "退出登录";
  q.cancel = "取消";
  q.check = "同时断开这台电脑";
  return q;
}

// A question's answer as `ask` hands it over: once, and on which thread.
struct Asked {
  std::atomic<int> calls{0};
  std::optional<Answer> answer;  // written before `calls`
  std::thread::id thread;
};

std::shared_ptr<Asked> ask_sign_out(Platform& p) {
  auto asked = std::make_shared<Asked>();
  p.ask(sign_out_question(), [asked](std::optional<Answer> answer) {
    asked->answer = answer;
    asked->thread = std::this_thread::get_id();
    asked->calls.fetch_add(1);
  });
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  const char* screenshot = argc > 1 ? argv[1] : nullptr;
  char tmpl[] = "/tmp/qlm-webdata-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path data = root / "data";
  fs::create_directories(data);
  fs::create_directories(root / "cache");

  auto platform = make_gtk_platform(&argc, &argv);
  if (!platform) {
    std::printf("no display\n");
    return 1;
  }
  Platform& p = *platform;
  check(p.use_website_data_dirs(data.string(), (root / "cache").string()), "the data directory is taken");

  std::thread worker;
  std::thread::id main_thread;
  std::shared_ptr<Asked> late;

  p.run([&](RunEvent ev) {
    if (ev != RunEvent::Ready) return;
    WindowConfig config;
    config.label = "main";
    config.page = "about:blank";
    config.title = "溪石舟";
    config.visible = true;
    p.create_window(config);
    check(!p.use_website_data_dirs((root / "late").string(), (root / "late").string()),
          "too late once a window exists");
    // On the main thread it would wait on itself: refused.
    check(p.cookies().set_cookie(cookie("x", "a.example.test")).has_value(), "no cookie on the main thread");
    main_thread = std::this_thread::get_id();

    worker = std::thread([&] {
      CookieStore& jar = p.cookies();
      Cookie host_only = cookie("persisted_name", "app.example.test");
      host_only.max_age = 3600;
      host_only.same_site = Cookie::SameSite::Strict;
      check(!jar.set_cookie(host_only), "host-only cookie stored");
      check(!jar.set_cookie(cookie("deep", ".example.test", "/deep/path")), "domain cookie of a deeper path stored");
      check(!jar.set_cookie(cookie("elsewhere", "other.test")), "cookie of another host stored");
      Cookie gone = cookie("gone", "app.example.test");
      gone.max_age = 0;
      check(!jar.set_cookie(gone), "an expired cookie is taken (and not kept)");
      const std::string db = read_text(data / "cookies.sqlite");
      check(db.find("persisted_name") != std::string::npos, "the cookie is on disk in the data directory");
      check(jar.clear_cookies("https://app.example.test/") == 2, "clearing the console's host: its two cookies");
      check(jar.clear_cookies("https://app.example.test/") == 0, "nothing left for it");
      check(jar.clear_cookies("https://other.test/") == 1, "the other host's cookie was left alone");

      // Asked from this thread, which goes on at once.
      auto accepted = ask_sign_out(p);
      Seen seen = answer_dialog(p, GTK_RESPONSE_ACCEPT, true, screenshot);
      check(seen.found, "the dialog shows");
      check(seen.title == "退出登录", "its title: " + seen.title);
      check(seen.texts == "退出登录？|退出后，这台电脑仍会照常发布已安排的内容。|同时断开这台电脑|", "texts: " + seen.texts);
      check(seen.buttons == "取消|退出登录|", "buttons: " + seen.buttons);
      check(qlm::test::wait_until([&] { return accepted->calls.load() == 1; }), "the answer comes");
      check(accepted->answer && accepted->answer->accepted && accepted->answer->checked,
            "accepted with the box ticked");
      check(accepted->thread == main_thread, "answered on the main thread");

      // Asked on the main thread itself: nothing waits there either.
      auto asked_on_main = std::make_shared<std::shared_ptr<Asked>>();
      check(on_main(p, [&p, asked_on_main] { *asked_on_main = ask_sign_out(p); }), "asked on the main thread");
      auto closed = *asked_on_main;
      answer_dialog(p, GTK_RESPONSE_DELETE_EVENT, true, nullptr);
      check(closed && qlm::test::wait_until([&] { return closed->calls.load() == 1; }), "the second answer comes");
      check(closed && closed->answer && !closed->answer->accepted, "closing the dialog is no");

      // A question still open when the application quits.
      late = ask_sign_out(p);
      Seen open = answer_dialog(p, std::nullopt, false, nullptr);
      check(open.found, "the last dialog shows");
      p.request_exit(0);
    });
  });
  worker.join();
  check(late && late->calls.load() == 1 && !late->answer.has_value(), "the loop's end answers it, with nothing");
  auto after = ask_sign_out(p);
  check(after->calls.load() == 1 && !after->answer.has_value(), "a question after the loop gets nothing at once");
  check(p.cookies().set_cookie(cookie("late", "app.example.test")).has_value(), "no cookie after the loop");
  fs::remove_all(root);
  std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
  return failures == 0 ? 0 : 1;
}
