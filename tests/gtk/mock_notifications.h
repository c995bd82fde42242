// The desktop's notification server as python3-dbusmock's notification
// template on the test's private session bus, which starts it on the first
// call to org.freedesktop.Notifications (see tests/console.cmake).
// Reads the Notify calls it recorded and clicks a notification through the
// mock's own interface.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

class MockNotifications {
  // Argument `i` of a recorded call, unboxed and read by `read`.
  template <class F>
  static auto arg(GVariant* args, gsize i, F read) {
    GVariant* boxed = g_variant_get_child_value(args, i);
    GVariant* v = g_variant_get_variant(boxed);
    auto out = read(v);
    g_variant_unref(v);
    g_variant_unref(boxed);
    return out;
  }

 public:
  struct Shown {
    guint32 id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, …
  };

  MockNotifications() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
  ~MockNotifications() {
    if (bus_) g_object_unref(bus_);
  }
  MockNotifications(const MockNotifications&) = delete;
  MockNotifications& operator=(const MockNotifications&) = delete;

  // Every notification shown so far, oldest first. The template gives each
  // new one (replaces_id 0) the next id from 1.
  std::vector<Shown> shown() {
    std::vector<Shown> out;
    GVariant* reply = call("GetMethodCalls", g_variant_new("(s)", "Notify"));
    if (!reply) return out;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    guint32 next_id = 1;
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* entry = g_variant_get_child_value(calls, i);
      GVariant* args = g_variant_get_child_value(entry, 1);
      if (g_variant_n_children(args) >= 6) {
        Shown s;
        const guint32 replaces = arg(args, 1, [](GVariant* v) { return g_variant_get_uint32(v); });
        s.id = replaces ? replaces : next_id++;
        s.summary = arg(args, 3, [](GVariant* v) { return std::string(g_variant_get_string(v, nullptr)); });
        s.body = arg(args, 4, [](GVariant* v) { return std::string(g_variant_get_string(v, nullptr)); });
        s.actions = arg(args, 5, [](GVariant* v) {
          std::vector<std::string> a;
          for (gsize k = 0; k < g_variant_n_children(v); ++k) {
            GVariant* item = g_variant_get_child_value(v, k);
            a.emplace_back(g_variant_get_string(item, nullptr));
            g_variant_unref(item);
          }
          return a;
        });
        out.push_back(std::move(s));
      }
      g_variant_unref(args);
      g_variant_unref(entry);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
    return out;
  }

  // The user clicks notification `id`: its default action, then it closes,
  // as desktop servers do.
  bool click(guint32 id) {
    return emit("ActionInvoked", "us", {g_variant_new_uint32(id), g_variant_new_string("default")}) &&
           emit("NotificationClosed", "uu", {g_variant_new_uint32(id), g_variant_new_uint32(2)});
  }

 private:
  GVariant* call(const char* method, GVariant* params) {
    if (!bus_) {
      g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.DBus.Mock", method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
  }
  bool emit(const char* name, const char* signature, std::vector<GVariant*> values) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    for (GVariant* v : values) g_variant_builder_add(&b, "v", v);
    GVariant* reply =
        call("EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", name, signature, &b));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  GDBusConnection* bus_ = nullptr;
};
