// One GTK window with its webview: building it, the window operations (any
// thread) and the window's own events. The page bridge, page loads with the
// navigation policy, and downloads have files of their own.
#include <cmath>
#include <optional>

#include "platform/gtk/gtk_internal.h"

namespace qlm::platform::gtk {

// Injected into the top frame only, at document start, before the page's own scripts run; no allow
// or block lists apply.
WebKitUserScript* top_frame_script(const char* source) {
  return webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

namespace {

// Heap data of one accelerator closure; the hook is copied from the config, so the closure holds
// no pointer to the window.
struct AcceleratorTarget {
  std::function<void(const std::string&)> hook;
  std::string id;
};

gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* target = static_cast<AcceleratorTarget*>(data);
  if (target->hook) target->hook(target->id);
  // TRUE marks the key as handled, so it does not reach the webview.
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
    // An accelerator that fails to convert or to parse leaves key at 0 and is skipped without a
    // report.
    if (key == 0) continue;
    // The closure owns its target; the finalize notify deletes it when the group drops the
    // closure.
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), new AcceleratorTarget{config.hooks.on_accelerator, a.id},
                                       [](gpointer data, GClosure*) { delete static_cast<AcceleratorTarget*>(data); });
    gtk_accel_group_connect(group, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
  // The window now references the group, so ours can go.
  gtk_window_add_accel_group(window, group);
  g_object_unref(group);
}

// A page with a scheme loads as given; a bare name goes under the asset origin, so "index.html"
// becomes kAssetOrigin followed by "/index.html".
std::string page_uri(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  return std::string(kAssetOrigin) + "/" + page;
}

}  // namespace

// Stores context and config only; no GTK object exists until build runs on the main thread.
GtkWindowImpl::GtkWindowImpl(std::shared_ptr<Context> ctx, WindowConfig config)
    : ctx_(std::move(ctx)), config_(std::move(config)) {}

// The content manager gets the bridge and scripts before the view is made, because the view takes
// it at construction; all signals are connected before the first load, and the window is shown
// last, with size, position and accelerators already set.
void GtkWindowImpl::build(WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_bridge(content);
  for (const auto& source : config_.init_scripts) {
    WebKitUserScript* script = top_frame_script(source.c_str());
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (config_.hooks.on_outside_navigation) guard_outside_navigation(content);

  WebKitSettings* settings = webkit_settings_new();
  // A page restored from the back-forward cache would come back without a
  // fresh hello, so its bridge could no longer bind.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!config_.user_agent.empty()) webkit_settings_set_user_agent(settings, config_.user_agent.c_str());
  // Software GL composites every layer on the CPU on each frame: the
  // panel's pages took up to 1.6 times the CPU and 1.7 times the memory of
  // drawing them directly.
  if (ctx_->software_gl) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The view keeps its own references to the content manager and settings, so ours are dropped
  // right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  // Config sizes are doubles rounded to the nearest pixel: 799.6 becomes 800.
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(config_.width)),
                              static_cast<int>(std::lround(config_.height)));
  // Only a minimum is hinted; a zero on one axis gives a minimum of 0 on that axis.
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(config_.min_width));
    hints.min_height = static_cast<int>(std::lround(config_.min_height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // An explicit position wins over centring.
  if (config_.position) {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(config_.position->first)),
                    static_cast<int>(std::lround(config_.position->second)));
  } else if (config_.center) {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  add_accelerators(GTK_WINDOW(window_), config_);

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  // The TLS handler gets the shared context rather than this window.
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

  // Maximising before the first show lets the window map already maximised.
  if (config_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  load(page_uri(config_.page));
  if (config_.visible) gtk_widget_show(window_);
}

// ---- Window operations: any thread ----

template <typename T, typename F>
std::optional<T> GtkWindowImpl::query(F fn) {
  // self keeps the object alive through the call. nullopt comes when the loop has ended, the
  // window is destroyed, or fn itself gives none, as url does.
  auto self = shared_from_this();
  auto r = ctx_->call([self, fn]() -> std::optional<T> {
    if (!self->window_) return std::nullopt;
    return fn(*self);
  });
  return r ? *r : std::nullopt;
}

bool GtkWindowImpl::act(std::function<bool(GtkWindowImpl&)> fn) {
  auto self = shared_from_this();
  // false when the loop has ended or the window is destroyed; otherwise fn's own answer.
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

// Taken from minimized_, which on_window_state keeps up to date, rather than asked of GTK.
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
    // GTK gives logical pixels; scaling by the integer factor gives physical ones, so (100, 50) at
    // scale 2 becomes (200, 100).
    return PhysicalPosition{x * scale, y * scale};
  });
}

std::optional<PhysicalSize> GtkWindowImpl::inner_size() {
  return query<PhysicalSize>([](GtkWindowImpl& w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
    int scale = gtk_widget_get_scale_factor(w.window_);
    // The max with 0 keeps a negative product from wrapping when cast to unsigned.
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
    // While a load has not started or a next load is already posted, the url is kept as
    // next_load_, replacing any earlier one, instead of loading now.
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
    // true means only that the script was handed to evaluate on the main thread, not that it ran.
    w.evaluate(script);
    return true;
  });
}
// ---- Window events ----

gboolean GtkWindowImpl::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    // Records the press with root coordinates and the event time; a release only clears down.
    self->press_ = Press{true, event->button, event->x_root, event->y_root, event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    self->press_.down = false;
  }
  // FALSE lets the webview handle the click as well.
  return FALSE;
}

void GtkWindowImpl::fire(WindowEventKind kind, bool* prevent_close) {
  if (!ctx_->window_events) return;
  // prevent_close is non-null only for CloseRequested, where a listener may set it.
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
  // The flag folds a burst of configure events into one posted check, and check_geometry clears
  // it; the weak_ptr drops the check if the window object is gone.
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
  // Only real changes fire: a configure event that neither moves nor resizes fires nothing.
  bool moved = last_position_ != pos;
  bool resized = last_size_ != size;
  last_position_ = pos;
  last_size_ = size;
  if (moved) fire(WindowEventKind::Moved);
  // A Moved listener that destroys the window clears window_ in on_destroy, so Resized is then
  // skipped.
  if (resized && window_) fire(WindowEventKind::Resized);
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Every state event overwrites minimized_ from the iconified bit of the new state.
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
  // TRUE stops GTK's default handling, which would destroy the window, so a listener setting
  // prevent keeps it open.
  return prevent ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // With both pointers cleared, every later query and act finds no window.
  self->window_ = nullptr;
  self->view_ = nullptr;
  std::lock_guard<std::mutex> g(self->ctx_->windows_mu);
  auto it = self->ctx_->windows.find(self->config_.label);
  // The entry is erased only when it is still this object, so a newer window registered under the
  // same label stays; windows_mu guards the registry, which other threads also use.
  if (it != self->ctx_->windows.end() && it->second.get() == self) self->ctx_->windows.erase(it);
}
}  // namespace qlm::platform::gtk
