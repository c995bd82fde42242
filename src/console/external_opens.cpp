#include "console/external_opens.h"

#include <algorithm>

#include "net/url.h"

namespace qlm::console {

namespace {

constexpr auto kSecond = std::chrono::seconds(1);
constexpr auto kMinute = std::chrono::seconds(60);
constexpr size_t kPerSecond = 2;
constexpr size_t kPerMinute = 10;

}  // namespace

bool ExternalOpens::allow(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  // A time later than now (the clock cannot go back, but a caller's may) is
  // as young as can be: kept, and counted in the last second.
  std::erase_if(opens_, [now](Clock::time_point t) { return t <= now && now - t >= kMinute; });
  const auto last_second = std::count_if(opens_.begin(), opens_.end(),
                                         [now](Clock::time_point t) { return t > now || now - t < kSecond; });
  if (static_cast<size_t>(last_second) >= kPerSecond || opens_.size() >= kPerMinute) return false;
  opens_.push_back(now);
  return true;
}

void open_in_browser(platform::Platform& platform, std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return;
  platform.open_url(url->str());
}

}  // namespace qlm::console
