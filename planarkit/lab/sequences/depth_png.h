// 16-bit single-channel PNG images, the storage of depth and label images, through libpng.
//
// libpng (Debian's libpng-dev) is the light choice: it is the format's reference library, small, and reads
// the 16-bit grey images these sequences hold exactly, with no colour management in the way. PNG stores
// 16-bit samples big-endian; the values here are the numbers themselves, whatever the host's byte order.
//
// Errors name the file (or the source given for bytes in memory) in one line and never throw or crash: a
// missing or unreadable file, bytes that are not a PNG, a truncated or corrupt stream, an image of another
// bit depth or colour type (only 16-bit grey, without alpha or palette), and an image larger than
// kMaxDepthPngPixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/sequences/depth_image.h"

namespace planarkit::lab {

// 8192 × 8192: far beyond any depth camera, and a bound on the memory one image may ask for (128 MiB).
constexpr std::size_t kMaxDepthPngPixels = std::size_t{1} << 26;

Expected<DepthImage> ReadDepthPng(const std::string& path);
Expected<DepthImage> DecodeDepthPng(const std::uint8_t* bytes, std::size_t size, const std::string& source);

// Writes the image (values.size() must be width·height, both positive) as a 16-bit grey PNG.
Expected<bool> WriteDepthPng(const std::string& path, const DepthImage& image);

}  // namespace planarkit::lab
