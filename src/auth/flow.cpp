/*
 * Runs the device sign-in. It makes PKCE S256 secrets, posts the start request (retrying around an
 * unknown pairing code) and opens the verification page. It then loops, waiting on a
 * CallbackChannel for a browser callback and polling the service at an interval that slow-down,
 * 429 answers and repeated failures adjust. The loop ends with tokens, a final status, local
 * expiry or a cancel. CallbackChannel is a bounded, closable queue shared between threads that
 * send() callbacks and the flow thread that drains it with receive_for(). Failures become a
 * SignInError, and sign_in_error_message turns that into the text shown to the user.
 */
#include "auth/flow.h"

#include <sodium.h>

#include <algorithm>

#include "base/random.h"

namespace qlm::auth {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns false, dropping the callback, once the channel is closed or kMaxQueuedCallbacks are
// already queued.
bool CallbackChannel::send(AuthCallback callback) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || queue_.size() >= kMaxQueuedCallbacks) return false;
    queue_.push_back(std::move(callback));
  }
  // Notifying after the lock is released lets the woken receiver take the mutex at once.
  cv_.notify_one();
  return true;
}

void CallbackChannel::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  // notify_all so that every waiter sees the close, not just one.
  cv_.notify_all();
}

CallbackChannel::Received CallbackChannel::receive_for(milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  // With a zero limit this checks the queue once and returns without waiting.
  cv_.wait_for(lk, limit, [this] { return closed_ || !queue_.empty(); });
  // Queued callbacks are handed out even after close, so one sent just before close is not lost;
  // Closed comes only once the queue is empty.
  if (!queue_.empty()) {
    AuthCallback cb = std::move(queue_.front());
    queue_.pop_front();
    return cb;
  }
  if (closed_) return Closed{};
  return Timeout{};
}

std::optional<std::string> sign_in_error_message(const SignInError& error) {
  using K = SignInError::Kind;
  switch (error.kind) {
    // A cancel is the user's own choice, so it shows no message.
    case K::Cancelled: return std::nullopt;
    case K::Denied: return "已在浏览器里拒绝登录";
    case K::TooManyAttempts: return "核对码多次输错，这次登录已取消";
    case K::Expired: return "登录请求已过期，请重新登录";
    case K::Network: return "连不上溪石舟，请检查网络后重试";
    case K::TooFrequent: return "操作太频繁，请稍后再试";
    case K::Message: return error.message;
  }
  return std::nullopt;
}

// Transport errors and 5xx map to Network (including the 502 "bad_response"), 429 maps to
// TooFrequent, and any other status below 500 maps to a generic message.
SignInError sign_in_error_from_http(const ApiError& error) {
  if (error.is_transport()) return {SignInError::Kind::Network, {}};
  if (error.status == 429) return {SignInError::Kind::TooFrequent, {}};
  if (error.status < 500) return {SignInError::Kind::Message, "登录没有完成，请重新登录"};
  return {SignInError::Kind::Network, {}};
}

namespace {

std::string base64url(const unsigned char* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length includes the terminating NUL, so the string is cut at the first NUL. For
  // example, 32 bytes encode to 43 characters.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

std::string random_base64url(size_t bytes) {
  const std::string raw = random_bytes(bytes);
  return base64url(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string code_challenge_s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

FlowSecrets FlowSecrets::make() {
  FlowSecrets s;
  // The state is later compared with each callback's state, so callbacks from other flows are
  // ignored; 24 bytes give 32 characters.
  s.state = random_base64url(24);
  s.verifier = random_base64url(32);
  // The challenge is the unpadded base64url of the verifier's SHA-256: 43 characters from the
  // 32-byte digest.
  s.challenge = code_challenge_s256(s.verifier);
  return s;
}

Json start_body(const ClientInfo& client, const FlowSecrets& secrets, const std::optional<std::string>& pairing_code) {
  Json body = {
      {"client",
       {{"app_version", client.app_version},
        {"arch", client.arch},
        {"hostname", client.hostname},
        {"os", client.os},
        {"os_version", client.os_version}}},
      {"code_challenge", secrets.challenge},
      {"code_challenge_method", "S256"},
      {"state", secrets.state},
  };
  // The key is left out entirely when there is no pairing code.
  if (pairing_code) body["pairing_code"] = *pairing_code;
  return body;
}

namespace {

bool pairing_not_found(const ApiResult<StartResponse>& r) {
  const auto* err = std::get_if<ApiError>(&r);
  // Only a status answer carrying that code counts; a transport failure does not trigger a pairing
  // retry.
  return err && err->kind == ApiError::Kind::HttpStatus && err->code == "pairing_not_found";
}

// A service-given interval: 0 means 1 s, anything above 30 s is 30 s.
seconds service_interval(uint64_t v) {
  if (v == 0) return seconds(1);
  return seconds(std::min<uint64_t>(v, kMaxServiceInterval.count()));
}

}  // namespace

FlowOutcome run_device_flow(FlowEnv& env, const ClientInfo& client, const FlowSecrets& secrets) {
  auto& hooks = env.hooks;
  // A failure built here carries no message, so sign_in_error_message supplies its text by kind.
  auto fail = [](SignInError::Kind kind) { return FlowOutcome{SignInError{kind, {}}}; };
  hooks.set_view(ShellView::starting());

  // The start request, renewing the core's pairing code when the service
  // does not know it, and leaving it out the third time.
  std::optional<std::string> pairing = hooks.pairing_code(false);
  // Waiting for the core may take seconds: a cancel meanwhile sends nothing.
  if (hooks.is_cancelled()) return fail(SignInError::Kind::Cancelled);
  // All three start attempts send the same secrets; only the pairing code differs.
  ApiResult<StartResponse> started = env.api.start(start_body(client, secrets, pairing));
  // The second attempt asks for a renewed code, and the third leaves it out. Any other error, or a
  // success, goes straight on.
  if (pairing_not_found(started)) {
    pairing = hooks.pairing_code(true);
    started = env.api.start(start_body(client, secrets, pairing));
    if (pairing_not_found(started)) started = env.api.start(start_body(client, secrets, std::nullopt));
  }
  if (auto* err = std::get_if<ApiError>(&started)) return sign_in_error_from_http(*err);
  const StartResponse& start = std::get<StartResponse>(started);
  if (hooks.is_cancelled()) return fail(SignInError::Kind::Cancelled);

  // The browser is opened before the view changes, both with the same complete verification
  // address.
  hooks.open_url(start.verification_uri_complete);
  hooks.set_view(ShellView::waiting(start.display_code, start.verification_uri_complete, start.expires_in));

  // Lifetimes and intervals are capped before they reach the clock.
  const auto lifetime = seconds(std::clamp<uint64_t>(start.expires_in, kMinLifetime.count(), kMaxLifetime.count()));
  // The deadline is measured on the local clock, so the flow expires even if the service never
  // answers "expired".
  const auto deadline = env.now() + lifetime;
  seconds interval = service_interval(start.interval);
  // Counts consecutive transport and 5xx poll failures; a Pending answer resets it.
  unsigned failures = 0;
  if (hooks.is_cancelled()) return fail(SignInError::Kind::Cancelled);

  // Callbacks end a wait early but never put the next poll off.
  auto poll_at = env.now() + interval;
  for (;;) {
    const auto now = env.now();
    if (now >= deadline) return fail(SignInError::Kind::Expired);
    // Rounding up keeps the wait from ending before poll_at: 1.2 ms left becomes 2 ms. When
    // poll_at has passed, the wait is 0 and the poll happens at once unless a callback is already
    // queued.
    const auto wait = poll_at > now ? std::chrono::ceil<milliseconds>(poll_at - now) : milliseconds(0);
    CallbackChannel::Received got = env.receive(wait);
    if (auto* cb = std::get_if<AuthCallback>(&got)) {
      // A callback with another state is ignored; the loop continues with poll_at unchanged.
      if (cb->state == secrets.state) {
        if (cb->kind == AuthCallback::Kind::Error) return fail(SignInError::Kind::Denied);
        hooks.set_view(ShellView::finishing());
        auto exchanged = env.api.token(start.request_id, cb->code, secrets.verifier);
        if (auto* tokens = std::get_if<Tokens>(&exchanged)) return std::move(*tokens);
        const ApiError& err = std::get<ApiError>(exchanged);
        // A code the service does not take: the poll may still approve.
        if (!(err.kind == ApiError::Kind::HttpStatus && err.status == 400)) return sign_in_error_from_http(err);
      }
    } else if (std::holds_alternative<CallbackChannel::Closed>(got)) {
      // The channel was closed, which ends the flow as a cancel.
      return fail(SignInError::Kind::Cancelled);
    } else {
      // The wait timed out, so a poll is due.
      if (hooks.is_cancelled()) return fail(SignInError::Kind::Cancelled);
      auto polled = env.api.poll(start.request_id, secrets.verifier);
      if (auto* status = std::get_if<PollStatus>(&polled)) {
        using K = PollStatus::Kind;
        switch (status->kind) {
          case K::Pending:
            failures = 0;
            break;
          case K::SlowDown:
            // Without a service interval the wait grows by 2 s up to kMaxInterval, so 4 s becomes
            // 6 s.
            interval = status->interval ? service_interval(*status->interval)
                                        : std::min(interval + seconds(2), kMaxInterval);
            break;
          case K::Denied:
            return fail(SignInError::Kind::Denied);
          case K::TooManyAttempts:
            return fail(SignInError::Kind::TooManyAttempts);
          case K::Expired:
            return fail(SignInError::Kind::Expired);
          case K::Approved:
            hooks.set_view(ShellView::finishing());
            return std::move(*status->tokens);
        }
      } else {
        const ApiError& err = std::get<ApiError>(polled);
        if (err.is_transport() || (err.status >= 500 && err.status <= 599)) {
          // From the fourth failure in a row on, each further one doubles
          // the wait, up to 15 s.
          if (++failures >= 4) interval = std::min(interval * 2, std::max(interval, kMaxFailureInterval));
        } else if (err.status == 429) {
          // Retry-After 120 becomes 60 s, 1 becomes 2 s, and no header gives 10 s. The failure
          // count is left as it was.
          interval = err.retry_after ? seconds(std::clamp<uint64_t>(*err.retry_after, 2, 60)) : seconds(10);
        } else {
          return sign_in_error_from_http(err);
        }
      }
      // The next poll is scheduled from when this poll returned, so a slow answer does not shorten
      // the gap.
      poll_at = env.now() + interval;
    }
    if (hooks.is_cancelled()) return fail(SignInError::Kind::Cancelled);
  }
}

}  // namespace qlm::auth
