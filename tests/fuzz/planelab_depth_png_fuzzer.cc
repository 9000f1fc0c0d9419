// Fuzz target: bytes into the depth images' PNG reader.
//
// Properties: no crash and no leak whatever the bytes (libpng's errors end in a named error, never in a
// jump past a destructor); an error names the source in one line; an image read has positive sides within
// the pixel limit and exactly width·height values, and written and read back it is the same image.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "planarkit/lab/sequences/depth_png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const planarkit::lab::Expected<planarkit::lab::DepthImage> image =
      planarkit::lab::DecodeDepthPng(data, size, "input.png");
  if (!image) {
    FUZZ_REQUIRE(image.error().source == "input.png");
    FUZZ_REQUIRE(image.error().Text().find('\n') == std::string::npos);
    return 0;
  }
  const planarkit::lab::DepthImage& read = image.value();
  FUZZ_REQUIRE(read.width > 0 && read.height > 0);
  FUZZ_REQUIRE(static_cast<std::size_t>(read.width) * read.height <= planarkit::lab::kMaxDepthPngPixels);
  FUZZ_REQUIRE(read.values.size() == static_cast<std::size_t>(read.width) * read.height);
  if (read.values.size() <= 4096) {
    char path[] = "/tmp/planelab_png_fuzz.XXXXXX";
    const int descriptor = ::mkstemp(path);
    FUZZ_REQUIRE(descriptor >= 0);
    ::close(descriptor);
    FUZZ_REQUIRE(planarkit::lab::WriteDepthPng(path, read).ok());
    const planarkit::lab::Expected<planarkit::lab::DepthImage> again = planarkit::lab::ReadDepthPng(path);
    ::unlink(path);
    FUZZ_REQUIRE(again.ok() && again.value().values == read.values);
  }
  return 0;
}
