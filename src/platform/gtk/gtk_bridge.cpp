// The native half of a window's page bridge: messages from the page, the
// answers and events that go back, and the framework operations the
// platform performs itself.
#include <atomic>
#include <optional>

#include "base/log.h"
#include "platform/gtk/gtk_internal.h"
#include "qlm_bridge_js.h"

namespace qlm::platform::gtk {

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

namespace {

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

void GtkWindowImpl::connect_bridge(WebKitUserContentManager* content) {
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
}

void GtkWindowImpl::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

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
}  // namespace qlm::platform::gtk
