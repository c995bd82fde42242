/*
 * Keeps the signed-in session in an in-memory cache in front of the secret store. io_mu_ is always
 * taken before mu_: io_mu_ orders keyring reads, writes and erasures, while mu_ guards the cached
 * fields only briefly, so no keyring call runs under mu_. Save and remove change the cache first
 * and the keyring second, and flush later repeats what the keyring missed. generation_ grows with
 * each save, removal and late find, so the conditional save and removal can refuse callers that
 * hold an older reading.
 */
#include "auth/session.h"

#include "auth/json_text.h"
#include "base/log.h"

namespace qlm::auth {

std::string serialize_session(const StoredSession& session) {
  nlohmann::ordered_json j;
  j["refresh_token"] = session.refresh_token;
  // An absent id is written as JSON null, which parse_session reads back as no id.
  j["session_id"] = session.session_id ? nlohmann::ordered_json(*session.session_id) : nullptr;
  return j.dump();
}

std::optional<StoredSession> parse_session(std::string_view text) {
  // Repeated keys make the text unreadable, so {"refresh_token":"a","refresh_token":"b"} counts as
  // no session.
  auto value = parse_json_text(text, RepeatedKeys::Unreadable);
  if (!value) return std::nullopt;
  const nlohmann::json* token = nullptr;
  const nlohmann::json* id = nullptr;
  if (value->is_object()) {
    auto t = value->find("refresh_token");
    auto s = value->find("session_id");
    if (t != value->end()) token = &*t;
    if (s != value->end()) id = &*s;
  } else if (value->is_array() && !value->empty() && value->size() <= 2) {
    token = &(*value)[0];
    if (value->size() == 2) id = &(*value)[1];
  } else {
    return std::nullopt;
  }
  if (!token || !token->is_string()) return std::nullopt;
  // An absent or null id gives no session id; a number or an object refuses the whole text.
  if (id && !id->is_null() && !id->is_string()) return std::nullopt;
  StoredSession s{token->get<std::string>(), std::nullopt};
  if (id && id->is_string()) s.session_id = id->get<std::string>();
  return s;
}

SessionStore::SessionStore(platform::SecretStore& secrets, Clock clock)
    : clock_(std::move(clock)), secrets_(secrets) {}

LoadedSession SessionStore::load() {
  auto cached = [this]() -> std::optional<LoadedSession> {
    const uint64_t gen = generation_.load(std::memory_order_acquire);
    if (cache_ == Cache::Session) return LoadedSession{LoadedSession::State::Session, Unread::No, session_, gen};
    if (cache_ == Cache::None) return LoadedSession{LoadedSession::State::None, unread_, std::nullopt, gen};
    return std::nullopt;
  };
  // behind_ is copied under mu_ and flushed after mu_ is released, because flush takes io_mu_
  // itself and must run before load takes io_mu_ below.
  bool behind = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    behind = behind_;
    if (!behind)
      if (auto c = cached()) return *c;
  }
  // Every use tries again what the keyring still owes.
  if (behind) flush();
  std::lock_guard<std::mutex> io(io_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto c = cached()) return *c;  // another thread read it meanwhile
  }
  // Reads may prompt for unlocking only until one prompted read came back unavailable; after that
  // they stay silent.
  const bool may_prompt = !asked_to_unlock_;
  platform::SecretRead read = secrets_.read(kSessionKey, may_prompt);
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  auto go_on_without = [&](Unread why, const std::string& line) {
    log_line(line);
    session_.reset();
    cache_ = Cache::None;
    unread_ = why;
  };
  switch (read.status) {
    case platform::SecretRead::Status::Found:
      // Text that fails parse_session caches "no session" and is not read again; unread_ keeps its
      // earlier value.
      session_ = parse_session(read.secret);
      if (!session_) log_line("[auth] 钥匙串里的登录信息读不出来，按未登录处理");
      cache_ = session_ ? Cache::Session : Cache::None;
      break;
    case platform::SecretRead::Status::Missing:
      session_.reset();
      cache_ = Cache::None;
      break;
    case platform::SecretRead::Status::Absent:
      go_on_without(Unread::NoKeyring, "[auth] 没有钥匙串（" + read.error + "），这次运行按未登录处理，登录只留在内存里");
      break;
    case platform::SecretRead::Status::Unavailable: {
      if (may_prompt) asked_to_unlock_ = true;
      const auto now = clock_();
      if (!unavailable_since_) {
        unavailable_since_ = now;
        log_line("[auth] 钥匙串暂时读不了，稍后再试：" + read.error);
      }
      // A clock that went backwards counts as no time passed.
      if (now < *unavailable_since_ || now - *unavailable_since_ < kKeyringWait)
        return LoadedSession{LoadedSession::State::Unavailable, Unread::No, std::nullopt, gen};
      // Example: the first unavailable read at 0 s and another at 9 s both return Unavailable; a
      // read at 12 s is 12 ≥ 10 s past, so the run goes on signed out with Unread::Locked.
      go_on_without(Unread::Locked, "[auth] 钥匙串一直读不了（" + read.error + "），这次运行按未登录处理");
      break;
    }
  }
  // Every path that reaches here leaves cache_ as Session or None, so cached() has a value.
  return *cached();
}

SessionStore::Flushed SessionStore::flush() {
  std::lock_guard<std::mutex> io(io_mu_);
  Cache cache;
  std::optional<StoredSession> session;
  bool behind;
  Unread unread;
  {
    // Snapshotted under mu_ so that the keyring calls below run without it.
    std::lock_guard<std::mutex> g(mu_);
    cache = cache_;
    session = session_;
    behind = behind_;
    unread = unread_;
  }
  if (behind) {
    // The cache's state now: a sign-out or a newer session since the
    // failure replaces what failed.
    const bool keep = cache == Cache::Session && session;
    const auto err = keep ? secrets_.write(kSessionKey, "溪石舟登录信息", serialize_session(*session))
                          : secrets_.erase(kSessionKey);
    // On failure behind_ stays set, so the next load or flush tries again.
    if (err) return Flushed::Behind;
    std::lock_guard<std::mutex> g(mu_);
    behind_ = false;
    if (keep) log_line("[auth] 钥匙串又能用了，登录信息已存进去");
    return Flushed::Written;
  }
  // Only "no session" that stands for an unreadable keyring is worth another read, and that read
  // never prompts the user to unlock.
  if (cache != Cache::None || unread == Unread::No) return Flushed::Nothing;
  platform::SecretRead read = secrets_.read(kSessionKey, false);
  std::lock_guard<std::mutex> g(mu_);
  // Missing confirms that the keyring holds nothing, so "no session" becomes the keyring's own
  // answer; a still unreadable keyring leaves unread_ set for the next flush.
  if (read.status == platform::SecretRead::Status::Missing) unread_ = Unread::No;
  if (read.status != platform::SecretRead::Status::Found) return Flushed::Nothing;
  unread_ = Unread::No;
  auto found = parse_session(read.secret);
  if (!found) return Flushed::Nothing;
  cache_ = Cache::Session;
  session_ = std::move(found);
  // The generation grows because anyone who read "no session" earlier now holds a stale answer.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  log_line("[auth] 钥匙串能读了，找到了保存的登录");
  return Flushed::Found;
}

bool SessionStore::behind() const {
  std::lock_guard<std::mutex> g(mu_);
  return behind_;
}

SessionStore::Known SessionStore::peek() const {
  std::lock_guard<std::mutex> g(mu_);
  switch (cache_) {
    case Cache::Session:
      return Known::Session;
    case Cache::None:
      return Known::None;
    case Cache::NotLoaded:
      break;
  }
  return Known::Unknown;
}

SaveResult SessionStore::save(const StoredSession& session) { return save_locked(session, std::nullopt); }

SaveResult SessionStore::save_if_current(const StoredSession& session, uint64_t generation) {
  return save_locked(session, generation);
}

SaveResult SessionStore::save_locked(const StoredSession& session, std::optional<uint64_t> expected) {
  std::lock_guard<std::mutex> io(io_mu_);
  SaveResult result;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A stale caller gets saved false and the current generation back; neither the cache nor the
    // keyring changes.
    if (expected && *expected != generation_.load(std::memory_order_acquire)) {
      result.saved = false;
      result.generation = generation_.load(std::memory_order_acquire);
      return result;
    }
    // The cache first: the rest of the run sees the new session even when
    // the write fails.
    cache_ = Cache::Session;
    session_ = session;
    unread_ = Unread::No;
    // fetch_add returns the old value, so saving at generation 3 returns 4, the value a later
    // save_if_current must pass.
    result.generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  result.error = secrets_.write(kSessionKey, "溪石舟登录信息", serialize_session(session));
  // Written again as soon as the keyring answers (nothing ever goes to a
  // plain file instead).
  std::lock_guard<std::mutex> g(mu_);
  // A successful write also clears a behind_ left by an earlier failure.
  behind_ = result.error.has_value();
  return result;
}

void SessionStore::remove() { remove_locked(std::nullopt); }

bool SessionStore::remove_if_current(uint64_t generation) { return remove_locked(generation); }

bool SessionStore::remove_locked(std::optional<uint64_t> expected) {
  std::lock_guard<std::mutex> io(io_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    // As with save_if_current, a stale generation changes nothing and returns false.
    if (expected && *expected != generation_.load(std::memory_order_acquire)) return false;
    cache_ = Cache::None;
    session_.reset();
    unread_ = Unread::No;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  const auto err = secrets_.erase(kSessionKey);
  if (err) log_line("[auth] 钥匙串删除失败：" + *err);
  // A session left in the keyring would come back at the next start.
  std::lock_guard<std::mutex> g(mu_);
  behind_ = err.has_value();
  // True once the cache has changed, even when the erase failed and is left to flush.
  return true;
}

}  // namespace qlm::auth
