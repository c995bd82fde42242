// The launcher's count: the com.canonical.Unity.LauncherEntry "Update"
// signal on the session bus, which docks and panels that show counts listen
// for (matching the application by its desktop entry). Where nobody listens
// the signal goes nowhere. The bus is reached asynchronously, so the main
// loop never waits for it.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/gtk/gtk_desktop.h"

namespace qlm::platform::gtk {

namespace {

constexpr const char* kObjectPath = "/com/quillmarsh/helper/LauncherEntry";

// Main thread only.
struct Launcher {
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  std::optional<uint32_t> wanted;  // the count to send once the bus is there
};

Launcher& launcher() {
  static Launcher l;
  return l;
}

void send(GDBusConnection* bus, uint32_t count) {
  const std::string app_uri = std::string("application://") + kDesktopEntryName;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  Launcher& l = launcher();
  l.connecting = false;
  GError* error = nullptr;
  l.bus = g_bus_get_finish(result, &error);
  // Without a session bus there is nobody to tell; a later count tries again.
  if (error) g_error_free(error);
  if (l.bus && l.wanted) send(l.bus, *l.wanted);
  l.wanted.reset();
}

}  // namespace

void set_launcher_count(uint32_t count) {
  Launcher& l = launcher();
  if (l.bus) return send(l.bus, count);
  l.wanted = count;
  if (l.connecting) return;
  l.connecting = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace qlm::platform::gtk
