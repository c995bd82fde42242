// The two https origins: the console origin (sign-in service, console
// pages, update host) and a second origin that only serves the framed page.
// Every request goes through `serve`, which applies queued overrides, writes
// the request log and then answers.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "auth.hpp"
#include "common.hpp"
#include "control.hpp"

namespace qlm_cloud {

class Site {
 public:
  struct Options {
    std::string origin;        // https://host:port
    std::string other_origin;  // https://host:port of the second origin
    std::optional<std::filesystem::path> update_dir;
  };

  Site(Options options, AuthService& auth, Overrides& overrides, RequestLog& log,
       PageChannel& pages);

  void install_main(httplib::Server& server);
  void install_other(httplib::Server& server);

  // Control: how "/" answers (status, delay, redirect chain) and whether
  // console pages need a session.
  Answer control_probe(const Json& params);
  Answer control_console(const Json& params);
  Json state();

 private:
  struct Probe {
    std::optional<int> status;
    std::chrono::milliseconds delay{0};
    int redirects = 0;
  };

  void install(httplib::Server& server, const std::string& label);
  void serve(const std::string& label, const httplib::Request& req, httplib::Response& res);
  Answer route_main(const httplib::Request& req);
  Answer route_other(const httplib::Request& req);
  Answer route_api(const httplib::Request& req);
  Answer route_page(const httplib::Request& req);
  Answer route_console_plumbing(const std::string& label, const httplib::Request& req);
  Answer probe_answer(const std::string& path);
  Answer enter(const httplib::Request& req);
  Answer device(const httplib::Request& req);
  Answer update_file(const std::string& path);

  Options options_;
  AuthService& auth_;
  Overrides& overrides_;
  RequestLog& log_;
  PageChannel& pages_;
  std::mutex mutex_;
  Probe probe_;
  bool require_session_ = true;
};

}  // namespace qlm_cloud
