// Notifications through libnotify. Showing one is a round trip to the
// notification server, which may be slow or missing, so a worker thread does
// it and callers never wait.
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/thread.h"
#include "platform/gtk/gtk_desktop.h"

namespace qlm::platform::gtk {

namespace {

// Notifications waiting for the server; more are dropped, not queued.
constexpr size_t kMaxWaiting = 16;

// Asked of the server each time: a server that starts later, or is replaced,
// may read markup where the one before did not.
bool body_markup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

void deliver(const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init(g_get_application_name())) return;
  // Servers that read markup in the body get it escaped; the others show text
  // as it is.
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

// What the worker shares with the notifier; the worker keeps it alive, so a
// notifier can go while a delivery is still under way.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> waiting;
  bool closed = false;
};

void work(const std::shared_ptr<Queue>& q) {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock<std::mutex> lock(q->mu);
      q->cv.wait(lock, [&] { return q->closed || !q->waiting.empty(); });
      if (q->closed) return;
      next = std::move(q->waiting.front());
      q->waiting.pop_front();
    }
    deliver(next.first, next.second);
  }
}

class LibnotifyNotifier : public Notifier {
 public:
  ~LibnotifyNotifier() override {
    {
      std::lock_guard<std::mutex> g(queue_->mu);
      queue_->closed = true;
    }
    queue_->cv.notify_all();
  }

  bool show(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> g(queue_->mu);
    if (broken_ || queue_->waiting.size() >= kMaxWaiting) return false;
    if (!started_) {
      started_ = true;
      if (!spawn_named_thread("notifications", [q = queue_] { work(q); }).empty()) {
        broken_ = true;
        return false;
      }
    }
    queue_->waiting.emplace_back(title, body);
    queue_->cv.notify_one();
    return true;
  }

 private:
  const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  bool started_ = false;  // under the queue's lock
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier() { return std::make_unique<LibnotifyNotifier>(); }

}  // namespace qlm::platform::gtk
