// Page loads of a window and its navigation policy: loads asked for go out
// one after another, every navigation is put to the window's hook, a link
// the top document follows is announced by a top-frame script, and other
// outside navigations meet a content filter compiled for the window.
#include <glib/gstdio.h>

#include <optional>

#include "base/log.h"
#include "base/random.h"
#include "platform/gtk/gtk_internal.h"
#include "qlm_link_announce_js.h"

namespace qlm::platform::gtk {

namespace {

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

// ---- Page loads ----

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

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // No load of the old process will report anything more.
  static_cast<GtkWindowImpl*>(data)->load_settled();
}

// ---- Navigation policy ----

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

// ---- Outside navigations: followed links and the content filter ----

void GtkWindowImpl::guard_outside_navigation(WebKitUserContentManager* content) {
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

}  // namespace qlm::platform::gtk
