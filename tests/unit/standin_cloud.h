// The stand-in cloud (bin/qlm-cloud) as a child process of a test, and a
// plain libcurl client for speaking to it directly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "test_support.h"

extern char** environ;

namespace qlm::cloud_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::vector<std::string> headers;
  std::string ca;  // empty: the system's trust store
};

inline std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

inline Reply fetch(const Request& r) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (!r.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, r.ca.c_str());
  if (r.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (r.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// The S256 challenge of a verifier.
inline std::string s256(const std::string& verifier) {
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
  explicit Cloud(std::vector<std::string> extra, bool own_cert_dir = true) {
    std::vector<std::string> args = {std::string(QLM_BIN_DIR) + "/qlm-cloud"};
    if (own_cert_dir) {
      args.insert(args.end(), {"--cert-dir", (dir_.path() / "certs").string()});
    }
    args.insert(args.end(), {"--update-dir", (dir_.path() / "updates").string()});
    args.insert(args.end(), extra.begin(), extra.end());
    fs::create_directories(dir_.path() / "updates");

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ > 0) read_ready();
  }

  ~Cloud() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_.is_object(); }
  const Json& info() const { return ready_; }
  std::string origin() const { return ready_.value("origin", ""); }
  std::string ca() const { return ready_.value("ca", ""); }
  const fs::path& dir() const { return dir_.path(); }

  Reply https(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {}) {
    return fetch({method, origin() + path, std::move(body), std::move(headers), ca()});
  }

  Reply api(const std::string& op, const Json& body, const std::optional<std::string>& bearer = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (bearer) headers.push_back("Authorization: Bearer " + *bearer);
    return https("POST", "/api/v1/desktop-auth/" + op, body.dump(), headers);
  }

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
  void read_ready() {
    std::string line;
    char c = 0;
    pollfd p{stdout_, POLLIN, 0};
    while (line.size() < 4096 && ::poll(&p, 1, 20000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    const std::string marker = "QLM-CLOUD-READY ";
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
