// planelab's table on standard output.
#pragma once

#include <iosfwd>

#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

// The readable summary for standard output: scene, dropped planes, and the before/after table; with
// several methods, one block per statistic (mean, median, p90) with a column per method.
void WriteSummaryTable(std::ostream& os, const ReportInputs& inputs);

}  // namespace planarkit::lab
