#include "auth/session.h"

#include "auth/json_text.h"
#include "base/log.h"

namespace qlm::auth {

std::string serialize_session(const StoredSession& session) {
  nlohmann::ordered_json j;
  j["refresh_token"] = session.refresh_token;
  j["session_id"] = session.session_id ? nlohmann::ordered_json(*session.session_id) : nullptr;
  return j.dump();
}

std::optional<StoredSession> parse_session(std::string_view text) {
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
  if (id && !id->is_null() && !id->is_string()) return std::nullopt;
  StoredSession s{token->get<std::string>(), std::nullopt};
  if (id && id->is_string()) s.session_id = id->get<std::string>();
  return s;
}

SessionStore::SessionStore(platform::SecretStore& secrets) : secrets_(secrets) {}

LoadedSession SessionStore::load() {
  auto cached = [this]() -> std::optional<LoadedSession> {
    const uint64_t gen = generation_.load(std::memory_order_acquire);
    if (cache_ == Cache::Session) return LoadedSession{LoadedSession::State::Session, session_, gen};
    if (cache_ == Cache::None) return LoadedSession{LoadedSession::State::None, std::nullopt, gen};
    return std::nullopt;
  };
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto c = cached()) return *c;
  }
  std::lock_guard<std::mutex> io(io_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto c = cached()) return *c;  // another thread read it meanwhile
  }
  const bool may_prompt = !asked_to_unlock_;
  platform::SecretRead read = secrets_.read(kSessionKey, may_prompt);
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  switch (read.status) {
    case platform::SecretRead::Status::Found:
      session_ = parse_session(read.secret);
      if (!session_) log_line("[auth] 钥匙串里的登录信息读不出来，按未登录处理");
      cache_ = session_ ? Cache::Session : Cache::None;
      break;
    case platform::SecretRead::Status::Missing:
      session_.reset();
      cache_ = Cache::None;
      break;
    case platform::SecretRead::Status::Unavailable:
      if (may_prompt) asked_to_unlock_ = true;
      log_line("[auth] 钥匙串暂时读不了，稍后再试：" + read.error);
      return LoadedSession{LoadedSession::State::Unavailable, std::nullopt, gen};
  }
  return *cached();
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
    if (expected && *expected != generation_.load(std::memory_order_acquire)) {
      result.saved = false;
      result.generation = generation_.load(std::memory_order_acquire);
      return result;
    }
    // The cache first: the rest of the run sees the new session even when
    // the write fails.
    cache_ = Cache::Session;
    session_ = session;
    result.generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  result.error = secrets_.write(kSessionKey, "溪石舟登录信息", serialize_session(session));
  return result;
}

void SessionStore::remove() { remove_locked(std::nullopt); }

bool SessionStore::remove_if_current(uint64_t generation) { return remove_locked(generation); }

bool SessionStore::remove_locked(std::optional<uint64_t> expected) {
  std::lock_guard<std::mutex> io(io_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (expected && *expected != generation_.load(std::memory_order_acquire)) return false;
    cache_ = Cache::None;
    session_.reset();
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (auto err = secrets_.erase(kSessionKey)) log_line("[auth] 钥匙串删除失败：" + *err);
  return true;
}

}  // namespace qlm::auth
