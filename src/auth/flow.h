// The device-code sign-in (with a PKCE S256 challenge): ask the service for
// a request, open its page in the browser, show the code, then wait for the
// browser's callback or the poll's answer. The flow reaches the rest of the
// application only through `FlowHooks`, its clock and its wait, so tests
// drive it without threads or sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "auth/api.h"
#include "auth/view.h"
#include "base/locked.h"

namespace qlm::auth {

// What a callback link brings the running sign-in: an authorisation code,
// or the user's refusal in the browser.
struct AuthCallback {
  enum class Kind { Code, Error };
  Kind kind = Kind::Code;
  std::string state;
  std::string code;  // Code only

  static AuthCallback with_code(std::string state, std::string code) {
    return {Kind::Code, std::move(state), std::move(code)};
  }
  static AuthCallback refused(std::string state) { return {Kind::Error, std::move(state), {}}; }
};

// Callbacks on their way to the sign-in thread. Bounded: callbacks beyond
// kMaxQueuedCallbacks that nobody has taken yet are dropped.
class CallbackChannel {
 public:
  static constexpr size_t kMaxQueuedCallbacks = 16;

  // False when dropped (closed or full).
  bool send(AuthCallback callback);
  // Nothing more will be received.
  void close();

  struct Timeout {};
  struct Closed {};
  using Received = std::variant<AuthCallback, Timeout, Closed>;
  Received receive_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AuthCallback> queue_;
  bool closed_ = false;
};

// The running sign-in, shared by the application and its thread.
struct LoginFlow {
  CallbackChannel callbacks;
  std::atomic<bool> cancel_flag{false};
  // The verification URL, recorded once it passed the allow-list, for
  // "重新打开浏览器".
  Locked<std::optional<std::string>> verification_url;
};

// How a sign-in ended without success.
struct SignInError {
  enum class Kind { Cancelled, Denied, TooManyAttempts, Expired, Network, TooFrequent, Message };
  Kind kind = Kind::Cancelled;
  std::string message;  // Message only
  bool operator==(const SignInError&) const = default;
};

// The text shown for an error; none for Cancelled.
std::optional<std::string> sign_in_error_message(const SignInError& error);
SignInError sign_in_error_from_http(const ApiError& error);

// Base64url without padding of `bytes` random bytes.
std::string random_base64url(size_t bytes);
// Base64url without padding of the SHA-256 digest of `verifier`.
std::string code_challenge_s256(const std::string& verifier);

// The secrets of one run; never reused.
struct FlowSecrets {
  std::string state;     // 24 random bytes
  std::string verifier;  // 32 random bytes
  std::string challenge;
  static FlowSecrets make();
};

// The device as the start request describes it.
struct ClientInfo {
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string app_version;
  std::string arch;
};

struct FlowHooks {
  std::function<std::optional<std::string>(bool renew)> pairing_code;
  std::function<void(const ShellView&)> set_view;
  std::function<void(const std::string&)> open_url;
  std::function<bool()> is_cancelled;
};

// The world as the flow sees it; tests replace the clock and the wait.
struct FlowEnv {
  AuthApi& api;
  FlowHooks hooks;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<CallbackChannel::Received(std::chrono::milliseconds)> receive;
};

// Caps applied before a value reaches the clock.
inline constexpr std::chrono::seconds kMinLifetime{10};
inline constexpr std::chrono::seconds kMaxLifetime{24 * 3600};
inline constexpr std::chrono::seconds kMaxServiceInterval{30};
inline constexpr std::chrono::seconds kMaxFailureInterval{15};
inline constexpr std::chrono::seconds kMaxInterval{3600};

using FlowOutcome = std::variant<Tokens, SignInError>;

// The flow from the start request to its outcome (the thread's steps before
// the ending).
FlowOutcome run_device_flow(FlowEnv& env, const ClientInfo& client, const FlowSecrets& secrets);

// The start request's body; "pairing_code" only when given.
Json start_body(const ClientInfo& client, const FlowSecrets& secrets, const std::optional<std::string>& pairing_code);

}  // namespace qlm::auth
