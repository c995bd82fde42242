// bin/qlm-cloud as a child of a display test: started with its standard input
// on a pipe (it ends when the pipe closes), its readiness line read, and its
// control endpoint spoken to over plain http on loopback.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "../piped_child.h"

class StandInCloud {
 public:
  using Json = nlohmann::json;

  StandInCloud(const std::string& bin_dir, const std::string& cert_dir) {
    std::vector<std::string> args = {bin_dir + "/qlm-cloud", "--cert-dir", cert_dir};
    int from = -1;
    pid_ = spawn_piped(args, &stdin_, &from);
    if (pid_ > 0) read_ready(from);
    if (from >= 0) ::close(from);
  }

  ~StandInCloud() {
    if (stdin_ >= 0) ::close(stdin_);  // it stops at the end of its input
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::usleep(20000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_.is_object(); }
  std::string value(const char* key) const { return ready_.is_object() ? ready_.value(key, "") : ""; }

  // A request to the control endpoint; its JSON answer (null when it failed).
  Json control(const std::string& method, const std::string& path, const Json& body = Json()) {
    std::string answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + value("control_token")).c_str());
    const std::string text = body.is_null() ? std::string() : body.dump();
    const std::string url = value("control") + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK ? Json::parse(answer, nullptr, false) : Json();
  }

 private:
  void read_ready(int fd) {
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (line.size() < 4096 && ::poll(&p, 1, 20000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string marker = "QLM-CLOUD-READY ";
    if (line.rfind(marker, 0) == 0) ready_ = Json::parse(line.substr(marker.size()), nullptr, false);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  Json ready_;
};
