// In-memory state of the stand-in core: pairing, accounts, tasks, results,
// reference lookups, settings and the event log. Time-driven changes (a
// pairing approved in the console, a scan login finishing, a lookup
// completing, a publish window running out) are applied lazily at the start
// of every call, so the model needs no thread of its own.
//
// Two clocks: simulated work (approval, login, lookup delays) runs on real
// elapsed time; everything the pages show as a time (event times, deadlines,
// finish times) comes from the model's wall clock, which tests may set,
// freeze and advance so their texts come out exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_core {

using Json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One HTTP answer: a JSON body, or raw bytes when content_type is set.
struct Reply {
  int status = 200;
  Json body;
  std::string raw;
  std::string content_type;
};

Reply error_reply(int status, const std::string& code, const std::string& message,
                  std::optional<int> retry_after = std::nullopt);

std::string iso_time(WallTime t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)".
std::optional<WallTime> parse_iso_time(const std::string& text);
// Local midnight (TZ) that begins the day of t, days_back calendar days earlier.
WallTime local_midnight(WallTime t, int days_back = 0);
// Random, for secrets; the model's own ids come from its seeded generator.
std::string random_hex(std::size_t bytes);
// Request bodies: an empty body reads as an empty object; anything that is
// not a JSON object gives nothing.
std::optional<Json> parse_object(const std::string& body);

// The model's wall clock: real time, or a set instant that may be frozen.
class Clock {
 public:
  WallTime now() const;
  void set(WallTime t);
  void freeze(bool frozen);
  void advance(std::chrono::milliseconds d);
  bool frozen() const { return frozen_; }

 private:
  bool frozen_ = false;
  WallTime anchor_ = std::chrono::system_clock::now();
  SteadyTime steady_anchor_ = std::chrono::steady_clock::now();
};

class Model {
 public:
  struct Options {
    bool paired = false;
    std::chrono::milliseconds pair_approve_after{20000};
    std::chrono::milliseconds login_after{8000};
    std::chrono::seconds pair_code_lifetime{600};  // zero: codes carry no expiry
    std::optional<std::string> app_version;  // QLM_APP_VERSION, when set
    std::string device_name;
    std::string diagnostics_dir;
    std::string scenario = "demo";
    std::optional<WallTime> frozen_at;  // the clock starts frozen there
    std::string login_outcome = "ok";
  };

  static bool known_scenario(const std::string& name);
  static bool known_login_outcome(const std::string& name);

  explicit Model(Options options);

  Reply status();
  Reply events_recent(const std::optional<std::string>& limit_param);
  Reply set_paused(bool paused);

  Reply pairing();
  Reply pair_start(const std::string& body);
  Reply unpair(const std::string& body);

  Reply accounts();
  Reply account_login(const std::string& id, const std::string& body);
  Reply account_login_status(const std::string& id);
  Reply account_login_cancel(const std::string& id);
  Reply account_recheck(const std::string& id);
  Reply account_remove_local_login(const std::string& id);

  Reply tasks();
  Reply results(const std::optional<std::string>& days_param);
  Reply focus_job(const std::string& id);

  Reply reference_fetch(const std::string& body);
  Reply reference_status(const std::string& fetch_id);
  Reply reference_image(const std::string& fetch_id, const std::string& image_id);
  Reply reference_cancel(const std::string& fetch_id);

  Reply diagnostics();
  Reply self_test();
  Reply settings();
  Reply update_settings(const std::string& body);

  // Test controls (README, "Control endpoints").
  Reply control(const std::string& body);
  Reply control_account(const std::string& id, const std::string& body);
  Reply add_events(const std::string& body);
  Reply clear_events();

 private:
  enum class PairState { idle, pending, approved, expired };

  struct Account {
    std::string id;
    std::string platform;
    std::string display_name;
    // logged_in, expiring, expired, missing, logging_in, checking, unknown
    std::string local_login;
    std::string binding;  // this_device, other_device, none
    std::string bound_device_name;
    std::optional<WallTime> last_checked;
    std::string login_outcome;  // ok, fail, bound_elsewhere, never; empty: the default
    // A scan login in progress, and how the last one ended.
    std::string login_before;  // local_login to return to when it does not succeed
    bool login_rebind = false;
    SteadyTime login_started{};
    std::string login_result;  // "", pending, succeeded, failed, cancelled
    std::string login_message;
  };

  struct Task {
    std::string job_id;
    std::string platform;
    std::string account_id;
    std::string account_name;  // empty: left out of the answer
    std::string title;
    std::string state;  // queued, running, waiting_for_you, human_verification
    WallTime deadline;
    std::string kind;     // of the waiting entry, for the two waiting states
    std::string message;  // of the waiting entry
  };

  struct Result {
    std::string job_id;
    std::string platform;
    std::string account_name;
    std::string title;
    std::string outcome;
    WallTime finished;
  };

  struct Fetch {
    std::string id;
    std::string input;
    SteadyTime started;
    bool cancelled = false;
  };

  struct Settings {
    int max_concurrency = 1;
    std::string browser = "auto";
    int cache_limit_gb = 5;
  };

  // scenario.cpp
  void seed(const std::string& scenario);
  void seed_tasks();
  void seed_full_history(WallTime now);

  void advance();
  void approve_pairing();
  void drop_pairing();
  void finish_login(Account& a, WallTime wall);
  void add_event(Json event, std::optional<WallTime> at = std::nullopt);
  void add_stream_events(WallTime wall);
  std::string make_hex(std::size_t bytes);
  std::string make_id();
  Account* find_account(const std::string& id);
  std::string fetch_state(const Fetch& f, SteadyTime now) const;
  std::string state_text() const;
  Json status_json() const;
  Json attention_json() const;
  Json waiting_json() const;
  Json account_json(const Account& a) const;
  Json task_json(const Task& t) const;
  Json task_event(const Task& t, const char* event, bool notify) const;
  Json result_json(const Result& r) const;
  Json pair_json() const;
  Json settings_json() const;

  std::mutex mutex_;
  Options options_;
  Clock clock_;
  std::mt19937_64 rng_{20240501};
  std::string scenario_;

  bool paired_ = false;
  bool paused_ = false;
  bool revoked_ = false;
  bool update_required_ = false;
  std::string connection_ = "online";  // online, connecting, offline, stopping
  std::string team_name_;
  PairState pair_state_ = PairState::idle;
  std::string user_code_;
  SteadyTime pair_started_{};
  std::optional<WallTime> pair_expires_;  // none: the code does not expire
  std::optional<SteadyTime> last_pair_start_;

  std::vector<Account> accounts_;
  std::vector<Task> tasks_;
  std::vector<Result> results_;
  std::deque<Fetch> fetches_;
  Settings settings_;
  std::optional<std::string> browser_detected_ = "chrome";
  std::optional<std::int64_t> cache_used_bytes_ = 1288490188;
  std::optional<std::int64_t> diagnostics_bytes_;

  std::deque<Json> events_;
  std::int64_t next_event_id_ = 1;
  // The event stream (control "event_every_ms"): one event per period of
  // the model's clock, the next one due at stream_next_.
  std::optional<std::chrono::milliseconds> stream_every_;
  WallTime stream_next_{};
  std::int64_t stream_count_ = 0;
  int diagnostics_count_ = 0;
};

}  // namespace qlm_core
