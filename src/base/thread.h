// Threads: the main thread's identity, named threads, and the rule that
// long work leaves the main thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qlm {

// Records the calling thread as the main thread; only the first call counts.
void set_main_thread_id();
// True on the main thread, and also when no main thread was recorded.
bool on_main_thread();

// Starts a detached thread with the given name (at most 15 bytes are kept by
// the system). Returns an empty string on success, else the system's error
// text; the work is then dropped. An exception the work lets escape is
// logged with the thread's name and ends this thread only.
std::string spawn_named_thread(const std::string& name, std::function<void()> work);

// As spawn_named_thread; `ended` then runs on the thread once `work` is
// over, returned or thrown, and what `work` held is released: whoever waits
// for that end never waits for a thread that is gone. Not run when the
// thread could not start.
std::string spawn_tracked_thread(const std::string& name, std::function<void()> work, std::function<void()> ended);

// As spawn_named_thread, but joinable: the thread goes into `thread`, which
// must not hold one. Returns an empty string on success, else the system's
// error text; `thread` then stays empty and the work is dropped.
std::string spawn_joinable_thread(std::thread& thread, const std::string& name, std::function<void()> work);

// Runs `work` on the calling thread, named `thread_name`; an exception it
// lets escape is logged ("[shell] 线程 <name> 出错：…") and goes no further.
// False when it threw.
bool run_catching(const std::string& thread_name, const std::function<void()>& work);

// Inside a catch block: the text of the exception being handled.
std::string current_exception_text();

// Runs `work` inline when called off the main thread; otherwise on a new
// short-lived thread named `name`, returning at once. A thread that cannot be
// started is logged and its work dropped.
void run_off_main_thread(const std::string& name, std::function<void()> work);

// Names the calling thread.
void set_current_thread_name(const std::string& name);

}  // namespace qlm
