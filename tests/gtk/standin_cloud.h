// bin/qlm-cloud as a child of a display test: started with its standard input
// on a pipe (it ends when the pipe closes), its readiness line read, and its
// control endpoint spoken to over plain http on loopback.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "../unit/standin_child.h"

class StandInCloud {
 public:
  using Json = nlohmann::json;

  StandInCloud(const std::string& bin_dir, const std::string& cert_dir) {
    auto child = qlm::cloud_test::spawn_piped({bin_dir + "/qlm-cloud", "--cert-dir", cert_dir});
    pid_ = child.pid;
    stdin_ = child.in;
    if (pid_ > 0 && child.out >= 0) {
      const std::string marker = "QLM-CLOUD-READY ";
      const std::string line = qlm::cloud_test::read_line(child.out);
      if (line.rfind(marker, 0) == 0) ready_ = Json::parse(line.substr(marker.size()), nullptr, false);
    }
    if (child.out >= 0) ::close(child.out);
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
  StandInCloud(const StandInCloud&) = delete;
  StandInCloud& operator=(const StandInCloud&) = delete;

  bool ready() const { return ready_.is_object(); }
  std::string value(const char* key) const { return ready_.is_object() ? ready_.value(key, "") : ""; }

  // A request to the control endpoint; its JSON answer (null when it failed).
  Json control(const std::string& method, const std::string& path, const Json& body = Json()) {
    auto reply = qlm::cloud_test::fetch({method, value("control") + path,
                                         body.is_null() ? std::nullopt : std::optional(body.dump()),
                                         {"Authorization: Bearer " + value("control_token")}, ""});
    return reply.code == CURLE_OK ? reply.json() : Json();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  Json ready_;
};
