/*
 * Writes output files through temporaries, so that a target never shows half-written contents.
 * Stage writes the whole contents to a hidden temporary beside the target and records the pair in
 * staged_; Commit then renames the pairs into place in staging order, dropping each as it
 * succeeds. Whatever is still in staged_ when the set is destroyed has its temporary removed.
 */
#include "planarkit/lab/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace planarkit::lab {
namespace {

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // "out.json" gives ".", "/out.json" gives "/" and "a/b.json" gives "a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemError() { return std::strerror(errno); }

// The permissions an ordinary new file gets: 0666 less the umask.
mode_t NewFileMode() {
  // The umask can only be read by setting it, so it is put back at once. A mask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

bool WriteAll(int fd, const std::string& contents) {
  std::size_t written = 0;
  while (written < contents.size()) {
    // write may take fewer bytes than offered, so each round resumes after those already written.
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AtomicFileSet::~AtomicFileSet() {
  for (const Staged& file : staged_) ::unlink(file.temporary.c_str());
}

Expected<bool> AtomicFileSet::Stage(const std::string& path, const std::string& contents) {
  if (path.empty() || path.back() == '/') return InputError{path, 0, "not a file name"};
  std::string pattern = DirectoryOf(path) + "/." + BaseNameOf(path) + ".XXXXXX";
  // mkstemp fills in the X's in place, so pattern then holds the real name. Sharing the target's
  // directory keeps the later rename within one file system.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return InputError{path, 0, "cannot create a file next to it: " + SystemError()};
  staged_.push_back({pattern, path});  // from here on the destructor removes it

  // mkstemp creates the file with mode 0600, hence the fchmod.
  const bool ok = WriteAll(fd, contents) && ::fchmod(fd, NewFileMode()) == 0 && ::fsync(fd) == 0;
  // Taken before close, which can overwrite errno.
  const std::string failure = ok ? std::string() : SystemError();
  if (::close(fd) != 0 || !ok) {
    return InputError{path, 0, "cannot write: " + (failure.empty() ? SystemError() : failure)};
  }
  return true;
}

Expected<bool> AtomicFileSet::Commit() {
  while (!staged_.empty()) {
    const Staged file = staged_.front();
    if (std::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
      return InputError{file.target, 0, "cannot put the file in place: " + SystemError()};
    }
    // Dropped only after its rename, so a failed file and those behind it stay listed for the
    // destructor.
    staged_.erase(staged_.begin());
  }
  return true;
}

Expected<bool> CheckWritableTarget(const std::string& path) {
  if (path.empty()) return InputError{"", 0, "empty output file name"};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return InputError{path, 0, "is a directory, not a file"};
  }
  const std::string directory = DirectoryOf(path);
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return InputError{path, 0, "its directory does not exist"};
  }
  if (::access(directory.c_str(), W_OK) != 0) return InputError{path, 0, "its directory is not writable"};
  return true;
}

}  // namespace planarkit::lab
