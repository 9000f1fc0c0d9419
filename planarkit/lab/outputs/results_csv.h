// planelab's results as CSV (the --csv and --csv-aggregate files).
#pragma once

#include <iosfwd>

#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

// The two CSV files, each one table with unique column names that a CSV reader takes as it is: header
// lines starting with '#' (program, command, configuration as JSON, then the provenance, a line
// "# key: value" per entry with the value as JSON, and "# input: {option, path, sha256}" per input file),
// then a header row whose first column is the run's index and, with a sweep, a column named after the
// swept option holding the run's level.
// WriteResultsCsv: one row per trial, method and phase (before, after); the trial's count of replaced
// observations is `outlier_count`, and `identifiable` whether it passes the check of identifiability.h.
// WriteAggregateCsv: one row per statistic (mean, median, p90, sd, ci95_low, ci95_high), method and phase
// over each run's trials, `aggregated` the number of trials the row's statistics run over (all of them
// before, the method's converged ones after, unless include-unconverged).
void WriteResultsCsv(std::ostream& os, const ReportInputs& inputs);
void WriteAggregateCsv(std::ostream& os, const ReportInputs& inputs);

}  // namespace planarkit::lab
