// planelab's figures: the plotting script (scripts/planelab_plot.py) run with a Python interpreter that has
// matplotlib, started directly with an argument vector (posix_spawn, no shell).
//
// The script is in one place, by where the running executable is: in the build tree's programs
// directory (fixed at compile time), the source tree's copy (a path also fixed at compile time); in an
// install's programs directory (a directory named as CMAKE_INSTALL_BINDIR, `bin`), the copy under that
// install's own prefix (<prefix>/share/planarkit, wherever the prefix was installed to or moved);
// elsewhere in the build tree (the tests), the source tree's copy again. An executable anywhere else runs
// no script: never one from a directory outside the build tree and the prefix (a build in /tmp/x must
// not run /tmp/share/...), never one from the working directory. The first python3 on PATH need not have matplotlib (a version manager's shim, a virtual
// environment), so the interpreters are tried in turn; see PythonCandidates.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

constexpr const char* kPythonVariable = "PLANELAB_PYTHON";
constexpr const char* kSystemPython = "/usr/bin/python3";

// What becomes of a child's output. Its standard input is always /dev/null and its standard output is
// discarded (planelab's standard output carries the table alone).
enum class ChildOutput {
  kSilent,      // standard error discarded too
  kErrorsShown  // standard error shared with planelab's
};

// Runs the program at the path argv[0] (no PATH search) with the arguments argv[1] … and this process's
// environment, and waits for it. The child starts with SIGPIPE at its default action, whatever planelab
// does with it, and no signal blocked. Its exit status, or an error: it could not be started, or a signal
// ended it.
Expected<int> RunProgram(const std::vector<std::string>& argv, ChildOutput output);

// The interpreters to try, in order. A non-empty PLANELAB_PYTHON (`python_variable`) is an explicit choice
// and the only candidate: a bare name (no '/') is the first executable of that name on `path`, or the
// name as it is when there is none. Otherwise: python3 in each directory of `path` that holds an executable one
// (empty entries, which would mean the working directory, are skipped), then `system_python` if it is
// executable; each interpreter once, by its canonical path, at its first place.
std::vector<std::string> PythonCandidates(const char* python_variable, const char* path,
                                          const std::string& system_python = kSystemPython);

// The first candidate for which `python -c "import matplotlib; matplotlib.use('Agg'); import
// matplotlib.pyplot"` succeeds, or nothing.
std::optional<std::string> FindMatplotlibPython(const std::vector<std::string>& candidates);

// This process's executable, from /proc/self/exe; empty when it cannot be read.
std::string CurrentExecutable();

// Where the plotting script of `executable` is, by the rule above; nothing for an empty `executable` or
// one neither in the build tree nor in an install's programs directory.
std::optional<std::string> PlotScriptLocation(const std::string& executable = CurrentExecutable());
// PlotScriptLocation(executable) when a file is there, or nothing.
std::optional<std::string> FindPlotScript(const std::string& executable = CurrentExecutable());

// What the figures are drawn from and how: the file formats, in order, and the index of the saved trial
// whose scene the scene views draw (saved_trials.h; empty: no scene views).
struct FigureRequest {
  std::vector<PlotFormat> formats = ExperimentConfig{}.plot_formats;
  std::string scene_index;
};

// The plotting script's arguments after the script itself: --formats, --scene, the results and the
// directory.
std::vector<std::string> PlotScriptArguments(const std::string& results_file, const std::string& directory,
                                             const FigureRequest& request);

// Draws the figures of `results_file` (planelab's JSON) into `directory`: finds the script and an
// interpreter from this process's PLANELAB_PYTHON and PATH, says on `err` which were used, runs the
// script and says where the figures went, and the command that draws them again with the same
// interpreter. When no interpreter imports matplotlib, the script is missing, or it fails, one line on
// `err` says so. Returns whether the figures were drawn.
bool DrawFigures(const std::string& results_file, const std::string& directory, const FigureRequest& request,
                 std::ostream& err);

}  // namespace planarkit::lab
