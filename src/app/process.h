// Process-wide values and helpers: the main thread's identity, the quit
// flags, diagnostics on standard error and named threads.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace qlm {

// Records the calling thread as the main thread; only the first call counts.
void set_main_thread_id();
// True on the main thread, and also when no main thread was recorded.
bool on_main_thread();

// Set by the first Quit.
extern std::atomic<bool> quitting;
// Set when the event loop reports Exit.
extern std::atomic<bool> exiting;

// Writes one diagnostic line (a newline is added) to standard error in a
// single write, so lines of different threads never interleave.
void log_line(std::string_view line);

// Ends the process at once, without unwinding, after logging `message`.
[[noreturn]] void fatal(std::string_view message);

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
