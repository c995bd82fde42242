/*
 * Builds PNG and zip byte strings by hand without a compression library: both formats carry the
 * data uncompressed, so only the checksums need computing. make_png lays out raw scanlines, wraps
 * them in a zlib stream of stored deflate blocks, and frames each part as a PNG chunk with its
 * CRC. make_zip writes a local header plus the data for each entry while collecting the central
 * directory, then appends the directory and the end record.
 */
#include "blobs.hpp"

#include <algorithm>
#include <array>

namespace qlm_core {
namespace {

// Lookup table for the byte-at-a-time CRC-32 used by both PNG and zip, built once on first use;
// initialisation of a function-local static is thread-safe since C++11.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// PNG integers are big-endian, while zip and the deflate block headers are little-endian, hence
// the two kinds of writer.
void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

// The CRC covers the four type bytes and the data but not the length field.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type, 4);
  typed += data;
  out += typed;
  put_be32(out, crc32(typed.data(), typed.size()));
}

// The Adler-32 checksum the zlib trailer needs: two running sums modulo 65521, with b in the high
// half.
std::uint32_t adler32(const std::string& data) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char ch : data) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// zlib stream made of stored deflate blocks: no compressor needed.
std::string zlib_stored(const std::string& raw) {
  std::string out("\x78\x01", 2);
  std::size_t pos = 0;
  do {
    // A stored block holds at most 65535 bytes, so 150000 bytes become blocks of 65535, 65535 and
    // 18930; for empty input the do loop still emits one empty final block.
    std::size_t len = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + len == raw.size();
    out.push_back(last ? 1 : 0);
    put_le16(out, static_cast<std::uint32_t>(len));
    // Each stored block header carries its length followed by the ones' complement of that length.
    put_le16(out, static_cast<std::uint32_t>(~len & 0xFFFF));
    out.append(raw, pos, len);
    pos += len;
  } while (pos < raw.size());
  put_be32(out, adler32(raw));
  return out;
}

}  // namespace

// Inverts the value before and after the loop, so passing an earlier result as crc continues the
// checksum over further data.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = crc_table()[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string make_png(int width, int height, std::uint32_t rgb_a, std::uint32_t rgb_b) {
  std::string raw;
  // Each row takes one filter byte plus three bytes per pixel.
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < width; ++x) {
      // The colour switches every 8 steps of x+y, which gives diagonal stripes; pixel (3,4) sums
      // to 7 and gets rgb_a, while (5,4) sums to 9 and gets rgb_b.
      std::uint32_t c = ((x + y) / 8) % 2 ? rgb_b : rgb_a;
      raw.push_back(static_cast<char>(c >> 16));
      raw.push_back(static_cast<char>(c >> 8));
      raw.push_back(static_cast<char>(c));
    }
  }
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace

  std::string out("\x89PNG\r\n\x1a\n", 8);
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", zlib_stored(raw));
  png_chunk(out, "IEND", "");
  return out;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, content] : entries) {
    std::uint32_t crc = crc32(content.data(), content.size());
    // Offset of this entry's local header, which its central directory record must point back to;
    // these fields are only 32 bits wide.
    auto offset = static_cast<std::uint32_t>(out.size());
    auto size = static_cast<std::uint32_t>(content.size());
    auto name_len = static_cast<std::uint32_t>(name.size());

    put_le32(out, 0x04034b50);
    put_le16(out, 20);      // version needed
    put_le16(out, 0x0800);  // names are UTF-8
    put_le16(out, 0);       // stored
    put_le16(out, 0);       // time
    put_le16(out, 0x21);    // date: 1980-01-01
    put_le32(out, crc);
    put_le32(out, size);
    put_le32(out, size);
    put_le16(out, name_len);
    put_le16(out, 0);
    out += name;
    out += content;

    put_le32(central, 0x02014b50);
    put_le16(central, 20);
    put_le16(central, 20);
    put_le16(central, 0x0800);
    put_le16(central, 0);
    put_le16(central, 0);
    put_le16(central, 0x21);
    put_le32(central, crc);
    put_le32(central, size);
    put_le32(central, size);
    put_le16(central, name_len);
    put_le16(central, 0);  // extra
    put_le16(central, 0);  // comment
    put_le16(central, 0);  // disk
    put_le16(central, 0);  // internal attributes
    put_le32(central, 0);  // external attributes
    put_le32(central, offset);
    central += name;
  }
  // The central directory begins right where the last entry's data ends.
  auto central_offset = static_cast<std::uint32_t>(out.size());
  auto count = static_cast<std::uint32_t>(entries.size());
  out += central;
  put_le32(out, 0x06054b50);
  put_le16(out, 0);
  put_le16(out, 0);
  // The entry count appears twice, once for this disk and once in total; the two are equal for a
  // single-part archive.
  put_le16(out, count);
  put_le16(out, count);
  put_le32(out, static_cast<std::uint32_t>(central.size()));
  put_le32(out, central_offset);
  put_le16(out, 0);
  return out;
}

}  // namespace qlm_core
