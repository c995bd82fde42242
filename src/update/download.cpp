#include "update/download.h"

#include "net/http.h"

namespace qlm::update {

namespace {

// An error page is read only this far; nobody looks at it.
constexpr uint64_t kMaxErrorBody = 16 * 1024;

}  // namespace

DownloadStatus NetDownloader::get(const std::string& url, const DownloadLimits& limits, const CancelToken& cancel,
                                  const DownloadSink& sink) {
  if (cancel.cancelled()) return DownloadStatus::Cancelled;
  net::Request req = net::capped_https_request("GET", url, limits.deadline, limits.max_bytes, kMaxErrorBody);
  req.cancel = cancel;
  // A body of another status (a redirect's page) may reach the sink too; the
  // answer is refused below all the same.
  req.body_sink = sink;
  const net::Response res = net::perform(req);

  if (res.cancelled) return DownloadStatus::Cancelled;
  if (res.head_done && res.status != 200) return DownloadStatus::HttpStatus;
  if (res.declared_over_max || res.over_max) return DownloadStatus::TooLarge;
  if (res.sink_refused) return DownloadStatus::SinkFailed;
  if (!res.head_done || !res.complete) return DownloadStatus::Failed;
  return DownloadStatus::Ok;
}

}  // namespace qlm::update
