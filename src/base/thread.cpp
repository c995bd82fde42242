/*
 * Records the main thread once and names threads. It runs work so that escaping exceptions are
 * logged rather than propagated. A detached thread gets a heap ThreadStart that thread_main takes
 * over and frees. A joinable thread runs the same catching wrapper inside std::thread.
 * run_off_main_thread runs work inline off the main thread, or on a new detached thread.
 */
#include "base/thread.h"

#include <pthread.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace qlm {

namespace {
std::once_flag main_once;
std::atomic<bool> main_recorded{false};
std::thread::id main_id;
}  // namespace

void set_main_thread_id() {
  std::call_once(main_once, [] {
    main_id = std::this_thread::get_id();
    // Release after writing main_id, so a reader that sees true also sees the id.
    main_recorded.store(true, std::memory_order_release);
  });
}

bool on_main_thread() {
  // Before any recording every thread counts as main, so run_off_main_thread always spawns.
  if (!main_recorded.load(std::memory_order_acquire)) return true;
  return std::this_thread::get_id() == main_id;
}

void set_current_thread_name(const std::string& name) {
  // Linux keeps 15 bytes plus the terminator and refuses longer names, so the name is cut first.
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string current_exception_text() {
  try {
    // Rethrows the exception in flight, so only valid inside a catch block.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知异常";
  }
}

bool run_catching(const std::string& thread_name, const std::function<void()>& work) {
  try {
    work();
    return true;
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // A thread being cancelled must finish unwinding.
    throw;
#endif
  } catch (...) {
    log_line("[shell] 线程 " + thread_name + " 出错：" + current_exception_text());
    return false;
  }
}

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> work;
  std::function<void()> ended;
};

void* thread_main(void* arg) {
  // Owning the start here frees it whenever the thread returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  set_current_thread_name(start->name);
  // One faulty piece of work ends its own thread, not the application.
  run_catching(start->name, start->work);
  // Dropping `work` frees its captures before `ended` runs.
  start->work = nullptr;
  if (start->ended) start->ended();
  return nullptr;
}
}  // namespace

std::string spawn_named_thread(const std::string& name, std::function<void()> work) {
  return spawn_tracked_thread(name, std::move(work), {});
}

std::string spawn_tracked_thread(const std::string& name, std::function<void()> work, std::function<void()> ended) {
  // On the heap because the thread outlives this frame; deleted here only when the thread does not
  // start.
  auto* start = new ThreadStart{name, std::move(work), std::move(ended)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached: nobody joins, and the system reclaims the thread when it returns.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    // pthread_create returns its error number instead of setting errno.
    return std::strerror(rc);
  }
  return {};
}

std::string spawn_joinable_thread(std::thread& thread, const std::string& name, std::function<void()> work) {
  try {
    // std::thread throws system_error when it cannot start, leaving `thread` untouched.
    thread = std::thread([name, work = std::move(work)] {
      set_current_thread_name(name);
      run_catching(name, work);
    });
  } catch (const std::system_error& e) {
    return e.what();
  }
  return {};
}

void run_off_main_thread(const std::string& name, std::function<void()> work) {
  // Off the main thread the caller waits for the work inline.
  if (!on_main_thread()) {
    work();
    return;
  }
  std::string err = spawn_named_thread(name, std::move(work));
  if (!err.empty()) log_line("[shell] 起线程失败（" + name + "）：" + err);
}

}  // namespace qlm
