/*
 * Loads whole input files into memory and keeps each one with its SHA-256 under the path it was
 * asked for by. A later request for the same path string is answered from the store without
 * touching the disk. Failed reads are returned as errors and not stored, so asking again tries the
 * file again.
 */
#include "planarkit/lab/config/input_store.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <utility>

#include "planarkit/lab/methods/solve_memory.h"
#include "planarkit/lab/outputs/provenance.h"

namespace planarkit::lab {
namespace {

constexpr std::size_t kReadBlockBytes = std::size_t{1} << 16;

// The bytes of `path`, read in blocks; see InputStore::Read.
Expected<std::string> ReadBytes(const std::string& path, std::string_view kind, std::size_t max_bytes) {
  struct stat info {};
  // A directory opens as a file but cannot be read as one: it is named for what it is.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return InputError{path, 0, "is a directory, not a " + std::string(kind)};
  }
  std::ifstream is(path, std::ios::binary);
  if (!is) return InputError{path, 0, "cannot open the " + std::string(kind)};
  std::string bytes;
  std::array<char, kReadBlockBytes> block{};
  // The last, shorter block makes read() fail but still has a nonzero gcount(), so it is
  // processed; the following read yields zero and ends the loop.
  while (is.read(block.data(), block.size()) || is.gcount() > 0) {
    const std::string_view got(block.data(), static_cast<std::size_t>(is.gcount()));
    // Since bytes never exceeds max_bytes, the subtraction cannot wrap. With a limit of 100000, a
    // full first block leaves 34464, so a second full block is refused.
    if (got.size() > max_bytes - bytes.size()) {
      return InputError{path, 0,
                        "larger than the limit of " + ByteText(static_cast<double>(max_bytes)) + " for a " +
                            std::string(kind)};
    }
    bytes.append(got);
    if (got.find('\0') != std::string_view::npos) break;
  }
  if (is.bad()) return InputError{path, 0, "read error"};
  return bytes;
}

}  // namespace

Expected<const InputContents*> InputStore::Read(const std::string& path, std::string_view kind,
                                                std::size_t max_bytes) {
  if (const InputContents* known = Find(path)) return known;
  ++file_reads_;
  Expected<std::string> bytes = ReadBytes(path, kind, max_bytes);
  if (!bytes) return bytes.error();
  InputContents contents;
  // The hash must be taken before the next line moves the bytes out.
  contents.sha256 = Sha256Hex(bytes.value());
  contents.bytes = std::move(bytes).value();
  return &contents_.emplace(path, std::move(contents)).first->second;
}

const InputContents* InputStore::Find(const std::string& path) const {
  const auto found = contents_.find(path);
  return found == contents_.end() ? nullptr : &found->second;
}

}  // namespace planarkit::lab
