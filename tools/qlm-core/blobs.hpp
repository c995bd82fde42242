// Small binary formats the stand-in core hands out: PNG pictures for
// reference lookups and zip packages for diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qlm_core {

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

// A width x height RGB picture of diagonal stripes in two colours.
std::string make_png(int width, int height, std::uint32_t rgb_a, std::uint32_t rgb_b);

// A zip archive with the given (name, content) entries, stored uncompressed.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace qlm_core
