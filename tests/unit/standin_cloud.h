// The stand-in cloud (bin/qlm-cloud) as a child process of a gtest test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "standin_child.h"
#include "test_support.h"

namespace qlm::cloud_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The S256 challenge of a verifier.
inline std::string s256(const std::string& verifier) {
  // Hashes the verifier with SHA-256 and encodes the 32-byte digest as URL-safe base64 without
  // padding, which is 43 characters; the 64-byte buffer holds those and the terminating NUL that
  // sodium_bin2base64 writes.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char text[64];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

// qlm-cloud started with its stdin on a pipe; the readiness line is read
// from its stdout.
class Cloud {
 public:
  // The certificate directory inside the temporary directory is passed only when own_cert_dir is
  // set; without it the child chooses where the certificates go, which the SIGTERM test relies on.
  explicit Cloud(std::vector<std::string> extra, bool own_cert_dir = true) {
    std::vector<std::string> args = {std::string(QLM_BIN_DIR) + "/qlm-cloud"};
    if (own_cert_dir) {
      args.insert(args.end(), {"--cert-dir", (dir_.path() / "certs").string()});
    }
    args.insert(args.end(), {"--update-dir", (dir_.path() / "updates").string()});
    args.insert(args.end(), extra.begin(), extra.end());
    // The update directory exists before the child starts, so tests can drop files into it at any
    // later point.
    fs::create_directories(dir_.path() / "updates");

    PipedChild child = spawn_piped(args);
    pid_ = child.pid;
    stdin_ = child.in;
    stdout_ = child.out;
    // read_ready blocks on the first stdout line for at most the wait limit; if spawning failed,
    // pid_ stays -1, ready_ stays null and ready() is false, so tests stop at their ASSERT.
    if (pid_ > 0) read_ready();
  }

  // Closing stdin first lets the child stop by itself; SIGKILL and waitpid only run when wait_exit
  // has not already reaped it, so a reaped pid is never signalled again.
  ~Cloud() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // ready_ becomes an object only when the marker line was found and its JSON parsed; a failed
  // parse without exceptions gives a discarded value, which is not an object.
  bool ready() const { return ready_.is_object(); }
  const Json& info() const { return ready_; }
  std::string origin() const { return ready_.value("origin", ""); }
  // An empty ca makes fetch fall back to the system trust store.
  std::string ca() const { return ready_.value("ca", ""); }
  const fs::path& dir() const { return dir_.path(); }

  Reply https(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {}) {
    return fetch({method, origin() + path, std::move(body), std::move(headers), ca()});
  }

  // The bearer header is added only when given, so tests can also send an unauthenticated call and
  // see missing_token.
  Reply api(const std::string& op, const Json& body, const std::optional<std::string>& bearer = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (bearer) headers.push_back("Authorization: Bearer " + *bearer);
    return https("POST", "/api/v1/desktop-auth/" + op, body.dump(), headers);
  }

  // A null body sends no body at all; a non-200 status records a test failure but the parsed reply
  // is still returned, possibly a discarded value.
  Json control(const std::string& method, const std::string& path, const Json& body = Json()) {
    Reply r = fetch({method, ready_.value("control", "") + path,
                     body.is_null() ? std::nullopt : std::optional(body.dump()),
                     {"Authorization: Bearer " + ready_.value("control_token", "")}, ""});
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.json();
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or nothing when the process still runs after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // Polls every 20 ms until the deadline; a signal death is reported as 128 plus the signal
    // number, so SIGKILL (9) gives 137, and exited_ is set so the destructor leaves the pid alone.
    for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  // rfind with position 0 is a prefix test; everything after the 16-character marker must be the
  // JSON object.
  void read_ready() {
    const std::string marker = "QLM-CLOUD-READY ";
    const std::string line = read_line(stdout_);
    if (line.rfind(marker, 0) == 0) ready_ = Json::parse(line.substr(marker.size()), nullptr, false);
  }

  qlm::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  Json ready_;
};

}  // namespace qlm::cloud_test
