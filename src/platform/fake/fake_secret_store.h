// An in-memory secret store for tests, with failures a test can script.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.h"

namespace qlm::platform {

class FakeSecretStore : public SecretStore {
 public:
  SecretRead read(const SecretKey& key, bool may_prompt) override;
  std::optional<std::string> write(const SecretKey& key, const std::string& label, const std::string& secret) override;
  std::optional<std::string> erase(const SecretKey& key) override;
  void watch(std::function<void()> changed) override;

  // Test controls; any thread.
  void put(const SecretKey& key, std::string secret);
  std::optional<std::string> stored(const SecretKey& key) const;
  // While locked, reads answer Unavailable unless they may prompt and
  // `prompt_unlocks` is set; writes and erases fail.
  void set_locked(bool locked);
  void set_prompt_unlocks(bool unlocks);
  // The next reads answer Unavailable with this error, one per entry.
  void fail_next_reads(int count, std::string error = "Secret Service 不在");
  void fail_writes(std::optional<std::string> error);
  // No Secret Service: reads answer Absent, writes and erases fail.
  void set_absent(bool absent);
  // Calls the watcher, as a service appearing on the bus does.
  void announce_change();
  int reads() const;
  int prompted_reads() const;
  int writes() const;
  int erases() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool locked_ = false;
  bool absent_ = false;
  std::function<void()> watcher_;
  bool prompt_unlocks_ = false;
  std::deque<std::string> read_failures_;
  std::optional<std::string> write_error_;
  int reads_ = 0;
  int prompted_reads_ = 0;
  int writes_ = 0;
  int erases_ = 0;
};

}  // namespace qlm::platform
