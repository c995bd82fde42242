/*
 * Implements get over libcurl with a fresh easy handle per call: no redirects, no proxy, verified
 * peer and host. A Transfer on get's stack is shared with the write and progress callbacks, which
 * record in verdict why they stopped the transfer; after curl_easy_perform a recorded verdict
 * outranks libcurl's own code.
 */
#include "update/curl_downloader.h"

#include <mutex>

#include <curl/curl.h>

namespace qlm::update {

namespace {

// A transfer slower than this for this long counts as broken.
constexpr long kLowSpeedBytes = 1024;
// libcurl aborts a transfer that averages under 1024 bytes a second for 60 seconds, and get
// reports it as Failed.
constexpr long kLowSpeedSeconds = 60;

struct Transfer {
  const DownloadLimits* limits;
  const DownloadSink* sink;
  std::stop_token stop;
  uint64_t received = 0;
  DownloadStatus verdict = DownloadStatus::Ok;
  bool status_ok = false;
  CURL* curl = nullptr;
};

// status_ok caches a pass, so later chunks skip the getinfo calls. A missing length reads as -1
// and is not compared; the per-chunk count in on_body still caps it.
bool check_status(Transfer& t) {
  if (t.status_ok) return true;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t.verdict = DownloadStatus::HttpStatus;
    return false;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > 0 && static_cast<uint64_t>(announced) > t.limits->max_bytes) {
    t.verdict = DownloadStatus::TooLarge;
    return false;
  }
  t.status_ok = true;
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!check_status(t)) return 0;
  // Checked before the sink sees the chunk: with max_bytes 100 and 90 received, a 20-byte chunk
  // makes 110 and is refused whole; returning 0 makes libcurl abort.
  if (t.received + n > t.limits->max_bytes) {
    t.verdict = DownloadStatus::TooLarge;
    return 0;
  }
  t.received += n;
  if (!(*t.sink)(std::string_view(data, n))) {
    t.verdict = DownloadStatus::SinkFailed;
    return 0;
  }
  return n;
}

// A nonzero return aborts the transfer, so a stop takes effect at the next poll rather than at
// once.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.stop_requested()) {
    t.verdict = DownloadStatus::Cancelled;
    return 1;
  }
  return 0;
}

}  // namespace

CurlDownloader::CurlDownloader() : CurlDownloader(Options{}) {}

CurlDownloader::CurlDownloader(Options options) : options_(std::move(options)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DownloadStatus CurlDownloader::get(const std::string& url, const DownloadLimits& limits, std::stop_token stop,
                                   const DownloadSink& sink) {
  if (stop.stop_requested()) return DownloadStatus::Cancelled;
  CURL* curl = curl_easy_init();
  if (!curl) return DownloadStatus::Failed;
  Transfer t{&limits, &sink, stop};
  t.curl = curl;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // A deadline of 0 or less becomes 1 ms, since 0 means no timeout in libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count() > 0 ? limits.deadline.count() : 1));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) check_status(t);  // an empty body never reached on_body
  curl_easy_cleanup(curl);

  // Checked first because the aborted transfer's code only says a callback stopped it, not why.
  if (t.verdict != DownloadStatus::Ok) return t.verdict;
  if (rc == CURLE_FILESIZE_EXCEEDED) return DownloadStatus::TooLarge;
  if (rc != CURLE_OK) return DownloadStatus::Failed;
  return DownloadStatus::Ok;
}

}  // namespace qlm::update
