// A study's output files: which option asked for which file, their checks before the run (against each
// other and against the inputs, as files), and their writing after it, each on its own. How one file
// reaches its path is atomic_file.h's.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/outputs/atomic_file.h"
#include "planarkit/lab/outputs/output_paths.h"
#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

// One output of the run: the option that asked for it, its path and, once resolved, where it goes.
struct PlannedOutput {
  std::string option;  // "--json", "--csv", ...; "--plot" for the plot directory's JSON
  std::string path;
  std::optional<OutputTarget> target;  // before the run; the plot directory's JSON once the directory is made
  std::size_t index = 0;               // in the run's OutputFileSet
};

// A file the run reads, which no output may replace.
struct InputFile {
  std::string option;
  std::string path;
};

// The JSON file: --json's, or with --plot alone the one in the plot directory.
std::string ResultsFile(const OutputPaths& outputs);

// The outputs asked for, in the order they are written.
std::vector<PlannedOutput> RequestedOutputs(const OutputPaths& outputs);

// Resolves every output, before any work, and refuses two outputs on one file (a character device
// excepted) and an output on an input (the files compared, not their names): one line on `err` and the
// exit status, or nothing.
std::optional<int> ResolveOutputs(const OutputPaths& outputs, const std::vector<InputFile>& inputs,
                                  std::vector<PlannedOutput>& planned, std::ostream& err);

// Adds every resolved output to `files`, which makes the temporaries of the files to replace. False,
// with one line on `err`, when one cannot be made.
bool AddOutputs(std::vector<PlannedOutput>& planned, OutputFileSet& files, std::ostream& err);

// Writes every output on its own, the estimate of trial outputs.saved_trial from `saved_method` (which the
// trials must have kept: ExperimentConfig::kept_estimate_trial); each that fails is named with
// its reason on one line of `err`, and the others are still written. The files come first and the FIFOs
// last (a FIFO may wait for its reader: atomic_file.h). True when all were.
bool WriteOutputs(std::vector<PlannedOutput>& planned, OutputFileSet& files, const OutputPaths& outputs,
                  const ReportInputs& report, const std::string& saved_method, std::ostream& err);

}  // namespace planarkit::lab
