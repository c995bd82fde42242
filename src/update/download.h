// What the updater needs of an HTTP client: one GET, streamed to a sink, with
// a size cap, an overall deadline and cancellation. Kept small so that tests
// can stand in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"

namespace qlm::update {

struct DownloadLimits {
  uint64_t max_bytes = 0;
  std::chrono::milliseconds deadline{0};
};

enum class DownloadStatus {
  Ok,          // status 200, the whole body handed to the sink
  Failed,      // no connection, TLS, timeout, a broken transfer
  HttpStatus,  // any status but 200 (redirects are not followed)
  TooLarge,    // the body (or its announced length) exceeds max_bytes
  Cancelled,   // the token was cancelled
  SinkFailed,  // the sink refused a chunk
};

// Receives the body in order; false stops the transfer.
using DownloadSink = std::function<bool(std::string_view chunk)>;

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Blocking: never call it on the main thread.
  virtual DownloadStatus get(const std::string& url, const DownloadLimits& limits, const CancelToken& cancel,
                             const DownloadSink& sink) = 0;
};

// The application's client (net::perform): https only, no proxy, no
// redirects.
class NetDownloader : public Downloader {
 public:
  DownloadStatus get(const std::string& url, const DownloadLimits& limits, const CancelToken& cancel,
                     const DownloadSink& sink) override;
};

}  // namespace qlm::update
