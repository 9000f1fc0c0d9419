// What a set of results was made from: the build (its git describe, build type, compiler, the Ceres and
// Eigen versions), the run (date, host name, thread count) and the SHA-256 of every input file, for the
// results files' "provenance" section and the CSV's header lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "planarkit/lab/config/expected.h"

namespace planarkit::lab {

// The SHA-256 digest of `bytes` (FIPS 180-4), as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);
// The SHA-256 digest of the whole file at `path`, read in blocks (its size is not limited); an error names
// the file when it cannot be opened or read.
Expected<std::string> Sha256OfFile(const std::string& path);
// The same for a file that must be regular (planelab merge checks the inputs its shards recorded): any other
// kind is an error naming it, and no more than the size the file had when opened, and one byte beyond it,
// is read, so that a file that grows while it is hashed gives another digest rather than no end.
Expected<std::string> Sha256OfRegularFile(const std::string& path);

struct HashedInput {
  std::string option;  // the option that named the file: "--trajectory", "--config", ...
  std::string path;    // as given
  std::string sha256;
};

struct Provenance {
  // The build: git describe --always --dirty of its sources when they were compiled ("unknown" outside a
  // git checkout), its build type, compiler, and the versions of Ceres and Eigen compiled against.
  std::string git_describe;
  std::string build_type;
  std::string compiler;
  std::string ceres_version;
  std::string eigen_version;
  // The run: when (UTC, ISO 8601 to the second), where (the host name), and how many worker threads ran
  // the trials (--threads with 0 resolved to the core count).
  std::string date;
  std::string host;
  int threads = 0;
  std::vector<HashedInput> inputs;
};

// The build's part of the provenance; the run's fields and the inputs are left empty.
Provenance BuildProvenance();

// The time now as "YYYY-MM-DDThh:mm:ssZ", and the host's name ("unknown" when it cannot be read).
std::string UtcDateNow();
std::string HostName();

}  // namespace planarkit::lab
