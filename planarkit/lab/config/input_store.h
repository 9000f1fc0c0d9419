// The input files of a run, each read once: the bytes every reader parses and the SHA-256 that the
// provenance records are those of one and the same read. A process substitution (/dev/fd/N) or a named
// FIFO can be read only once, and a file that changes between two reads would otherwise be loaded in one
// state and recorded in another.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "planarkit/lab/config/expected.h"

namespace planarkit::lab {

// An input file holds at most this many bytes: every reader holds its records in memory too, and a
// stream without end (/dev/zero, `yes` into a FIFO) ends in a named error instead of the memory guard.
constexpr std::size_t kMaxInputFileBytes = std::size_t{1} << 30;

// What one read of an input file gave.
struct InputContents {
  std::string bytes;   // all of them, or those up to the first NUL chunk (see InputStore::Read)
  std::string sha256;  // of `bytes`, as Sha256Hex gives it
};

// The input files read so far, keyed by the path as given (a second path naming the same file is a
// second input, as the provenance lists it).
class InputStore {
 public:
  // The contents of `path`, read on the first request and kept. `kind` names the file in the errors
  // ("trajectory file" gives "is a directory, not a trajectory file", "cannot open the trajectory
  // file"); an error is not kept, so a later request tries again. A read stops after the block holding
  // the first NUL byte, which no input format allows and every reader refuses at its line (so that
  // /dev/zero fails at once); `sha256` is then that of the bytes kept. A file longer than `max_bytes`
  // is an error ("larger than the limit of 1 GiB for a trajectory file").
  Expected<const InputContents*> Read(const std::string& path, std::string_view kind,
                                      std::size_t max_bytes = kMaxInputFileBytes);

  // The contents read from `path`, or nullptr when it has not been read.
  const InputContents* Find(const std::string& path) const;

  // How many times a file was opened and read (each path once, unless its read failed).
  int FileReads() const { return file_reads_; }

 private:
  std::map<std::string, InputContents> contents_;
  int file_reads_ = 0;
};

}  // namespace planarkit::lab
