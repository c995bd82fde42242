// Revealing a file through the GTK backend on a private session bus
// (dbus-run-session): a stand-in file manager receives ShowItems with the
// file's URI; without one, the folder goes to the default handler of
// folders, here this program itself ("--record FILE URI"); with neither the
// answer is a failure. "--no-handler" runs only that last case.
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/wait.h"
#include "checks.h"
#include "platform/gtk/gtk_desktop.h"

namespace fs = std::filesystem;
using qlm::test::check;
using qlm::test::failures;
using qlm::test::read_text;

namespace {

// Runs the default context until `done` or the tests' limit.
bool spin_until(const std::function<bool()>& done) {
  // wait_until polls this lambda every 2 ms up to kWaitLimit, and each poll runs at most one
  // non-blocking pass of the default context, so D-Bus replies and bus-name callbacks are
  // dispatched on this thread between checks.
  return qlm::test::wait_until(
      [&] {
        if (done()) return true;
        g_main_context_iteration(nullptr, FALSE);
        return false;
      },
      qlm::test::kWaitLimit, std::chrono::milliseconds(2));
}

// An empty result means the callback did not run within the limit; otherwise it holds the
// backend's ok flag.
std::optional<bool> reveal(const std::string& path) {
  std::optional<bool> result;
  qlm::platform::gtk::reveal_in_file_manager(path, [&result](bool ok) { result = ok; });
  spin_until([&] { return result.has_value(); });
  return result;
}

// The stand-in file manager.
struct FileManager {
  // URIs from every ShowItems call, appended in order; the test later checks that only one
  // arrived.
  std::vector<std::string> uris;
  std::string startup_id;
  guint owner = 0;
  // Set by the name-acquired callback; own() spins until it turns true.
  bool owned = false;
  GDBusNodeInfo* node = nullptr;
};

// Only ShowItems is answered; any other method gets an UnknownMethod error.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* fm = static_cast<FileManager*>(data);
  if (g_strcmp0(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* startup = nullptr;
  // "&s" borrows the startup id from params, so it is copied into fm before the call returns; the
  // array iterator is owned here and freed below.
  g_variant_get(params, "(as&s)", &iter, &startup);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(iter, "&s", &uri)) fm->uris.push_back(uri);
  g_variant_iter_free(iter);
  fm->startup_id = startup;
  // ShowItems declares no out arguments, so the reply is empty.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {}};

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

void own(FileManager& fm) {
  // Kept in fm so that interfaces[0] stays valid while the object is registered; it is released at
  // the end of main.
  fm.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The object is registered in the bus-acquired callback, which GDBus runs before name-acquired,
  // so it exists by the time `owned` turns true.
  fm.owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* fm = static_cast<FileManager*>(data);
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", fm->node->interfaces[0], &kVtable,
                                          fm, nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FileManager*>(data)->owned = true; },
      nullptr, &fm, nullptr);
  // The result is ignored: if the name is never acquired, the ShowItems checks that follow fail
  // instead.
  spin_until([&] { return fm.owned; });
}

// Only this program's own handler of folders is known.
void use_own_folder_handler(const fs::path& root, const char* self, bool with_handler) {
  // Private XDG directories, so only the entry written here can handle folders; without it there
  // is no handler at all.
  const fs::path data = root / "data";
  fs::create_directories(data / "applications");
  fs::create_directories(root / "config");
  if (with_handler) {
    std::ofstream(data / "applications" / "qlm-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folders\nMimeType=inode/directory;\n"
        << "Exec=\"" << self << "\" --record \"" << (root / "opened.txt").string() << "\" %u\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=qlm-test-folders.desktop\n";
  }
  setenv("XDG_DATA_DIRS", data.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data-home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "config-dirs").c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Run by the folder handler: it writes its one argument, with no newline, and exits.
  if (argc == 4 && std::string(argv[1]) == "--record") {
    std::ofstream(argv[2]) << argv[3];
    return 0;
  }
  const bool no_handler = argc == 2 && std::string(argv[1]) == "--no-handler";
  if (!getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run me under dbus-run-session\n");
    return 2;
  }
  char tmpl[] = "/tmp/qlm-reveal-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  // Exec needs an absolute path to this executable.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  use_own_folder_handler(root, self.c_str(), !no_handler);
  // Non-ASCII characters, a space and '#' make the URI need escaping.
  const fs::path folder = root / "导出 #1";
  fs::create_directories(folder);
  const fs::path file = folder / "名单 2024.zip";
  std::ofstream(file) << "PK";
  // GLib's own URIs for these paths, which the checks compare against.
  gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);

  if (no_handler) {
    check(reveal(file.string()) == std::optional<bool>(false), "neither file manager nor handler: a failure");
  } else {
    FileManager fm;
    own(fm);
    check(reveal(file.string()) == std::optional<bool>(true), "the file manager took the file");
    check(fm.uris == std::vector<std::string>{file_uri}, "ShowItems got the file's URI");
    // The empty test keeps [0] in range; the equality check above already reports that case.
    check(fm.uris.empty() || fm.uris[0].find(' ') == std::string::npos, "the URI is escaped");
    check(fm.startup_id.empty(), "no startup id");

    // Gone from the bus before the next call.
    bool vanished = false;
    const guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, &vanished, nullptr);
    g_bus_unown_name(fm.owner);
    check(spin_until([&] { return vanished; }), "the stand-in file manager left the bus");
    g_bus_unwatch_name(watch);
    check(reveal(file.string()) == std::optional<bool>(true), "without a file manager the folder opens");
    // The handler is a separate process, so this waits until it has written the argument.
    spin_until([&] { return fs::exists(root / "opened.txt") && !read_text(root / "opened.txt").empty(); });
    // GIO hands a local folder to a handler as its path.
    const std::string opened = read_text(root / "opened.txt");
    check(opened == folder.string() || opened == folder_uri, "the folder's handler got the folder, not " + opened);
    // The second reveal must not have reached ShowItems.
    check(fm.uris.size() == 1, "the stand-in file manager was not asked again");
    g_dbus_node_info_unref(fm.node);
  }

  g_free(file_uri);
  g_free(folder_uri);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing and changing the exit code.
  fs::remove_all(root, ec);
  if (failures == 0) std::printf("PASS\n");
  return failures == 0 ? 0 : 1;
}
