// A stand-in org.freedesktop.Notifications on the test's session bus: it
// records each Notify as "notify <summary>|<body>" (and "actions <id>
// <key>,<label>,…" when it carries actions), reads markup in bodies while
// `markup` is set, and clicks a notification on request.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// The constructor registers the object and asks for the name. "notifications up" is recorded only
// once the name is owned. Notify calls then record entries through record_, and click emits the
// two signals a desktop server sends.
class NotificationServer {
 public:
  // Without a session bus nothing is registered and "notifications up" is never recorded, so
  // callers waiting for it time out.
  explicit NotificationServer(std::function<void(const std::string&)> record) : record_(std::move(record)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    // `this` is the user data, so the server must stay alive until the destructor unregisters the
    // object.
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name-acquired callback is the point at which clients can reach the server.
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          [](GDBusConnection*, const gchar*, gpointer self) {
                                            static_cast<NotificationServer*>(self)->record_("notifications up");
                                          },
                                          nullptr, this, nullptr);
  }
  ~NotificationServer() {
    // Releases the name, then the object, then the connection reference taken in the constructor.
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) g_object_unref(bus_);
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Atomic because on_method reads it on the bus's dispatch thread while the test thread changes
  // it.
  std::atomic<bool> markup{true};

  // The id given to the latest notification (0 before the first).
  guint32 last_id() {
    std::lock_guard<std::mutex> g(mu_);
    // next_id_ starts at 1, so this returns 0 until the first Notify.
    return next_id_ - 1;
  }

  // The user clicks notification `id`: its default action, then it closes,
  // as desktop servers do.
  void click(guint32 id) {
    // The first signal carries the id and the "default" action key; in the second, reason 2 means
    // the user closed the notification.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 </interface>
</node>)xml";

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
      // "body-markup" is offered only while markup is set; clients decide on escaping from this
      // list.
      const gchar* with[] = {"body", "body-markup", "actions", nullptr};
      const gchar* without[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", self->markup ? with : without));
    } else if (m == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // "&s" borrows the strings from params without copying; they stay valid while params is
      // alive.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      GVariant* actions = g_variant_get_child_value(params, 5);
      std::string listed;
      for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
        const gchar* a = nullptr;
        g_variant_get_child(actions, i, "&s", &a);
        // Actions come flattened as key,label pairs, for example "default,打开".
        listed += (i ? "," : "") + std::string(a);
      }
      g_variant_unref(actions);
      guint32 id;
      {
        std::lock_guard<std::mutex> g(self->mu_);
        // Ids are taken under mu_ because last_id reads them from other threads. replaces_id is
        // ignored, so every Notify gets a fresh id.
        id = self->next_id_++;
      }
      // The body is recorded exactly as received, so the test's escaping checks compare what was
      // sent.
      self->record_(std::string("notify ") + summary + "|" + body);
      if (!listed.empty()) self->record_("actions " + std::to_string(id) + " " + listed);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "qlm", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::function<void(const std::string&)> record_;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  std::mutex mu_;
  guint32 next_id_ = 1;
};
