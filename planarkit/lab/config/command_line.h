// planelab's command line: the option table's options and the outputs' as CLI11 sees them, parsed into the
// study's configuration, its outputs and the files it reads, every check of their combination made.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/outputs/output_paths.h"
#include "planarkit/lab/outputs/study_outputs.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

struct CommandLine {
  ExperimentConfig config;
  OutputPaths outputs;
  std::string config_file;  // --config, already applied
  // --sweep-level: the one sweep level a shard runs (config.trial_range holds its trials); none: every level.
  std::optional<int> sweep_level;
};

struct ParsedCommandLine {
  CommandLine command_line;
  std::vector<PlannedOutput> outputs;  // resolved, in the order they are written
  std::vector<InputFile> inputs;       // every file the run reads (an empty path: not given)
  std::optional<int> exit_status;      // set when the program should stop (help, version, error)
};

// Parses argv (the --config file first, the options over it). Standard output gets --help and --version,
// standard error one line per diagnostic; exit_status is then set (config/exit_status.h).
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace planarkit::lab
