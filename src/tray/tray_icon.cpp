/*
 * Derives the tray picture and tooltip from the core's tray level. compose_tray_icon copies the
 * logo and greys and fades it when not connected. It then paints a dot in the level's colour, with
 * a white ring, into the bottom-right corner. tray_tooltip picks the matching text.
 */
#include "tray/tray_icon.h"

#include <array>
#include <cmath>

namespace qlm::tray {

namespace {

using Rgba = std::array<uint8_t, 4>;

Rgba dot_colour(core::TrayLevel level) {
  switch (level) {
    case core::TrayLevel::Online: return {22, 163, 74, 255};
    case core::TrayLevel::WaitingForYou: return {245, 158, 11, 255};
    case core::TrayLevel::NeedsAttention: return {220, 38, 38, 255};
    case core::TrayLevel::NotConnected: break;
  }
  return {156, 163, 175, 255};
}

}  // namespace

platform::RgbaImage compose_tray_icon(core::TrayLevel level, const platform::RgbaImage& picture) {
  platform::RgbaImage out = picture;
  std::vector<uint8_t>& px = out.pixels;
  // Rounded down to whole pixels, so a trailing partial pixel is never touched.
  const size_t whole = px.size() / 4 * 4;
  if (level == core::TrayLevel::NotConnected) {
    for (size_t i = 0; i < whole; i += 4) {
      // Integer luma with weights of 30, 59 and 11 per cent; alpha drops to 55 per cent. The
      // largest result, 255 times 100 over 100, still fits a byte.
      const uint8_t g = uint8_t((30u * px[i] + 59u * px[i + 1] + 11u * px[i + 2]) / 100u);
      px[i] = px[i + 1] = px[i + 2] = g;
      px[i + 3] = uint8_t(px[i + 3] * 55u / 100u);
    }
  }
  const Rgba dot = dot_colour(level);
  const Rgba white = {255, 255, 255, 255};
  const float W = float(out.width);
  const float H = float(out.height);
  const float r = W * 0.24f;
  const float w = W * 0.06f;
  const float ox = w + (r - W);
  // These offsets put the ring's outer edge on the right and bottom edges. For 32 by 32, r is 7.68
  // and the ring 1.92, with the centre at 22.4, 22.4 measured to pixel centres.
  const float oy = w + (r - H);
  const float outer = r + w;
  for (uint32_t y = 0; y < out.height; ++y) {
    const float dy = oy + (float(y) + 0.5f);
    for (uint32_t x = 0; x < out.width; ++x) {
      const size_t at = (size_t(y) * out.width + x) * 4;
      // A buffer shorter than width times height pixels stops painting where it ends.
      if (at + 4 > whole) return out;
      const float dx = ox + (float(x) + 0.5f);
      const float d = std::sqrt(dy * dy + dx * dx);
      const Rgba* colour = d <= r ? &dot : d <= outer ? &white : nullptr;
      if (colour) std::copy(colour->begin(), colour->end(), px.begin() + long(at));
    }
  }
  return out;
}

std::string tray_tooltip(core::TrayState state) {
  switch (state.level) {
    case core::TrayLevel::Online:
      return state.paused ? "溪石舟 · 已暂停接收任务" : "溪石舟 · 这台电脑在线";
    case core::TrayLevel::WaitingForYou: return "溪石舟 · 等你操作";
    case core::TrayLevel::NeedsAttention: return "溪石舟 · 需要处理";
    case core::TrayLevel::NotConnected: break;
  }
  return "溪石舟 · 这台电脑未连接";
}

}  // namespace qlm::tray
