// Output files: how each one reaches its path, whatever is there, without losing what it replaces.
//
// What an output does depends on what its path names when planelab starts:
//   nothing, or a regular file   written to a temporary file made with mkstemp in the same directory,
//                                 then renamed over the path: all or nothing. A file replaced keeps its
//                                 permission bits; a new one gets 0666 less the umask;
//   a symbolic link               followed, through any chain of links, to the file it names, which is
//                                 then replaced in its own directory as above; the link stays a link.
//                                 As the kernel's protected-symlinks rule has it, a link in a sticky
//                                 world-writable directory (/tmp) is followed only when its owner is
//                                 the directory's owner or the caller; any other is refused;
//   "-", /dev/stdout, /dev/stderr, written to that open descriptor directly (standard output for "-"):
//   /dev/fd/N, /proc/self/fd/N,   no temporary, nothing renamed;
//   /proc/thread-self/fd/N and
//   /proc/<this process>/fd/N
//   a character device            opened and written directly, no temporary;
//   a FIFO                        the same, once a reader has it open: written after every other output,
//                                 and given up, as a failure of that output, when no process opens it
//                                 for reading within kFifoReaderWait;
//   anything else                 (a directory, a socket, a block device) refused.
// Two outputs on one file, or an output on an input, are found by comparing files (device and inode, or
// for a file not there yet its directory's and its name), not the spellings of their paths. A
// character device named by two outputs (/dev/null twice) is not one file written twice: it is allowed.
//
// Replacing a file makes a new file: it has the caller as its owner (and group), it keeps the old
// file's permission bits but not its ACLs or extended attributes, and other hard links to the old file
// keep the old contents.
//
// Temporaries are made when an output is added, before any work, so that a path that cannot be written
// fails at once; they are removed when the set is destroyed, and on every signal whose default action
// ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, ...; see kCleanedUpSignals), which then
// ends it as before, with the status that signal gives. A signal the process ignores stays ignored.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  kDevice,      // a character device, opened and written directly
  kFifo,        // a FIFO, opened once a reader has it open, and written directly
};

// How long a FIFO output waits for a process to open it for reading.
constexpr std::chrono::milliseconds kFifoReaderWait{10000};

struct OutputTarget {
  std::string path;         // as given
  std::string final_path;   // after symbolic links: the file replaced or opened (kReplaced, kDevice, kFifo)
  OutputKind kind = OutputKind::kReplaced;
  int descriptor = -1;      // kDescriptor: 1 for standard output
  FileIdentity identity;

  bool IsStandardOutput() const { return kind == OutputKind::kDescriptor && descriptor == 1; }
};

// What `path` names, by the rules above. Error: the kind is refused, a directory on the way does not
// exist or cannot be written, the name is too long for its file system, the links loop, or a link is
// one the kernel would not follow.
Expected<OutputTarget> ResolveOutput(const std::string& path);

// The outputs of one run. Each is added before the run and written after it, on its own: one that
// fails leaves the others as they are.
class OutputFileSet {
 public:
  explicit OutputFileSet(std::chrono::milliseconds fifo_reader_wait = kFifoReaderWait)
      : fifo_reader_wait_(fifo_reader_wait) {}
  ~OutputFileSet();
  OutputFileSet(const OutputFileSet&) = delete;
  OutputFileSet& operator=(const OutputFileSet&) = delete;

  // Adds a resolved output and, for a file to replace, makes its temporary now. Returns its index.
  // Error: the temporary cannot be made (the message names the file and the system's reason).
  Expected<std::size_t> Add(const OutputTarget& target);
  // Writes the contents to output `index` and, for a file to replace, renames the temporary onto it.
  // Error: writing, syncing or renaming failed, or no reader opened a FIFO in time, with the file and the
  // reason; nothing is put in place.
  Expected<bool> Write(std::size_t index, const std::string& contents);

 private:
  struct Output {
    OutputTarget target;
    std::string temporary;  // kReplaced until written; empty otherwise
    int temporary_fd = -1;
    int pending_slot = -1;  // where the signal handler finds the temporary's name
  };
  void Discard(Output& output);
  std::chrono::milliseconds fifo_reader_wait_;
  std::vector<Output> outputs_;
};

// The plot directory's check: whether a file could be made at `path` (its directory exists and is
// writable, and it is not itself a directory).
Expected<bool> CheckWritableTarget(const std::string& path);

}  // namespace planarkit::lab
