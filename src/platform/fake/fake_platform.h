// In-memory platform for tests: records every call, lets a test script the
// answers of the window and monitor questions, and runs posted work when the
// test pumps it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/locked.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/platform.h"

namespace qlm::platform {

// One record, in order, of what the application asked of the platform, its
// windows and its services, for tests of sequence.
class Journal {
 public:
  void note(std::string entry);
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowConfig config, std::shared_ptr<Journal> journal = nullptr);

  std::string label() const override;
  bool show() override;
  bool hide() override;
  bool set_focus() override;
  bool unminimize() override;
  std::optional<bool> is_visible() override;
  std::optional<bool> is_focused() override;
  std::optional<bool> is_minimized() override;
  std::optional<bool> is_maximized() override;
  std::optional<double> scale_factor() override;
  std::optional<PhysicalPosition> outer_position() override;
  std::optional<PhysicalSize> inner_size() override;
  std::optional<std::string> url() override;
  bool navigate(const std::string& url) override;
  bool reload() override;
  bool eval(const std::string& script) override;

  // Test controls. Set them while no other thread uses the window; the
  // window's own operations may run on several threads.
  struct State {
    bool visible = false;
    std::optional<bool> focused = false;    // nullopt: the question fails
    std::optional<bool> minimized = false;  // nullopt: the question fails
    std::optional<bool> maximized = false;
    std::optional<double> scale = 1.0;
    std::optional<PhysicalPosition> position = PhysicalPosition{0, 0};
    std::optional<PhysicalSize> size = PhysicalSize{800, 600};
    std::optional<std::string> url;
    bool fail_ops = false;  // show/hide/focus/reload/eval report failure
    bool reload_fails = false;
    bool visibility_fails = false;  // is_visible cannot tell
    // Runs at each is_visible, before it answers (tests of races).
    std::function<void()> on_is_visible;
  };
  State& state() { return state_; }
  const WindowConfig& config() const { return config_; }
  // A navigation of the page as the engine reports it: the navigation
  // hook's verdict, and, for an outside address of the top document, the
  // outside hook as well. Call it as the main thread would.
  NavigationVerdict page_navigates(const std::string& url, bool top_document = true);
  std::vector<std::string> calls() const;
  std::vector<std::string> evals() const;
  void clear_calls();

 private:
  void record(const std::string& call);
  WindowConfig config_;
  std::shared_ptr<Journal> journal_;
  State state_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> evals_;
};

class FakeAutostart : public Autostart {
 public:
  Result<bool> is_enabled() override;
  Result<bool> enable() override;
  Result<bool> disable() override;

  bool enabled = false;
  std::optional<std::string> query_error;
  std::optional<std::string> enable_error;
  std::optional<std::string> disable_error;
  int enable_calls = 0;
  int disable_calls = 0;
  std::shared_ptr<Journal> journal;
};

// Registrations may come from any thread.
class FakeUrlSchemes : public UrlSchemes {
 public:
  Result<bool> register_schemes(const std::vector<std::string>& schemes) override;
  std::vector<std::vector<std::string>> registered() const;

  std::optional<std::string> error;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> registered_;
};

class FakeRestart : public Restart {
 public:
  std::string exec(const std::filesystem::path& executable, const std::vector<std::string>& args) override;

  struct Exec {
    std::filesystem::path executable;
    std::vector<std::string> args;
  };
  std::vector<Exec> execs;
  std::string error = "exec is not run in tests";
};

// A cookie jar in memory: a cookie replaces one of the same name, domain and
// path; clearing removes those a URL's host would receive.
class FakeCookieStore : public CookieStore {
 public:
  std::optional<std::string> set_cookie(const Cookie& cookie) override;
  size_t clear_cookies(const std::string& url) override;

  std::vector<Cookie> jar() const;
  // When set, answers each set_cookie: an error text refuses the cookie.
  std::function<std::optional<std::string>(const Cookie&)> refuse;
  std::shared_ptr<Journal> journal;

 private:
  mutable std::mutex mu_;
  std::vector<Cookie> jar_;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();

  void set_ipc_handler(IpcHandler handler) override;
  void set_asset_handler(AssetHandler handler) override;
  void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) override;
  int run(std::function<void(RunEvent)> on_run_event) override;
  void request_exit(int code) override;
  bool post_to_main(std::function<void()> fn) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  std::optional<std::vector<Monitor>> monitors() override;
  bool emit(const std::string& event, const Json& payload, const std::string& target_label) override;
  void set_default_window_icon(const std::vector<uint8_t>& rgba, int width, int height) override;
  bool open_url(const std::string& url) override;
  void set_badge_count(uint32_t count) override;
  void reveal_file(const std::string& path, std::function<void(bool)> done) override;
  Autostart& autostart() override;
  UrlSchemes& url_schemes() override;
  SecretStore& secret_store() override;
  bool trust_authority_for_host(const std::string& ca_file, const std::string& host) override;
  Restart& restart() override;
  bool use_website_data_dirs(const std::string& data_dir, const std::string& cache_dir) override;
  CookieStore& cookies() override;
  void ask(const Question& question, std::function<void(std::optional<Answer>)> done) override;

  // ---- Status-bar item, global shortcuts, notifications ----
  Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  GlobalShortcuts& shortcuts() override;
  Notifier& notifier() override;
  // The last tray built (null before); `fail_tray_creation` makes it fail.
  std::shared_ptr<FakeTray> fake_tray() const;
  bool fail_tray_creation = false;
  FakeShortcuts shortcuts_impl;
  FakeNotifier notifier_impl;

  // Test controls and records.
  struct Emitted {
    std::string event;
    Json payload;
    std::string target;
  };
  std::vector<Emitted> emitted() const;
  std::vector<std::string> opened_urls() const;
  // Every launcher count set, in order.
  std::vector<uint32_t> badge_counts() const;
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  std::vector<WindowConfig> created_configs() const;
  // Everything asked of the platform so far, in order: "asset handler",
  // "create_window main", "main show", "autostart enable", "emit core://state"...
  std::vector<std::string> journal() const { return journal_->entries(); }

  // Runs queued main-thread work; returns how many items ran.
  size_t pump();
  // The loop has ended: queued work is dropped unrun and new work refused;
  // open questions get nothing.
  void end_loop();
  // Delivers a page call as the bridge would, answering through `respond`.
  IpcDisposition invoke(const IpcRequest& req, IpcResponder respond);
  AssetResponse fetch_asset(const std::string& path);
  void fire_window_event(const std::string& label, WindowEvent& ev);

  std::optional<std::vector<Monitor>> monitor_list = std::vector<Monitor>{
      Monitor{{0, 0}, {2560, 1600}, 2.0}};
  bool fail_window_creation = false;
  FakeAutostart autostart_impl;
  FakeUrlSchemes url_schemes_impl;
  FakeSecretStore secrets;
  std::vector<std::pair<std::string, std::string>> trusted_authorities;  // (file, host)
  FakeRestart restart_impl;
  // Files handed to reveal_file, and its answer.
  std::vector<std::string> revealed;
  bool reveal_works = true;
  // Set by request_exit, from any thread.
  Locked<std::optional<int>> exit_requested;
  FakeCookieStore cookie_store;
  // The user's answer to each question, given at once (none: the dialog
  // could not be shown); the questions asked, in order. Without it a
  // question stays open until the test answers it or the loop ends.
  std::function<std::optional<Answer>(const Question&)> answer_question;
  std::vector<Question> questions() const;
  size_t open_questions() const;
  // Answers the oldest open question as the user would, on the calling
  // thread; false when none is open.
  bool answer_open_question(std::optional<Answer> answer);
  std::vector<uint8_t> default_icon;
  int default_icon_width = 0;

 private:
  const std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  mutable std::mutex mu_;
  IpcHandler ipc_;
  AssetHandler assets_;
  std::function<void(Window&, WindowEvent&)> window_events_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<WindowConfig> configs_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> opened_;
  std::vector<Question> questions_;
  std::deque<std::function<void(std::optional<Answer>)>> open_questions_;
  std::vector<uint32_t> badges_;
  std::deque<std::function<void()>> posted_;
  std::shared_ptr<FakeTray> tray_;
  bool loop_ended_ = false;
};

}  // namespace qlm::platform
