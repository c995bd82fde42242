/*
 * Checks the protocol between the supervisor and the core process: parse_readiness_line on single
 * lines, read_core_stdout turning a pipe's bytes into lines and handing at most one Handshake to a
 * ReadinessChannel, pump_core_stderr copying error output into a size-capped log, and the run
 * token with its standard-input line. The reader and pump tests write through a real pipe from a
 * separate thread, so a reader that stopped reading would leave the writer blocked or failing, and
 * write_all returning 0 marks a complete write. The channel is held by shared_ptr so the reader
 * and the test share one object.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "base/io.h"
#include "core_test_support.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;

// One parse case: a port of nullopt means the line must be rejected, and token is only compared
// when a port is expected.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<uint16_t> port;  // nullopt: skipped
  // Defaulted, so cases without a token give only three members.
  std::optional<std::string> token = std::nullopt;
};

TEST(CoreProtocol, ReadinessLineTable) {
  // Rules the table fixes: the marker is optional and may touch the object, any Unicode whitespace
  // around is trimmed; "event" only rejects a string other than "ready", so a number or null
  // passes; the port must be a JSON integer from 0 to 65535; the token must be a string or null; a
  // repeated top-level key is refused while the same key inside a nested object is not; the object
  // must end the line and stay under the nesting limit.
  const std::vector<LineCase> cases = {
      {"marker and port", R"(QLM-CORE-READY {"port":4312})", 4312},
      {"bare object", R"({"port":4312})", 4312},
      {"marker glued to object", R"(QLM-CORE-READY{"port":4312})", 4312},
      {"unicode space around", "\u3000 QLM-CORE-READY\u00a0{\"port\":4312}\u2028", 4312},
      {"marker alone", "QLM-CORE-READY", std::nullopt},
      {"marker and spaces", "QLM-CORE-READY   \t", std::nullopt},
      {"empty", "", std::nullopt},
      {"plain text", "listening on 4312", std::nullopt},
      {"marker then text", R"(QLM-CORE-READYX{"port":1})", std::nullopt},
      {"event ready", R"({"event":"ready","port":1})", 1},
      {"event starting", R"({"event":"starting","port":1})", std::nullopt},
      {"event number", R"({"event":3,"port":1})", 1},
      {"event null", R"({"event":null,"port":1})", 1},
      {"port string", R"({"port":"4312"})", std::nullopt},
      {"port too big", R"({"port":70000})", std::nullopt},
      {"port negative", R"({"port":-1})", std::nullopt},
      {"port fraction", R"({"port":4312.0})", std::nullopt},
      {"port null", R"({"port":null})", std::nullopt},
      {"port missing", R"({"token":"x"})", std::nullopt},
      {"port zero", R"({"port":0})", 0},
      {"port max", R"({"port":65535})", 65535},
      {"token string", R"({"port":5,"token":"abc"})", 5, "abc"},
      {"token null", R"({"port":5,"token":null})", 5},
      {"token number", R"({"port":5,"token":7})", std::nullopt},
      {"duplicate port", R"({"port":5,"port":6})", std::nullopt},
      {"duplicate token", R"({"port":5,"token":"a","token":"b"})", std::nullopt},
      {"nested port is not a duplicate", R"({"port":5,"x":{"port":6}})", 5},
      {"other members ignored", R"({"port":5,"pid":99,"v":[1,2]})", 5},
      {"trailing text", R"({"port":5} ok)", std::nullopt},
      {"array", R"([{"port":5}])", std::nullopt},
      {"half object", R"({"port":5,)", std::nullopt},
      {"nested past the limit", R"({"port":5,"x":)" + std::string(600, '[') + std::string(600, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hs = parse_readiness_line(c.line);
    // Presence must match first, so a wrong acceptance or refusal fails here before the fields are
    // read.
    ASSERT_EQ(hs.has_value(), c.port.has_value());
    if (!hs) continue;
    EXPECT_EQ(hs->port, *c.port);
    // Both sides are optional, so a null or absent token must give nullopt.
    EXPECT_EQ(hs->token, c.token);
  }
}

// Feeds `bytes` through a pipe into the stdout reader; the writer runs on
// its own thread so a reader that stops reading would show as a failed write.
struct ReaderRun {
  // Shared with the reader, which sends at most one handshake on it and then closes it.
  std::shared_ptr<ReadinessChannel> channel = std::make_shared<ReadinessChannel>();
  // True only when write_all wrote every byte, which needs the reader to keep draining until the
  // end.
  bool writes_ok = false;
  bool reader_done = false;
};

// Runs read_core_stdout on the test thread until end of input, then joins the writer; the writer
// closes its end after writing, which is what lets the reader see end of file and return.
ReaderRun run_reader(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ReaderRun run;
  std::thread writer([&] {
    run.writes_ok = write_all(p[1], bytes) == 0;
    ::close(p[1]);
  });
  // Returns only at end of input, so by then the whole byte string has passed through the reader.
  read_core_stdout(p[0], run.channel);
  run.reader_done = true;
  writer.join();
  return run;
}

// A short 50 ms wait: after run_reader the reader has already finished, so the channel holds its
// handshake or is closed, and nullopt means nothing was sent.
std::optional<Handshake> receive_now(ReadinessChannel& ch) {
  return ch.receive_until(std::chrono::steady_clock::now() + 50ms);
}

TEST(CoreProtocol, ReaderSplitsLinesAndSendsOneHandshake) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint16_t> port;
  };
  // Each line is parsed alone, so an object split over two lines never counts, while a line split
  // over several reads is joined first. The last pair sits on the line cap: kMaxStdoutLine - 10
  // spaces plus the 10-byte object make a line of exactly kMaxStdoutLine bytes before CRLF, which
  // is kept; one space more is refused, with or without a line end.
  const std::vector<Case> cases = {
      {"crlf", "QLM-CORE-READY {\"port\":4312}\r\n", 4312},
      {"last line without newline", "noise\n{\"port\":7}", 7},
      {"object over two lines", "{\"port\":\n4312}\n", std::nullopt},
      {"skips until a good line", "starting\n{\"event\":\"starting\",\"port\":1}\n{\"port\":2}\n", 2},
      {"line split across reads is whole", std::string(9000, ' ') + "{\"port\":3}\n", 3},
      {"nothing", "", std::nullopt},
      {"longest line kept", std::string(kMaxStdoutLine - 10, ' ') + "{\"port\":4}\r\n", 4},
      {"one byte longer", std::string(kMaxStdoutLine - 9, ' ') + "{\"port\":4}\r\n", std::nullopt},
      {"unended line one byte longer", std::string(kMaxStdoutLine - 9, ' ') + "{\"port\":4}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_reader(c.bytes);
    auto hs = receive_now(*run.channel);
    ASSERT_EQ(hs.has_value(), c.port.has_value());
    if (hs) {
      EXPECT_EQ(hs->port, *c.port);
    }
    // After its one handshake, or none, the channel is closed and yields nothing more.
    EXPECT_FALSE(receive_now(*run.channel)) << "channel must be closed with nothing more";
  }
}

TEST(CoreProtocol, SecondReadinessLineIsIgnored) {
  // Only the first valid line counts; the later port and token are ignored.
  auto run = run_reader("{\"port\":1,\"token\":\"first\"}\n{\"port\":2,\"token\":\"second\"}\n");
  auto hs = receive_now(*run.channel);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->port, 1);
  EXPECT_EQ(hs->token, "first");
  EXPECT_FALSE(receive_now(*run.channel));
}

// A line that is not UTF-8 ends the wait, but the pipe is drained to its end
// on both sides of the handshake, so the core is never hit by a closed pipe.
TEST(CoreProtocol, InvalidUtf8EndsWaitButPipeIsDrained) {
  const std::string tail(1 << 20, 'x');  // far more than a pipe holds
  {
    SCOPED_TRACE("before the handshake");
    // The bad line comes before a valid readiness line, and that valid line is not delivered: the
    // wait already ended at the bad line.
    auto run = run_reader("boot\n\xff\xfe oops\n{\"port\":9}\n" + tail);
    EXPECT_FALSE(receive_now(*run.channel));
    // The megabyte after the bad line was fully written, so the reader went on draining.
    EXPECT_TRUE(run.writes_ok);
  }
  {
    SCOPED_TRACE("after the handshake");
    // A line that is not UTF-8 after the handshake does not take back the handshake already sent.
    auto run = run_reader("{\"port\":9}\n\xc3\x28\n" + tail + "\n");
    auto hs = receive_now(*run.channel);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->port, 9);
    EXPECT_TRUE(run.writes_ok);
  }
}

TEST(CoreProtocol, InvalidUtf8WakesAWaitingSupervisorAtOnce) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto channel = std::make_shared<ReadinessChannel>();
  std::thread reader([&] { read_core_stdout(p[0], channel); });
  // A lone invalid byte and a newline: the channel closes at once, without waiting out kWaitLimit.
  ASSERT_EQ(write_all(p[1], "\x80\n"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel->receive_until(t0 + test::kWaitLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::kWaitLimit);
  // The reader keeps draining until the core closes its output.
  EXPECT_EQ(write_all(p[1], "more\n"), 0);
  ::close(p[1]);
  reader.join();
}

// A first line that never ends cannot make the reader keep it: past the cap
// the wait ends (the core is still connected), and what follows is only
// drained.
TEST(CoreProtocol, EndlessFirstLineEndsTheWaitAndIsDrained) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto channel = std::make_shared<ReadinessChannel>();
  std::thread reader([&] { read_core_stdout(p[0], channel); });
  // One MiB with no newline, well past the line cap.
  const std::string chunk(1 << 20, 'x');
  ASSERT_EQ(write_all(p[1], chunk), 0);
  // receive_until returns nullopt before kWaitLimit while the write end is still open, so the cap,
  // not end of input, ended the wait.
  EXPECT_FALSE(channel->receive_until(std::chrono::steady_clock::now() + test::kWaitLimit));
  EXPECT_TRUE(channel->closed()) << "the wait must end while the core still writes";
  // A readiness line after the cap is too late, and the rest still flows.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(write_all(p[1], chunk), 0);
  ASSERT_EQ(write_all(p[1], "\n{\"port\":5}\n"), 0);
  ::close(p[1]);
  reader.join();
  // The port line written after the cap was never sent on the channel.
  EXPECT_FALSE(receive_now(*channel));
}

// Reads the whole file as raw bytes, with no line-end translation.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Like run_reader for error output: pump_core_stderr appends to log until the write end closes,
// and writes_ok, when given, reports whether every byte got written.
void pump_bytes(const std::filesystem::path& log, const std::string& bytes, bool* writes_ok = nullptr) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    bool ok = write_all(p[1], bytes) == 0;
    if (writes_ok) *writes_ok = ok;
    ::close(p[1]);
  });
  pump_core_stderr(log, p[0]);
  writer.join();
}

TEST(CoreProtocol, StderrLogIsStartedAfreshOnlyAboveFiveMiB) {
  test::TempDir dir;
  const auto log = dir.path() / "core-stderr.log";
  struct Case {
    uintmax_t size;
    uintmax_t expected;
  };
  // At exactly kStderrLogMax bytes the old log stays and the 4 new bytes are appended, giving
  // kStderrLogMax + 4; one byte more and the log starts over holding just those 4.
  for (auto c : {Case{kStderrLogMax, kStderrLogMax + 4}, Case{kStderrLogMax + 1, 4}}) {
    SCOPED_TRACE(c.size);
    {
      std::ofstream out(log, std::ios::binary | std::ios::trunc);
      out << std::string(c.size, 'a');
    }
    pump_bytes(log, "new\n");
    EXPECT_EQ(std::filesystem::file_size(log), c.expected);
    auto text = file_text(log);
    EXPECT_EQ(text.substr(text.size() - 4), "new\n");
  }
}

TEST(CoreProtocol, StderrLogIsPrivateAndKeepsBytesAsTheyCame) {
  test::TempDir dir;
  const auto log = dir.path() / "core-stderr.log";
  // 14 bytes with CRLF, an invalid byte and a NUL; the explicit length keeps the NUL and what
  // follows.
  const std::string raw = std::string("line\r\n\xff\x00 tail", 14);
  pump_bytes(log, raw);
  pump_bytes(log, "second run\n");
  // A second pump appends after the first run's bytes, which are kept unchanged.
  EXPECT_EQ(file_text(log), raw + "second run\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CoreProtocol, StderrIsDrainedWithoutAUsableLog) {
  bool ok = false;
  // The log's directory does not exist, yet the whole MiB is still read from the pipe.
  pump_bytes("/nonexistent-dir/qlm/core-stderr.log", std::string(1 << 20, 'e'), &ok);
  EXPECT_TRUE(ok);
  // A FIFO in the log's place, with nobody reading it, neither blocks the
  // pump nor the core.
  test::TempDir dir;
  const auto fifo = dir.path() / "core-stderr.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ok = false;
  // Run on its own thread so a pump stuck opening or writing the FIFO shows as a timeout, not a
  // hung test.
  auto pumped = std::async(std::launch::async, [&] { pump_bytes(fifo, std::string(1 << 20, 'e'), &ok); });
  if (pumped.wait_for(test::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the pump hangs on a FIFO";
    // On a hang, a detached thread opens the FIFO for reading and drains it, so the stuck pump can
    // go on and pumped.get() returns.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::thread([fd] {
      char buf[4096];
      while (fd >= 0 && ::read(fd, buf, sizeof buf) != 0) {
      }
    }).detach();
  }
  pumped.get();
  EXPECT_TRUE(ok);
}

TEST(CoreProtocol, TokenAndTokenLine) {
  auto a = make_run_token();
  auto b = make_run_token();
  EXPECT_NE(a, b);
  // 64 characters, all lower-case hex digits.
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto line = token_line(a);
  // 77 bytes: 10 for the opening {"token":" part, 64 for the token and 3 for the closing quote,
  // brace and newline.
  EXPECT_EQ(line.size(), 77u);
  EXPECT_EQ(line, "{\"token\":\"" + a + "\"}\n");
}

}  // namespace
}  // namespace qlm::core
