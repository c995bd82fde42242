// The GTK platform: main loop, work posted to the main thread, windows,
// the private schemes and the desktop services.
#include "platform/gtk/gtk_platform.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "platform/drawing.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/secret_store.h"
#include "platform/xdg_autostart.h"

namespace qlm::platform::gtk {

// ---- MainQueue ----

bool MainQueue::post(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  // Once close() has run nothing more is queued: the function is dropped and false tells the
  // caller it will never run.
  if (closed_) {
    lock.unlock();
    fn = nullptr;  // run its destructor outside the lock
    return false;
  }
  items_.push_back(std::move(fn));
  // At most one idle source exists per backlog. dispatch clears scheduled_ when it finds the queue
  // empty, so the next post attaches a new source, and posts made in between only append.
  if (!scheduled_) {
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // Work that runs a nested loop (a modal dialog) must not stall the rest.
    g_source_set_can_recurse(source, TRUE);
    // The source holds its own shared_ptr, freed by the destroy notify when the source is removed,
    // so the queue outlives any pending dispatch. shared_from_this requires that the MainQueue
    // itself be owned by a shared_ptr.
    g_source_set_callback(source, dispatch, new std::shared_ptr<MainQueue>(shared_from_this()),
                          [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    // A null context means the default main context, the one gtk_main runs, so queued functions
    // run on the main thread. After the unref the context holds the only reference to the source.
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  return true;
}

// Each function is taken under the lock but called outside it, so a function may post more work or
// close the queue without deadlocking on mu_.
gboolean MainQueue::dispatch(gpointer data) {
  // A copy: a nested dispatch may end this source and free `data`.
  std::shared_ptr<MainQueue> keep = *static_cast<std::shared_ptr<MainQueue>*>(data);
  MainQueue& self = *keep;
  // Give input and drawing a turn when a long backlog has built up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(self.mu_);
      // scheduled_ is cleared under the same lock that post checks. A racing post either lands
      // before this check and is run here, or sees scheduled_ false and attaches a fresh source,
      // so no item is stranded.
      if (self.items_.empty() || self.closed_) {
        self.scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(self.items_.front());
      self.items_.pop_front();
    }
    fn();
    fn = nullptr;
    // Past the deadline the source stays attached and scheduled_ stays true. The loop serves other
    // sources at the same or higher priority and then calls dispatch again to resume the backlog.
    if (std::chrono::steady_clock::now() > deadline) return G_SOURCE_CONTINUE;
  }
}

// Queued functions are never run. They are swapped out under the lock and destroyed when `dropped`
// goes out of scope, after the lock is released, so their destructors cannot deadlock on mu_.
void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
}

// ---- Context ----

void Context::end_awaits() {
  // Callbacks are swapped out under async_mu and then called with nullopt after the lock is
  // released, so a callback may take async_mu again. loop_ended is set first, so awaits_ended()
  // already reports true while they run.
  std::map<uint64_t, std::function<void(std::optional<Answer>)>> unanswered;
  {
    std::lock_guard<std::mutex> g(async_mu);
    loop_ended = true;
    unanswered.swap(open_questions);
  }
  async_cv.notify_all();
  for (auto& [id, done] : unanswered) done(std::nullopt);
}

bool Context::awaits_ended() {
  std::lock_guard<std::mutex> g(async_mu);
  return loop_ended;
}

// The shared_ptrs are copied under the lock so callers can call into windows without holding
// windows_mu.
std::vector<std::shared_ptr<GtkWindowImpl>> Context::open_windows() {
  std::lock_guard<std::mutex> g(windows_mu);
  std::vector<std::shared_ptr<GtkWindowImpl>> out;
  for (auto& [label, w] : windows) out.push_back(w);
  return out;
}

// Linear search over the labelled windows; a null view, or a view no window owns, gives null.
std::shared_ptr<GtkWindowImpl> Context::window_for_view(WebKitWebView* view) {
  if (!view) return nullptr;
  std::lock_guard<std::mutex> g(windows_mu);
  for (auto& [label, w] : windows)
    if (w->view() == view) return w;
  return nullptr;
}

namespace {

// ---- Private schemes ----

void finish_error(WebKitURISchemeRequest* request, const char* message) {
  // Every failure, whatever its cause, is reported as code 404 in the "qlm-scheme" error domain.
  GError* error = g_error_new_literal(g_quark_from_static_string("qlm-scheme"), 404, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::vector<uint8_t> body) {
  // The body moves into a heap vector that the GBytes frees when its last reference goes, so the
  // data stays valid for as long as WebKit reads the stream.
  auto* holder = new std::vector<uint8_t>(std::move(body));
  const gsize size = holder->size();
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), size,
                                             [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
                                             holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // The length is known up front from the body size.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Host and still-encoded path of a request's URI; nothing unless the host is
// "localhost".
std::optional<std::string> localhost_path(WebKitURISchemeRequest* request) {
  // G_URI_FLAGS_ENCODED keeps percent-escapes in the path as they arrived. An unparseable URI
  // gives nothing, which callers answer with "not found".
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  std::optional<std::string> path;
  // g_strcmp0 accepts a null host, and a URI without a host is simply not localhost.
  if (g_strcmp0(g_uri_get_host(uri), "localhost") == 0) path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return path;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  auto path = localhost_path(request);
  // Until an asset handler is set, every request fails.
  if (!path || !ctx->assets) {
    finish_error(request, "not found");
    return;
  }
  AssetResponse r = ctx->assets(*path);
  finish(request, r.status, r.content_type, r.headers, std::move(r.body));
}

void serve_blob(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  auto path = localhost_path(request);
  // Only the webview that got the answer may fetch it.
  auto window = ctx->window_for_view(webkit_uri_scheme_request_get_web_view(request));
  // The path must be "/" followed by at least one character. For example "/abc" gives the key
  // "abc", while "/" or "" is refused.
  if (!path || !window || path->size() < 2 || (*path)[0] != '/') {
    finish_error(request, "not found");
    return;
  }
  // The key is looked up in the session of the window whose webview made the request, at the
  // current time. A missing key gives "not found".
  auto bytes = window->session().take_blob(std::string_view(*path).substr(1), BridgeSession::Clock::now());
  if (!bytes) {
    finish_error(request, "not found");
    return;
  }
  // no-store keeps the response out of caches. The CORS header is added only when the session has
  // an origin.
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-store"}};
  std::string origin = window->session().origin();
  if (!origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin);
  finish(request, 200, "application/octet-stream", headers, std::move(*bytes));
}

// gtk_main_quit is called only while a gtk_main is running; the source fires once.
gboolean quit_loop(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// ---- The platform ----

class GtkPlatform : public Platform {
 public:
  // cookies_ is given ctx_, which is already built because ctx_ is declared above cookies_.
  // Reordering those members would hand it an empty pointer.
  GtkPlatform()
      : ctx_(std::make_shared<Context>()),
        autostart_(XdgAutostart::launch_path(XdgAutostart::current_executable()), XdgAutostart::default_config_home()),
        cookies_(ctx_) {
    // The thread that constructs the platform is recorded as the main thread. make_gtk_platform
    // runs gtk_init_check on that same thread first.
    ctx_->main_thread = std::this_thread::get_id();
    ctx_->software_gl = software_gl_only();
    if (ctx_->software_gl) log_line("[shell] 这台电脑没有可用的显卡：页面直接绘制，不经 GL 合成");
    // Starts on the default web context; use_website_data_dirs may replace it before any window
    // exists.
    use_context(webkit_web_context_get_default());
  }

  bool use_website_data_dirs(const std::string& data_dir, const std::string& cache_dir) override {
    // An empty result from call, as well as a refusal, comes back as false.
    return ctx_->call([this, data_dir, cache_dir] {
      {
        std::lock_guard<std::mutex> g(ctx_->windows_mu);
        // all_windows is checked, not just the labelled windows. Windows keep the context they
        // were built with, so the switch is allowed only before the first window is built.
        if (!ctx_->all_windows.empty()) return false;
      }
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
      WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
      // Kept across runs; cookies are otherwise only in memory.
      const std::string jar = data_dir + "/cookies.sqlite";
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), jar.c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      use_context(context);
      return true;
    }).value_or(false);
  }

  CookieStore& cookies() override { return cookies_; }

  void ask(const Question& question, std::function<void(std::optional<Answer>)> done) override {
    ask_question(ctx_, question, std::move(done));
  }

  void set_ipc_handler(IpcHandler handler) override { ctx_->ipc = std::move(handler); }
  void set_asset_handler(AssetHandler handler) override { ctx_->assets = std::move(handler); }
  void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) override {
    ctx_->window_events = std::move(handler);
  }

  int run(std::function<void(RunEvent)> on_run_event) override {
    struct Ready {
      std::function<void(RunEvent)>* fn;
    };
    // ready lives in this frame, which lasts until gtk_main returns. The source runs once at a
    // priority above G_PRIORITY_HIGH, so it runs before the quit_loop source that request_exit
    // adds.
    Ready ready{&on_run_event};
    // Ahead of everything queued, including an early request to exit.
    g_idle_add_full(G_PRIORITY_HIGH - 1, [](gpointer p) -> gboolean {
      (*static_cast<Ready*>(p)->fn)(RunEvent::Ready);
      return G_SOURCE_REMOVE;
    }, &ready, nullptr);
    // A session logout or `kill` ends the application the orderly way: the
    // loop exits, so the geometry is saved and the core is stopped.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      // G_SOURCE_CONTINUE keeps the handler for later signals. Each signal requests exit with code
      // 0, but a code set earlier wins.
      g_unix_signal_add(sig, [](gpointer self) -> gboolean {
        static_cast<GtkPlatform*>(self)->request_exit(0);
        return G_SOURCE_CONTINUE;
      }, this);
    }
    gtk_main();
    // Work posted from now on would never run; wake anyone waiting for it.
    ctx_->queue->close();
    ctx_->end_awaits();
    on_run_event(RunEvent::Exit);
    std::lock_guard<std::mutex> g(exit_mu_);
    // With no request_exit call, for example when gtk_main was left another way, the code is 0.
    return exit_code_.value_or(0);
  }

  void request_exit(int code) override {
    {
      std::lock_guard<std::mutex> g(exit_mu_);
      // The first code wins: request_exit(3) followed by request_exit(0) exits with 3.
      if (!exit_code_) exit_code_ = code;
    }
    // The quit itself happens on the main loop at high priority, through quit_loop.
    g_idle_add_full(G_PRIORITY_HIGH, quit_loop, nullptr, nullptr);
  }

  bool post_to_main(std::function<void()> fn) override { return ctx_->queue->post(std::move(fn)); }

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override {
    using R = Result<std::shared_ptr<Window>>;
    auto ctx = ctx_;
    auto r = ctx_->call([ctx, config]() -> R {
      {
        std::lock_guard<std::mutex> g(ctx->windows_mu);
        if (ctx->windows.count(config.label))
          return R::failure("a window labelled " + config.label + " already exists");
      }
      // The window is registered before build(), so lookups by label or by view made while it
      // builds already find it.
      auto window = std::make_shared<GtkWindowImpl>(ctx, config);
      {
        std::lock_guard<std::mutex> g(ctx->windows_mu);
        ctx->windows[config.label] = window;
        ctx->all_windows.push_back(window);
      }
      window->build(ctx->web_context);
      return R::success(window);
    });
    // An empty result means call did not run the work, which is reported as the loop having ended.
    return r ? std::move(*r) : R::failure("the main loop has ended");
  }

  std::shared_ptr<Window> get_window(const std::string& label) override {
    std::lock_guard<std::mutex> g(ctx_->windows_mu);
    auto it = ctx_->windows.find(label);
    return it == ctx_->windows.end() ? nullptr : it->second;
  }

  std::optional<std::vector<Monitor>> monitors() override {
    auto r = ctx_->call([]() -> std::optional<std::vector<Monitor>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      std::vector<Monitor> out;
      // GDK geometry is in logical units and is scaled here to device pixels. A 1920×1080 monitor
      // at (1920,0) with scale 2 becomes 3840×2160 at (3840,0).
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        out.push_back(Monitor{{area.x * scale, area.y * scale},
                              {static_cast<uint32_t>(area.width * scale),
                               static_cast<uint32_t>(area.height * scale)},
                              double(scale)});
      }
      return out;
    });
    return r ? *r : std::nullopt;
  }

  bool emit(const std::string& event, const Json& payload, const std::string& target_label) override {
    auto ctx = ctx_;
    // Queued like answers, so both reach a page in the order they were sent.
    return ctx_->queue->post([ctx, event, payload, target_label] {
      for (auto& window : ctx->open_windows())
        if (target_label.empty() || window->label() == target_label) window->deliver_event(event, payload);
    });
  }

  void set_default_window_icon(const std::vector<uint8_t>& rgba, int width, int height) override {
    // The buffer must hold exactly width×height×4 bytes, so 16×16 needs 1024; anything else is
    // silently ignored.
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4) return;
    ctx_->call([rgba, width, height] {
      GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
      // The pixbuf has 8-bit RGBA with alpha and a stride of width×4. g_bytes_new copies the
      // pixels, so the pixbuf does not depend on the captured vector.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
      return true;
    });
  }

  bool open_url(const std::string& url) override {
    return ctx_->call([url] {
      GError* error = nullptr;
      gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
      if (error) g_error_free(error);
      return ok != FALSE;
    }).value_or(false);
  }

  void set_badge_count(uint32_t count) override {
    // On the main thread this runs directly; from elsewhere it is posted, and it is dropped if the
    // queue is already closed.
    if (ctx_->on_main()) set_launcher_count(count);
    else ctx_->queue->post([count] { set_launcher_count(count); });
  }

  void reveal_file(const std::string& path, std::function<void(bool)> done) override {
    // done is moved into the task, so it is called by reveal_in_file_manager or, if the post is
    // refused, destroyed without being called.
    auto task = [path, done = std::move(done)]() mutable { reveal_in_file_manager(path, std::move(done)); };
    if (ctx_->on_main()) task();
    else ctx_->queue->post(std::move(task));
  }

  Autostart& autostart() override { return autostart_; }
  UrlSchemes& url_schemes() override { return *url_schemes_; }
  Restart& restart() override { return restart_; }

  // ---- Status-bar item, global shortcuts, notifications ----
  Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override {
    return create_status_notifier_item(ctx_, std::move(config));
  }
  GlobalShortcuts& shortcuts() override {
    // Built on first use only, even when several threads ask at once.
    std::call_once(shortcuts_once_, [this] { shortcuts_ = make_keybinder_shortcuts(ctx_); });
    return *shortcuts_;
  }
  Notifier& notifier() override { return *notifier_; }

  SecretStore& secret_store() override { return secrets_; }

  bool trust_authority_for_host(const std::string& ca_file, const std::string& host) override {
    auto ctx = ctx_;
    return ctx_->call([ctx, ca_file, host] {
      GError* error = nullptr;
      GTlsCertificate* ca = g_tls_certificate_new_from_file(ca_file.c_str(), &error);
      if (!ca) {
        if (error) g_error_free(error);
        return false;
      }
      // A new authority replaces and releases the previous one. The host applies to both the
      // authority and the leaf.
      if (ctx->trusted_authority) g_object_unref(ctx->trusted_authority);
      ctx->trusted_authority = ca;
      ctx->trusted_host = host;
      // The stand-in's own certificate lies beside its authority: allowed
      // before the first load, no page has to fail and load again (such a
      // second load went nowhere now and then on a crowded machine).
      const std::string leaf_file = std::filesystem::path(ca_file).replace_filename("cert.pem").string();
      GTlsCertificate* leaf = g_tls_certificate_new_from_file(leaf_file.c_str(), nullptr);
      // The leaf is allowed only if it verifies against this authority with no failure flags. A
      // missing leaf still leaves the call returning true.
      if (leaf && g_tls_certificate_verify(leaf, nullptr, ca) == 0) {
        if (ctx->trusted_leaf) g_object_unref(ctx->trusted_leaf);
        ctx->trusted_leaf = leaf;
        // This applies to the current context only; use_context applies it again to a context set
        // up later.
        webkit_web_context_allow_tls_certificate_for_host(ctx->web_context, leaf, host.c_str());
      } else if (leaf) {
        g_object_unref(leaf);
      }
      return true;
    }).value_or(false);
  }

 private:
  // Windows built from now on use `context`: the private schemes, their
  // security and downloads are set up on it.
  void use_context(WebKitWebContext* context) {
    ctx_->web_context = context;
    // This carries a leaf trusted earlier over to the new context.
    if (ctx_->trusted_leaf)
      webkit_web_context_allow_tls_certificate_for_host(context, ctx_->trusted_leaf, ctx_->trusted_host.c_str());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kAssetScheme, kBlobScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // The context outlives the platform object: it keeps the shared state
    // its handlers use for as long as it lives.
    auto* keep = new std::shared_ptr<Context>(ctx_);
    g_object_set_data_full(G_OBJECT(context), "qlm-context", keep,
                           [](gpointer p) { delete static_cast<std::shared_ptr<Context>*>(p); });
    webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, keep->get(), nullptr);
    webkit_web_context_register_uri_scheme(context, kBlobScheme, serve_blob, keep->get(), nullptr);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), keep->get());
  }

  LibsecretStore secrets_;
  // The notifier exists from construction on; notifier() never returns a null reference.
  const std::unique_ptr<Notifier> notifier_ = make_libnotify_notifier();
  ExecRestart restart_;
  std::once_flag shortcuts_once_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::shared_ptr<Context> ctx_;
  XdgAutostart autostart_;
  const std::unique_ptr<UrlSchemes> url_schemes_ = make_gio_url_schemes();
  GtkCookieStore cookies_;
  std::mutex exit_mu_;
  // This is written and read only under exit_mu_, by request_exit and at the end of run.
  std::optional<int> exit_code_;
};

}  // namespace
}  // namespace qlm::platform::gtk

namespace qlm::platform {

std::unique_ptr<Platform> make_gtk_platform(int* argc, char*** argv) {
  // Returns null when GTK cannot initialise, for example with no display to open.
  if (!gtk_init_check(argc, argv)) return nullptr;
  return std::make_unique<gtk::GtkPlatform>();
}

}  // namespace qlm::platform
