// Notifications through libnotify. Showing one is a round trip to the
// notification server, which may be slow or missing, so a worker thread does
// it and callers never wait.
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "base/thread.h"
#include "platform/gtk/gtk_desktop.h"

namespace qlm::platform::gtk {

namespace {

// Notifications waiting for the server; more are dropped, not queued.
constexpr size_t kMaxWaiting = 16;

class LibnotifyNotifier : public Notifier {
 public:
  bool show(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> g(mu_);
    if (broken_ || waiting_.size() >= kMaxWaiting) return false;
    if (!started_) {
      started_ = true;
      if (!spawn_named_thread("notifications", [this] { work(); }).empty()) {
        broken_ = true;
        return false;
      }
    }
    waiting_.emplace_back(title, body);
    cv_.notify_one();
    return true;
  }

 private:
  // Lives as long as the process, like the platform that owns it.
  [[noreturn]] void work() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !waiting_.empty(); });
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      deliver(next.first, next.second);
    }
  }

  void deliver(const std::string& title, const std::string& body) {
    if (!notify_is_initted() && !notify_init(g_get_application_name())) return;
    // Servers that read markup in the body get it escaped; the others show
    // text as it is.
    std::string shown = body;
    if (body_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      shown = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
    GError* error = nullptr;
    notify_notification_show(n, &error);
    if (error) g_error_free(error);
    g_object_unref(n);
  }

  // Asked of the server each time: a server that starts later, or is
  // replaced, may read markup where the one before did not.
  static bool body_markup() {
    bool markup = false;
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c; c = c->next)
      if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> waiting_;
  bool started_ = false;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier() { return std::make_unique<LibnotifyNotifier>(); }

}  // namespace qlm::platform::gtk
