// The options of depth sequences in planelab's one table of options (config_options.h), and what the
// sequence subcommands share: the options' entries, the extraction options they make, and the summary
// that planelab extract prints.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/sequences/sequence_extraction.h"

namespace planarkit::lab {

// sequence, intrinsics, depth-scale, extract-min-points, extract-merge-angle-deg, extract-merge-dist,
// assoc-angle-deg, assoc-dist: the "Sequence" group, each written to the JSON only in a run on a sequence.
std::vector<ConfigOption> SequenceConfigOptions();

// The extraction options of a configuration: its sequence settings with the rgbd sensor's depth noise
// (the points' weights, at the measured depth).
SequenceExtractionOptions ExtractionOptionsOf(const ExperimentConfig& config);

// What planelab extract prints: the sequence, its frames and planes, what the planes were associated
// through, the landmarks and, with labels, the scores.
void WriteExtractionSummary(std::ostream& out, const ExtractedSequence& sequence,
                            const SequenceAssociation& association, const std::string& through);

}  // namespace planarkit::lab
