/*
 * Draws figures by running a Python script as a child process. DrawFigures leads the way: it
 * derives the script's place from the path of the running executable, lists interpreters from the
 * environment, probes them in turn for matplotlib, and runs the script with the first that passes.
 * Probe and script both go through RunProgram, which prepares the child's files and signals,
 * spawns it and waits for its end. Failures travel back as error values or empty optionals, and
 * DrawFigures turns them into a warning and false.
 */
#include "planarkit/lab/outputs/plotting.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <system_error>

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace planarkit::lab {
namespace {

constexpr const char* kNullDevice = "/dev/null";
// The Agg backend renders without a display, so the probe can pass on a machine that has no
// screen.
constexpr const char* kMatplotlibProbe = "import matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot";

std::string ErrorText(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// posix_spawn's file actions, destroyed with their owner.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  // Not copyable: the POSIX object may own memory, which two owners would both destroy.
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Only queues the opening; it takes place in the child when it is spawned. A failure sticks:
  // once ok_ is false, later calls do nothing, so a caller can queue several and test ok() once.
  // The mode of 0 has no effect as long as the flags do not include O_CREAT.
  bool Open(int fd, int flags) {
    ok_ = ok_ && ::posix_spawn_file_actions_addopen(&actions_, fd, kNullDevice, flags, 0) == 0;
    return ok_;
  }
  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// posix_spawn's attributes: the child starts with SIGPIPE at its default action (planelab ignores it,
// and an ignored signal stays ignored across exec) and with no signal blocked.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    // The two sets count only because the flags are raised as well; without them posix_spawn
    // ignores both, and the child inherits the parent's ignored signals and mask.
    ok_ = ok_ && ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
          ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  // The regular-file test keeps out directories, for which X_OK means only that they can be
  // searched. stat follows links, so a link to an interpreter qualifies.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string CanonicalOrSelf(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

// Whether `path` lies under `directory` (both canonical), component by component.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& directory) {
  // Comparing components instead of characters keeps /tmp/build from containing /tmp/builder/x.
  // The second condition excludes the directory itself, since something of the path must remain
  // after it.
  const auto [directory_end, path_end] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
  return directory_end == directory.end() && path_end != path.end();
}

// Whether the last components of `path` are those of the relative path `tail`.
bool EndsWith(const std::filesystem::path& path, const std::filesystem::path& tail) {
  const std::vector<std::filesystem::path> path_parts(path.begin(), path.end());
  const std::vector<std::filesystem::path> tail_parts(tail.begin(), tail.end());
  // The size test comes first because std::equal reads as many components of the path as the tail
  // has. /opt/p/bin ends with bin, while /opt/cabin does not, as whole components are compared.
  return tail_parts.size() < path_parts.size() &&
         std::equal(tail_parts.rbegin(), tail_parts.rend(), path_parts.rbegin());
}

}  // namespace

Expected<int> RunProgram(const std::vector<std::string>& argv, ChildOutput output) {
  if (argv.empty()) return InputError{"", 0, "no program to run"};
  // The pointers collected below point into these copies, so texts must stay alive and unchanged
  // until the child is spawned.
  std::vector<std::string> texts = argv;  // posix_spawn takes char* const[]
  std::vector<char*> arguments;
  arguments.reserve(texts.size() + 1);
  for (std::string& text : texts) arguments.push_back(text.data());
  // The argument vector has to end with a null pointer, which is how its length is known.
  arguments.push_back(nullptr);

  SpawnFileActions actions;
  actions.Open(STDIN_FILENO, O_RDONLY);
  actions.Open(STDOUT_FILENO, O_WRONLY);
  // Otherwise descriptor 2 is left alone and the child inherits this process's standard error.
  if (output == ChildOutput::kSilent) actions.Open(STDERR_FILENO, O_WRONLY);
  if (!actions.ok()) return InputError{argv[0], 0, "cannot prepare the child's files"};
  const SpawnAttributes attributes;
  if (!attributes.ok()) return InputError{argv[0], 0, "cannot prepare the child's signals"};

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), arguments.data(), environ);
  // posix_spawn returns the error number itself instead of setting errno, so the text is made from
  // the returned value.
  if (spawned != 0) return InputError{argv[0], 0, "cannot be started: " + ErrorText(spawned)};

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait interrupts waitpid with EINTR. Giving up then would lose
    // the exit status and leave the child unreaped.
    if (errno != EINTR) return InputError{argv[0], 0, "cannot be waited for: " + ErrorText(errno)};
  }
  // A non-zero exit status is a value, not an error, so callers have to check both that there is a
  // result and that it is 0.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return InputError{argv[0], 0, "ended by signal " + std::to_string(WTERMSIG(status))};
  return InputError{argv[0], 0, "ended abnormally"};
}

std::vector<std::string> PythonCandidates(const char* python_variable, const char* path,
                                          const std::string& system_python) {
  const std::string directories = path != nullptr ? path : "";
  // The directories of PATH in order, each ending in '/'.
  std::vector<std::string> path_directories;
  // Splits at the colons: "/a::/b/" gives "/a/" and "/b/", the empty entry between them being
  // dropped. An empty text makes one pass that adds nothing, since begin then moves to 1, past the
  // size of 0.
  for (std::size_t begin = 0; begin <= directories.size();) {
    std::size_t end = directories.find(':', begin);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(begin, end - begin);
    if (!directory.empty()) path_directories.push_back(directory + (directory.back() == '/' ? "" : "/"));
    begin = end + 1;
  }
  if (python_variable != nullptr && *python_variable != '\0') {
    // A bare name is looked up on PATH, as a shell would; a name with a slash is taken as it is.
    const std::string chosen = python_variable;
    if (chosen.find('/') == std::string::npos) {
      for (const std::string& directory : path_directories) {
        if (IsExecutableFile(directory + chosen)) return {directory + chosen};
      }
    }
    // The explicit choice is returned without testing that it can run. A bad one fails the probe
    // in FindMatplotlibPython, and DrawFigures then names it in its warning.
    return {chosen};
  }

  std::vector<std::string> candidates;
  std::set<std::string> seen;  // canonical paths
  const auto consider = [&](const std::string& candidate) {
    // The executable test comes first, so only usable files enter the set, and insert reports
    // whether the canonical path is new. The candidate is kept under the path where it was found:
    // a virtual environment's python3 is often a link, and started by its target it would not find
    // that environment's packages.
    if (IsExecutableFile(candidate) && seen.insert(CanonicalOrSelf(candidate)).second) {
      candidates.push_back(candidate);
    }
  };
  for (const std::string& directory : path_directories) consider(directory + "python3");
  if (!system_python.empty()) consider(system_python);
  return candidates;
}

std::optional<std::string> FindMatplotlibPython(const std::vector<std::string>& candidates) {
  for (const std::string& python : candidates) {
    // Each probe starts an interpreter and waits for it, so the search stops at the first success.
    // A candidate that cannot start or dies by a signal is passed over like one whose import
    // fails, and silence keeps the tracebacks of failed imports off the terminal.
    const Expected<int> probe = RunProgram({python, "-c", kMatplotlibProbe}, ChildOutput::kSilent);
    if (probe.ok() && probe.value() == 0) return python;
  }
  return std::nullopt;
}

std::string CurrentExecutable() {
  std::error_code error;
  // The kernel maintains this link to the running binary, so the result depends neither on argv[0]
  // nor on the working directory.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : executable.string();
}

std::optional<std::string> PlotScriptLocation(const std::string& executable) {
  if (executable.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path build_tree = std::filesystem::weakly_canonical(PLANELAB_BUILD_TREE, error);
  // Links are resolved first, so a program reached through a link elsewhere is judged by the
  // directory that really holds it.
  const std::filesystem::path program = std::filesystem::weakly_canonical(executable, error);
  if (error) return std::nullopt;
  const std::filesystem::path directory = program.parent_path();
  // The build's own programs first: a build directory named like an install's bin directory stays a build.
  if (directory == build_tree) return std::string(PLANELAB_PLOT_SCRIPT_SOURCE);
  // An install, wherever its prefix is (a test's prefix inside the build tree included).
  const std::filesystem::path bindir = std::filesystem::path(PLANELAB_INSTALL_BINDIR).lexically_normal();
  // An absolute directory has to match exactly. A relative one is compared with the end of the
  // path, which lets the prefix be anything: with bin, a program in /opt/p/bin counts as
  // installed.
  if (bindir.is_absolute() ? directory == bindir : EndsWith(directory, bindir)) {
    // Built from the program's own directory, so the script is found under the prefix as it is
    // now, even if the install was moved.
    return (directory / PLANELAB_PLOT_SCRIPT_FROM_BINDIR).lexically_normal().string();
  }
  // The build's other programs (its tests).
  if (IsInside(program, build_tree)) return std::string(PLANELAB_PLOT_SCRIPT_SOURCE);
  return std::nullopt;
}

std::optional<std::string> FindPlotScript(const std::string& executable) {
  const std::optional<std::string> location = PlotScriptLocation(executable);
  std::error_code error;
  // With the error_code overload, a place that cannot be examined counts as having no script
  // instead of throwing.
  if (!location || !std::filesystem::is_regular_file(*location, error)) return std::nullopt;
  return location;
}

std::vector<std::string> PlotScriptArguments(const std::string& results_file, const std::string& directory,
                                             const FigureRequest& request) {
  std::vector<std::string> arguments = {"--formats", PlotFormatsText(request.formats)};
  // Without an index the option is left out altogether, not passed with an empty value. An index
  // of "3" gives --formats, the formats' text, --scene, 3, the results file and the directory, in
  // that order.
  if (!request.scene_index.empty()) arguments.insert(arguments.end(), {"--scene", request.scene_index});
  arguments.insert(arguments.end(), {results_file, directory});
  return arguments;
}

bool DrawFigures(const std::string& results_file, const std::string& directory, const FigureRequest& request,
                 std::ostream& err) {
  const std::string no_figures = "planelab: warning: no figures drawn (the results are written): ";
  const std::string executable = CurrentExecutable();
  const std::optional<std::string> script = FindPlotScript(executable);
  if (!script) {
    // Asked again to tell two failures apart: the rule names a place but no file is there, or it
    // names none for this executable.
    const std::optional<std::string> location = PlotScriptLocation(executable);
    if (location) {
      err << no_figures << "the plotting script is not at " << *location << "\n";
    } else {
      err << no_figures << "planelab (" << (executable.empty() ? "its path unknown" : executable)
          << ") is neither in its build tree nor in an install's " << PLANELAB_INSTALL_BINDIR
          << " directory, and runs the plotting script of no other place\n";
    }
    return false;
  }

  // The pointer belongs to the environment and is read again for the warning below, so the
  // environment must not be changed in between. It may be null, which PythonCandidates accepts for
  // both of its pointers.
  const char* const python_variable = std::getenv(kPythonVariable);
  const std::vector<std::string> candidates = PythonCandidates(python_variable, std::getenv("PATH"));
  const std::optional<std::string> python = FindMatplotlibPython(candidates);
  if (!python) {
    std::string tried;
    for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
    // The same test as in PythonCandidates, so the warning names the source that the list really
    // came from.
    const bool chosen = python_variable != nullptr && *python_variable != '\0';
    err << no_figures << "no Python interpreter imports matplotlib (tried " << (tried.empty() ? "none" : tried)
        << (chosen ? std::string(", from ") + kPythonVariable : std::string(", from PATH and ") + kSystemPython)
        << "); install python3-matplotlib or set " << kPythonVariable << " to an interpreter that has it\n";
    return false;
  }

  // Flushed before the child starts, because the child writes its errors straight to the shared
  // standard error and they could otherwise appear ahead of this line.
  err << "planelab: drawing the figures with " << *python << " and " << *script << "\n" << std::flush;
  std::vector<std::string> command = {*python, *script};
  for (std::string& argument : PlotScriptArguments(results_file, directory, request)) {
    command.push_back(std::move(argument));
  }
  const Expected<int> status = RunProgram(command, ChildOutput::kErrorsShown);
  // No result means that the script could not be started, was ended by a signal or could not be
  // waited for; a script that ran and failed is caught by its status below.
  if (!status) {
    err << no_figures << status.error().Text() << "\n";
    return false;
  }
  if (status.value() != 0) {
    err << no_figures << "the plotting script exited with status " << status.value() << "\n";
    return false;
  }
  err << "planelab: figures written to " << directory << "\n";
  // The same interpreter redraws them: the first python3 on PATH may not import matplotlib.
  err << "planelab: to draw them again:";
  for (const std::string& word : command) err << " " << word;
  err << "\n";
  return true;
}

}  // namespace planarkit::lab
