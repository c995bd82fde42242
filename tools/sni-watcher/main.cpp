// qlm-sni-watcher: a stand-in for the desktop's StatusNotifierWatcher on the
// session bus. It waits for one item to register, prints what a host would
// show of it as one JSON line (title, tooltip, icon, menu from dbusmenu's
// GetLayout), clicks menu items and activates the item as asked, and exits.
//
//   qlm-sni-watcher [--timeout S] [--wait-tooltip TEXT] [--click LABEL]... [--activate]
//
// Prints "watching" once it owns the watcher's name. Exit code 0 when done,
// 1 on timeout or a failed call, 2 for bad arguments.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Introspection data for the watcher object; main registers its first interface, and on_method and
// on_property answer for it.
constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";

// Parsed command line: timeout in seconds, an empty wait_tooltip meaning no wait, menu labels
// clicked in the given order, and whether to call Activate.
struct Options {
  int timeout = 30;
  std::string wait_tooltip;
  std::vector<std::string> clicks;
  bool activate = false;
};

// State shared by all callbacks through the user-data pointer; it lives in main for the whole
// loop.
struct Watcher {
  Options opt;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::string service;  // bus name of the item
  // Kept when an item registers with a bus name; replaced when it registers with an object path.
  std::string path = "/StatusNotifierItem";
  // Set by the first registration so later ones do not start a second inspection.
  bool inspecting = false;
  guint tooltip_sub = 0;
  int exit_code = 1;
};

// Every exit from the main loop goes through here: the message, if any, goes to stderr, and the
// code becomes main's return value.
void finish(Watcher& w, int code, const std::string& message = {}) {
  if (!message.empty()) std::fprintf(stderr, "qlm-sni-watcher: %s\n", message.c_str());
  w.exit_code = code;
  g_main_loop_quit(w.loop);
}

// Blocking call with a 5-second timeout. On failure it returns null and sets error to the method
// name plus the D-Bus message; on success error is left as it was. A null reply_type skips the
// reply type check.
GVariant* call(Watcher& w, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply_type, std::string& error) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(w.bus, dest, path, iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) {
    error = std::string(method) + ": " + (err ? err->message : "failed");
    if (err) g_error_free(err);
  }
  return reply;
}

// Reads one StatusNotifierItem property through Properties.Get and unwraps the (v) reply; the
// caller owns and must unref the returned value.
GVariant* item_property(Watcher& w, const char* name, std::string& error) {
  GVariant* reply = call(w, w.service.c_str(), w.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", error);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// ToolTip is (sa(iiay)ss): icon name, pixmaps, title, description, so child 2 is the title.
// Returns empty with error set when the read fails.
std::string tooltip_text(Watcher& w, std::string& error) {
  GVariant* tip = item_property(w, "ToolTip", error);
  if (!tip) return {};
  const gchar* title = nullptr;
  g_variant_get_child(tip, 2, "&s", &title);
  std::string out = title ? title : "";
  g_variant_unref(tip);
  return out;
}

// Only the root's direct children are listed; their submenus are not descended. Each entry starts
// from defaults (standard, empty label, enabled, no toggle, state -1) that the item's properties
// override when present with the expected type.
Json menu_entries(GVariant* layout) {
  // layout: (ia{sv}av); its children are variants holding the same shape.
  Json out = Json::array();
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    Json entry = {{"id", id}, {"type", "standard"}, {"label", ""}, {"enabled", true},
                  {"toggle_type", ""}, {"toggle_state", -1}};
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, props);
    // &s borrows the key, but each value is a new reference and is released at the end of each
    // pass.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      std::string k = key;
      // A key with the wrong type keeps its default; hyphenated keys are renamed with underscores
      // to match the output.
      if (k == "type" || k == "label" || k == "toggle-type") {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
          entry[k == "toggle-type" ? "toggle_type" : k] = g_variant_get_string(value, nullptr);
      } else if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        entry["enabled"] = bool(g_variant_get_boolean(value));
      } else if (k == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
        entry["toggle_state"] = g_variant_get_int32(value);
      }
      g_variant_unref(value);
    }
    out.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  return out;
}

void inspect(Watcher& w);

// The signal's arguments are ignored; inspect reads ToolTip afresh.
void on_tooltip_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
  inspect(*static_cast<Watcher*>(data));
}

// Runs once the item has registered, and again on each NewToolTip while waiting for a tooltip. It
// prints one JSON line, performs the clicks and activation, and ends the loop; any failed read or
// call ends it with code 1.
void inspect(Watcher& w) {
  std::string error;
  if (!w.opt.wait_tooltip.empty()) {
    // Subscribes before the first read, so a tooltip change between the read and the subscription
    // is not missed.
    if (!w.tooltip_sub)
      w.tooltip_sub = g_dbus_connection_signal_subscribe(w.bus, w.service.c_str(), "org.kde.StatusNotifierItem",
                                                         "NewToolTip", w.path.c_str(), nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_tooltip_changed, &w, nullptr);
    std::string tip = tooltip_text(w, error);
    if (!error.empty()) return finish(w, 1, error);
    // On a mismatch the loop keeps running; the overall timeout ends it if the text never arrives.
    if (tip != w.opt.wait_tooltip) return;  // the next NewToolTip looks again
  }

  Json out = {{"service", w.service}};
  for (const char* name : {"Id", "Title", "Status", "Category"}) {
    GVariant* v = item_property(w, name, error);
    if (!v) return finish(w, 1, error);
    out[name] = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
  }
  out["ToolTip"] = tooltip_text(w, error);
  GVariant* is_menu = item_property(w, "ItemIsMenu", error);
  if (!is_menu) return finish(w, 1, error);
  out["ItemIsMenu"] = bool(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  GVariant* pixmaps = item_property(w, "IconPixmap", error);
  if (!pixmaps) return finish(w, 1, error);
  Json icons = Json::array();
  // IconPixmap is a(iiay); each pixmap is reported by size, byte count and its first four bytes,
  // the first pixel in ARGB order. A 16x16 icon gives 1024 bytes.
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    GVariant* pm = g_variant_get_child_value(pixmaps, i);
    gint32 width = 0, height = 0;
    g_variant_get_child(pm, 0, "i", &width);
    g_variant_get_child(pm, 1, "i", &height);
    GVariant* bytes = g_variant_get_child_value(pm, 2);
    gsize n = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    Json first = Json::array();
    for (gsize k = 0; k < 4 && k < n; ++k) first.push_back(data[k]);
    icons.push_back({{"width", width}, {"height", height}, {"bytes", n}, {"first_argb", first}});
    g_variant_unref(bytes);
    g_variant_unref(pm);
  }
  g_variant_unref(pixmaps);
  out["IconPixmap"] = icons;

  GVariant* menu_path = item_property(w, "Menu", error);
  if (!menu_path) return finish(w, 1, error);
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  out["Menu"] = menu;
  // GetLayout from parent 0 (the root) with depth -1 and an empty property list asks for the whole
  // tree with all properties; the reply is (revision, layout), so child 1 is the root.
  GVariant* layout = call(w, w.service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", error);
  if (!layout) return finish(w, 1, error);
  GVariant* root = g_variant_get_child_value(layout, 1);
  Json entries = menu_entries(root);
  g_variant_unref(root);
  g_variant_unref(layout);
  out["menu"] = entries;
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);

  // Clicks run in command-line order after the line is printed. Only top-level entries are
  // searched, and if two share a label the last one is clicked.
  for (const auto& label : w.opt.clicks) {
    const Json* target = nullptr;
    for (const auto& e : entries)
      if (e["label"] == label) target = &e;
    if (!target) return finish(w, 1, "no menu item " + label);
    // Event arguments: the entry id, "clicked", an int32 0 as data, and timestamp 0.
    GVariant* r = call(w, w.service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", (*target)["id"].get<int>(), "clicked", g_variant_new_int32(0), 0u),
                       nullptr, error);
    if (!r) return finish(w, 1, error);
    g_variant_unref(r);
  }
  if (w.opt.activate) {
    GVariant* r = call(w, w.service.c_str(), w.path.c_str(), "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0), nullptr, error);
    if (!r) return finish(w, 1, error);
    g_variant_unref(r);
  }
  std::printf("done\n");
  std::fflush(stdout);
  finish(w, 0);
}

// RegisterStatusNotifierHost and any other method get an empty success reply.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") != 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  // An item may register an object path instead of a bus name; then the sender's unique name is
  // the service and the argument is the path, so "/MyItem" sent from :1.42 gives service :1.42 at
  // /MyItem.
  if (service[0] == '/') {
    w.service = sender;
    w.path = service;
  } else {
    w.service = service;
  }
  // The reply goes out first and inspection starts from an idle callback, so this handler returns
  // before the blocking property calls begin; later registrations only update service and path.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (w.inspecting) return;
  w.inspecting = true;
  g_idle_add([](gpointer p) -> gboolean {
    inspect(*static_cast<Watcher*>(p));
    return G_SOURCE_REMOVE;
  }, &w);
}

// RegisteredStatusNotifierItems lists the one registered item, or nothing before registration; the
// host always reads as registered, and ProtocolVersion, the only other property, reads 0.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto& w = *static_cast<Watcher*>(data);
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    const gchar* items[] = {w.service.c_str(), nullptr};
    return g_variant_new_strv(w.service.empty() ? nullptr : items, w.service.empty() ? 0 : 1);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

}  // namespace

int main(int argc, char** argv) {
  Watcher w;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Value options need a following argument; a trailing --timeout or any unknown option falls to
    // the usage message and exit code 2.
    bool has_value = i + 1 < argc;
    if (a == "--timeout" && has_value) {
      w.opt.timeout = std::atoi(argv[++i]);
    } else if (a == "--wait-tooltip" && has_value) {
      w.opt.wait_tooltip = argv[++i];
    } else if (a == "--click" && has_value) {
      w.opt.clicks.push_back(argv[++i]);
    } else if (a == "--activate") {
      w.opt.activate = true;
    } else {
      std::fprintf(stderr, "usage: qlm-sni-watcher [--timeout S] [--wait-tooltip TEXT] [--click LABEL]... [--activate]\n");
      return 2;
    }
  }
  GError* err = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!w.bus) {
    std::fprintf(stderr, "qlm-sni-watcher: %s\n", err ? err->message : "no session bus");
    return 1;
  }
  w.loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // No set_property handler, so every property is read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  g_dbus_connection_register_object(w.bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &w, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
  // DO_NOT_QUEUE means that if another watcher already owns the name, this one fails at once
  // through the lost-name handler and exits with code 1.
  g_bus_own_name_on_connection(
      w.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("watching\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        finish(*static_cast<Watcher*>(data), 1, "could not own org.kde.StatusNotifierWatcher");
      },
      &w, nullptr);
  // One deadline covers waiting for registration and for the tooltip; it ends the loop with code 1
  // unless finish has already stopped it.
  g_timeout_add_seconds(guint(w.opt.timeout), [](gpointer data) -> gboolean {
    finish(*static_cast<Watcher*>(data), 1, "timed out");
    return G_SOURCE_REMOVE;
  }, &w);
  g_main_loop_run(w.loop);
  g_main_loop_unref(w.loop);
  return w.exit_code;
}
