// The events the application sends its pages, in one place: every native
// emit names one of these, and a page may not send any of them (nor another
// name of the same scheme), so no page can pass for the application to the
// other window.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::events {

// The core's state changed: the core status record.
inline constexpr char kCoreState[] = "core://state";
// A pause or resume the core accepted.
inline constexpr char kCoreChanged[] = "core://changed";
// The sign-in page's view, to window "main".
inline constexpr char kShellView[] = "shell://view";
// Whether the console can be reached, to window "local".
inline constexpr char kShellConnectivity[] = "shell://connectivity";
// A route for the local control panel, to window "local".
inline constexpr char kNavigate[] = "navigate";

inline constexpr std::array<std::string_view, 5> kAppEvents = {kCoreState, kCoreChanged, kShellView,
                                                               kShellConnectivity, kNavigate};

// The longest event name a page may send.
inline constexpr size_t kMaxPageEventName = 128;

// Why a page may not send an event of this name, or nothing when it may: a
// name must be 1 to kMaxPageEventName of the framework's characters
// (alphanumerics, '-', '/', ':', '_') and neither one of kAppEvents nor of
// the scheme ("shell://") of one.
std::optional<std::string> page_event_refusal(std::string_view name);

}  // namespace qlm::events
