// Shared helpers of the unit tests: temporary directories, environment
// overrides, and an application built on the fake platform.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/subsystems.h"
#include "base/thread.h"
#include "platform/fake/fake_platform.h"
#include "../support/wait.h"

namespace qlm {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlm-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A page call through the application's handler, as the bridge delivers it.
// The answer, waited for up to `wait` (tasks answer from the pool); nothing
// when none came by then.
inline std::optional<platform::IpcAnswer> call_page(App& app, const std::string& window, const std::string& url,
                                                    const std::string& command,
                                                    platform::Json args = platform::Json::object(),
                                                    std::chrono::milliseconds wait = test::kWaitLimit,
                                                    platform::IpcDisposition* disposition = nullptr) {
  auto answer = std::make_shared<std::optional<platform::IpcAnswer>>();
  auto done = std::make_shared<std::promise<void>>();
  platform::IpcRequest req{window, window, url, command, std::move(args), false};
  auto d = handle_ipc(app, req, [answer, done](platform::IpcAnswer a) {
    *answer = std::move(a);
    done->set_value();
  });
  if (disposition) *disposition = d;
  if (d != platform::IpcDisposition::Answered) return std::nullopt;
  if (done->get_future().wait_for(wait) != std::future_status::ready) return std::nullopt;
  return *answer;
}

// A window on the fake platform, built with the default (visible) config.
inline std::shared_ptr<platform::FakeWindow> make_window(platform::FakePlatform& platform, const std::string& label,
                                                         const std::string& page = "index.html") {
  platform::WindowConfig config;
  config.label = label;
  config.page = page;
  platform.create_window(config);
  return platform.fake_window(label);
}

// An application on the fake platform with its directories in a temporary
// folder. With `build`, its subsystems are built as setup builds them (with
// the default settings, nothing started, nothing connected).
struct AppFixture {
  // Changes to the compiled-in configuration and the directories before the
  // application is made.
  using Adjust = std::function<void(Config&, AppPaths&)>;

  explicit AppFixture(bool build = true, const Adjust& adjust = nullptr)
      : start_(initial(dir.path(), adjust)),
        app(platform, std::move(start_.first), std::move(start_.second), [](QuitDeps& d) {
          // The exit watchdog would end the test process: quitting starts no
          // thread here.
          d.spawn = [](const std::string&, std::function<void()>) { return std::string(); };
        }) {
    set_main_thread_id();  // as run() does: the test runner's thread is the main thread
    if (build) {
      auto console = console::compute_console_config(app.config.console_origin, app.config.package.version.text());
      app.subsystems = std::make_unique<Subsystems>(app, settings::Settings{}, std::move(*console));
    }
  }

  static std::pair<Config, AppPaths> initial(const std::filesystem::path& root, const Adjust& adjust) {
    std::pair<Config, AppPaths> start{build_context(), paths_in(root)};
    if (adjust) adjust(start.first, start.second);
    return start;
  }

  static AppPaths paths_in(const std::filesystem::path& root) {
    AppPaths p;
    p.config_dir = root / "config" / "com.quillmarsh.helper";
    p.log_dir = root / "state" / "com.quillmarsh.helper" / "logs";
    return p;
  }

  Subsystems& sys() { return *app.subsystems; }
  windows::Windows& windows() { return sys().windows; }

  std::shared_ptr<platform::FakeWindow> make_window(const std::string& label, const std::string& page = "index.html") {
    return qlm::make_window(platform, label, page);
  }

  TempDir dir;
  platform::FakePlatform platform;

 private:
  std::pair<Config, AppPaths> start_;

 public:
  App app;
};

}  // namespace qlm
