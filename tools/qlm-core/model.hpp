// In-memory state of the stand-in core: pairing, accounts, tasks, results,
// reference lookups, settings and the event log. Time-driven changes (a
// pairing approved in the console, a scan login finishing, a lookup
// completing, a publish window running out) are applied lazily at the start
// of every call, so the model needs no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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
std::string random_hex(std::size_t bytes);

class Model {
 public:
  struct Options {
    bool paired = false;
    std::chrono::milliseconds pair_approve_after{20000};
    std::chrono::milliseconds login_after{8000};
    std::optional<std::string> app_version;  // QLM_APP_VERSION, when set
    std::string device_name;
    std::string diagnostics_dir;
  };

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

 private:
  enum class PairState { idle, pending, approved, expired };

  struct Account {
    std::string id;
    std::string platform;
    std::string display_name;
    std::string local_login;  // logged_in, expiring, expired, missing, logging_in, unknown
    std::string binding;      // this_device, other_device, none
    std::string bound_device_name;
    std::optional<WallTime> last_checked;
    // A scan login in progress, and how the last one ended.
    std::string login_before;  // local_login to return to when cancelled
    bool login_rebind = false;
    SteadyTime login_started{};
    std::string login_result;  // "", pending, succeeded, cancelled
  };

  struct Task {
    std::string job_id;
    std::string platform;
    std::string account_id;
    std::string account_name;
    std::string title;
    std::string state;  // queued, running, waiting_for_you
    WallTime deadline;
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

  void advance();
  void approve_pairing();
  void seed_tasks();
  void add_event(Json event, std::optional<WallTime> at = std::nullopt);
  Account* find_account(const std::string& id);
  std::string fetch_state(const Fetch& f, SteadyTime now) const;
  Json status_json() const;
  Json attention_json() const;
  Json waiting_json() const;
  Json account_json(const Account& a) const;
  Json task_json(const Task& t) const;
  Json result_json(const Result& r) const;
  Json pair_json() const;

  std::mutex mutex_;
  Options options_;

  bool paired_ = false;
  bool paused_ = false;
  std::string team_name_;
  PairState pair_state_ = PairState::idle;
  std::string user_code_;
  SteadyTime pair_started_{};
  WallTime pair_expires_{};
  std::optional<SteadyTime> last_pair_start_;

  std::vector<Account> accounts_;
  std::vector<Task> tasks_;
  std::vector<Result> results_;
  std::deque<Fetch> fetches_;
  Settings settings_;

  std::deque<Json> events_;
  std::int64_t next_event_id_ = 1;
  int diagnostics_count_ = 0;
};

}  // namespace qlm_core
