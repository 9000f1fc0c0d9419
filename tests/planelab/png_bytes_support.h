// PNG files made byte by byte for the tests: the signature, an IHDR of any bit depth and colour type, the
// rows (each led by filter byte 0, no filtering) deflated into one IDAT, and IEND, each chunk with its CRC.
// A second, independent encoder of what the depth images' reader must accept or refuse.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace planarkit::lab::testing_support {

inline void AppendBigEndian32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void AppendChunk(std::vector<std::uint8_t>& png, const char type[4], const std::vector<std::uint8_t>& data) {
  AppendBigEndian32(png, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  AppendBigEndian32(png, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// `rows` holds each row's samples as the file stores them (big-endian for 16 bits), without filter bytes.
inline std::vector<std::uint8_t> MakePng(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
                                         const std::vector<std::vector<std::uint8_t>>& rows) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  AppendBigEndian32(header, width);
  AppendBigEndian32(header, height);
  header.insert(header.end(), {static_cast<std::uint8_t>(bit_depth), static_cast<std::uint8_t>(colour_type), 0, 0, 0});
  AppendChunk(png, "IHDR", header);
  std::vector<std::uint8_t> raw;
  for (const std::vector<std::uint8_t>& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> deflated(size);
  compress(deflated.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  deflated.resize(size);
  AppendChunk(png, "IDAT", deflated);
  AppendChunk(png, "IEND", {});
  return png;
}

// A 16-bit grey PNG of the values, row-major, stored big-endian.
inline std::vector<std::uint8_t> MakeGrey16Png(std::uint32_t width, std::uint32_t height,
                                               const std::vector<std::uint16_t>& values) {
  std::vector<std::vector<std::uint8_t>> rows(height);
  for (std::uint32_t v = 0; v < height; ++v) {
    for (std::uint32_t u = 0; u < width; ++u) {
      const std::uint16_t value = values[v * width + u];
      rows[v].push_back(static_cast<std::uint8_t>(value >> 8));
      rows[v].push_back(static_cast<std::uint8_t>(value & 0xff));
    }
  }
  return MakePng(width, height, 16, 0, rows);
}

}  // namespace planarkit::lab::testing_support
