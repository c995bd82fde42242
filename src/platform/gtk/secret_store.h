// The Secret Service backend of the secret store.
#pragma once

#include "platform/secret_store.h"

namespace qlm::platform::gtk {

class LibsecretStore : public SecretStore {
 public:
  SecretRead read(const SecretKey& key, bool may_prompt) override;
  std::optional<std::string> write(const SecretKey& key, const std::string& label, const std::string& secret) override;
  std::optional<std::string> erase(const SecretKey& key) override;
  void watch(std::function<void()> changed) override;
};

}  // namespace qlm::platform::gtk
