/*
 * Reads, validates and writes shell.json, and tracks where window "main" sits. Parsing runs a
 * strict SAX pass that refuses repeated keys, then accepts either an object with named fields or a
 * positional array. Any bad field rejects the whole file, and loading then falls back to the
 * defaults. Window events record the window's logical geometry in the Shell; on close it is copied
 * into the app state's settings under settings_mu and written out.
 */
#include "shell/settings.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "base/file.h"
#include "base/utf8.h"
#include "notify_open/notify_open.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace qlm {

namespace {

using nlohmann::json;

// Builds a DOM like nlohmann's own parser but refuses an object that names a
// key twice: a hand-edited file with a repeated key is ambiguous, so it is
// not trusted at all.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  json result;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{json::object(), {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = stack_.back();
    // Each open object keeps its own key set, so {"a":1,"a":2} fails the whole parse while
    // {"a":{"a":1}} passes.
    if (!f.keys.insert(k).second) return false;
    f.pending_key = k;
    return true;
  }
  bool end_object() override { return finish(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{json::array(), {}, {}});
    return true;
  }
  bool end_array() override { return finish(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One open container: its value so far, the keys seen (objects only) and the key the next value
  // belongs to.
  struct Frame {
    json value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool put(json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    auto& f = stack_.back();
    if (f.value.is_object())
      f.value[f.pending_key] = std::move(v);
    else
      f.value.push_back(std::move(v));
    return true;
  }
  bool finish() {
    json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  std::vector<Frame> stack_;
};

std::optional<double> as_number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Accepts an object with "x", "y", "width", "height" and an optional boolean "maximized", with
// extra keys ignored. It also accepts [x, y, width, height] with an optional fifth boolean, so
// [10, 20, 1280, 800] gives maximized false. Any missing or wrongly typed field yields nullopt.
std::optional<WindowGeometry> geometry_from(const json& v) {
  WindowGeometry g;
  if (v.is_object()) {
    for (const char* k : {"x", "y", "width", "height"}) {
      // Checked up front because reading a missing key through const operator[] is not allowed.
      if (!v.contains(k)) return std::nullopt;
    }
    auto x = as_number(v["x"]), y = as_number(v["y"]), w = as_number(v["width"]), h = as_number(v["height"]);
    if (!x || !y || !w || !h) return std::nullopt;
    g = WindowGeometry{*x, *y, *w, *h, false};
    if (v.contains("maximized")) {
      if (!v["maximized"].is_boolean()) return std::nullopt;
      g.maximized = v["maximized"].get<bool>();
    }
    return g;
  }
  if (v.is_array()) {
    if (v.size() < 4 || v.size() > 5) return std::nullopt;
    auto x = as_number(v[0]), y = as_number(v[1]), w = as_number(v[2]), h = as_number(v[3]);
    if (!x || !y || !w || !h) return std::nullopt;
    g = WindowGeometry{*x, *y, *w, *h, false};
    if (v.size() == 5) {
      if (!v[4].is_boolean()) return std::nullopt;
      g.maximized = v[4].get<bool>();
    }
    return g;
  }
  return std::nullopt;
}

// `main_window` may be null (absent) or a geometry.
bool main_window_from(const json& v, std::optional<WindowGeometry>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  auto g = geometry_from(v);
  if (!g) return false;
  out = *g;
  return true;
}

}  // namespace

std::optional<ShellSettings> parse_shell_settings(std::string_view text) {
  // Invalid UTF-8 is refused before nlohmann sees the text.
  if (!is_valid_utf8(text)) return std::nullopt;
  StrictSax sax;
  // nlohmann skips the four JSON white-space characters before and after the
  // value and refuses anything else after it.
  if (!json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  const json& v = sax.result;
  ShellSettings s;
  // Missing keys keep the defaults (autostart true, channel "stable"), and unknown keys are
  // ignored. A present key of the wrong type rejects the whole file.
  if (v.is_object()) {
    if (v.contains("autostart")) {
      if (!v["autostart"].is_boolean()) return std::nullopt;
      s.autostart = v["autostart"].get<bool>();
    }
    if (v.contains("update_channel")) {
      if (!v["update_channel"].is_string()) return std::nullopt;
      s.update_channel = v["update_channel"].get<std::string>();
    }
    if (v.contains("main_window") && !main_window_from(v["main_window"], s.main_window)) return std::nullopt;
    return s;
  }
  // Positional form [autostart, update_channel, main_window], where any prefix is allowed: [false]
  // changes only autostart, and [] gives the defaults.
  if (v.is_array()) {
    if (v.size() > 3) return std::nullopt;
    if (v.size() >= 1) {
      if (!v[0].is_boolean()) return std::nullopt;
      s.autostart = v[0].get<bool>();
    }
    if (v.size() >= 2) {
      if (!v[1].is_string()) return std::nullopt;
      s.update_channel = v[1].get<std::string>();
    }
    if (v.size() >= 3 && !main_window_from(v[2], s.main_window)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// Always writes all three keys in object form, in insertion order and indented by two, with
// main_window null when none is stored. parse_shell_settings reads this output back.
std::string serialize_shell_settings(const ShellSettings& settings) {
  nlohmann::ordered_json j;
  j["autostart"] = settings.autostart;
  j["update_channel"] = settings.update_channel;
  if (settings.main_window) {
    const auto& g = *settings.main_window;
    nlohmann::ordered_json w;
    w["x"] = g.x;
    w["y"] = g.y;
    w["width"] = g.width;
    w["height"] = g.height;
    w["maximized"] = g.maximized;
    j["main_window"] = w;
  } else {
    j["main_window"] = nullptr;
  }
  return j.dump(2);
}

std::optional<std::filesystem::path> shell_settings_path(App& app) {
  const auto& dir = app.paths().config_dir;
  if (!dir) return std::nullopt;
  // Without a config directory, settings are neither read nor written.
  return *dir / "shell.json";
}

ShellSettings load_shell_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return ShellSettings{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return ShellSettings{};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return ShellSettings{};
  auto parsed = parse_shell_settings(buf.str());
  return parsed ? *parsed : ShellSettings{};
}

void write_shell_settings_file(const std::filesystem::path& path, const ShellSettings& settings) {
  // The directory may hold more than settings one day: private, like the logs.
  make_private_dirs(path.parent_path());
  // A crash or a quit in the middle of a write must never cost the user the
  // file.
  replace_file(path, serialize_shell_settings(settings), 0600);
}

void save_shell_settings(const ShellSettings& settings, App& app) {
  auto path = shell_settings_path(app);
  if (!path) return;
  write_shell_settings_file(*path, settings);
}

void save_main_window_geometry(App& app) {
  auto state = try_app_state(app);
  auto shell = try_shell_state(app);
  if (!state || !shell) return;
  auto geometry = shell->main_geometry.get();
  if (!geometry) return;
  std::lock_guard<std::mutex> g(state->settings_mu);
  // Comparing under settings_mu skips a disk write when the window has not moved since the last
  // save. The write also happens with the lock held, so two saves through here cannot interleave.
  if (state->settings.main_window && *state->settings.main_window == *geometry) return;
  state->settings.main_window = *geometry;
  save_shell_settings(state->settings, app);
}

RestoredGeometry restore_main_geometry(App& app) {
  auto& shell = shell_state(app);
  // Runs under main_geometry's lock. With no saved geometry or no monitor list, the default
  // applies: 1280 by 800 with no position, so create_main_window centres it.
  return shell.main_geometry.with([&](const std::optional<WindowGeometry>& saved) {
    RestoredGeometry def;
    if (!saved) return def;
    auto monitors = app.platform().monitors();
    if (!monitors) return def;
    const double x = saved->x, y = saved->y;
    for (const auto& m : *monitors) {
      const double scale = m.scale > 0 ? m.scale : 1.0;
      const double left = m.position.x / scale, top = m.position.y / scale;
      const double width = m.size.width / scale, height = m.size.height / scale;
      // The saved top-left must leave at least 80 logical units of window inside the monitor, and
      // may sit at most 10 above its top. A 1920 by 1080 monitor at 0,0 with scale 2 is 960 by 540
      // logical. There x=100, y=50 passes (180 > 0, 100 < 880, 50 >= -10, 50 < 460), while x=900
      // fails. The first monitor that passes wins.
      if (x + 80 > left && x < left + width - 80 && y >= top - 10 && y < top + height - 80) {
        RestoredGeometry r;
        // Sizes are raised to the window's minimum of 1024 by 640. NaN falls back to that minimum,
        // since std::max would pass it through.
        r.width = std::isnan(saved->width) ? 1024 : std::max(saved->width, 1024.0);
        r.height = std::isnan(saved->height) ? 640 : std::max(saved->height, 640.0);
        r.position = std::make_pair(x, y);
        r.maximized = saved->maximized;
        return r;
      }
    }
    return def;
  });
}

namespace {

void record_main_geometry(App& app, platform::Window& window) {
  auto shell = try_shell_state(app);
  if (!shell) return;
  // Nothing is recorded while the window is minimized or hidden, so positions reported then are
  // ignored.
  if (auto minimized = window.is_minimized(); minimized && *minimized) return;
  auto visible = window.is_visible();
  if (!visible || !*visible) return;
  const bool maximized = window.is_maximized().value_or(false);
  shell->main_geometry.with([&](std::optional<WindowGeometry>& g) {
    // A maximized window keeps its earlier unmaximized geometry and only sets the flag; with
    // nothing recorded yet, nothing is stored.
    if (maximized) {
      if (g) g->maximized = true;
      return;
    }
    const double scale = window.scale_factor().value_or(1.0);
    auto pos = window.outer_position();
    auto size = window.inner_size();
    if (!pos || !size || scale <= 0) return;
    // Physical pixels are divided by the scale, giving the logical units restore_main_geometry
    // compares against. A later unmaximized move or resize clears the maximized flag.
    g = WindowGeometry{pos->x / scale, pos->y / scale, size->width / scale, size->height / scale, false};
  });
}

}  // namespace

void on_window_event(App& app, platform::Window& window, platform::WindowEvent& event) {
  const std::string label = window.label();
  using K = platform::WindowEventKind;
  if (label == "main") {
    switch (event.kind) {
      case K::Moved:
      case K::Resized:
        record_main_geometry(app, window);
        break;
      case K::FocusGained:
        notify_open::notify_open(app, "notify-focus");
        break;
      case K::FocusLost:
        break;
      case K::CloseRequested:
        // Closing only hides the window: the close is vetoed when the platform offers the flag,
        // then the geometry is saved.
        if (event.prevent_close) *event.prevent_close = true;
        window.hide();
        save_main_window_geometry(app);
        break;
    }
  } else if (label == "local" && event.kind == K::CloseRequested) {
    if (event.prevent_close) *event.prevent_close = true;
    window.hide();
  }
}

}  // namespace qlm
