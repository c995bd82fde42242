// Cancelling long waits: a source hands out tokens, and cancelling it ends
// every wait on them at once (sign-out and quit end what was started before).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
};

}  // namespace qlm
