// Output files: how each one reaches its path, whatever is there, without losing what it replaces.
//
// What an output does depends on what its path names when planelab starts:
//   nothing, or a regular file   written to a temporary file made with mkstemp in the same directory,
//                                 then renamed over the path: all or nothing. A file replaced keeps its
//                                 permission bits; a new one gets 0666 less the umask;
//   a symbolic link               followed, through any chain of links, to the file it names, which is
//                                 then replaced in its own directory as above; the link stays a link;
//   "-", /dev/stdout, /dev/stderr, written to that open descriptor directly (standard output for "-"):
//   /dev/fd/N or /proc/self/fd/N  no temporary, nothing renamed;
//   a character device or a FIFO  opened and written directly, no temporary;
//   anything else                 (a directory, a socket, a block device) refused.
// Two outputs on one file, or an output on an input, are found by comparing files (device and inode, or
// for a file not there yet its directory's and its name), not the spellings of their paths.
//
// Temporaries are made when an output is added, before any work, so that a path that cannot be written
// fails at once; they are removed when the set is destroyed, and on SIGINT and SIGTERM (whose default
// action then ends the process as before).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"

namespace planarkit::lab {

// A file as the file system knows it. For a file that does not exist yet: its directory's identity and
// its own name.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty for an existing file

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && name == other.name;
  }
};

// The identity of an existing file, following symbolic links; nothing when there is no file.
std::optional<FileIdentity> ExistingFileIdentity(const std::string& path);

enum class OutputKind {
  kReplaced,    // a regular file, there or not yet: temporary and rename
  kDescriptor,  // an open descriptor of this process, written directly
  kDevice,      // a character device or a FIFO, opened and written directly
};

struct OutputTarget {
  std::string path;         // as given
  std::string final_path;   // after symbolic links: the file replaced or opened (kReplaced, kDevice)
  OutputKind kind = OutputKind::kReplaced;
  int descriptor = -1;      // kDescriptor: 1 for standard output
  FileIdentity identity;

  bool IsStandardOutput() const { return kind == OutputKind::kDescriptor && descriptor == 1; }
};

// What `path` names, by the rules above. Error: the kind is refused, a directory on the way does not
// exist or cannot be written, the name is too long for its file system, or the links loop.
Expected<OutputTarget> ResolveOutput(const std::string& path);

// The outputs of one run. Each is added before the run and written after it, on its own: one that
// fails leaves the others as they are.
class OutputFileSet {
 public:
  OutputFileSet() = default;
  ~OutputFileSet();
  OutputFileSet(const OutputFileSet&) = delete;
  OutputFileSet& operator=(const OutputFileSet&) = delete;

  // Adds a resolved output and, for a file to replace, makes its temporary now. Returns its index.
  // Error: the temporary cannot be made (the message names the file and the system's reason).
  Expected<std::size_t> Add(const OutputTarget& target);
  // Writes the contents to output `index` and, for a file to replace, renames the temporary onto it.
  // Error: writing, syncing or renaming failed, with the file and the reason; nothing is put in place.
  Expected<bool> Write(std::size_t index, const std::string& contents);

 private:
  struct Output {
    OutputTarget target;
    std::string temporary;  // kReplaced until written; empty otherwise
    int temporary_fd = -1;
    int pending_slot = -1;  // where the signal handler finds the temporary's name
  };
  void Discard(Output& output);
  std::vector<Output> outputs_;
};

// The plot directory's check: whether a file could be made at `path` (its directory exists and is
// writable, and it is not itself a directory).
Expected<bool> CheckWritableTarget(const std::string& path);

}  // namespace planarkit::lab
