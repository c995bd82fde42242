// Internals of the GTK backend, shared by its translation units.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/bridge_session.h"
#include "platform/main_thread.h"
#include "platform/platform.h"

namespace qlm::platform::gtk {

// Name of the script message channel the bridge posts to.
inline constexpr const char* kMessageChannel = "qlmIpc";
// Name of the channel on which the top document announces followed links.
inline constexpr const char* kLinkChannel = "qlmLink";

// Work for the main thread, run in the order it was posted, from any thread.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // False (and `fn` is dropped) once the queue is closed.
  bool post(std::function<void()> fn);
  // Drops queued work and refuses new work: the loop has ended.
  void close();

 private:
  static gboolean dispatch(gpointer data);
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
  bool closed_ = false;
};

class GtkWindowImpl;

// What the platform and its windows share; lives until the process ends.
struct Context {
  std::thread::id main_thread;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  // Installed before the loop runs, read on the main thread.
  IpcHandler ipc;
  AssetHandler assets;
  std::function<void(Window&, WindowEvent&)> window_events;

  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows;  // open windows by label
  // Every window ever built: their signal handlers point at them.
  std::vector<std::shared_ptr<GtkWindowImpl>> all_windows;

  // A development build's test authority and the one host it vouches for
  // (main thread only).
  GTlsCertificate* trusted_authority = nullptr;
  GTlsCertificate* trusted_leaf = nullptr;  // allowed up front when known
  std::string trusted_host;
  WebKitWebContext* web_context = nullptr;
  // No GPU here: windows draw their pages without GL compositing.
  bool software_gl = false;

  // Waits for answers that the main loop gives later (cookie requests);
  // the end of the loop ends every such wait.
  std::mutex async_mu;
  std::condition_variable async_cv;
  bool loop_ended = false;
  // Questions asked and not answered yet (under async_mu): the end of the
  // loop answers them with nothing, so no caller is left waiting.
  uint64_t last_question = 0;
  std::map<uint64_t, std::function<void(std::optional<Answer>)>> open_questions;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  std::vector<std::shared_ptr<GtkWindowImpl>> open_windows();
  std::shared_ptr<GtkWindowImpl> window_for_view(WebKitWebView* view);

  // Runs `fn` on the main thread and returns its value: inline on the main
  // thread, otherwise posted and waited for (with no lock held). Nothing when
  // the loop has ended before it could run.
  template <typename F>
  auto call(F fn) -> std::optional<std::invoke_result_t<F&>> {
    if (on_main()) return fn();
    auto q = queue;
    return wait_on_main([q](std::function<void()> task) { q->post(std::move(task)); }, std::move(fn));
  }

  // Runs `start` on the main thread with a function that it, or a callback
  // it sets up, calls once with the answer; waits for that answer, at most
  // `limit` when given. Nothing when the loop ends or the limit passes
  // first. Never on the main thread.
  template <typename T>
  std::optional<T> await(std::function<void(std::function<void(T)> finish)> start,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The loop has ended: no answer will come any more, and every open
  // question gets nothing.
  void end_awaits();
  bool awaits_ended();
};

template <typename T>
std::optional<T> Context::await(std::function<void(std::function<void(T)> finish)> start,
                                std::optional<std::chrono::milliseconds> limit) {
  struct Slot {
    bool done = false;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::function<void(T)> finish = [this, slot](T value) {
    {
      std::lock_guard<std::mutex> g(async_mu);
      if (slot->done) return;
      slot->done = true;
      slot->value = std::move(value);
    }
    async_cv.notify_all();
  };
  if (!queue->post([start = std::move(start), finish]() { start(finish); })) return std::nullopt;
  std::unique_lock<std::mutex> lock(async_mu);
  const auto answered = [&] { return slot->done || loop_ended; };
  if (limit)
    async_cv.wait_for(lock, *limit, answered);
  else
    async_cv.wait(lock, answered);
  // A late answer finds the slot alone and is dropped.
  return std::move(slot->value);
}

// The webviews' cookies through WebKit's cookie manager.
class GtkCookieStore : public CookieStore {
 public:
  explicit GtkCookieStore(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  std::optional<std::string> set_cookie(const Cookie& cookie) override;
  size_t clear_cookies(const std::string& url) override;

 private:
  std::shared_ptr<Context> ctx_;
};

// Platform::ask: the modal question goes to the main loop; `done` gets the
// user's answer, or nothing when the loop ends first.
void ask_question(const std::shared_ptr<Context>& ctx, const Question& question,
                  std::function<void(std::optional<Answer>)> done);

// A script run at document start, in the top frame only.
WebKitUserScript* top_frame_script(const char* source);

// The length of a string a page posted, in UTF-16 units, read without a
// copy: the engine hands it over as a string of its own.
std::optional<size_t> js_string_length(JSCValue* value);
std::string js_string_text(JSCValue* value);

// A page of the trusted host whose certificate the test authority issued:
// allowed for that host and loaded again. Anything else keeps WebKit's error.
gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags errors, gpointer ctx);

// The context's "download-started": the download's window decides where it
// goes (gtk_downloads.cpp); `ctx` is the context's Context.
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer ctx);

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::shared_ptr<Context> ctx, WindowConfig config);

  std::string label() const override { return config_.label; }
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

  // Main thread only from here on.
  void build(WebKitWebContext* context);
  WebKitWebView* view() const { return view_; }
  BridgeSession& session() { return session_; }
  void deliver_answer(uint64_t document, uint64_t id, IpcAnswer answer);
  void deliver_event(const std::string& event, const Json& payload);
  // Downloads (gtk_downloads.cpp).
  void track_download(WebKitDownload* download);

 private:
  // The window and its events (gtk_window.cpp).
  template <typename T, typename F>
  std::optional<T> query(F fn);
  bool act(std::function<bool(GtkWindowImpl&)> fn);
  void fire(WindowEventKind kind, bool* prevent_close = nullptr);
  void schedule_geometry_check();
  void check_geometry();
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  // The page bridge (gtk_bridge.cpp).
  void connect_bridge(WebKitUserContentManager* content);
  void evaluate(const std::string& script);
  void handle_message(const std::string& text);
  IpcResponder make_responder(uint64_t document, uint64_t id);
  void run_framework_op(const IpcRequest& req, const IpcResponder& respond);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  // Page loads and the navigation policy (gtk_navigation.cpp).
  void report_start();
  void load(const std::string& url);
  void load_settled();
  void bound_wait();
  void refused_before_start(const std::string& url);
  gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action, const std::string& url);
  gboolean decide_response(WebKitPolicyDecision* decision);
  bool is_probe(const std::string& url) const;
  bool take_probe(const std::string& url);
  void guard_outside_navigation(WebKitUserContentManager* content);
  void install_navigation_filter();
  static void on_navigation_filter_saved(GObject* store, GAsyncResult* result, gpointer pending);
  static void on_link_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);

  std::shared_ptr<Context> ctx_;
  const WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  BridgeSession session_;
  bool provisional_ = false;  // a top-frame load has started but not committed
  bool start_pending_ = false;  // its start is not reported yet
  std::string reported_start_;  // the address of the last start reported
  std::optional<std::string> failed_load_;  // the top-frame load that failed

  // Loads asked for natively go out one after another: one asked for before
  // the last has reported its start waits for that start (or its refusal,
  // failure or end), since the engine would cancel a load that has not
  // begun and may stay on the cancelled one. Only the latest waits.
  bool load_unstarted_ = false;
  std::vector<std::string> unstarted_urls_;  // as asked for, and as the view names it
  std::optional<std::string> next_load_;
  bool next_load_posted_ = false;
  // Counts loads asked for; a wait that outlasts its bound goes on without
  // the load that never reported anything.
  uint64_t load_seq_ = 0;
  bool wait_bounded_ = false;

  // The top document's followed link, told before the engine asks about
  // the navigation; it makes a matching outside navigation the top
  // document's without a load starting.
  std::string link_token_;
  struct FollowedLink {
    std::string url;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<FollowedLink> followed_link_;

  // Outside navigations let through to the engine's document filter, which
  // stops them before any request goes out: the top document's stop comes
  // back as a failed load, a frame's stays silent.
  bool filter_ready_ = false;
  std::deque<std::string> probes_;  // the latest few, oldest first
  // A redirect of the top document's load to an outside address: its failed
  // load names the address the load started with.
  std::optional<std::string> top_redirect_probe_;
  // A probe was let through and its load has not started: a page's
  // "leave this page?" question belongs to it.
  bool awaiting_probe_start_ = false;
  // The failed probe's load still reports that it finished.
  bool suppress_finish_ = false;
  bool minimized_ = false;
  bool geometry_check_posted_ = false;
  std::optional<std::pair<int, int>> last_position_;
  std::optional<std::pair<int, int>> last_size_;
  struct Press {
    bool down = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace qlm::platform::gtk
