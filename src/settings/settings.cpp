/*
 * Parses, serializes, loads and writes the settings record, and holds it while the application
 * runs. parse runs a strict SAX pass that refuses repeated keys, then reads either an object with
 * named fields or a positional array of up to three values, answering nullopt on any type
 * mismatch; load falls back to the defaults on any read or parse problem. serialize writes the
 * object form with all three keys. SettingsStore guards the record with a mutex and rewrites the
 * file inside modify whenever the change answers true.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/utf8.h"
#include "net/json.h"

namespace qlm::settings {

bool is_update_channel(std::string_view channel) { return channel == "stable" || channel == "beta"; }

namespace {

using nlohmann::json;

// Builds a DOM like nlohmann's own parser but refuses an object that names a
// key twice: a hand-edited file with a repeated key is ambiguous, so it is
// not trusted at all.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  // Holds the finished top-level value once parsing succeeds.
  json result;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  // Binary values arise only from binary formats, so any seen here fails the parse.
  bool binary(binary_t&) override { return false; }
  // Each object or array opens a frame; values go into the innermost frame until its end moves it
  // into the parent.
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{json::object(), {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = stack_.back();
    // insert answers false for a key already seen in this object, which stops the parse:
    // {"a":1,"a":2} fails. Keys are kept per frame, so the same key in two different objects is
    // allowed.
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
  // Answering false makes sax_parse stop and return false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    json value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  // With no open frame the value is the whole document; in an object it goes under the key from
  // the last key() call, in an array it is appended.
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
  // Pops the finished container and places it in its parent, or as the result.
  bool finish() {
    json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  std::vector<Frame> stack_;
};

// Integers, unsigned and floating numbers are all accepted, as double.
std::optional<double> as_number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Two shapes: an object with numeric x, y, width and height plus an optional boolean maximized, or
// an array of 4 or 5 in that order, e.g. [10, 20, 800, 600, true]. Extra object keys are ignored;
// any wrong type rejects the geometry; values are not range-checked.
std::optional<WindowGeometry> geometry_from(const json& v) {
  WindowGeometry g;
  if (v.is_object()) {
    for (const char* k : {"x", "y", "width", "height"}) {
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
  // An explicit null clears main_window, matching a missing key.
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

std::optional<Settings> parse(std::string_view text) {
  // Invalid UTF-8, or nesting that net::json_depth_within refuses, fails before the parse starts.
  if (!is_valid_utf8(text) || !net::json_depth_within(text)) return std::nullopt;
  StrictSax sax;
  // nlohmann skips the four JSON white-space characters before and after the
  // value and refuses anything else after it.
  if (!json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  const json& v = sax.result;
  Settings s;
  // Object form: each key is optional and keeps its default when absent, unknown keys are ignored,
  // and update_channel is only checked to be a string, not against is_update_channel.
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
  if (v.is_array()) {
    // Array form: [autostart, update_channel, main_window], any prefix allowed, so [] gives all
    // defaults and [false] changes only autostart.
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
  // Any other top-level value, such as a bare number, is invalid.
  return std::nullopt;
}

// Always the object form, main_window as null when absent, indented by 2 spaces; parse reads it
// back to the same record.
std::string serialize(const Settings& settings) {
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

Settings load(const std::optional<std::filesystem::path>& path) {
  // No path, a read error or invalid text all give the full defaults; nothing from a bad file is
  // kept.
  if (!path) return Settings{};
  std::string text;
  if (read_regular_file(*path, text, kMaxFileBytes) != 0) return Settings{};
  auto parsed = parse(text);
  return parsed ? *parsed : Settings{};
}

void write_file(const std::filesystem::path& path, const Settings& settings) {
  // The directory may hold more than settings one day: private, like the logs.
  make_private_dirs(path.parent_path());
  // A crash or a quit in the middle of a write must never cost the user the
  // file.
  replace_file(path, serialize(settings), 0600);
}

SettingsStore::SettingsStore(std::optional<std::filesystem::path> file, Settings loaded)
    : file_(std::move(file)), settings_(std::move(loaded)) {}

Settings SettingsStore::copy() const {
  // Readers get a copy taken under the lock, so they never see a change half applied.
  std::lock_guard<std::mutex> g(mu_);
  return settings_;
}

void SettingsStore::modify(const std::function<bool(Settings&)>& change) {
  std::lock_guard<std::mutex> g(mu_);
  // A change answering false alters only memory; without a file nothing is ever written.
  if (change(settings_) && file_) write_file(*file_, settings_);
}

}  // namespace qlm::settings
