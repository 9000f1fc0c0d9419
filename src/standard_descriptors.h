// The three standard descriptors, made sure to be open before a program opens anything else.
//
// A program started with descriptor 0, 1 or 2 closed (`prog >&-`) would hand that number to the first
// file it opens, and whatever it then prints, or reads, would go to that file: an output file would hold
// the table. Each one closed is opened on /dev/null instead (read-only for 0, write-only for 1 and 2), so
// that what would have been written there is discarded and every file the program opens gets a
// descriptor of its own. Open descriptors are left as they are.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace planarkit {

// False when a closed one could not be opened on /dev/null; the program should then end at once.
inline bool OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free descriptor is fd itself.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

}  // namespace planarkit
