/*
 * Collects what identifies a result's inputs and origin: SHA-256 digests, build and library
 * versions, the time and the host. The hashing functions feed a Sha256 object and then take its
 * Hex, where an empty text means failure; the two that read files turn that into an error. The
 * other functions read compile-time constants or ask the system, and the time and host name fall
 * back on "unknown".
 */
#include "planarkit/lab/outputs/provenance.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "ceres/version.h"
#include "planarkit_build_info.h"

namespace planarkit::lab {
namespace {

constexpr std::size_t kReadBlockBytes = std::size_t{1} << 16;

// Two levels are needed because # does not expand its argument: the inner macro alone would give
// the name EIGEN_WORLD_VERSION as text. With the values 3, 4 and 0 the adjacent literals join into
// "3.4.0".
#define PLANARKIT_STRINGIFY_VALUE(x) #x
#define PLANARKIT_STRINGIFY(x) PLANARKIT_STRINGIFY_VALUE(x)
constexpr const char* kEigenVersion = PLANARKIT_STRINGIFY(EIGEN_WORLD_VERSION) "." PLANARKIT_STRINGIFY(
    EIGEN_MAJOR_VERSION) "." PLANARKIT_STRINGIFY(EIGEN_MINOR_VERSION);
#undef PLANARKIT_STRINGIFY
#undef PLANARKIT_STRINGIFY_VALUE

struct DigestContextFree {
  // A context from EVP_MD_CTX_new has to be released by its own function, not by delete.
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// A SHA-256 computation fed block by block. libcrypto fails only when it cannot allocate.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Update(const char* data, std::size_t size) {
    // Once a step has failed, && skips the later libcrypto calls, so a null context is never
    // passed on.
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
  }
  // The digest in hexadecimal; empty when libcrypto failed.
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // Finalizing ends the computation, so Hex is to be called once, after the last Update. SHA-256
    // yields 32 bytes, hence 64 digits, the high half of each byte first: 0x3a becomes "3a".
    ok_ = ok_ && EVP_DigestFinal_ex(context_.get(), digest.data(), &size) == 1;
    if (!ok_) return "";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0xf];
    }
    return hex;
  }

 private:
  DigestContext context_;
  bool ok_ = false;
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.Hex();
}

Expected<std::string> Sha256OfFile(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  if (!is) return InputError{path, 0, "cannot open the file to hash it: " + std::string(std::strerror(errno))};
  Sha256 sha;
  std::array<char, kReadBlockBytes> block{};
  // The last, short block makes read fail although it delivered bytes, so gcount decides whether
  // to go on. A file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
  while (is.read(block.data(), block.size()) || is.gcount() > 0) {
    sha.Update(block.data(), static_cast<std::size_t>(is.gcount()));
  }
  if (is.bad()) return InputError{path, 0, "read error while hashing the file"};
  std::string hex = sha.Hex();
  if (hex.empty()) return InputError{path, 0, "the SHA-256 computation failed"};
  return hex;
}

Expected<std::string> Sha256OfRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it is seen to be one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return InputError{path, 0, "cannot open the file to hash it: " + std::string(std::strerror(errno))};
  struct stat info {};
  // The open descriptor is examined, not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  Sha256 sha;
  std::array<char, kReadBlockBytes> block{};
  // Bounds the reading even if the file keeps growing. An unchanged file of 100 bytes starts at
  // 101, drops to 1 after its bytes are read, and ends when the next read returns 0. For anything
  // but a regular file the loop is skipped, and the descriptor is still closed before the error is
  // returned.
  std::size_t left = regular ? static_cast<std::size_t>(info.st_size) + 1 : 0;
  bool read_error = false;
  while (left > 0) {
    const ssize_t got = ::read(fd, block.data(), std::min(left, block.size()));
    // An interrupted read delivered nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      read_error = got < 0;
      break;
    }
    sha.Update(block.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (!regular) return InputError{path, 0, "not a regular file, which alone can be hashed again"};
  if (read_error) return InputError{path, 0, "read error while hashing the file"};
  std::string hex = sha.Hex();
  if (hex.empty()) return InputError{path, 0, "the SHA-256 computation failed"};
  return hex;
}

Provenance BuildProvenance() {
  Provenance provenance;
  provenance.git_describe = PLANARKIT_GIT_DESCRIBE;
  provenance.build_type = PLANARKIT_BUILD_TYPE;
  provenance.compiler = PLANARKIT_COMPILER;
  provenance.ceres_version = CERES_VERSION_STRING;
  provenance.eigen_version = kEigenVersion;
  return provenance;
}

std::string UtcDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "unknown";
  // If the conversion fails, the text keeps its initial "unknown".
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string HostName() {
  std::array<char, 256> name{};  // a host name has at most 255 bytes (POSIX HOST_NAME_MAX ≤ 255)
  // One byte less than the array is offered, so the last stays zero and ends the text even if the
  // system cuts a long name without terminating it.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "unknown";
  return name.data();
}

}  // namespace planarkit::lab
