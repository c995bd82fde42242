// Threads: the main thread's identity, named threads, and the rule that
// long work leaves the main thread.
#pragma once

#include <functional>
#include <string>

namespace qlm {

// Records the calling thread as the main thread; only the first call counts.
void set_main_thread_id();
// True on the main thread, and also when no main thread was recorded.
bool on_main_thread();

// Starts a detached thread with the given name (at most 15 bytes are kept by
// the system). Returns an empty string on success, else the system's error
// text; the work is then dropped.
std::string spawn_named_thread(const std::string& name, std::function<void()> work);

// Runs `work` inline when called off the main thread; otherwise on a new
// short-lived thread named `name`, returning at once. A thread that cannot be
// started is logged and its work dropped.
void run_off_main_thread(const std::string& name, std::function<void()> work);

// Names the calling thread.
void set_current_thread_name(const std::string& name);

}  // namespace qlm
