/*
 * Answers the local window's settings commands from the settings store and the login item.
 * set_autostart saves the choice in the store, which writes the file, before changing the login
 * item, then reports the item's state as read back; set_update_channel validates and saves the
 * channel; shell_info reports the version, the platform, the login item's current state and the
 * saved channel. All three run inline, need the local window grant, and capture the store and
 * autostart by reference, so both must outlive the returned commands.
 */
#include "settings/commands.h"

#include "base/log.h"
#include "settings/settings.h"

namespace qlm::settings {

namespace {

platform::Json shell_info(const SettingsStore& store, platform::Autostart& autostart, const std::string& version) {
  // The login item as it is now, which the user may have removed elsewhere.
  const auto in_place = autostart.is_enabled();
  platform::Json info;
  info["version"] = version;
  info["os"] = "linux";
  // A failed read of the login item reports false rather than an error.
  info["autostart"] = in_place.ok() && *in_place.value;
  info["update_channel"] = store.copy().update_channel;
  return info;
}

platform::IpcAnswer set_autostart(SettingsStore& store, platform::Autostart& autostart, bool enabled) {
  // The choice is kept even when the login item cannot follow it: setup
  // brings the item in line at the next start.
  store.modify([enabled](Settings& s) {
    s.autostart = enabled;
    return true;
  });
  // This step may fail after the setting has already been saved.
  const auto changed = enabled ? autostart.enable() : autostart.disable();
  if (!changed.ok()) {
    log_line("[shell] 开机启动：修改失败（" + changed.error.message + "）");
    // The detail goes only to the log; the caller gets the fixed text.
    return platform::IpcAnswer::failure(kAutostartFailedText);
  }
  const auto in_place = autostart.is_enabled();
  // The answer is the state read back, falling back to the requested value only when that read
  // fails.
  return platform::IpcAnswer::success(in_place.ok() ? *in_place.value : enabled);
}

}  // namespace

std::vector<Command> commands(SettingsStore& store, platform::Autostart& autostart, std::string version) {
  return {
      {.name = "set_autostart",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .args = {{"enabled", Arg::Bool}},
       .body = [&store, &autostart](const Call& c) {
         c.respond(set_autostart(store, autostart, c.args.boolean("enabled")));
       }},
      {.name = "set_update_channel",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .args = {{"channel", Arg::Text}},
       .body =
           [&store](const Call& c) {
             const std::string channel = c.args.text("channel");
             // Anything other than exactly "stable" or "beta" is refused before the store is
             // touched.
             if (!is_update_channel(channel)) return c.respond(platform::IpcAnswer::failure(kBadChannelText));
             store.modify([&channel](Settings& s) {
               s.update_channel = channel;
               return true;
             });
             c.respond(platform::IpcAnswer::success(nullptr));
           }},
      {.name = "shell_info",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .body = [&store, &autostart, version](const Call& c) {
         c.respond(platform::IpcAnswer::success(shell_info(store, autostart, version)));
       }},
  };
}

}  // namespace qlm::settings
