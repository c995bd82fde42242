// Revealing a file: the desktop's file manager selects it (the
// org.freedesktop.FileManager1 interface), or failing that GIO opens its
// folder with the default handler. Every step is asynchronous, so the main
// loop never waits on a file manager that is slow to start; no shell is
// involved anywhere.
#include <gio/gio.h>

#include "platform/gtk/gtk_desktop.h"

namespace qlm::platform::gtk {

namespace {

// A file manager started by D-Bus activation may take a while to answer.
constexpr int kShowItemsTimeoutMs = 10000;

struct Reveal {
  std::string uri;
  std::string folder_uri;
  std::function<void(bool)> done;

  void finish(bool ok) {
    auto fn = std::move(done);
    delete this;
    if (fn) fn(ok);
  }
};

void on_folder_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Reveal*>(data);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
  if (error) g_error_free(error);
  job->finish(ok);
}

void open_folder(Reveal* job) {
  if (job->folder_uri.empty()) return job->finish(false);
  g_app_info_launch_default_for_uri_async(job->folder_uri.c_str(), nullptr, nullptr, on_folder_opened, job);
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Reveal*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (error) {
    g_error_free(error);
    return open_folder(job);
  }
  job->finish(true);
}

void on_reveal_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Reveal*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return open_folder(job);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", job->uri.c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, on_shown, job);
  g_object_unref(bus);
}

std::string file_uri(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

void reveal_in_file_manager(const std::string& path, std::function<void(bool)> done) {
  auto* job = new Reveal{file_uri(path), {}, std::move(done)};
  gchar* folder = g_path_get_dirname(path.c_str());
  job->folder_uri = file_uri(folder);
  g_free(folder);
  if (job->uri.empty()) return job->finish(false);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_reveal_bus, job);
}

}  // namespace qlm::platform::gtk
