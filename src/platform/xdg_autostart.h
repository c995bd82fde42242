// Launch at login through an XDG autostart entry:
// <config home>/autostart/com.quillmarsh.helper.desktop, which starts the
// running executable with "--hidden".
#pragma once

#include <string>

#include "platform/platform.h"

namespace qlm::platform {

// $HOME, else the home directory of the user's account; empty when neither
// is known.
std::string user_home();

// The XDG base directory `var` names when it is an absolute path, else the
// user's home followed by `home_suffix`.
std::string xdg_base_dir(const char* var, const char* home_suffix);

class XdgAutostart : public Autostart {
 public:
  // `exec_path`: absolute path of the executable to start; `config_home`:
  // the user's configuration directory ($XDG_CONFIG_HOME).
  XdgAutostart(std::string exec_path, std::string config_home);

  // In place when the entry exists and is not marked Hidden=true.
  Result<bool> is_enabled() override;
  // Writes the entry (atomically); answers true.
  Result<bool> enable() override;
  // Removes the entry (a missing one is fine); answers false.
  Result<bool> disable() override;

  const std::string& entry_path() const { return entry_path_; }

  // The entry's text for an executable.
  static std::string desktop_entry(const std::string& exec_path);
  // One Exec argument, quoted and escaped as the Desktop Entry format wants.
  static std::string quote_exec_arg(const std::string& arg);
  // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
  static std::string default_config_home();
  // Absolute path of the running executable; empty when it cannot be read.
  static std::string current_executable();
  // The path that goes on starting the installed version after updates: for
  // <root>/<version>/<name> where <root>/current (or <root>/.trial, an
  // update on trial) leads to <version>, <root>/current/<name>; any other
  // path as it is.
  static std::string launch_path(const std::string& real_path);

 private:
  std::string exec_path_;
  std::string dir_;
  std::string entry_path_;
};

}  // namespace qlm::platform
