// The desktop's secret store (the Secret Service on Linux): one secret per
// service and account. Reads never unlock by themselves; a store that is
// locked or not running yet answers Unavailable, which callers must not take
// for "nothing stored". Every operation may block on the session bus: never
// call one on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qlm::platform {

struct SecretKey {
  std::string service;
  std::string account;
};

struct SecretRead {
  enum class Status {
    Found,        // `secret` holds it
    Missing,      // definitely nothing stored
    Unavailable,  // cannot tell now (locked, no service yet); `error` says why
    Absent,       // no Secret Service: none on the bus and none to start
  };
  Status status = Status::Unavailable;
  std::string secret;
  std::string error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // With `may_prompt`, a locked store may ask the user to unlock it (a
  // system dialog; the call waits for the answer).
  virtual SecretRead read(const SecretKey& key, bool may_prompt) = 0;
  // Creates or replaces the secret; nothing, or the error text.
  virtual std::optional<std::string> write(const SecretKey& key, const std::string& label,
                                           const std::string& secret) = 0;
  // Removes the secret; a missing one counts as removed. Nothing, or the
  // error text.
  virtual std::optional<std::string> erase(const SecretKey& key) = 0;
  // Calls `changed` whenever the store may answer differently now: a
  // Secret Service came onto the bus, or a keyring was unlocked. Any
  // thread; `changed` must not block. Set once, before anything runs.
  virtual void watch(std::function<void()> changed) = 0;
};

}  // namespace qlm::platform
