// What tests steer and read through the control endpoint: queued answer
// overrides, the request log, and the action channel of the console pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "common.hpp"

namespace qlm_cloud {

// A scripted change to the next answer(s) of a path.
struct Override {
  std::string path;
  std::string method;  // empty: any method
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  Json merge;  // merge patch onto a JSON answer
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> truncate_at;  // close the connection after this many bytes
  std::optional<std::size_t> pad_to;       // pad the body with spaces to this size
  bool chunked = false;                    // send without Content-Length
  int times = 1;                           // 0: until cleared
  bool hold = false;                       // wait for POST /release before answering

  // Replaces the answer the path would give (its handler does not run).
  bool replaces() const { return status.has_value() || body.has_value(); }
  Answer answer() const;
  // Merge patch and extra headers onto an answer.
  void apply(Answer& a) const;
};

class Overrides {
 public:
  // One override object, or an array of them; an error text on bad input.
  std::optional<std::string> add(const Json& rule);
  std::optional<Override> take(const std::string& method, const std::string& path);
  void clear();
  Json list();
  // A held request waits for one release, given before or after it came;
  // at most ten minutes.
  void wait_for_release();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  std::size_t releases_ = 0;
  std::deque<Override> entries_;
};

class RequestLog {
 public:
  std::uint64_t begin(const std::string& origin, const httplib::Request& req);
  void finish(std::uint64_t seq, int status);
  // Entries after `since`, optionally only those whose path starts with
  // `prefix`.
  Json entries(std::uint64_t since, const std::string& prefix);
  void clear();

 private:
  std::mutex mutex_;
  std::deque<Json> entries_;
  std::uint64_t next_ = 1;
  SteadyTime started_ = SteadyClock::now();
};

// Actions for the console pages (top documents of the console origin poll
// "top", the other origin's frame polls "frame") and what the pages report.
class PageChannel {
 public:
  std::optional<std::string> push(const std::string& channel, const Json& actions);
  // Waits up to `limit` for actions; gives them all, or an empty array.
  // Stops early, giving nothing, when `gone` says the page went away.
  Json wait(const std::string& channel, std::chrono::milliseconds limit,
            const std::function<bool()>& gone);
  void report(const std::string& origin, Json report);
  Json reports(std::uint64_t since);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<Json>> actions_;
  std::deque<Json> reports_;
  std::uint64_t next_report_ = 1;
};

}  // namespace qlm_cloud
