// The platform's desktop services that need no display: accelerators, the
// tray's pixel layout, and the single-instance guard with real processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "platform/shortcut.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "test_support.h"

namespace qlm::platform {
namespace {

using namespace std::chrono_literals;

TEST(GtkAccelerator, PortableNamesBecomeGtkAccelerators) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"CommandOrControl+Alt+N", "<Ctrl><Alt>N"},
      {"CmdOrCtrl+Q", "<Ctrl>Q"},
      {"ctrl+shift+f12", "<Ctrl><Shift>F12"},
      {"Super+Space", "<Super>space"},
      {"Alt+PageDown", "<Alt>Page_Down"},
      {"Control+Alt+7", "<Ctrl><Alt>7"},
      {"N", std::nullopt},                    // no modifier: not global
      {"Ctrl+Ctrl+N", std::nullopt},
      {"Ctrl+Command+N", std::nullopt},       // the same modifier twice
      {"Ctrl+Alt+", std::nullopt},
      {"Ctrl++", std::nullopt},
      {"Ctrl+Alt+NN", std::nullopt},
      {"Ctrl+F0", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Hyper+N", std::nullopt},
      {"Ctrl+Alt+<Super>N", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk_accelerator(c.in), c.out) << c.in;
}

TEST(TrayPixels, RgbaBecomesArgbInNetworkOrder) {
  RgbaImage img{2, 1, {1, 2, 3, 4, 10, 20, 30, 40}};
  EXPECT_EQ(rgba_to_argb32_network(img), (std::vector<uint8_t>{4, 1, 2, 3, 40, 10, 20, 30}));
  img.pixels.pop_back();
  EXPECT_TRUE(rgba_to_argb32_network(img).empty());
}

TEST(ForwardedArgs, RoundTripAndLimits) {
  const std::vector<std::string> args = {"--hidden", "", "quillmarsh://open?x=1", std::string(kMaxForwardedArgBytes, 'a')};
  std::string msg = encode_forwarded_args(args);
  ASSERT_EQ(msg.substr(0, 4), "QLMI");
  EXPECT_EQ(decode_forwarded_args(msg.substr(8)), args);

  // A sender leaves out what is over the limits, keeping the order.
  std::vector<std::string> many(kMaxForwardedArgs + 5, "x");
  many[1] = std::string(kMaxForwardedArgBytes + 1, 'b');
  auto kept = decode_forwarded_args(encode_forwarded_args(many).substr(8));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), kMaxForwardedArgs);
  std::vector<std::string> big(20, std::string(kMaxForwardedArgBytes, 'c'));
  std::string capped = encode_forwarded_args(big);
  EXPECT_LE(capped.size() - 8, kMaxForwardedBytes);
  EXPECT_EQ(decode_forwarded_args(capped.substr(8))->size(), 7u);

  // A receiver refuses anything malformed.
  std::string ok = msg.substr(8);
  const std::string bad[] = {
      "", "\0\0\0", ok + "x", ok.substr(0, ok.size() - 1),
      std::string("\0\0\0\x41", 4),                            // 65 arguments
      std::string("\0\0\0\x01\0\0\x20\x01", 8) + std::string(8193, 'a'),  // one too long
      std::string("\0\0\0\x01\xff\xff\xff\xff", 8),
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_forwarded_args(b)) << b.size();
}

TEST(InstanceDir, RuntimeDirElseAPrivateCacheDirectory) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    auto d = instance_dir("com.quillmarsh.helper");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path, "/run/user/1000/com.quillmarsh.helper");
    EXPECT_FALSE(d->fallback);
  }
  struct Case {
    std::optional<std::string> runtime, cache, home;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {std::nullopt, "/c", "/h", "/c/com.quillmarsh.helper/run"},
      {"relative", std::nullopt, "/h", "/h/.cache/com.quillmarsh.helper/run"},
      {"", "rel", "/h", "/h/.cache/com.quillmarsh.helper/run"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    ScopedEnv home("HOME", c.home);
    auto d = instance_dir("com.quillmarsh.helper");
    EXPECT_EQ(d.has_value(), c.path.has_value());
    if (d && c.path) {
      EXPECT_EQ(d->path, *c.path);
      EXPECT_TRUE(d->fallback);
    }
  }
}

// Argument lists the first instance received, as its main thread would.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;

  std::function<void(std::function<void()>)> post() {
    return [](std::function<void()> fn) { fn(); };
  }
  std::function<void(std::vector<std::string>)> sink() {
    return [this](std::vector<std::string> args) {
      std::lock_guard<std::mutex> g(mu);
      got.push_back(std::move(args));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return got.size() >= n; });
  }
  std::vector<std::vector<std::string>> received() {
    std::lock_guard<std::mutex> g(mu);
    return got;
  }
};

// A clock that moves only when the test says.
struct TestClock {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::milliseconds::rep> passed{0};

  InstanceClock clock() {
    return [this] { return start + std::chrono::milliseconds(passed.load()); };
  }
  void advance(std::chrono::milliseconds by) { passed += by.count(); }
};

// A peer of the instance's socket that sends only what the test gives it.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& dir) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // The instance has closed its end without an answer (waits for it).
  bool let_go() {
    pollfd p{fd_.get(), POLLIN, 0};
    char c;
    if (::poll(&p, 1, int(std::chrono::milliseconds(test::kWaitLimit).count())) != 1) return false;
    const ssize_t n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);  // the latter when it left bytes unread
  }
  // Nothing from the instance yet, its end still open.
  bool held() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  const auto dir = tmp.path() / "run" / "com.quillmarsh.helper";
  auto first = claim_instance(dir, {});
  ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.error;
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Inbox inbox;
  first.server->listen(inbox.post(), inbox.sink());
  auto second = claim_instance(dir, {"--hidden", "quillmarsh://x"});
  EXPECT_EQ(second.role, InstanceClaim::Role::HandedOver) << second.error;
  auto third = claim_instance(dir, {});
  EXPECT_EQ(third.role, InstanceClaim::Role::HandedOver) << third.error;
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0], (std::vector<std::string>{"--hidden", "quillmarsh://x"}));
  EXPECT_TRUE(inbox.got[1].empty());

  // Ending the first instance frees the place.
  first.server.reset();
  EXPECT_EQ(claim_instance(dir, {}).role, InstanceClaim::Role::First);
}

TEST(SingleInstance, AHostilePeerDoesNotStopTheServer) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  auto first = claim_instance(dir, {});
  ASSERT_EQ(first.role, InstanceClaim::Role::First);
  Inbox inbox;
  first.server->listen(inbox.post(), inbox.sink());
  const std::string junk[] = {"GET / HTTP/1.1\r\n\r\n", std::string("QLMI\x7f\xff\xff\xff", 8),
                              std::string("QLMI\0\0\0\x08", 8) + std::string("\0\0\0\x05\0\0\0\0", 8), "QL"};
  for (const auto& j : junk) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, j.data(), j.size(), MSG_NOSIGNAL), ssize_t(j.size()));
    ::shutdown(fd, SHUT_WR);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed without the acknowledgement
    ::close(fd);
  }
  EXPECT_EQ(claim_instance(dir, {"after"}).role, InstanceClaim::Role::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
}

// As many launches as the instance serves at once stop somewhere in their
// message and stay: a real launch still gets through, since the oldest
// makes way, and the rest are let go once their time has passed. No clock
// moves unless the test says, so the launch waits only for its answer.
TEST(SingleInstance, PeersThatNeverFinishDoNotKeepALaunchOut) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  TestClock server_time;
  auto first = claim_instance(dir, {}, 800ms, server_time.clock());
  ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.error;
  Inbox inbox;
  first.server->listen(inbox.post(), inbox.sink());

  const std::string message = encode_forwarded_args({"quillmarsh://open"});
  const std::string stops[] = {"", "QL", message.substr(0, 8), message.substr(0, message.size() - 1)};
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < kMaxPendingLaunches; ++i) {
    peers.push_back(std::make_unique<Peer>(dir));
    ASSERT_TRUE(peers.back()->send(stops[i % std::size(stops)])) << i;
  }

  TestClock launch_time;
  std::atomic<InstanceClaim::Role> role{InstanceClaim::Role::Unavailable};
  std::thread launch([&] { role = claim_instance(dir, {"--hidden"}, 800ms, launch_time.clock()).role; });
  const bool arrived = inbox.wait_for(1);
  if (!arrived) launch_time.advance(1h);  // the launch gives up, the test goes on
  launch.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(role.load(), InstanceClaim::Role::HandedOver);
  EXPECT_EQ(inbox.received(), (std::vector<std::vector<std::string>>{{"--hidden"}}));

  EXPECT_TRUE(peers[0]->let_go());
  for (size_t i = 1; i < peers.size(); ++i) EXPECT_TRUE(peers[i]->held()) << i;
  server_time.advance(kPendingLaunchTime);
  for (size_t i = 1; i < peers.size(); ++i) EXPECT_TRUE(peers[i]->let_go()) << i;
}

// One launch, one outcome: the instance acts on a hand-over only when its
// answer reaches the launch, which then ends with success. One that gave up
// before the answer has said it failed, so it is not acted on.
TEST(SingleInstance, OnlyALaunchThatGetsTheAnswerIsActedOn) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  auto first = claim_instance(dir, {});
  ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.error;
  // Not served yet: this launch's message waits unread while its time runs out.
  auto gone = claim_instance(dir, {"quillmarsh://gone"}, 0ms);
  EXPECT_EQ(gone.role, InstanceClaim::Role::Unreachable);

  Inbox inbox;
  first.server->listen(inbox.post(), inbox.sink());
  TestClock launch_time;
  auto stays = claim_instance(dir, {"quillmarsh://stays"}, 800ms, launch_time.clock());
  EXPECT_EQ(stays.role, InstanceClaim::Role::HandedOver) << stays.error;
  ASSERT_TRUE(inbox.wait_for(1));
  // Launches are served in the order they came, so the first was judged.
  EXPECT_EQ(inbox.received(), (std::vector<std::vector<std::string>>{{"quillmarsh://stays"}}));
}

TEST(SingleInstance, AnOpenDirectoryIsClosedAndASymlinkOrForeignFileRefused) {
  TempDir tmp;
  const auto open_dir = tmp.path() / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  auto claim = claim_instance(open_dir, {});
  EXPECT_EQ(claim.role, InstanceClaim::Role::First);
  struct stat st{};
  ::stat(open_dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto link = tmp.path() / "link";
  std::filesystem::create_directory_symlink(open_dir, link);
  EXPECT_EQ(claim_instance(link, {}).role, InstanceClaim::Role::Unavailable);
  const auto file = tmp.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(claim_instance(file, {}).role, InstanceClaim::Role::Unavailable);
}

TEST(SingleInstance, AHolderThatDoesNotListenIsUnreachableInTime) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  std::filesystem::create_directory(dir);
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto claim = claim_instance(dir, {"x"}, 300ms);
  EXPECT_EQ(claim.role, InstanceClaim::Role::Unreachable);
  EXPECT_FALSE(claim.error.empty());
  ::close(lock);
}

// A launch runs on as the first instance or unguarded, and ends when a live
// instance holds the lock: with 0 once it took the arguments, else with 1,
// never as a second instance beside it.
TEST(SingleInstance, WhatALaunchDoesWithItsClaim) {
  using Role = InstanceClaim::Role;
  struct Case {
    Role role;
    std::optional<int> code;
    std::string line;
  };
  const Case cases[] = {
      {Role::First, std::nullopt, ""},
      {Role::HandedOver, 0, ""},
      {Role::Unreachable, 1, "[shell] 已有一个实例在运行，但它没有回应：why\n"},
      {Role::Unavailable, std::nullopt, "[shell] 单实例检查不可用（why），照常启动\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.role));
    InstanceClaim claim;
    claim.role = c.role;
    claim.error = "why";
    testing::internal::CaptureStderr();
    EXPECT_EQ(launch_exit_code(claim), c.code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

// The whole claim in the runtime directory: the first launch keeps the
// server, a later one hands over and ends with 0.
TEST(SingleInstance, TheFirstLaunchKeepsTheServerAndALaterOneEndsWithZero) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
  Inbox inbox;
  std::unique_ptr<InstanceServer> server;
  EXPECT_EQ(claim_single_instance("com.example.test", {}, server), std::nullopt);
  ASSERT_TRUE(server);
  server->listen(inbox.post(), inbox.sink());
  std::unique_ptr<InstanceServer> later;
  EXPECT_EQ(claim_single_instance("com.example.test", {"--hidden"}, later), std::optional<int>(0));
  EXPECT_FALSE(later);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.received()[0], std::vector<std::string>{"--hidden"});
}

TEST(SingleInstance, ALongDirectoryPathStillWorks) {
  TempDir tmp;
  auto dir = tmp.path();
  for (int i = 0; i < 6; ++i) dir /= std::string(30, char('a' + i));
  auto first = claim_instance(dir, {});
  ASSERT_EQ(first.role, InstanceClaim::Role::First) << first.error;
  Inbox inbox;
  first.server->listen(inbox.post(), inbox.sink());
  EXPECT_EQ(claim_instance(dir, {"long"}).role, InstanceClaim::Role::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
}

// Real processes: the first instance in a child, later launches in their own
// children, and a crash of the first that leaves its socket behind.
TEST(SingleInstance, ASecondProcessExitsZeroAndACrashLeavesNothingInTheWay) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::close(report[0]);
    auto claim = claim_instance(dir, {});
    if (claim.role != InstanceClaim::Role::First) ::_exit(3);
    claim.server->listen([](std::function<void()> fn) { fn(); },
                         [fd = report[1]](std::vector<std::string> args) {
                           std::string line = "args";
                           for (const auto& a : args) line += " " + a;
                           line += "\n";
                           (void)!::write(fd, line.data(), line.size());
                         });
    (void)!::write(report[1], "ready\n", 6);
    for (;;) ::pause();
  }
  ::close(report[1]);
  auto read_line = [&] {
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  ASSERT_EQ(read_line(), "ready");

  auto launch = [&](std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto claim = claim_instance(dir, args);
      ::_exit(claim.role == InstanceClaim::Role::HandedOver ? 0 : claim.role == InstanceClaim::Role::First ? 4 : 5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(launch({"--hidden"}), 0);
  EXPECT_EQ(read_line(), "args --hidden");

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(report[0]);
  ASSERT_TRUE(std::filesystem::exists(dir / "instance.sock"));  // left behind
  EXPECT_EQ(launch({}), 4);  // becomes the first itself
  auto again = claim_instance(dir, {});
  EXPECT_EQ(again.role, InstanceClaim::Role::First) << again.error;
}

}  // namespace
}  // namespace qlm::platform
