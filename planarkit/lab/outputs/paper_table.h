// --table markdown|latex: the aggregate as a table for a paper, on standard output in place of the plain
// summary. One table per sweep level (one without a sweep): a row per error figure, a column for the
// initial guess and one per method, each cell the mean over the aggregated trials ± the half-width of its
// 95% confidence interval (the mean alone where the interval is undefined, with one trial); with two
// methods or more, the lowest mean of each row among the methods is bold (every one that reads the same in
// four significant digits: a tie as the table shows it).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

enum class TableStyle { kPlain, kMarkdown, kLatex };

// "plain", "markdown" or "latex"; nothing for another text.
std::optional<TableStyle> TableStyleFromName(const std::string& name);

// The cell text of a figure: mean and half-width, four significant digits ("0.01234 ± 0.0005").
std::string MeanAndInterval(const Spread& spread);

// Writes the tables of `inputs` in `style` (markdown or latex).
void WritePaperTable(std::ostream& os, const ReportInputs& inputs, TableStyle style);

}  // namespace planarkit::lab
