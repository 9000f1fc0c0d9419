/*
 * Turns PNG bytes into a 16-bit depth image, and such an image back into a PNG file, handing
 * libpng's errors back as InputError values. A read loads the whole file into memory and decodes
 * it in two steps, header then rows, so that format and size are checked before the pixels are
 * allocated. One PngStream serves each decode or write: the callbacks move data through it and
 * leave the error text there for the caller to report. The stream must outlive the libpng
 * structure that points at it, which the order of declarations ensures.
 */
#include "planarkit/lab/sequences/depth_png.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace planarkit::lab {
namespace {

// libpng reports errors by longjmp to the setjmp of the function that called it. The functions below
// that call setjmp hold only plain pointers and integers, so that the jump skips no destructor; the
// buffers they fill and the libpng structures belong to their callers.

constexpr std::size_t kMessageLength = 200;
constexpr std::size_t kMaxPngFileBytes = std::size_t{1} << 28;  // 256 MiB: twice the largest image, raw
constexpr std::size_t kSignatureBytes = 8;

// What libpng's callbacks share: the bytes being read (or the file written) and the last error message.
struct PngStream {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  // Stays at or below size, so that size − offset in ReadFromMemory cannot wrap.
  std::size_t offset = 0;
  std::FILE* file = nullptr;
  char message[kMessageLength] = {};
};

// Goes through the error pointer, which is set when the structure is created, and so works before
// png_set_read_fn or png_set_write_fn has set the I/O pointer.
PngStream* StreamOf(png_structp png) {
  return static_cast<PngStream*>(png_get_error_ptr(png));
}

// Must not return, as libpng does not expect to go on after an error. The text is copied into the
// stream, cut to 199 characters, because the jump abandons the frames below the setjmp.
void OnPngError(png_structp png, png_const_charp message) {
  PngStream* stream = StreamOf(png);
  std::snprintf(stream->message, kMessageLength, "%s", message != nullptr ? message : "libpng error");
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}  // a warning does not stop the read

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
  PngStream* stream = static_cast<PngStream*>(png_get_io_ptr(png));
  // Compares with what is left rather than adding to offset, which could overflow: at offset 90 of
  // 100 bytes a request for 12 exceeds the 10 left. png_error does not come back, so the copy is
  // not reached.
  if (count > stream->size - stream->offset) png_error(png, "truncated file");
  std::memcpy(out, stream->bytes + stream->offset, count);
  stream->offset += count;
}

void WriteToFile(png_structp png, png_bytep data, png_size_t count) {
  PngStream* stream = static_cast<PngStream*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, count, stream->file) != count) png_error(png, "write error");
}

void FlushFile(png_structp png) {
  PngStream* stream = static_cast<PngStream*>(png_get_io_ptr(png));
  if (std::fflush(stream->file) != 0) png_error(png, "write error");
}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
};

// The value 1 is stored as bytes 01 00 on a little-endian host and 00 01 on a big-endian one.
bool HostIsLittleEndian() {
  const std::uint16_t probe = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Reads up to the image data. False after a libpng error (its message in the stream).
bool ReadPngHeader(png_structp png, png_infop info, PngStream* stream, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, stream, ReadFromMemory);
  // Set before png_read_info, which applies the limits to the header: a side above 65536 ends
  // there as a libpng error.
  png_set_user_limits(png, 1u << 16, 1u << 16);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->color_type = png_get_color_type(png, info);
  return true;
}

// Reads the rows (16-bit samples in host order) and the end of the stream. False after a libpng error.
bool ReadPngRows(png_structp png, png_infop info, png_bytepp rows) {
  // Armed anew, since the jump target set in ReadPngHeader ended when that function returned.
  if (setjmp(png_jmpbuf(png))) return false;
  // A value of 5000 (0x1388) is stored as 13 88 and has to lie in little-endian memory as 88 13.
  // The transformations must be requested before png_read_update_info, which puts them into
  // effect.
  if (HostIsLittleEndian()) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_read_image(png, rows);
  // Reads on to the end chunk, so that a file cut off after its last row still fails.
  png_read_end(png, nullptr);
  return true;
}

bool WritePng(png_structp png, png_infop info, PngStream* stream, png_uint_32 width, png_uint_32 height,
              png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, stream, WriteToFile, FlushFile);
  png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Has to follow png_write_info: libpng ignores the request until it has taken the 16-bit depth
  // from the header.
  if (HostIsLittleEndian()) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// The libpng read structures of one decode, released however it ends.
class PngReader {
 public:
  explicit PngReader(PngStream* stream)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, stream, OnPngError, OnPngWarning)),
        info_(png_ != nullptr ? png_create_info_struct(png_) : nullptr) {}
  ~PngReader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
  // A copy would destroy the same structures twice.
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  // Declared before info_, whose initialiser reads it.
  png_structp png_;
  png_infop info_;
};

class PngWriter {
 public:
  explicit PngWriter(PngStream* stream)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, stream, OnPngError, OnPngWarning)),
        info_(png_ != nullptr ? png_create_info_struct(png_) : nullptr) {}
  ~PngWriter() { png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_;
};

std::string ColourTypeName(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return "grey";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grey and alpha";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGBA";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    default: return "unknown colour type";
  }
}

// The pointers lead into values itself, so it must not be resized while they are in use. The step
// counts samples, not bytes: at width 640, row 2 starts at sample 1280, byte 2560.
std::vector<png_bytep> RowPointers(std::vector<std::uint16_t>& values, std::size_t width, std::size_t height) {
  std::vector<png_bytep> rows(height);
  for (std::size_t v = 0; v < height; ++v) rows[v] = reinterpret_cast<png_bytep>(values.data() + v * width);
  return rows;
}

}  // namespace

Expected<DepthImage> DecodeDepthPng(const std::uint8_t* bytes, std::size_t size, const std::string& source) {
  // The length is tested first, so that png_sig_cmp has its eight bytes to look at; empty input
  // ends here.
  if (size < kSignatureBytes || png_sig_cmp(bytes, 0, kSignatureBytes) != 0) {
    return InputError{source, 0, "not a PNG file"};
  }
  PngStream stream;
  stream.bytes = bytes;
  stream.size = size;
  PngReader reader(&stream);
  if (!reader.ok()) return InputError{source, 0, "libpng could not start a read"};
  PngHeader header;
  if (!ReadPngHeader(reader.png(), reader.info(), &stream, &header)) {
    return InputError{source, 0, std::string("bad PNG: ") + stream.message};
  }
  // Must precede ReadPngRows, whose buffer has two bytes per pixel; a 16-bit RGB row would need
  // six.
  if (header.bit_depth != 16 || header.color_type != PNG_COLOR_TYPE_GRAY) {
    return InputError{source, 0,
                      "expected a 16-bit single-channel (grey) PNG, found " + std::to_string(header.bit_depth) +
                          "-bit " + ColourTypeName(header.color_type)};
  }
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits.
  const std::size_t width = header.width;
  const std::size_t height = header.height;
  if (width * height > kMaxDepthPngPixels) {
    return InputError{source, 0,
                      "the image, " + std::to_string(width) + " × " + std::to_string(height) +
                          " pixels, is larger than the limit of " + std::to_string(kMaxDepthPngPixels)};
  }
  DepthImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.values.assign(width * height, 0);
  std::vector<png_bytep> rows = RowPointers(image.values, width, height);
  if (!ReadPngRows(reader.png(), reader.info(), rows.data())) {
    return InputError{source, 0, std::string("bad PNG: ") + stream.message};
  }
  return image;
}

Expected<DepthImage> ReadDepthPng(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return InputError{path, 0, errno == ENOENT ? "missing file" : "cannot open the file"};
  }
  if (S_ISDIR(info.st_mode)) return InputError{path, 0, "is a directory, not a PNG file"};
  std::ifstream is(path, std::ios::binary);
  if (!is) return InputError{path, 0, "cannot open the file"};
  std::vector<std::uint8_t> bytes;
  char buffer[1 << 16];
  // The last read usually comes up short and ends the loop, but gcount still gives its bytes:
  // 100000 bytes arrive as 65536 and then 34464. Checking the limit after each block keeps the
  // excess held to one block at most.
  while (is) {
    is.read(buffer, sizeof buffer);
    bytes.insert(bytes.end(), buffer, buffer + is.gcount());
    if (bytes.size() > kMaxPngFileBytes) {
      return InputError{path, 0, "larger than the limit of " + std::to_string(kMaxPngFileBytes) + " bytes"};
    }
  }
  // Reaching the end of the file sets eof and fail but not bad, which marks a real I/O error.
  if (is.bad()) return InputError{path, 0, "read error"};
  return DecodeDepthPng(bytes.data(), bytes.size(), path);
}

Expected<bool> WriteDepthPng(const std::string& path, const DepthImage& image) {
  // Negative sides become 0 and are refused below, instead of converting to huge unsigned numbers.
  const std::size_t width = static_cast<std::size_t>(std::max(image.width, 0));
  const std::size_t height = static_cast<std::size_t>(std::max(image.height, 0));
  if (width == 0 || height == 0 || image.values.size() != width * height) {
    return InputError{path, 0, "not an image: its values do not fill width × height"};
  }
  std::vector<std::uint16_t> values = image.values;  // libpng takes non-const rows
  std::vector<png_bytep> rows = RowPointers(values, width, height);
  PngStream stream;
  // Opened only after the image has passed its check, so a refused image leaves an existing file
  // untouched.
  stream.file = std::fopen(path.c_str(), "wb");
  if (stream.file == nullptr) return InputError{path, 0, "cannot create the file"};
  bool written = false;
  {
    PngWriter writer(&stream);
    written = writer.ok() && WritePng(writer.png(), writer.info(), &stream, static_cast<png_uint_32>(width),
                                      static_cast<png_uint_32>(height), rows.data());
  }
  // Closed on success and failure alike. The result counts, since buffered bytes may reach the
  // disk only here, and a full disk may show only now.
  const bool closed = std::fclose(stream.file) == 0;
  if (!written) return InputError{path, 0, std::string("cannot write the PNG: ") + stream.message};
  if (!closed) return InputError{path, 0, "write error"};
  return true;
}

}  // namespace planarkit::lab
