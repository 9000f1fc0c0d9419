// planelab's figures: the plotting script (scripts/planelab_plot.py) run with a Python interpreter that has
// matplotlib, started directly with an argument vector (posix_spawn, no shell).
//
// The script is looked for beside the running executable first (share/planarkit under the prefix the
// executable was installed into, wherever that prefix was moved or installed to), then where the build put
// it (the source tree) and where the install was configured to put it, both fixed at compile time: never
// in the working directory. The first python3 on PATH need not have matplotlib (a version manager's shim, a virtual
// environment), so the interpreters are tried in turn; see PythonCandidates.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"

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
// environment, and waits for it. Its exit status, or an error: it could not be started, or a signal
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

// Where the plotting script is looked for, in order: relative to `executable`'s directory as the install
// lays it out (bin/../share/planarkit/planelab_plot.py; left out for an empty `executable`), the source
// tree's copy, the copy at the configured install prefix.
std::vector<std::string> PlotScriptLocations(const std::string& executable = CurrentExecutable());
// The first of PlotScriptLocations(executable) that exists, or nothing.
std::optional<std::string> FindPlotScript(const std::string& executable = CurrentExecutable());

// Draws the figures of `results_file` (planelab's JSON) into `directory`: finds the script and an
// interpreter from this process's PLANELAB_PYTHON and PATH, says on `err` which were used, runs the
// script and says where the figures went. When no interpreter imports matplotlib, the script is missing,
// or it fails, one line on `err` says so. Returns whether the figures were drawn.
bool DrawFigures(const std::string& results_file, const std::string& directory, std::ostream& err);

}  // namespace planarkit::lab
