/*
 * Converts a portable accelerator such as "CmdOrCtrl+Shift+F5" into GTK's form by splitting the
 * text at each '+'. Every part before the last must name a distinct GTK modifier, and the last
 * must map to a GTK key name. Anything unknown or repeated, or a lone key without a modifier,
 * yields nothing.
 */
#include "platform/shortcut.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace qlm::platform {

namespace {

// The GTK modifier for a portable modifier name, or nothing.
const char* modifier(const std::string& name) {
  // Command and Cmd both become <Ctrl> here.
  if (name == "commandorcontrol" || name == "cmdorctrl" || name == "command" || name == "cmd" ||
      name == "control" || name == "ctrl")
    return "<Ctrl>";
  if (name == "alt" || name == "option") return "<Alt>";
  if (name == "shift") return "<Shift>";
  if (name == "super" || name == "meta") return "<Super>";
  return nullptr;
}

std::optional<std::string> key_name(std::string_view key) {
  // A single letter or digit is uppercased, so "n" gives "N".
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
    return std::string(1, char(std::toupper(static_cast<unsigned char>(key[0]))));
  const std::string k = ascii_lower(key);
  // This handles F followed by one or two digits: "f5" gives F5, while "f0", "f05" and "f25" yield
  // nothing. all_of has already checked for digits, so stoi cannot throw.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24 && k[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  static const std::pair<const char*, const char*> kNamed[] = {
      {"space", "space"},     {"tab", "Tab"},        {"enter", "Return"},   {"return", "Return"},
      {"escape", "Escape"},   {"esc", "Escape"},     {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},   {"home", "Home"},      {"end", "End"},        {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"up", "Up"},       {"down", "Down"},      {"left", "Left"},
      {"right", "Right"},     {"plus", "plus"},      {"minus", "minus"}};
  for (const auto& [name, gtk] : kNamed)
    if (k == name) return std::string(gtk);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gtk_accelerator(const std::string& accelerator) {
  std::vector<std::string_view> parts;
  std::string_view rest(accelerator);
  for (;;) {
    size_t plus = rest.find('+');
    // An empty part is kept, so "Ctrl++" splits into "Ctrl", "" and "", and the empty modifier
    // then fails.
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (parts.size() < 2) return std::nullopt;  // a global shortcut needs a modifier
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* mod = modifier(ascii_lower(parts[i]));
    // A modifier already in out is a repeat, so "Ctrl+Control+A" yields nothing.
    if (!mod || out.find(mod) != std::string::npos) return std::nullopt;
    out += mod;
  }
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  return out + *key;
}

}  // namespace qlm::platform
