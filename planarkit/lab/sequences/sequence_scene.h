// A run on a depth sequence (--sequence DIR): the planes extracted once, associated through the initial
// trajectory (--trajectory FILE, else DIR/groundtruth.txt), written as the observation and moments files
// planelab extract writes and read back through the --observations path (observed_problem.h), so that a
// run on the sequence and a run on its extracted files solve the very same problem. The camera figures
// compare with DIR/groundtruth.txt after the rigid alignment, as --groundtruth does.
#pragma once

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/config/input_store.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// Its groundtruth.txt, planes.txt and --trajectory are read once through `files`; depth.txt and the
// depth images are read by the extraction, outside it (the provenance records no digest of a sequence).
Expected<PreparedScene> PrepareSequenceScene(const ExperimentConfig& config, InputStore& files);

// The checks of a configuration on a sequence; an error message or nothing.
std::optional<std::string> SequenceConfigError(const ExperimentConfig& config);

}  // namespace planarkit::lab
