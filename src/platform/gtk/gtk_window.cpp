// One GTK window with its webview, and the native half of its page bridge.
#include <glib/gstdio.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/log.h"
#include "base/random.h"
#include "platform/gtk/gtk_internal.h"
#include "qlm_bridge_js.h"
#include "qlm_link_announce_js.h"

namespace qlm::platform::gtk {

namespace {

WebKitUserScript* top_frame_script(const char* source) {
  return webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

struct AcceleratorTarget {
  std::function<void(const std::string&)> hook;
  std::string id;
};

gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* target = static_cast<AcceleratorTarget*>(data);
  if (target->hook) target->hook(target->id);
  return TRUE;
}

// The window's accelerators act before the webview sees the key.
void add_accelerators(GtkWindow* window, const WindowConfig& config) {
  if (config.accelerators.empty()) return;
  GtkAccelGroup* group = gtk_accel_group_new();
  for (const auto& a : config.accelerators) {
    auto text = gtk_accelerator(a.accelerator);
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    if (text) gtk_accelerator_parse(text->c_str(), &key, &mods);
    if (key == 0) continue;
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), new AcceleratorTarget{config.hooks.on_accelerator, a.id},
                                       [](gpointer data, GClosure*) { delete static_cast<AcceleratorTarget*>(data); });
    gtk_accel_group_connect(group, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
  gtk_window_add_accel_group(window, group);
  g_object_unref(group);
}

std::string page_uri(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  return std::string(kAssetOrigin) + "/" + page;
}

// Outside navigations remembered until the engine reports on them; frames'
// are never reported, so only the latest few are kept.
constexpr size_t kMaxProbes = 16;
// A followed link is told just before its navigation is decided.
constexpr auto kFollowedLinkFreshFor = std::chrono::seconds(2);
constexpr size_t kMaxLinkMessageBytes = 16 * 1024;

// `text` as a literal in the engine's content-rule expressions.
std::string rule_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The document filter of a window with an outside hook: http(s) and mailto
// documents are stopped in the engine, those of the window's web origin
// excepted.
std::string navigation_filter_rules(const std::string& web_origin) {
  auto block = [](const char* filter) {
    return Json{{"trigger", {{"url-filter", filter}, {"resource-type", {"document"}}}}, {"action", {{"type", "block"}}}};
  };
  Json rules = Json::array({block("^https?:"), block("^mailto:")});
  if (!web_origin.empty())
    rules.push_back(Json{{"trigger", {{"url-filter", "^" + rule_literal(web_origin) + "/"}}},
                         {"action", {{"type", "ignore-previous-rules"}}}});
  return rules.dump();
}

void remove_dir(const std::string& dir) {
  if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(d)) {
      gchar* path = g_build_filename(dir.c_str(), name, nullptr);
      g_unlink(path);
      g_free(path);
    }
    g_dir_close(d);
  }
  g_rmdir(dir.c_str());
}

struct PendingFilter {
  std::weak_ptr<GtkWindowImpl> window;
  std::string dir;
};

}  // namespace

GtkWindowImpl::GtkWindowImpl(std::shared_ptr<Context> ctx, WindowConfig config)
    : ctx_(std::move(ctx)), config_(std::move(config)) {}

void GtkWindowImpl::build(WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connect before registering so no message can slip past. The channel is
  // in the page's own world, where every frame, sandboxed or not, can post
  // to it: the bridge the pages call lives there too, and a handler in a
  // world of its own would need a second way between the worlds for every
  // call. Messages are judged on arrival instead (on_script_message).
  g_signal_connect(content, (std::string("script-message-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
  WebKitUserScript* bridge = top_frame_script(kBridgeJs);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  for (const auto& source : config_.init_scripts) {
    WebKitUserScript* script = top_frame_script(source.c_str());
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  if (config_.hooks.on_outside_navigation) {
    install_navigation_filter();
    link_token_ = random_hex(16);
    std::string announce = kLinkAnnounceJs;
    const std::string placeholder = "\"__QLM_LINK_TOKEN__\"";
    announce.replace(announce.find(placeholder), placeholder.size(), "\"" + link_token_ + "\"");
    g_signal_connect(content, (std::string("script-message-received::") + kLinkChannel).c_str(),
                     G_CALLBACK(on_link_message), this);
    webkit_user_content_manager_register_script_message_handler(content, kLinkChannel);
    WebKitUserScript* script = top_frame_script(announce.c_str());
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  // A page restored from the back-forward cache would come back without a
  // fresh hello, so its bridge could no longer bind.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!config_.user_agent.empty()) webkit_settings_set_user_agent(settings, config_.user_agent.c_str());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(config_.width)),
                              static_cast<int>(std::lround(config_.height)));
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(config_.min_width));
    hints.min_height = static_cast<int>(std::lround(config_.min_height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.position) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(config_.position->first)),
                    static_cast<int>(std::lround(config_.position->second)));
  } else {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  add_accelerators(GTK_WINDOW(window_), config_);

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), ctx_.get());
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  if (config_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  load(page_uri(config_.page));
  if (config_.visible) gtk_widget_show(window_);
}

// ---- Window operations: any thread ----

template <typename T, typename F>
std::optional<T> GtkWindowImpl::query(F fn) {
  auto self = shared_from_this();
  auto r = ctx_->call([self, fn]() -> std::optional<T> {
    if (!self->window_) return std::nullopt;
    return fn(*self);
  });
  return r ? *r : std::nullopt;
}

bool GtkWindowImpl::act(std::function<bool(GtkWindowImpl&)> fn) {
  auto self = shared_from_this();
  return ctx_->call([self, fn] { return self->window_ ? fn(*self) : false; }).value_or(false);
}

bool GtkWindowImpl::show() {
  return act([](GtkWindowImpl& w) {
    gtk_widget_show(w.window_);
    return true;
  });
}

bool GtkWindowImpl::hide() {
  return act([](GtkWindowImpl& w) {
    gtk_widget_hide(w.window_);
    return true;
  });
}

bool GtkWindowImpl::set_focus() {
  return act([](GtkWindowImpl& w) {
    gtk_window_present(GTK_WINDOW(w.window_));
    return true;
  });
}

bool GtkWindowImpl::unminimize() {
  return act([](GtkWindowImpl& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window_));
    return true;
  });
}

std::optional<bool> GtkWindowImpl::is_visible() {
  return query<bool>([](GtkWindowImpl& w) { return gtk_widget_get_visible(w.window_) != FALSE; });
}

std::optional<bool> GtkWindowImpl::is_focused() {
  return query<bool>([](GtkWindowImpl& w) { return gtk_window_is_active(GTK_WINDOW(w.window_)) != FALSE; });
}

std::optional<bool> GtkWindowImpl::is_minimized() {
  return query<bool>([](GtkWindowImpl& w) { return w.minimized_; });
}

std::optional<bool> GtkWindowImpl::is_maximized() {
  return query<bool>([](GtkWindowImpl& w) { return gtk_window_is_maximized(GTK_WINDOW(w.window_)) != FALSE; });
}

std::optional<double> GtkWindowImpl::scale_factor() {
  return query<double>([](GtkWindowImpl& w) { return double(gtk_widget_get_scale_factor(w.window_)); });
}

std::optional<PhysicalPosition> GtkWindowImpl::outer_position() {
  return query<PhysicalPosition>([](GtkWindowImpl& w) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window_), &x, &y);
    int scale = gtk_widget_get_scale_factor(w.window_);
    return PhysicalPosition{x * scale, y * scale};
  });
}

std::optional<PhysicalSize> GtkWindowImpl::inner_size() {
  return query<PhysicalSize>([](GtkWindowImpl& w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
    int scale = gtk_widget_get_scale_factor(w.window_);
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                        static_cast<uint32_t>(std::max(0, height * scale))};
  });
}

std::optional<std::string> GtkWindowImpl::url() {
  return query<std::string>([](GtkWindowImpl& w) -> std::optional<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view_);
    if (!uri) return std::nullopt;
    return std::string(uri);
  });
}

bool GtkWindowImpl::navigate(const std::string& url) {
  return act([url](GtkWindowImpl& w) {
    if (w.load_unstarted_ || w.next_load_posted_) {
      w.next_load_ = url;
      w.bound_wait();
    } else {
      w.load(url);
    }
    return true;
  });
}

bool GtkWindowImpl::reload() {
  return act([](GtkWindowImpl& w) {
    // A load on its way brings a fresh document anyway.
    if (!w.load_unstarted_ && !w.next_load_posted_) webkit_web_view_reload(w.view_);
    return true;
  });
}

bool GtkWindowImpl::eval(const std::string& script) {
  return act([script](GtkWindowImpl& w) {
    w.evaluate(script);
    return true;
  });
}

// ---- The bridge: main thread ----

void GtkWindowImpl::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// The length of a string the page posted, in UTF-16 units, read without a
// copy: the engine hands it over as a string of its own.
std::optional<size_t> js_string_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  std::optional<size_t> n;
  if (jsc_value_is_number(length)) {
    const double d = jsc_value_to_double(length);
    if (d >= 0 && d <= 1e15) n = static_cast<size_t>(d);
  }
  g_object_unref(length);
  return n;
}

std::string js_string_text(JSCValue* value) {
  gchar* text = jsc_value_to_string(value);
  std::string out(text ? text : "");
  g_free(text);
  return out;
}

// The first `count` UTF-16 units of such a string, as UTF-8; only they are
// copied.
std::string js_string_head(JSCValue* value, size_t count) {
  JSCValue* head = jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                  static_cast<gint>(count), G_TYPE_NONE);
  std::string out = jsc_value_is_string(head) ? js_string_text(head) : std::string();
  g_object_unref(head);
  return out;
}

}  // namespace

// Every frame of the page, however sandboxed, can post to the channel, and
// the engine does not say which one did: a message is judged by its length
// and its head before any of the rest is copied or parsed.
void GtkWindowImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                      gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!self->view_ || !jsc_value_is_string(value)) return;
  const std::optional<size_t> size = js_string_length(value);
  if (!size) return;
  const size_t length = *size;
  const bool whole = length <= kMessageHeadChars;
  std::string head = whole ? js_string_text(value) : js_string_head(value, kMessageHeadChars);
  switch (self->session_.admit(length, head)) {
    case Admission::Read:
      self->handle_message(whole ? head : js_string_text(value));
      break;
    case Admission::Oversized:
      log_line("[shell] 页面发来的消息过长（" + std::to_string(length) + " 字符），已丢弃；本页面此后的不再记录");
      break;
    case Admission::Drop:
      break;
  }
}

void GtkWindowImpl::on_link_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Any frame can post here too; a long message is dropped before it is
  // copied.
  if (!jsc_value_is_string(value) || js_string_length(value).value_or(SIZE_MAX) > kMaxLinkMessageBytes) return;
  std::string message = js_string_text(value);
  // "<token> <url>", from the top document's own script only.
  const std::string prefix = self->link_token_ + " ";
  if (self->link_token_.empty() || message.size() > kMaxLinkMessageBytes || message.rfind(prefix, 0) != 0) return;
  self->followed_link_ = FollowedLink{message.substr(prefix.size()), std::chrono::steady_clock::now()};
}

void GtkWindowImpl::handle_message(const std::string& text) {
  if (!view_) return;
  auto call = session_.receive(text);
  if (!call) return;

  IpcRequest req;
  req.window_label = config_.label;
  req.webview_label = config_.label;
  // The committed document's address, never what the message claims.
  if (!session_.url().empty()) req.url = session_.url();
  req.command = std::move(call->command);
  req.args = std::move(call->args);
  req.raw_payload = call->raw_payload;

  IpcResponder respond = make_responder(call->document, call->id);
  if (!ctx_->ipc) {
    respond(IpcAnswer::failure("no command handler"));
    return;
  }
  if (ctx_->ipc(req, respond) == IpcDisposition::RunFrameworkOp) run_framework_op(req, respond);
}

IpcResponder GtkWindowImpl::make_responder(uint64_t document, uint64_t id) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = ctx_->queue;
  // Always through the queue, even on the main thread, so answers and events
  // reach the page in the order they were given.
  return [used, weak, queue, document, id](IpcAnswer answer) {
    if (used->exchange(true)) return;
    auto boxed = std::make_shared<IpcAnswer>(std::move(answer));
    queue->post([weak, boxed, document, id] {
      if (auto self = weak.lock()) self->deliver_answer(document, id, std::move(*boxed));
    });
  };
}

void GtkWindowImpl::run_framework_op(const IpcRequest& req, const IpcResponder& respond) {
  const Json& args = req.args;
  if (req.command == "plugin:event|listen") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
        args["event"].get_ref<const std::string&>().empty()) {
      respond(IpcAnswer::failure("invalid args: event"));
      return;
    }
    respond(IpcAnswer::success(session_.add_listener(args["event"].get<std::string>())));
  } else if (req.command == "plugin:event|unlisten") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
        !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
      respond(IpcAnswer::failure("invalid args: event, eventId"));
      return;
    }
    session_.remove_listener(args["event"].get<std::string>(), args["eventId"].get<uint64_t>());
    respond(IpcAnswer::success(nullptr));
  } else if (req.command == "plugin:window|start_dragging") {
    if (!window_ || !press_.down) {
      respond(IpcAnswer::failure("no mouse button is down"));
      return;
    }
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button),
                               static_cast<gint>(press_.x_root), static_cast<gint>(press_.y_root),
                               press_.time);
    press_.down = false;
    respond(IpcAnswer::success(nullptr));
  } else {
    respond(IpcAnswer::failure("unknown framework command"));
  }
}

void GtkWindowImpl::deliver_answer(uint64_t document, uint64_t id, IpcAnswer answer) {
  if (!view_) return;
  auto script = session_.answer_script(document, id, std::move(answer), BridgeSession::Clock::now());
  if (script) evaluate(*script);
}

void GtkWindowImpl::deliver_event(const std::string& event, const Json& payload) {
  if (!view_) return;
  if (auto script = session_.event_script(event, payload)) evaluate(*script);
}

// ---- Page loads and policies ----

// How long a load asked for may take to report its start before the next
// one goes out anyway.
constexpr guint kLoadStartBound = 15;

void GtkWindowImpl::load(const std::string& url) {
  ++load_seq_;
  load_unstarted_ = true;
  unstarted_urls_ = {url};
  webkit_web_view_load_uri(view_, url.c_str());
  if (const char* uri = webkit_web_view_get_uri(view_)) unstarted_urls_.emplace_back(uri);
}

// A load that reports nothing at all (seen once in many starts on a
// crowded machine) must not hold the next one for good.
void GtkWindowImpl::bound_wait() {
  if (wait_bounded_ || !load_unstarted_) return;
  wait_bounded_ = true;
  struct Bound {
    std::weak_ptr<GtkWindowImpl> window;
    uint64_t seq;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kLoadStartBound,
      [](gpointer p) -> gboolean {
        auto* b = static_cast<Bound*>(p);
        if (auto self = b->window.lock()) {
          self->wait_bounded_ = false;
          if (self->load_unstarted_ && self->load_seq_ == b->seq) {
            log_line("[shell] 上一个页面迟迟没有开始载入，不再等它");
            self->load_settled();
          } else if (self->next_load_ && self->load_unstarted_) {
            self->bound_wait();  // a later load is the one waited for now
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Bound{weak_from_this(), load_seq_}, [](gpointer p) { delete static_cast<Bound*>(p); });
}

// The load asked for last has started, or will not: the one waiting goes
// out, from the loop rather than inside the engine's signal.
void GtkWindowImpl::load_settled() {
  load_unstarted_ = false;
  if (!next_load_ || next_load_posted_) return;
  next_load_posted_ = true;
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  ctx_->queue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->next_load_posted_ = false;
    std::optional<std::string> next = std::exchange(self->next_load_, std::nullopt);
    if (next && self->view_) self->load(*next);
  });
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      self->provisional_ = true;
      self->start_pending_ = true;
      self->awaiting_probe_start_ = false;
      self->suppress_finish_ = false;
      self->top_redirect_probe_.reset();
      self->failed_load_.reset();
      // A load the page started shows its address only after this signal
      // (then the URI changes, or at the latest the load commits or fails);
      // one asked for natively shows it already.
      const char* uri = webkit_web_view_get_uri(view);
      if (uri && self->session_.url() != uri) self->report_start();
      break;
    }
    case WEBKIT_LOAD_COMMITTED: {
      self->report_start();
      // The old document is gone only now; until here it keeps its bridge.
      self->provisional_ = false;
      const char* uri = webkit_web_view_get_uri(view);
      self->session_.new_document(uri ? uri : "");
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      self->provisional_ = false;
      // A refused outside navigation: nothing started, nothing finished.
      if (std::exchange(self->suppress_finish_, false)) {
        self->load_settled();
        break;
      }
      self->report_start();
      // A failed load finishes too, and by then the view may already name
      // the load that cut it off: what finished is the one that failed.
      const char* uri = webkit_web_view_get_uri(view);
      std::string finished = self->failed_load_ ? *self->failed_load_ : std::string(uri ? uri : "");
      self->failed_load_.reset();
      if (self->config_.hooks.on_page_load) self->config_.hooks.on_page_load(PageLoadEvent::Finished, finished);
      break;
    }
    default:
      break;
  }
}

void GtkWindowImpl::report_start() {
  if (!start_pending_ || !view_) return;
  const char* uri = webkit_web_view_get_uri(view_);
  std::string url = uri ? uri : "";
  // An outside address about to be stopped is no page load.
  if (is_probe(url)) return;
  start_pending_ = false;
  reported_start_ = url;
  if (config_.hooks.on_page_load) config_.hooks.on_page_load(PageLoadEvent::Started, url);
  load_settled();
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                       gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Only the top document's loads fail here: a probe that fails was the top
  // document leaving for an outside address.
  std::optional<std::string> outside;
  if (failing_uri && self->take_probe(failing_uri))
    outside = failing_uri;
  else if (self->top_redirect_probe_)
    outside = std::exchange(self->top_redirect_probe_, std::nullopt);
  if (outside) {
    self->provisional_ = false;
    self->awaiting_probe_start_ = false;
    self->suppress_finish_ = true;
    if (self->start_pending_) {
      self->start_pending_ = false;
    } else if (self->reported_start_ != self->session_.url()) {
      // A redirect showed its address before it was refused: the document
      // that stays is the one that started last.
      self->reported_start_ = self->session_.url();
      if (self->config_.hooks.on_page_load) self->config_.hooks.on_page_load(PageLoadEvent::Started, self->reported_start_);
    }
    if (self->config_.hooks.on_outside_navigation) self->config_.hooks.on_outside_navigation(*outside);
    self->load_settled();
    return TRUE;  // no error page: the page stays as it was
  }
  self->report_start();
  self->load_settled();
  self->provisional_ = false;
  self->failed_load_ = failing_uri ? failing_uri : "";
  // A load cut off by the next one (or stopped) is no failure to show: an
  // error page put up for it late would replace the load that cut it off.
  if (error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
    return TRUE;
  // The address may carry a ticket: only what went wrong is written out.
  if (error)
    log_line(std::string("[shell] 页面没有载入：") + g_quark_to_string(error->domain) + " " + std::to_string(error->code) +
             " " + error->message);
  return FALSE;
}

void GtkWindowImpl::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->view_) return;
  if (self->start_pending_) {
    // The same address again says nothing new; the commit or the failure
    // reports the start.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (uri && self->session_.url() != uri) self->report_start();
    return;
  }
  // During a load the view's URI is the one being loaded, not the document
  // that still sends the messages.
  if (self->provisional_) return;
  if (const char* uri = webkit_web_view_get_uri(self->view_)) self->session_.set_url(uri);
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return self->decide_response(decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (self->config_.hooks.on_new_window) self->config_.hooks.on_new_window(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return self->decide_navigation(decision, action, url);
}

// window.open asks for a view here, without a new-window decision first (a
// link's target=_blank comes as one, and once ignored never reaches here).
GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && self->config_.hooks.on_new_window) self->config_.hooks.on_new_window(uri);
  return nullptr;  // no view: the page's window.open gets null
}

gboolean GtkWindowImpl::decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action,
                                          const std::string& url) {
  awaiting_probe_start_ = false;
  const NavigationVerdict verdict =
      config_.hooks.on_navigation ? config_.hooks.on_navigation(url) : NavigationVerdict::Allow;
  if (verdict == NavigationVerdict::Allow) return FALSE;
  std::optional<FollowedLink> link = std::exchange(followed_link_, std::nullopt);
  if (verdict == NavigationVerdict::RefuseAsOutside && config_.hooks.on_outside_navigation && link && link->url == url &&
      std::chrono::steady_clock::now() - link->at < kFollowedLinkFreshFor) {
    // A link the top document followed: refused before anything starts.
    webkit_policy_decision_ignore(decision);
    refused_before_start(url);
    config_.hooks.on_outside_navigation(url);
    return TRUE;
  }
  // Otherwise the decision does not say which frame is leaving. An outside address
  // goes on to the document filter, which stops it before any request and
  // tells the top document's stop from a frame's; until the filter is in
  // place it is refused like the rest, and no frame can open a tab.
  if (verdict == NavigationVerdict::RefuseAsOutside && filter_ready_ && config_.hooks.on_outside_navigation) {
    probes_.push_back(url);
    if (probes_.size() > kMaxProbes) probes_.pop_front();
    // The top document's redirect shows its address before it is decided.
    const char* current = webkit_web_view_get_uri(view_);
    if (webkit_navigation_action_is_redirect(action) && current && url == current) top_redirect_probe_ = url;
    awaiting_probe_start_ = true;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  refused_before_start(url);
  return TRUE;
}

// A load asked for natively that the policy refuses never starts.
void GtkWindowImpl::refused_before_start(const std::string& url) {
  if (load_unstarted_ && std::find(unstarted_urls_.begin(), unstarted_urls_.end(), url) != unstarted_urls_.end())
    load_settled();
}

gboolean GtkWindowImpl::decide_response(WebKitPolicyDecision* decision) {
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !is_probe(uri)) return FALSE;
  // The filter let an outside document through (it cannot have, but the
  // page must never show): refused here, the top document's refusal comes
  // back as its failed load.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkWindowImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // "Leave this page?" for an outside address that will not load anyway: the
  // page stays, and the address may still go to the browser.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
      !self->awaiting_probe_start_)
    return FALSE;
  webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

bool GtkWindowImpl::is_probe(const std::string& url) const {
  return std::find(probes_.begin(), probes_.end(), url) != probes_.end();
}

bool GtkWindowImpl::take_probe(const std::string& url) {
  auto it = std::find(probes_.begin(), probes_.end(), url);
  if (it == probes_.end()) return false;
  probes_.erase(it);
  return true;
}

void GtkWindowImpl::install_navigation_filter() {
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("qlm-navigation-XXXXXX", &error);
  if (!dir) {
    log_line(std::string("[shell] 建不了跳转过滤，外部链接不会交给浏览器：") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return;
  }
  const std::string rules = navigation_filter_rules(config_.web_origin);
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
  auto* pending = new PendingFilter{weak_from_this(), dir};
  g_free(dir);
  webkit_user_content_filter_store_save(store, "navigation", bytes, nullptr, on_navigation_filter_saved, pending);
  g_bytes_unref(bytes);
  g_object_unref(store);
}

void GtkWindowImpl::on_navigation_filter_saved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingFilter> pending(static_cast<PendingFilter*>(data));
  auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(store, result, &error);
  // The engine keeps the compiled filter open; its file is not needed again.
  remove_dir(pending->dir);
  if (!filter) {
    log_line(std::string("[shell] 建不了跳转过滤，外部链接不会交给浏览器：") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return;
  }
  auto self = pending->window.lock();
  if (self && self->view_) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(self->view_), filter);
    self->filter_ready_ = true;
  }
  webkit_user_content_filter_unref(filter);
}

// ---- Window events ----

gboolean GtkWindowImpl::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->press_ = Press{true, event->button, event->x_root, event->y_root, event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    self->press_.down = false;
  }
  return FALSE;
}

void GtkWindowImpl::fire(WindowEventKind kind, bool* prevent_close) {
  if (!ctx_->window_events) return;
  WindowEvent event{kind, prevent_close};
  ctx_->window_events(*this, event);
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->schedule_geometry_check();
  return FALSE;
}

void GtkWindowImpl::schedule_geometry_check() {
  // Read the geometry after GTK has taken in the configure event, once per
  // burst of events.
  if (geometry_check_posted_) return;
  geometry_check_posted_ = true;
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  ctx_->queue->post([weak] {
    if (auto self = weak.lock()) self->check_geometry();
  });
}

void GtkWindowImpl::check_geometry() {
  geometry_check_posted_ = false;
  if (!window_) return;
  std::pair<int, int> pos, size;
  gtk_window_get_position(GTK_WINDOW(window_), &pos.first, &pos.second);
  gtk_window_get_size(GTK_WINDOW(window_), &size.first, &size.second);
  bool moved = last_position_ != pos;
  bool resized = last_size_ != size;
  last_position_ = pos;
  last_size_ = size;
  if (moved) fire(WindowEventKind::Moved);
  if (resized && window_) fire(WindowEventKind::Resized);
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->minimized_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->fire(WindowEventKind::FocusGained);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->fire(WindowEventKind::FocusLost);
  return FALSE;
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  bool prevent = false;
  static_cast<GtkWindowImpl*>(data)->fire(WindowEventKind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // No load of the old process will report anything more.
  static_cast<GtkWindowImpl*>(data)->load_settled();
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  std::lock_guard<std::mutex> g(self->ctx_->windows_mu);
  auto it = self->ctx_->windows.find(self->config_.label);
  if (it != self->ctx_->windows.end() && it->second.get() == self) self->ctx_->windows.erase(it);
}

// ---- Downloads ----

namespace {

struct DownloadTrack {
  std::weak_ptr<GtkWindowImpl> window;
  std::shared_ptr<MainQueue> queue;
  std::function<std::optional<std::string>(const DownloadRequest&)> on_download;
  std::function<void(const DownloadFinish&)> on_finished;
  std::function<void(uint64_t)> on_progress;
  uint64_t id = 0;
  std::string url;
  bool accepted = false;
  // The path the engine was told to write to; it never picks another.
  std::optional<std::string> path;
  bool reported = false;
};

std::atomic<uint64_t> next_download_id{1};

// Cancels the download on the main thread, if it is still there by then.
std::function<void()> canceller(WebKitDownload* download, std::shared_ptr<MainQueue> queue) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    delete w;
  });
  g_weak_ref_init(weak.get(), download);
  return [weak, queue] {
    queue->post([weak] {
      if (auto* d = static_cast<WebKitDownload*>(g_weak_ref_get(weak.get()))) {
        webkit_download_cancel(d);
        g_object_unref(d);
      }
    });
  };
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  std::optional<std::string> dest;
  if (track->on_download && !track->window.expired())
    dest = track->on_download(
        DownloadRequest{track->id, track->url, suggested ? suggested : "", canceller(download, track->queue)});
  gchar* uri = dest ? g_filename_to_uri(dest->c_str(), nullptr, nullptr) : nullptr;
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The engine then creates the file exclusively and fails the download
  // rather than replace anything at that path.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  track->accepted = true;
  track->path = std::move(dest);
  return TRUE;
}

void report_download(DownloadTrack* track, bool success) {
  // "finished" follows "failed"; a refused download was never the app's.
  if (!track->accepted || track->reported) return;
  track->reported = true;
  const DownloadFinish finish{track->id, track->url, track->path, success};
  if (track->on_finished && !track->window.expired()) track->on_finished(finish);
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  report_download(static_cast<DownloadTrack*>(data), false);
}

void on_download_finished(WebKitDownload*, gpointer data) {
  report_download(static_cast<DownloadTrack*>(data), true);
}

void on_download_received(WebKitDownload*, guint64, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  if (track->accepted && !track->reported && track->on_progress && !track->window.expired())
    track->on_progress(track->id);
}

}  // namespace

void GtkWindowImpl::track_download(WebKitDownload* download) {
  auto* track = new DownloadTrack;
  track->window = weak_from_this();
  track->on_download = config_.hooks.on_download;
  track->on_finished = config_.hooks.on_download_finished;
  track->on_progress = config_.hooks.on_download_progress;
  track->queue = ctx_->queue;
  track->id = next_download_id.fetch_add(1, std::memory_order_relaxed);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  track->url = uri ? uri : "";
  g_object_set_data_full(G_OBJECT(download), "qlm-download", track,
                         [](gpointer p) { delete static_cast<DownloadTrack*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), track);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), track);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), track);
  g_signal_connect(download, "received-data", G_CALLBACK(on_download_received), track);
}

}  // namespace qlm::platform::gtk
