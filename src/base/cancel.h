// Cancelling long waits: a source hands out tokens, and cancelling it ends
// every wait on them at once (sign-out and quit end what was started before).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace qlm {

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;

  bool cancelled() const;
  // Sleeps up to `limit`; true when the token is (or becomes) cancelled.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  friend class CancelSource;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancelSource {
 public:
  CancelSource();
  // A narrower source: cancelling it leaves `parent`'s own tokens alone, but
  // cancelling `parent` (for good or not) cancels this one the same way.
  // `parent` must outlive it.
  explicit CancelSource(CancelSource& parent);
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  // A token of the current round.
  CancelToken token();
  // Cancels every token handed out so far; later tokens start a new round.
  void cancel();
  // Cancels every token, those handed out later included.
  void cancel_for_good();

 private:
  std::mutex mu_;
  std::shared_ptr<CancelToken::State> round_;
  bool for_good_ = false;
  CancelSource* const parent_ = nullptr;
  // Held while cancelling reaches the children, so none goes away meanwhile.
  std::mutex children_mu_;
  std::vector<CancelSource*> children_;
};

}  // namespace qlm
