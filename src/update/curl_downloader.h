// The Downloader over libcurl: https only, no proxy, no redirects.
#pragma once

#include <string>

#include "update/download.h"

namespace qlm::update {

class CurlDownloader : public Downloader {
 public:
  struct Options {
    // libcurl's protocol list; tests talk plain http on loopback.
    std::string protocols = "https";
    // Extra CA bundle (a test host's certificate); empty: the system's.
    std::string ca_file;
    std::string user_agent;
  };

  CurlDownloader();
  explicit CurlDownloader(Options options);

  DownloadStatus get(const std::string& url, const DownloadLimits& limits, std::stop_token stop,
                     const DownloadSink& sink) override;

 private:
  Options options_;
};

}  // namespace qlm::update
