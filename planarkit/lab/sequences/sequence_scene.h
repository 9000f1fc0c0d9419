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

// A message naming the estimate and the limit (kMaxSolveMemoryBytes) when ml's points of a sequence would
// need more: `points` kept once (sizeof(StoredRangePoint) each) and, for each of `concurrent_trials`
// trials at once, as many widened to doubles and copied into the solve (kRangePointBytes each, an upper
// bound: a trial keeps only its associated planes' points); nothing otherwise.
std::optional<std::string> SequenceRangeMemoryError(std::size_t points, int concurrent_trials);

// The checks of a configuration on a sequence; an error message or nothing.
std::optional<std::string> SequenceConfigError(const ExperimentConfig& config);

}  // namespace planarkit::lab
