/*
 * Reorders each RGBA pixel into bytes in A, R, G, B order, alpha first. An image that is not valid
 * gives an empty vector.
 */
#include "platform/tray.h"

namespace qlm::platform {

std::vector<uint8_t> rgba_to_argb32_network(const RgbaImage& image) {
  std::vector<uint8_t> out;
  if (!image.valid()) return out;
  out.resize(image.pixels.size());
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 3];
    out[i + 1] = image.pixels[i];
    out[i + 2] = image.pixels[i + 1];
    out[i + 3] = image.pixels[i + 2];
  }
  return out;
}

}  // namespace qlm::platform
