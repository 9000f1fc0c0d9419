// A rerun from a results file (--config): the input files it reads against the SHA-256 digests the
// recorded run's provenance gives them, so that a rerun on changed inputs does not pass for a reproduction.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "planarkit/lab/outputs/study_outputs.h"

namespace planarkit::lab {

// One warning per input of `inputs` (option and path as the rerun reads it) that the results file
// `config_file` records under the same option with another digest, e.g. "--trajectory t.txt has changed
// since the recorded run (SHA-256 1a2b... then, 3c4d... now)". Options in `typed` (given on the command
// line, without "--") name files of their own and are not compared; a file that cannot be read is left to
// the run to report, and a --config file without a provenance gives no warning.
std::vector<std::string> ChangedInputWarnings(const std::string& config_file, const std::vector<InputFile>& inputs,
                                              const std::set<std::string>& typed);

}  // namespace planarkit::lab
