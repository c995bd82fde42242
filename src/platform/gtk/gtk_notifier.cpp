// Notifications through libnotify. Showing one is a round trip to the
// notification server, which may be slow or missing, so a worker thread does
// it and callers never wait. A click on a notification comes back on the
// main thread: libnotify listens on the default main context, which the
// main loop runs.
#include <libnotify/notify.h>

#include <algorithm>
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
// Notifications kept for their click; the oldest is let go first.
constexpr size_t kMaxClickable = 32;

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

// What the worker shares with the notifier; the worker keeps it alive, so a
// notifier can go while a delivery is still under way.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Notification> waiting;
  bool closed = false;
  // Shown notifications that wait for a click, oldest first. libnotify
  // hears the click only while the notification lives.
  std::deque<NotifyNotification*> clickable;
};

void forget_clickable(Queue& q, NotifyNotification* n) {
  {
    std::lock_guard<std::mutex> g(q.mu);
    auto it = std::find(q.clickable.begin(), q.clickable.end(), n);
    if (it == q.clickable.end()) return;
    q.clickable.erase(it);
  }
  g_object_unref(n);
}

void on_closed(NotifyNotification* n, gpointer queue) {
  forget_clickable(*static_cast<std::shared_ptr<Queue>*>(queue)->get(), n);
}

void on_default_action(NotifyNotification*, char*, gpointer action) {
  auto* fn = static_cast<std::function<void()>*>(action);
  // Once: the server may report the click more than once.
  if (*fn) std::exchange(*fn, nullptr)();
}

void deliver(const std::shared_ptr<Queue>& q, Notification note) {
  if (!notify_is_initted() && !notify_init(g_get_application_name())) return;
  // Servers that read markup in the body get it escaped; the others show text
  // as it is. The title is plain text for every server.
  std::string shown = note.body;
  if (body_markup()) {
    gchar* escaped = g_markup_escape_text(note.body.c_str(), -1);
    shown = escaped;
    g_free(escaped);
  }
  NotifyNotification* n = notify_notification_new(note.title.c_str(), shown.c_str(), nullptr);
  const bool clickable = static_cast<bool>(note.on_activated);
  if (clickable) {
    notify_notification_add_action(n, "default", "打开", NOTIFY_ACTION_CALLBACK(on_default_action),
                                   new std::function<void()>(std::move(note.on_activated)),
                                   [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_signal_connect_data(n, "closed", G_CALLBACK(on_closed), new std::shared_ptr<Queue>(q),
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Queue>*>(p); },
                          GConnectFlags(0));
  }
  NotifyNotification* let_go = nullptr;
  if (clickable) {
    // Kept before it shows: its "closed" may come before show returns.
    std::lock_guard<std::mutex> g(q->mu);
    g_object_ref(n);
    q->clickable.push_back(n);
    if (q->clickable.size() > kMaxClickable) {
      let_go = q->clickable.front();
      q->clickable.pop_front();
    }
  }
  if (let_go) g_object_unref(let_go);
  GError* error = nullptr;
  const bool sent = notify_notification_show(n, &error);
  if (error) g_error_free(error);
  if (clickable && !sent) forget_clickable(*q, n);
  g_object_unref(n);
}

void work(const std::shared_ptr<Queue>& q) {
  for (;;) {
    Notification next;
    {
      std::unique_lock<std::mutex> lock(q->mu);
      q->cv.wait(lock, [&] { return q->closed || !q->waiting.empty(); });
      if (q->closed) return;
      next = std::move(q->waiting.front());
      q->waiting.pop_front();
    }
    deliver(q, std::move(next));
  }
}

class LibnotifyNotifier : public Notifier {
 public:
  using Notifier::show;

  ~LibnotifyNotifier() override {
    {
      std::lock_guard<std::mutex> g(queue_->mu);
      queue_->closed = true;
    }
    queue_->cv.notify_all();
  }

  bool show(Notification notification) override {
    std::lock_guard<std::mutex> g(queue_->mu);
    if (broken_ || queue_->waiting.size() >= kMaxWaiting) return false;
    if (!started_) {
      started_ = true;
      if (!spawn_named_thread("notifications", [q = queue_] { work(q); }).empty()) {
        broken_ = true;
        return false;
      }
    }
    queue_->waiting.push_back(std::move(notification));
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
