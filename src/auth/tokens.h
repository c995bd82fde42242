// Access tokens: never stored, obtained from the stored session's refresh
// token when needed and kept in memory for 3300 s. Every authorised request
// of the application goes through here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "auth/api.h"
#include "auth/session.h"
#include "base/locked.h"

namespace qlm::auth {

// How long a cached access token is used.
inline constexpr std::chrono::seconds kAccessTokenLife{3300};

struct CachedToken {
  std::string token;
  std::chrono::steady_clock::time_point obtained;
  // The session store's generation it belongs to: a token of a session that
  // was replaced or forgotten since is not used.
  uint64_t generation = 0;
};

// Valid while fewer than 3300 whole seconds have passed since `obtained`.
bool token_valid(const CachedToken& token, std::chrono::steady_clock::time_point now);

// The failure of an authorised call: no usable session any more, the
// service could not be asked (the session may still be good), or a refusal
// with a reason for the user.
struct AccessError {
  enum class Kind { SignedOut, Unavailable, Message };
  Kind kind = Kind::Unavailable;
  std::string message;

  static AccessError signed_out() { return {Kind::SignedOut, {}}; }
  static AccessError unavailable() { return {Kind::Unavailable, {}}; }
  static AccessError text(std::string m) { return {Kind::Message, std::move(m)}; }
  bool operator==(const AccessError&) const = default;
};

template <typename T>
using AccessResult = std::variant<T, AccessError>;

// How long a caller waits for a refresh. The refresh itself goes on
// without it: once sent, its answer is awaited and kept (the service
// rotates the token when it answers, and the old one sent again would end
// the session).
inline constexpr std::chrono::seconds kRefreshCallerWait{20};

// The stored session, the token cache and the refresh lock.
class SessionTokens {
 public:
  SessionTokens(AuthApi& api, platform::SecretStore& secrets, Clock clock = std::chrono::steady_clock::now,
                std::chrono::milliseconds caller_wait = kRefreshCallerWait);
  // Waits for a refresh still under way.
  ~SessionTokens();

  SessionStore store;

  // A copy of the cached token while it is valid.
  std::optional<std::string> cached_access_token();
  // A valid access token: the cached one unless it is `rejected`, else a
  // refreshed one. One refresh at a time in the whole application.
  AccessResult<std::string> get_or_refresh_token(const std::optional<std::string>& rejected);
  // The authorised web-session request, with one refresh on a refused token.
  AccessResult<WebSession> with_access_token(bool ticket);
  // Deletes the stored session and empties the cache.
  void forget_session();
  // After a successful sign-in: stores the session and caches the access
  // token. The write's error text, if it failed.
  std::optional<std::string> store_sign_in(const Tokens& tokens);
  // Waits up to `limit` for a refresh under way to end and keep its
  // result (quitting); true when none is left.
  bool settle_refresh(std::chrono::milliseconds limit);

 private:
  struct Token {
    std::string text;
    uint64_t generation = 0;
  };
  std::optional<Token> valid_cached();
  AccessResult<Token> token_for(const std::optional<std::string>& rejected);
  AccessResult<Token> after_stale();
  AccessResult<Token> refresh(const LoadedSession& loaded);
  void put(const std::string& token, uint64_t generation);
  bool forget_if_current(uint64_t generation);

  // A refresh under way, shared by whoever waits for it.
  struct InFlight {
    bool done = false;
    AccessResult<Token> result = AccessError::unavailable();
  };

  AuthApi& api_;
  Clock clock_;
  const std::chrono::milliseconds caller_wait_;
  Locked<std::optional<CachedToken>> cache_;
  // One refresh at a time: guards `in_flight_` and the thread; never held
  // across the request itself.
  std::mutex refresh_mu_;
  std::condition_variable refresh_cv_;
  std::shared_ptr<InFlight> in_flight_;
  std::thread refresher_;
};

}  // namespace qlm::auth
