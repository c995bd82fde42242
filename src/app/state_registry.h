// Shared application state keyed by type: one value per type for the life of
// the process; the first registration wins.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "base/log.h"
#include "base/thread.h"

namespace qlm {

class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(mu_);
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value));
    (void)it;
    return inserted;
  }

  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // For callers that rely on the state existing; a missing one is a
  // programming error.
  template <typename T>
  T& get(const char* type_name) const {
    auto v = try_get<T>();
    if (!v) fatal(std::string("state not managed: ") + type_name);
    return *v;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qlm
