#include "connectivity/console_monitor.h"

#include <algorithm>
#include <optional>

#include "net/http.h"
#include "net/url.h"

namespace qlm::connectivity {

using namespace std::chrono_literals;

std::chrono::seconds Backoff::pause(bool offline) {
  if (!offline) return 30s;
  const int pause = next_;
  next_ = std::min(next_ * 2, 30);
  return std::chrono::seconds(pause);
}

void run_monitor(const MonitorSteps& m, std::atomic<uint32_t>& probe_failures) {
  Backoff backoff;
  // The first cycle enters the console; so does the next one while the
  // keyring could not yet tell whether a session is stored.
  bool entry_due = true;
  for (;;) {
    if (m.probe()) {
      probe_failures.store(0, std::memory_order_release);
      if (m.offline()) {
        if (m.recover()) backoff.reset();
      } else if (entry_due) {
        const auth::EntryOutcome outcome = m.enter_console();
        if (outcome == auth::EntryOutcome::Unavailable) m.fall_back_offline();
        entry_due = outcome == auth::EntryOutcome::StoreUnavailable;
      }
    } else {
      const uint32_t failures = probe_failures.fetch_add(1, std::memory_order_acq_rel) + 1;
      // One failure after a healthy cycle is tolerated.
      if (entry_due || failures >= 2) m.fall_back_offline();
      entry_due = false;
    }
    // A keyring still starting is asked again soon: the sign-in page waits
    // for it at most kKeyringWait.
    const auto pause = entry_due && !m.offline() ? kKeyringRetry : backoff.pause(m.offline());
    if (!m.wait(pause)) return;
  }
}

bool probe_console(const ProbeTarget& target, const CancelToken& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string url = target.url;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    net::Request req;
    req.method = "HEAD";
    req.url = url;
    req.headers.emplace_back("User-Agent", target.user_agent);
    req.deadline = left;
    req.connect_timeout = std::min<std::chrono::milliseconds>(6s, left);
    req.max_body = 65536;
    req.max_error_body = 65536;
    req.cancel = cancel;
    const net::Response res = net::perform(req);
    if (!res.head_done) return false;
    const auto location = res.header("location");
    if (res.status < 300 || res.status >= 400 || !location) return res.status < 500;
    if (redirects == kMaxProbeRedirects) return false;
    const auto here = Url::parse(url);
    const auto next = here ? here->join(*location) : std::nullopt;
    if (!next || (next->scheme() != "https" && next->scheme() != "http")) return false;
    url = next->str();
  }
}

}  // namespace qlm::connectivity
