// Thread "status-poller": every 3 s asks the core how it is, keeps the
// answer for the tray and the console, restarts a core that stopped
// answering, and turns the core's new events into desktop notifications.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/listeners.h"
#include "core/http_client.h"
#include "core/tray_level.h"

namespace qlm::core {

using MonoClock = std::chrono::steady_clock;

// Where the last event list ended, per core endpoint.
struct EventCursor {
  std::string base_url;
  int64_t last_id = 0;
  bool operator==(const EventCursor&) const = default;
};

// Notification key to when it was last shown.
struct NotifyDedup {
  std::map<std::string, MonoClock::time_point> shown;
  MonoClock::duration window = std::chrono::seconds(600);
  // Keys kept at most; the oldest gives way.
  size_t max_keys = 512;
};

// True when the notification may be shown, and then remembers it. Entries as
// old as the window are dropped first, and the oldest when the table is
// full; a suppressed repeat keeps the time of the first showing. The caller
// holds the table's lock.
bool notify_dedupe(NotifyDedup& dedup, const std::string& key, MonoClock::time_point now);

// The tray's state: not connected unless the core is ready and a status is
// cached; paused by "paused" true or "state" "paused"; the level by "tray".
TrayState tray_level_from_status(bool core_ready, const std::optional<nlohmann::ordered_json>& status);

// The display name of a platform key ("douyin" -> "抖音"); others unchanged.
std::string platform_display_name(const std::string& platform);

// Longest notification text kept, in bytes; longer ones end in "…".
inline constexpr size_t kMaxNotificationBytes = 2000;
// Events examined per poll.
inline constexpr size_t kMaxEventsPerPoll = 50;

// The notification text of a core event, or nothing when it is not to be
// notified ("notify" not true, or a "message" of only Unicode white space).
std::optional<std::string> event_notification_text(const nlohmann::ordered_json& event);

class StatusPoller {
 public:
  using Json = nlohmann::ordered_json;

  struct Deps {
    // One request to the core: method, path, no body, overall limit; the
    // token ends it early when the poller stops.
    std::function<CoreResult<Json>(const std::string& method, const std::string& path,
                                   std::chrono::milliseconds limit, const CancelToken& cancel)>
        request;
    // The ready core's base URL; none while no core is ready.
    std::function<std::optional<std::string>()> endpoint_base;
    // Whether the core's phase is "ready".
    std::function<bool()> core_ready;
    // The supervisor's count of unanswered polls (it resets it on ready).
    std::atomic<uint32_t>* failures = nullptr;
    // Kills the core; the supervisor then starts it again.
    std::function<void()> kill_core;
    std::function<void(std::string_view line)> log;
    // Shows a notification (failures ignored), then records that one without
    // a route was shown.
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<MonoClock::time_point()> now;
  };

  // The requests, state, restart and log of this supervisor's core, and the
  // steady clock; `notify` is left to the caller.
  static Deps supervisor_deps(CoreSupervisor& sup);

  explicit StatusPoller(Deps deps);
  // Stops the thread, if started, and waits for it.
  ~StatusPoller();
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  // After every poll, whatever its outcome (setup connects the tray).
  Listeners<> polled;
  // After a pause or resume the core accepted ("core://changed").
  Listeners<> pause_changed;

  // One poll. Never call it on the main thread: it makes up to two requests
  // of 4 s each.
  void tick();
  // The pause item: resume when paused, else pause; on success a poll and
  // "core://changed". Blocking like tick().
  void toggle_pause();
  // Starts thread "status-poller": a poll, then 3 s from its end, until the
  // poller is destroyed (the application's lives as long as the process).
  // An empty string, else why the thread could not start. Once only.
  std::string start();
  // Ends the thread (a request in flight is abandoned) and waits for it.
  void stop();

  TrayState tray_state() const;
  // The last answered status (which may be JSON null); none after a failure.
  std::optional<Json> cached_status() const;
  std::optional<EventCursor> event_cursor() const;
  // notify_dedupe on the shared table at the current time.
  bool dedupe(const std::string& key);

 private:
  void read_events(const std::string& base_url);

  void run();

  const Deps deps_;
  CancelSource stop_;
  std::thread thread_;
  mutable std::mutex cache_mu_;
  std::optional<Json> status_cache_;
  mutable std::mutex cursor_mu_;
  std::optional<EventCursor> cursor_;
  std::mutex dedup_mu_;
  NotifyDedup dedup_;
};

}  // namespace qlm::core
