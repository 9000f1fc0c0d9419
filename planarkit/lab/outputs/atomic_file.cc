#include "planarkit/lab/outputs/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace planarkit::lab {
namespace {

// Links followed before a path counts as a loop, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// ---- Temporaries removed on a signal -----------------------------------------------------------------
//
// A signal handler reaches only globals and may call only async-signal-safe functions (unlink, raise),
// so the names of the temporaries that exist are kept in fixed slots. A slot's name is written before
// the slot is marked used, and the mark cleared before the name is reused.
constexpr int kPendingSlots = 32;
constexpr std::size_t kPendingPathBytes = PATH_MAX;

struct PendingSlot {
  std::atomic<bool> used{false};
  char path[kPendingPathBytes];
};
PendingSlot g_pending[kPendingSlots];  // NOLINT: reached by the signal handler
std::mutex g_pending_mutex;            // guards claiming and releasing slots (not the handler's reads)

// The signals whose default action ends the process and which come from outside it (a terminal, kill,
// a resource limit, a timer, a reader that left), as opposed to the faults of a bug (SIGSEGV, SIGABRT,
// ...), which are left to their default action and to the sanitizers. The real-time signals, which also
// end the process by default, are added by CleanedUpSignals.
constexpr int kCleanedUpSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                     SIGPIPE, SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGIO, SIGPWR};

sigset_t CleanedUpSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : kCleanedUpSignals) sigaddset(&signals, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&signals, signal_number);
  return signals;
}

extern "C" void RemovePendingTemporaries(int signal_number) {
  for (PendingSlot& slot : g_pending) {
    if (slot.used.load()) ::unlink(slot.path);
  }
  // SA_RESETHAND restored the default action; the signal, blocked while this runs, ends the process as
  // soon as the handler returns, with the status the signal gives (130 for SIGINT and 143 for SIGTERM in
  // a shell, a core dump's for SIGQUIT).
  ::raise(signal_number);
}

void InstallSignalHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    const sigset_t signals = CleanedUpSignals();
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
      if (sigismember(&signals, signal_number) != 1) continue;
      struct sigaction old_action {};
      if (::sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = RemovePendingTemporaries;
      action.sa_flags = SA_RESETHAND;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

// A slot holding `path`, or -1 when every slot is taken or the name is too long for one (the temporary
// is then removed on a normal exit only).
int ClaimPendingSlot(const std::string& path) {
  if (path.size() >= kPendingPathBytes) return -1;
  InstallSignalHandlers();
  const std::lock_guard<std::mutex> lock(g_pending_mutex);
  for (int i = 0; i < kPendingSlots; ++i) {
    if (g_pending[i].used.load()) continue;
    std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
    g_pending[i].used.store(true);
    return i;
  }
  return -1;
}

void ReleasePendingSlot(int slot) {
  if (slot < 0) return;
  const std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending[slot].used.store(false);
}

// ---- Paths ---------------------------------------------------------------------------------------------

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemError(int error = errno) { return std::strerror(error); }

// The permissions an ordinary new file gets: 0666 less the umask.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

bool WriteAll(int fd, const std::string& contents) {
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The descriptor a path names directly: "/dev/stdout" 1, "/dev/stderr" 2, "/dev/fd/N", "/proc/self/fd/N",
// "/proc/thread-self/fd/N" and "/proc/<this process's id>/fd/N" N; -1 for any other path. (The kernel
// shows those as symbolic links, but opening one opens the descriptor's file, not the link's text: an
// unlinked file, a pipe.)
int NamedDescriptor(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string own_process = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                    std::string("/proc/thread-self/fd/"), own_process}) {
    const std::size_t length = prefix.size();
    if (path.compare(0, length, prefix) != 0 || path.size() == length || path.size() > length + 6) continue;
    if (path.find_first_not_of("0123456789", length) != std::string::npos) continue;
    return std::stoi(path.substr(length));
  }
  return -1;
}

FileIdentity IdentityOf(const struct stat& info) { return {info.st_dev, info.st_ino, ""}; }

// Whether the kernel would follow the link `link` (lstat as `link_info`) for this process, under its
// protected-symlinks rule: not in a sticky world-writable directory unless the link's owner is the
// directory's owner or the process's effective user.
bool KernelWouldFollow(const std::string& link, const struct stat& link_info) {
  struct stat directory {};
  if (::stat(DirectoryOf(link).c_str(), &directory) != 0) return false;
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return !shared || link_info.st_uid == directory.st_uid || link_info.st_uid == ::geteuid();
}

// Opens the FIFO at `path` for writing once a process has it open for reading, trying again every
// kFifoPoll until `wait` has passed. The descriptor blocks on writes as an ordinary one does.
constexpr std::chrono::milliseconds kFifoPoll{20};

Expected<int> OpenFifoForWriting(const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // O_NONBLOCK: without a reader the open fails with ENXIO at once instead of waiting for one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return InputError{path, 0, "cannot open: " + SystemError(error)};
      }
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) return InputError{path, 0, "cannot open: " + SystemError()};
    if (std::chrono::steady_clock::now() >= deadline) {
      const long long ms = wait.count();
      const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return InputError{path, 0, "no process opened the FIFO for reading within " + waited};
    }
    std::this_thread::sleep_for(kFifoPoll);
  }
}

Expected<OutputTarget> DescriptorTarget(const std::string& path, int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    return InputError{path, 0, "names descriptor " + std::to_string(descriptor) + ", which is not open for writing"};
  }
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return InputError{path, 0, "cannot inspect: " + SystemError()};
  OutputTarget target;
  target.path = path;
  target.kind = OutputKind::kDescriptor;
  target.descriptor = descriptor;
  target.identity = IdentityOf(info);
  return target;
}

// A file that is not there yet: its directory must exist and be writable, and its name fit.
Expected<OutputTarget> NewFileTarget(const std::string& path, const std::string& final_path) {
  const std::string directory = DirectoryOf(final_path);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return InputError{path, 0, "its directory does not exist"};
  }
  if (::access(directory.c_str(), W_OK) != 0) return InputError{path, 0, "its directory is not writable"};
  const long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && BaseNameOf(final_path).size() > static_cast<std::size_t>(name_max)) {
    return InputError{path, 0, "the file name is longer than its file system allows (" + std::to_string(name_max) +
                                   " bytes)"};
  }
  OutputTarget target;
  target.path = path;
  target.final_path = final_path;
  target.identity = {info.st_dev, info.st_ino, BaseNameOf(final_path)};
  return target;
}

}  // namespace

std::optional<FileIdentity> ExistingFileIdentity(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return IdentityOf(info);
}

Expected<OutputTarget> ResolveOutput(const std::string& path) {
  if (path.empty()) return InputError{"", 0, "empty output file name"};
  if (path == "-") return DescriptorTarget(path, 1);
  if (path.back() == '/') return InputError{path, 0, "is a directory name, not a file"};

  // Follow the links of the last component one by one, watching for the names of open descriptors.
  std::string current = path;
  for (int links = 0;; ++links) {
    if (const int descriptor = NamedDescriptor(current); descriptor >= 0) return DescriptorTarget(path, descriptor);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENAMETOOLONG) return InputError{path, 0, "the file name is longer than its file system allows"};
      if (errno != ENOENT) return InputError{path, 0, "cannot inspect: " + SystemError()};
      return NewFileTarget(path, current);
    }
    if (S_ISLNK(info.st_mode)) {
      if (links == kMaxLinks) return InputError{path, 0, "too many symbolic links (a loop?)"};
      if (!KernelWouldFollow(current, info)) {
        return InputError{path, 0,
                          "is a symbolic link" + std::string(current == path ? "" : " to " + current) +
                              " in a sticky world-writable directory, owned by neither the directory's owner "
                              "nor you: not followed, as the kernel would not follow it"};
      }
      std::string link(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
      if (length < 0) return InputError{path, 0, "cannot read the link: " + SystemError()};
      link.resize(static_cast<std::size_t>(length));
      current = link.front() == '/' ? link : DirectoryOf(current) + "/" + link;
      continue;
    }
    if (S_ISREG(info.st_mode)) {
      Expected<OutputTarget> target = NewFileTarget(path, current);  // the same checks of its directory
      if (!target) return target;
      target.value().identity = IdentityOf(info);
      return target;
    }
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
      if (::access(current.c_str(), W_OK) != 0) return InputError{path, 0, "cannot be written: " + SystemError()};
      OutputTarget target;
      target.path = path;
      target.final_path = current;
      target.kind = S_ISFIFO(info.st_mode) ? OutputKind::kFifo : OutputKind::kDevice;
      target.identity = IdentityOf(info);
      return target;
    }
    const char* what = S_ISDIR(info.st_mode) ? "is a directory, not a file"
                       : S_ISSOCK(info.st_mode) ? "is a socket, not a file"
                                                : "is a block device, not a file";
    return InputError{path, 0, what};
  }
}

OutputFileSet::~OutputFileSet() {
  for (Output& output : outputs_) Discard(output);
}

void OutputFileSet::Discard(Output& output) {
  if (output.temporary_fd >= 0) ::close(output.temporary_fd);
  output.temporary_fd = -1;
  if (!output.temporary.empty()) ::unlink(output.temporary.c_str());
  ReleasePendingSlot(output.pending_slot);
  output.pending_slot = -1;
  output.temporary.clear();
}

Expected<std::size_t> OutputFileSet::Add(const OutputTarget& target) {
  Output output;
  output.target = target;
  if (target.kind == OutputKind::kReplaced) {
    // ".NAME.XXXXXX", NAME shortened when the whole would be too long for the file system.
    const std::string directory = DirectoryOf(target.final_path);
    const long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    std::string name = BaseNameOf(target.final_path);
    if (name_max > 8 && name.size() + 8 > static_cast<std::size_t>(name_max)) name.resize(name_max - 8);
    std::string pattern = directory + "/." + name + ".XXXXXX";
    // The slot is claimed before the file exists, so that no signal can leave it behind unnamed.
    const sigset_t blocked = CleanedUpSignals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int fd = ::mkstemp(pattern.data());
    const int error = errno;
    if (fd >= 0) output.pending_slot = ClaimPendingSlot(pattern);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return InputError{target.path, 0, "cannot create a file next to it: " + SystemError(error)};
    output.temporary = pattern;
    output.temporary_fd = fd;
  }
  outputs_.push_back(std::move(output));
  return outputs_.size() - 1;
}

Expected<bool> OutputFileSet::Write(std::size_t index, const std::string& contents) {
  Output& output = outputs_.at(index);
  const OutputTarget& target = output.target;
  const auto failed = [&](const std::string& what, int error) -> Expected<bool> {
    Discard(output);
    return InputError{target.path, 0, what + ": " + SystemError(error)};
  };
  switch (target.kind) {
    case OutputKind::kDescriptor:
      if (!WriteAll(target.descriptor, contents)) return failed("cannot write", errno);
      return true;
    case OutputKind::kDevice:
    case OutputKind::kFifo: {
      int fd = -1;
      if (target.kind == OutputKind::kFifo) {
        const Expected<int> opened = OpenFifoForWriting(target.final_path, fifo_reader_wait_);
        if (!opened) {
          Discard(output);
          return InputError{target.path, 0, opened.error().message};
        }
        fd = opened.value();
      } else {
        fd = ::open(target.final_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return failed("cannot open", errno);
      }
      const bool written = WriteAll(fd, contents);
      const int error = errno;
      ::close(fd);
      if (!written) return failed("cannot write", error);
      return true;
    }
    case OutputKind::kReplaced:
      break;
  }
  // A file replaced keeps its permission bits; a new one gets what an ordinary new file would.
  struct stat info {};
  const mode_t mode =
      ::stat(target.final_path.c_str(), &info) == 0 ? static_cast<mode_t>(info.st_mode & 07777) : NewFileMode();
  if (!WriteAll(output.temporary_fd, contents)) return failed("cannot write", errno);
  if (::fchmod(output.temporary_fd, mode) != 0) return failed("cannot set its permissions", errno);
  if (::fsync(output.temporary_fd) != 0) return failed("cannot write", errno);
  const int fd = output.temporary_fd;
  output.temporary_fd = -1;
  if (::close(fd) != 0) return failed("cannot write", errno);
  if (std::rename(output.temporary.c_str(), target.final_path.c_str()) != 0) {
    return failed("cannot put the file in place", errno);
  }
  output.temporary.clear();  // it is the output now
  ReleasePendingSlot(output.pending_slot);
  output.pending_slot = -1;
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
