// The stored session (the refresh token and session id of this computer's
// desktop session) in the desktop's secret store, behind a cache: the store
// is read once per run. A read that could not tell (a locked keyring, a
// Secret Service not on the bus yet) is tried again for a short while, then
// counts as "no session" (at once when there is no Secret Service at all).
// A write or removal that failed is made again when the store answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.h"

namespace qlm::auth {

struct StoredSession {
  std::string refresh_token;
  std::optional<std::string> session_id;
  bool operator==(const StoredSession&) const = default;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// How long a keyring that cannot tell yet (still starting at login, locked)
// is asked again before the run goes on as signed out.
inline constexpr std::chrono::seconds kKeyringWait{10};

inline const platform::SecretKey kSessionKey{"quillmarsh-desktop-shell", "desktop-session"};

// {"refresh_token":"…","session_id":null}: compact, keys in field order.
std::string serialize_session(const StoredSession& session);
// The strict reading of the stored text: an object with "refresh_token" (a
// string) and an optional "session_id" (string or null), other keys skipped,
// no key twice, nothing after it; or an array [refresh_token, session_id].
std::optional<StoredSession> parse_session(std::string_view text);

// Why a session that may be stored could not be read.
enum class Unread {
  No,         // the answer is what the keyring holds
  NoKeyring,  // no Secret Service at all
  Locked,     // the keyring stayed locked or did not answer
};

struct LoadedSession {
  enum class State { Session, None, Unavailable };
  State state = State::Unavailable;
  // With None: the keyring could not be read.
  Unread unread = Unread::No;
  std::optional<StoredSession> session;
  // The store's generation when this was read (see SessionStore::generation).
  uint64_t generation = 0;
};

struct SaveResult {
  // The text of a failed write; the cache holds the session anyway.
  std::optional<std::string> error;
  // False: dropped because the session changed since the caller read it.
  bool saved = true;
  uint64_t generation = 0;
};

class SessionStore {
 public:
  explicit SessionStore(platform::SecretStore& secrets, Clock clock = std::chrono::steady_clock::now);

  // The session, reading the secret store while the cache cannot tell;
  // Unavailable only for up to kKeyringWait. Blocking: never on the main
  // thread.
  LoadedSession load();

  // What `flush` did.
  enum class Flushed {
    Nothing,     // the keyring is in step, or still cannot be read
    Written,     // a failed write or removal went through now
    Behind,      // it failed again
    Found,       // a session the keyring could not give before is read now
  };
  // Brings the keyring in step with the cache: a failed write or removal is
  // made again (always for the cache's state now, so a sign-out or a newer
  // session replaces it), and a keyring that could not be read is read.
  // Blocking: never on the main thread.
  Flushed flush();
  // A write or removal waits for the keyring.
  bool behind() const;

  // What the cache knows, without touching the secret store (main thread).
  enum class Known { Unknown, None, Session };
  Known peek() const;

  // Caches the session, then writes it.
  SaveResult save(const StoredSession& session);
  // The same, only while nothing was saved or removed since `generation`.
  SaveResult save_if_current(const StoredSession& session, uint64_t generation);
  // Caches "no session", then erases the stored one (a failure is logged).
  void remove();
  // The same, only while nothing was saved or removed since `generation`.
  bool remove_if_current(uint64_t generation);

  // Counts saves and removals: whoever read the session before one of them
  // holds a stale session.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  enum class Cache { NotLoaded, None, Session };
  SaveResult save_locked(const StoredSession& session, std::optional<uint64_t> expected);
  bool remove_locked(std::optional<uint64_t> expected);

  Clock clock_;
  platform::SecretStore& secrets_;
  // Serialises the secret store's operations, so the cache and the store
  // change in the same order. The cache has its own lock, held briefly.
  std::mutex io_mu_;
  mutable std::mutex mu_;
  Cache cache_ = Cache::NotLoaded;
  std::optional<StoredSession> session_;
  std::atomic<uint64_t> generation_{0};
  // The user is asked to unlock the keyring at most once per run.
  bool asked_to_unlock_ = false;
  // Since when reads could not tell.
  std::optional<std::chrono::steady_clock::time_point> unavailable_since_;
  // "No session" stands for a keyring that could not be read.
  Unread unread_ = Unread::No;
  // The keyring lags the cache: its write or removal failed.
  bool behind_ = false;
};

}  // namespace qlm::auth
