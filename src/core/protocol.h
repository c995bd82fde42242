// The core as a process: the token line it is given, the readiness line it
// announces, and where its error output goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"

namespace qlm::core {

// The core's readiness record.
struct Handshake {
  uint16_t port = 0;
  std::optional<std::string> token;
};

// Carries the readiness record from the stdout reader to the supervisor.
// Unbounded, so the reader never blocks on it.
class ReadinessChannel {
 public:
  void send(Handshake hs);
  // The reader is done: a waiting receiver stops waiting.
  void close();
  // The next record; nullopt when the deadline passed or the channel was
  // closed with nothing left in it.
  std::optional<Handshake> receive_until(std::chrono::steady_clock::time_point deadline);
  // The reader has given up or ended.
  bool closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Handshake> queue_;
  bool closed_ = false;
};

// Reads one line of the core's standard output (line feed and carriage
// return already removed, valid UTF-8) as a readiness line.
std::optional<Handshake> parse_readiness_line(std::string_view line);

// Longest line of the core's standard output kept while waiting for the
// readiness line, which is about a hundred bytes.
inline constexpr size_t kMaxStdoutLine = 65536;

// Body of the stdout reader thread: sends at most one Handshake, then drains
// the pipe to its end. A line that is not UTF-8, or longer than
// kMaxStdoutLine, before the Handshake closes the channel (the supervisor
// stops waiting) but the pipe is still drained, so the core never dies of a
// closed pipe. With `core_ended` (readable once the core process has ended)
// the wait also ends as soon as the core is gone and all it wrote has been
// read, even while something it started still holds the pipe open. Closes
// `fd` at the end.
void read_core_stdout(int fd, std::shared_ptr<ReadinessChannel> channel, UniqueFd core_ended = {});

// Above this size the error log is started afresh at the next run.
inline constexpr uintmax_t kStderrLogMax = 5242880;

// Body of the error-log thread: copies the pipe into the log file (created
// 0600, since the core's errors may hold private data); without a usable
// file the pipe is still drained. Closes `fd` at the end.
void pump_core_stderr(const std::filesystem::path& log_file, int fd);

// 64 lowercase hex digits from the system's random source.
std::string make_run_token();
// {"token":"…"} and a line feed.
std::string token_line(const std::string& token);

}  // namespace qlm::core
