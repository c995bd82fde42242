/*
 * Fakes of the platform: windows, the autostart and cookie fakes, and FakePlatform itself note
 * their calls in one shared Journal, so a test can check their order across objects. FakePlatform
 * keeps a queue of posted tasks and one of open questions. pump() runs the tasks, and end_loop()
 * closes both queues: later posts are refused, and questions still open are answered with nothing.
 * run() plays a whole loop: Ready, the queued tasks, the end, then Exit. Handlers given through
 * the set_* methods are kept so that invoke, fetch_asset and fire_window_event can drive them.
 */
#include "platform/fake/fake_platform.h"

#include "net/url.h"

namespace qlm::platform {

void Journal::note(std::string entry) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

FakeWindow::FakeWindow(WindowConfig config, std::shared_ptr<Journal> journal)
    : config_(std::move(config)), journal_(std::move(journal)) {
  state_.visible = config_.visible;
  state_.maximized = config_.maximized;
  // A window starts at its page under the asset origin; e.g. page "index.html" gives kAssetOrigin
  // followed by "/index.html".
  state_.url = std::string(kAssetOrigin) + "/" + config_.page;
}

std::string FakeWindow::label() const { return config_.label; }

void FakeWindow::record(const std::string& call) {
  // The journal entry carries the window's label so that entries of several windows can be told
  // apart, while the window's own list keeps the bare call.
  if (journal_) journal_->note(config_.label + " " + call);
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(call);
}

bool FakeWindow::show() {
  record("show");
  std::lock_guard<std::mutex> g(mu_);
  // The call is recorded before fail_ops is looked at, so failed calls still appear in calls().
  if (state_.fail_ops) return false;
  state_.visible = true;
  return true;
}

bool FakeWindow::hide() {
  record("hide");
  std::lock_guard<std::mutex> g(mu_);
  if (state_.fail_ops) return false;
  state_.visible = false;
  // Hiding also drops focus.
  state_.focused = false;
  return true;
}

bool FakeWindow::set_focus() {
  record("focus");
  if (state_.fail_ops) return false;
  state_.focused = true;
  return true;
}

bool FakeWindow::unminimize() {
  record("unminimize");
  if (state_.fail_ops) return false;
  if (state_.minimized) state_.minimized = false;
  return true;
}

std::optional<bool> FakeWindow::is_visible() {
  // The hook runs before the lock is taken, so it may change the state or call other methods of
  // this window.
  if (state_.on_is_visible) state_.on_is_visible();
  std::lock_guard<std::mutex> g(mu_);
  if (state_.visibility_fails) return std::nullopt;
  return state_.visible;
}
std::optional<bool> FakeWindow::is_focused() {
  std::lock_guard<std::mutex> g(mu_);
  return state_.focused;
}
std::optional<bool> FakeWindow::is_minimized() { return state_.minimized; }
std::optional<bool> FakeWindow::is_maximized() { return state_.maximized; }
std::optional<double> FakeWindow::scale_factor() { return state_.scale; }
std::optional<PhysicalPosition> FakeWindow::outer_position() { return state_.position; }
std::optional<PhysicalSize> FakeWindow::inner_size() { return state_.size; }
std::optional<std::string> FakeWindow::url() {
  std::lock_guard<std::mutex> g(mu_);
  return state_.url;
}

bool FakeWindow::navigate(const std::string& url) {
  record("navigate " + url);
  std::lock_guard<std::mutex> g(mu_);
  if (state_.fail_ops) return false;
  state_.url = url;
  return true;
}

bool FakeWindow::reload() {
  record("reload");
  // Reload changes no state; it only reports failure when either flag is set.
  return !(state_.fail_ops || state_.reload_fails);
}

bool FakeWindow::eval(const std::string& script) {
  record("eval");
  std::lock_guard<std::mutex> g(mu_);
  // The script is kept even when fail_ops makes the eval report failure.
  evals_.push_back(script);
  return !state_.fail_ops;
}

NavigationVerdict FakeWindow::page_navigates(const std::string& url, bool top_document) {
  // With no navigation hook every URL is allowed. Only a top-document navigation updates the URL
  // or reports an outside refusal; for a subframe only the verdict is returned.
  NavigationVerdict verdict = config_.hooks.on_navigation ? config_.hooks.on_navigation(url) : NavigationVerdict::Allow;
  if (verdict == NavigationVerdict::RefuseAsOutside && top_document && config_.hooks.on_outside_navigation)
    config_.hooks.on_outside_navigation(url);
  if (verdict == NavigationVerdict::Allow && top_document) state_.url = url;
  return verdict;
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::vector<std::string> FakeWindow::evals() const {
  std::lock_guard<std::mutex> g(mu_);
  return evals_;
}

void FakeWindow::clear_calls() {
  std::lock_guard<std::mutex> g(mu_);
  calls_.clear();
  evals_.clear();
}

Result<bool> FakeAutostart::is_enabled() {
  if (journal) journal->note("autostart is_enabled");
  // A set query_error wins over the stored flag. enable and disable likewise count the call before
  // failing, and leave `enabled` unchanged when they fail.
  if (query_error) return Result<bool>::failure(*query_error);
  return Result<bool>::success(enabled);
}

Result<bool> FakeAutostart::enable() {
  if (journal) journal->note("autostart enable");
  ++enable_calls;
  if (enable_error) return Result<bool>::failure(*enable_error);
  enabled = true;
  return Result<bool>::success(true);
}

Result<bool> FakeAutostart::disable() {
  if (journal) journal->note("autostart disable");
  ++disable_calls;
  if (disable_error) return Result<bool>::failure(*disable_error);
  enabled = false;
  return Result<bool>::success(false);
}

Result<bool> FakeUrlSchemes::register_schemes(const std::vector<std::string>& schemes) {
  std::lock_guard<std::mutex> g(mu_);
  // The schemes are recorded even when the call returns `error`.
  registered_.push_back(schemes);
  if (error) return Result<bool>::failure(*error);
  return Result<bool>::success(true);
}

std::vector<std::vector<std::string>> FakeUrlSchemes::registered() const {
  std::lock_guard<std::mutex> g(mu_);
  return registered_;
}

std::string FakeRestart::exec(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  execs.push_back(Exec{executable, args});
  // Every exec is recorded, and the call returns whatever `error` holds.
  return error;
}

std::optional<std::string> FakeCookieStore::set_cookie(const Cookie& cookie) {
  if (journal) journal->note("cookie set " + cookie.name);
  std::lock_guard<std::mutex> g(mu_);
  if (refuse) {
    // The refuse hook may reject a cookie with a reason; when it returns nothing, the cookie is
    // stored.
    if (auto err = refuse(cookie)) return err;
  }
  // The jar holds at most one cookie per name, domain and path; a new one replaces the old.
  std::erase_if(jar_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  jar_.push_back(cookie);
  return std::nullopt;
}

size_t FakeCookieStore::clear_cookies(const std::string& url) {
  if (journal) journal->note("cookies clear " + url);
  const auto parsed = Url::parse(url);
  // A URL that does not parse or has no host clears nothing.
  if (!parsed || !parsed->has_host()) return 0;
  const std::string& host = parsed->host();
  std::lock_guard<std::mutex> g(mu_);
  return std::erase_if(jar_, [&](const Cookie& c) {
    // A host cookie goes only when its domain equals the host. A domain cookie ".example.org" goes
    // for host "example.org", or for "a.example.org" because it is longer and ends with
    // ".example.org", but not for "badexample.org". The path is never looked at.
    if (c.domain.empty() || c.domain[0] != '.') return c.domain == host;
    const std::string parent = c.domain.substr(1);
    return host == parent || (host.size() > c.domain.size() && host.ends_with(c.domain));
  });
}

std::vector<Cookie> FakeCookieStore::jar() const {
  std::lock_guard<std::mutex> g(mu_);
  return jar_;
}

FakePlatform::FakePlatform() {
  // The autostart and cookie fakes share the platform's journal, so their calls interleave with
  // the platform's in one order.
  autostart_impl.journal = journal_;
  cookie_store.journal = journal_;
}

bool FakePlatform::use_website_data_dirs(const std::string&, const std::string&) {
  journal_->note("website data dirs");
  return true;
}

CookieStore& FakePlatform::cookies() { return cookie_store; }

void FakePlatform::ask(const Question& question, std::function<void(std::optional<Answer>)> done) {
  journal_->note("ask " + question.message);
  std::function<std::optional<Answer>(const Question&)> answer;
  {
    std::lock_guard<std::mutex> g(mu_);
    questions_.push_back(question);
    answer = answer_question;
    // Without an answer_question hook, the question waits for answer_open_question() while the
    // loop runs. After end_loop() it is answered with nothing at once.
    if (!answer && !loop_ended_) {
      open_questions_.push_back(std::move(done));
      return;
    }
  }
  // `done` runs outside the lock, so it may ask again or post work.
  done(answer ? answer(question) : std::nullopt);
}

size_t FakePlatform::open_questions() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_questions_.size();
}

bool FakePlatform::answer_open_question(std::optional<Answer> answer) {
  std::function<void(std::optional<Answer>)> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (open_questions_.empty()) return false;
    done = std::move(open_questions_.front());
    open_questions_.pop_front();
  }
  done(std::move(answer));
  return true;
}

std::vector<Question> FakePlatform::questions() const {
  std::lock_guard<std::mutex> g(mu_);
  return questions_;
}

void FakePlatform::set_ipc_handler(IpcHandler handler) {
  journal_->note("ipc handler");
  ipc_ = std::move(handler);
}
void FakePlatform::set_asset_handler(AssetHandler handler) {
  journal_->note("asset handler");
  assets_ = std::move(handler);
}
void FakePlatform::set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) {
  journal_->note("window event handler");
  window_events_ = std::move(handler);
}

int FakePlatform::run(std::function<void(RunEvent)> on_run_event) {
  // pump() also runs tasks posted from Ready and from other tasks, because it loops until the
  // queue is empty.
  on_run_event(RunEvent::Ready);
  pump();
  end_loop();
  on_run_event(RunEvent::Exit);
  // The exit code is the first one requested, or 0 when none was.
  return exit_requested.get().value_or(0);
}

void FakePlatform::request_exit(int code) {
  exit_requested.with([code](std::optional<int>& requested) {
    // Only the first request counts; later codes are ignored.
    if (!requested) requested = code;
  });
}

bool FakePlatform::post_to_main(std::function<void()> fn) {
  std::unique_lock<std::mutex> g(mu_);
  // Once the loop has ended nothing more is queued. The lock is released first, so `fn` and its
  // captures are destroyed outside it.
  if (loop_ended_) {
    g.unlock();
    return false;  // `fn` is destroyed here, unrun
  }
  posted_.push_back(std::move(fn));
  return true;
}

void FakePlatform::end_loop() {
  std::deque<std::function<void()>> dropped;
  std::deque<std::function<void(std::optional<Answer>)>> unanswered;
  {
    std::lock_guard<std::mutex> g(mu_);
    loop_ended_ = true;
    // Both queues are swapped out under the lock, so their callbacks are called or destroyed after
    // the lock is released.
    dropped.swap(posted_);
    unanswered.swap(open_questions_);
  }
  // Destroyed here, outside the lock, without running.
  for (auto& done : unanswered) done(std::nullopt);
}

// Runs posted tasks one at a time, each outside the lock, until the queue is empty, tasks posted
// meanwhile included, and returns how many ran.
size_t FakePlatform::pump() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (posted_.empty()) return n;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++n;
  }
}

Result<std::shared_ptr<Window>> FakePlatform::create_window(const WindowConfig& config) {
  journal_->note("create_window " + config.label);
  std::lock_guard<std::mutex> g(mu_);
  if (fail_window_creation) return Result<std::shared_ptr<Window>>::failure("window creation failed");
  // Labels are unique: a second window with the same label fails, and its config is not recorded.
  if (windows_.count(config.label))
    return Result<std::shared_ptr<Window>>::failure("a window labelled " + config.label + " already exists");
  auto w = std::make_shared<FakeWindow>(config, journal_);
  windows_[config.label] = w;
  configs_.push_back(config);
  return Result<std::shared_ptr<Window>>::success(w);
}

std::shared_ptr<Window> FakePlatform::get_window(const std::string& label) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWindow> FakePlatform::fake_window(const std::string& label) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowConfig> FakePlatform::created_configs() const {
  std::lock_guard<std::mutex> g(mu_);
  return configs_;
}

std::optional<std::vector<Monitor>> FakePlatform::monitors() { return monitor_list; }

bool FakePlatform::emit(const std::string& event, const Json& payload, const std::string& target_label) {
  journal_->note("emit " + event);
  std::lock_guard<std::mutex> g(mu_);
  emitted_.push_back({event, payload, target_label});
  return true;
}

// The height is not kept.
void FakePlatform::set_default_window_icon(const std::vector<uint8_t>& rgba, int width, int) {
  journal_->note("window icon");
  default_icon = rgba;
  default_icon_width = width;
}

bool FakePlatform::open_url(const std::string& url) {
  std::lock_guard<std::mutex> g(mu_);
  opened_.push_back(url);
  return true;
}

void FakePlatform::set_badge_count(uint32_t count) {
  std::lock_guard<std::mutex> g(mu_);
  badges_.push_back(count);
}

std::vector<uint32_t> FakePlatform::badge_counts() const {
  std::lock_guard<std::mutex> g(mu_);
  return badges_;
}

void FakePlatform::reveal_file(const std::string& path, std::function<void(bool)> done) {
  // The answer is posted rather than given at once. A test sees `done` run only when it pumps, and
  // after end_loop() it is never called.
  bool works;
  {
    std::lock_guard<std::mutex> g(mu_);
    revealed.push_back(path);
    works = reveal_works;
  }
  // Answered later on the main thread, as the desktop does.
  post_to_main([done = std::move(done), works] { done(works); });
}

Autostart& FakePlatform::autostart() { return autostart_impl; }
UrlSchemes& FakePlatform::url_schemes() { return url_schemes_impl; }
Restart& FakePlatform::restart() { return restart_impl; }

// ---- Status-bar item, global shortcuts, notifications ----

Result<std::shared_ptr<Tray>> FakePlatform::create_tray(TrayConfig config) {
  journal_->note("create_tray");
  if (fail_tray_creation) return Result<std::shared_ptr<Tray>>::failure("tray creation failed");
  auto tray = std::make_shared<FakeTray>(std::move(config));
  std::lock_guard<std::mutex> g(mu_);
  // Only the latest tray is kept for fake_tray(); a refused creation keeps none.
  tray_ = tray;
  return Result<std::shared_ptr<Tray>>::success(tray);
}

std::shared_ptr<FakeTray> FakePlatform::fake_tray() const {
  std::lock_guard<std::mutex> g(mu_);
  return tray_;
}

GlobalShortcuts& FakePlatform::shortcuts() { return shortcuts_impl; }

Notifier& FakePlatform::notifier() { return notifier_impl; }

SecretStore& FakePlatform::secret_store() { return secrets; }

bool FakePlatform::trust_authority_for_host(const std::string& ca_file, const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  trusted_authorities.emplace_back(ca_file, host);
  return true;
}

std::vector<FakePlatform::Emitted> FakePlatform::emitted() const {
  std::lock_guard<std::mutex> g(mu_);
  return emitted_;
}

std::vector<std::string> FakePlatform::opened_urls() const {
  std::lock_guard<std::mutex> g(mu_);
  return opened_;
}

// invoke and fetch_asset call the stored handlers directly, so a set_*_handler call must come
// first. Otherwise the empty std::function throws std::bad_function_call.
IpcDisposition FakePlatform::invoke(const IpcRequest& req, IpcResponder respond) {
  return ipc_(req, std::move(respond));
}

AssetResponse FakePlatform::fetch_asset(const std::string& path) { return assets_(path); }

void FakePlatform::fire_window_event(const std::string& label, WindowEvent& ev) {
  auto w = fake_window(label);
  // Fires only for a window this platform created, and only once a handler is set; any other label
  // is ignored.
  if (w && window_events_) window_events_(*w, ev);
}

}  // namespace qlm::platform
