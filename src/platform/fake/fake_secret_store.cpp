/*
 * Keeps secrets in a map keyed by the (service, account) pair under one mutex, and answers reads,
 * writes and erases according to flags a test sets: absent, locked, prompt-unlocks, queued read
 * failures and a write error. Each operation bumps its counter before any check, so the counts
 * include calls that failed. watch only stores the callback; announce_change is what runs it.
 */
#include "platform/fake/fake_secret_store.h"

namespace qlm::platform {

namespace {
std::pair<std::string, std::string> id(const SecretKey& key) { return {key.service, key.account}; }
}  // namespace

SecretRead FakeSecretStore::read(const SecretKey& key, bool may_prompt) {
  std::lock_guard<std::mutex> g(mu_);
  ++reads_;
  if (may_prompt) ++prompted_reads_;
  // Queued failures win over the absent and locked states, and each is used once: after
  // fail_next_reads(2, e), two reads answer Unavailable with e and the third proceeds normally.
  if (!read_failures_.empty()) {
    SecretRead r{SecretRead::Status::Unavailable, {}, read_failures_.front()};
    read_failures_.pop_front();
    return r;
  }
  if (absent_) return {SecretRead::Status::Absent, {}, "没有 Secret Service"};
  if (locked_) {
    // A prompting read with prompt_unlocks set clears the lock for every later call, so writes and
    // erases succeed afterwards.
    if (!(may_prompt && prompt_unlocks_)) return {SecretRead::Status::Unavailable, {}, "钥匙串已锁定"};
    locked_ = false;
  }
  auto it = items_.find(id(key));
  if (it == items_.end()) return {SecretRead::Status::Missing, {}, {}};
  return {SecretRead::Status::Found, it->second, {}};
}

std::optional<std::string> FakeSecretStore::write(const SecretKey& key, const std::string&, const std::string& secret) {
  std::lock_guard<std::mutex> g(mu_);
  ++writes_;
  // The scripted write error is checked before absent and locked; the label is never used.
  if (write_error_) return write_error_;
  if (absent_) return "没有 Secret Service";
  if (locked_) return "钥匙串已锁定";
  items_[id(key)] = secret;
  return std::nullopt;
}

std::optional<std::string> FakeSecretStore::erase(const SecretKey& key) {
  std::lock_guard<std::mutex> g(mu_);
  ++erases_;
  if (absent_) return "没有 Secret Service";
  if (locked_) return "钥匙串已锁定";
  // Erasing a key that was never stored still reports success.
  items_.erase(id(key));
  return std::nullopt;
}

void FakeSecretStore::watch(std::function<void()> changed) {
  std::lock_guard<std::mutex> g(mu_);
  watcher_ = std::move(changed);
}

void FakeSecretStore::set_absent(bool absent) {
  std::lock_guard<std::mutex> g(mu_);
  absent_ = absent;
}

void FakeSecretStore::announce_change() {
  std::function<void()> watcher;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The watcher is copied under the lock and called after it is released, so it can call back
    // into the store without deadlocking on the mutex.
    watcher = watcher_;
  }
  if (watcher) watcher();
}

// Ignores the locked and absent states and counts nothing.
void FakeSecretStore::put(const SecretKey& key, std::string secret) {
  std::lock_guard<std::mutex> g(mu_);
  items_[id(key)] = std::move(secret);
}

std::optional<std::string> FakeSecretStore::stored(const SecretKey& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find(id(key));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeSecretStore::set_locked(bool locked) {
  std::lock_guard<std::mutex> g(mu_);
  locked_ = locked;
}

void FakeSecretStore::set_prompt_unlocks(bool unlocks) {
  std::lock_guard<std::mutex> g(mu_);
  prompt_unlocks_ = unlocks;
}

void FakeSecretStore::fail_next_reads(int count, std::string error) {
  std::lock_guard<std::mutex> g(mu_);
  // A count of zero or less queues nothing.
  for (int i = 0; i < count; ++i) read_failures_.push_back(error);
}

void FakeSecretStore::fail_writes(std::optional<std::string> error) {
  std::lock_guard<std::mutex> g(mu_);
  write_error_ = std::move(error);
}

int FakeSecretStore::reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reads_;
}
int FakeSecretStore::prompted_reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return prompted_reads_;
}
int FakeSecretStore::writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}
int FakeSecretStore::erases() const {
  std::lock_guard<std::mutex> g(mu_);
  return erases_;
}

}  // namespace qlm::platform
