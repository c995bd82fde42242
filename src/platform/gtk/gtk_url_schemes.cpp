// Links of the application's schemes through GIO: the user's desktop entry,
// then that entry as the default application of "x-scheme-handler/<scheme>"
// (the user's mimeapps.list), which browsers and xdg-open consult.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "platform/gtk/gtk_desktop.h"
#include "platform/xdg_autostart.h"
#include "platform/xdg_url_scheme.h"

namespace qlm::platform::gtk {

namespace {

// GIO keeps a picture of the desktop entries that follows the directories
// through file monitors: an entry written a moment ago may take that long
// to be seen.
constexpr int kLookups = 15;
constexpr std::chrono::milliseconds kLookupPause{200};

bool is_default_for(const std::string& type) {
  GAppInfo* current = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (!current) return false;
  const bool ours = g_strcmp0(g_app_info_get_id(current), kDesktopEntryName) == 0;
  g_object_unref(current);
  return ours;
}

class GioUrlSchemes : public UrlSchemes {
 public:
  Result<bool> register_schemes(const std::vector<std::string>& schemes) override {
    const std::string real = XdgAutostart::current_executable();
    // Where a package's entry exists, it takes the links: a user entry would
    // hide it from the menu.
    if (const auto kind = entry_kind_for(real, system_data_dirs())) {
      auto installed = install_url_scheme_entry(default_data_home(), XdgAutostart::launch_path(real), schemes, *kind);
      if (!installed.ok()) return installed;
    }
    GDesktopAppInfo* entry = nullptr;
    for (int i = 0; i < kLookups && !(entry = g_desktop_app_info_new(kDesktopEntryName)); ++i)
      std::this_thread::sleep_for(kLookupPause);
    if (!entry) return Result<bool>::failure(std::string("桌面没有认出 ") + kDesktopEntryName);
    Result<bool> result = Result<bool>::success(true);
    for (const auto& scheme : schemes) {
      const std::string type = "x-scheme-handler/" + scheme;
      if (is_default_for(type)) continue;
      GError* error = nullptr;
      if (!g_app_info_set_as_default_for_type(G_APP_INFO(entry), type.c_str(), &error)) {
        result = Result<bool>::failure(type + ": " + (error ? error->message : "?"));
        if (error) g_error_free(error);
        break;
      }
    }
    g_object_unref(entry);
    return result;
  }
};

}  // namespace

std::unique_ptr<UrlSchemes> make_gio_url_schemes() { return std::make_unique<GioUrlSchemes>(); }

}  // namespace qlm::platform::gtk
