#include "auth/tokens.h"

#include "base/log.h"
#include "base/thread.h"

namespace qlm::auth {

bool token_valid(const CachedToken& token, std::chrono::steady_clock::time_point now) {
  // A clock that went backwards counts as no time passed.
  if (now < token.obtained) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - token.obtained) < kAccessTokenLife;
}

SessionTokens::SessionTokens(AuthApi& api, platform::SecretStore& secrets, Clock clock,
                             std::chrono::milliseconds caller_wait)
    : store(secrets, clock), api_(api), clock_(std::move(clock)), caller_wait_(caller_wait) {}

SessionTokens::~SessionTokens() {
  std::thread last;
  {
    std::lock_guard<std::mutex> g(refresh_mu_);
    last = std::move(refresher_);
  }
  if (last.joinable()) last.join();
}

bool SessionTokens::settle_refresh(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(refresh_mu_);
  if (!in_flight_) return true;
  lock.unlock();
  // Says in the log why this quit takes a moment.
  log_line("[auth] 退出前等换发登录凭据的回音");
  lock.lock();
  return refresh_cv_.wait_for(lock, limit, [this] { return !in_flight_; });
}

std::optional<SessionTokens::Token> SessionTokens::valid_cached() {
  auto c = cache_.get();
  if (!c || !token_valid(*c, clock_()) || c->generation != store.generation()) return std::nullopt;
  return Token{c->token, c->generation};
}

std::optional<std::string> SessionTokens::cached_access_token() {
  auto t = valid_cached();
  if (!t) return std::nullopt;
  return t->text;
}

void SessionTokens::put(const std::string& token, uint64_t generation) {
  cache_.with([&](std::optional<CachedToken>& c) {
    // A session saved or forgotten since makes this token someone else's.
    if (generation == store.generation()) c = CachedToken{token, clock_(), generation};
  });
}

void SessionTokens::forget_session() {
  // The store first: a refresh finishing from now on finds its generation
  // gone and drops its result, so sign-out is never undone.
  store.remove();
  cache_.set(std::nullopt);
}

bool SessionTokens::forget_if_current(uint64_t generation) {
  if (!store.remove_if_current(generation)) return false;
  cache_.set(std::nullopt);
  return true;
}

std::optional<std::string> SessionTokens::store_sign_in(const Tokens& tokens) {
  SaveResult r = store.save(StoredSession{tokens.refresh_token, tokens.session_id});
  if (r.error) return r.error;
  put(tokens.access_token, r.generation);
  return std::nullopt;
}

// The session changed while a refresh ran (sign-out, a new sign-in): its
// result is dropped and the caller gets what holds now.
AccessResult<SessionTokens::Token> SessionTokens::after_stale() {
  if (auto t = valid_cached()) return *t;
  if (store.peek() == SessionStore::Known::None) return AccessError::signed_out();
  return AccessError::unavailable();
}

// The refresh request and what its answer means, on the refresh thread.
AccessResult<SessionTokens::Token> SessionTokens::refresh(const LoadedSession& loaded) {
  const StoredSession& old = *loaded.session;
  auto answer = api_.refresh(old.refresh_token);
  if (auto* err = std::get_if<ApiError>(&answer)) {
    if (err->kind == ApiError::Kind::HttpStatus && err->status == 401) {
      if (!store.remove_if_current(loaded.generation)) return after_stale();
      cache_.set(std::nullopt);
      return AccessError::signed_out();
    }
    return AccessError::unavailable();
  }
  const Tokens& tokens = std::get<Tokens>(answer);
  StoredSession next{tokens.refresh_token, tokens.session_id ? tokens.session_id : old.session_id};
  SaveResult saved = store.save_if_current(next, loaded.generation);
  if (!saved.saved) return after_stale();
  if (saved.error) log_line("[auth] 钥匙串写入失败");
  put(tokens.access_token, saved.generation);
  return Token{tokens.access_token, saved.generation};
}

AccessResult<SessionTokens::Token> SessionTokens::token_for(const std::optional<std::string>& rejected) {
  std::unique_lock<std::mutex> lock(refresh_mu_);
  if (!in_flight_) {
    if (auto t = valid_cached(); t && (!rejected || t->text != *rejected)) return *t;
    lock.unlock();
    LoadedSession loaded = store.load();
    if (loaded.state == LoadedSession::State::Unavailable) return AccessError::unavailable();
    if (loaded.state == LoadedSession::State::None) return AccessError::signed_out();
    lock.lock();
    // Someone else started one meanwhile: that one is awaited.
    if (!in_flight_) {
      if (auto t = valid_cached(); t && (!rejected || t->text != *rejected)) return *t;
      if (refresher_.joinable()) refresher_.join();  // the last one has ended
      auto flight = std::make_shared<InFlight>();
      in_flight_ = flight;
      auto land = [this, flight](AccessResult<Token> result) {
        std::lock_guard<std::mutex> g(refresh_mu_);
        flight->result = std::move(result);
        flight->done = true;
        in_flight_.reset();
        refresh_cv_.notify_all();
      };
      // A refresh that throws still ends its flight, or every caller after
      // it would wait for nothing.
      const std::string err = spawn_joinable_thread(refresher_, "token-refresh", [this, loaded, land] {
        std::optional<AccessResult<Token>> result;
        try {
          result = refresh(loaded);
        } catch (...) {
          land(AccessError::unavailable());
          throw;
        }
        land(std::move(*result));
      });
      if (!err.empty()) {
        // Nobody else has seen this flight: the lock was held all along.
        log_line("[auth] 没能启动换发登录凭据的线程：" + err);
        in_flight_.reset();
        return AccessError::unavailable();
      }
    }
  }
  // A refresh under way is never sent twice: its answer is waited for, and
  // kept also when this caller has stopped waiting.
  auto flight = in_flight_;
  if (!refresh_cv_.wait_for(lock, caller_wait_, [&] { return flight->done; })) return AccessError::unavailable();
  return flight->result;
}

AccessResult<std::string> SessionTokens::get_or_refresh_token(const std::optional<std::string>& rejected) {
  auto r = token_for(rejected);
  if (auto* err = std::get_if<AccessError>(&r)) return *err;
  return std::get<Token>(r).text;
}

AccessResult<WebSession> SessionTokens::with_access_token(bool ticket) {
  std::optional<Token> token = valid_cached();
  if (!token) {
    auto r = token_for(std::nullopt);
    if (auto* err = std::get_if<AccessError>(&r)) return *err;
    token = std::get<Token>(r);
  }
  for (int attempt = 1;; ++attempt) {
    auto answer = api_.web_session(token->text, ticket);
    if (auto* session = std::get_if<WebSession>(&answer)) return std::move(*session);
    const ApiError& err = std::get<ApiError>(answer);
    if (err.is_transport()) return AccessError::unavailable();
    // A session replaced meanwhile is not the one refused: it is kept.
    if (err.code == "session_revoked")
      return forget_if_current(token->generation) ? AccessError::signed_out() : AccessError::unavailable();
    if (err.status == 401 && attempt == 1) {
      auto r = token_for(token->text);
      if (auto* e = std::get_if<AccessError>(&r)) return *e;
      token = std::get<Token>(r);
      continue;
    }
    if (err.status == 401)
      return forget_if_current(token->generation) ? AccessError::signed_out() : AccessError::unavailable();
    if (err.status == 403)
      return AccessError::text(err.code == "tenant_suspended" ? "你的团队已停用，请联系管理员" : "没有权限打开溪石舟");
    return AccessError::unavailable();
  }
}

}  // namespace qlm::auth
