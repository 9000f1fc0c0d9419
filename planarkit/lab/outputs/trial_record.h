// A trial's record in the results JSON ("runs[].trials[]"): the trial's fields and each method's, every one
// written and read back by one entry of one table (trial_record.cc), so that what a run writes is what
// planelab merge reads, field for field. A number that is not finite is written as JSON null (nlohmann's
// rule) and read back as NaN.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/outputs/report.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// The figures `shown`, keyed by ErrorFigureInfo::key.
nlohmann::json FiguresJson(const ErrorFigures& figures, const FigureIndices& shown);

// What every record of a study holds besides its values.
struct TrialRecordShape {
  FigureIndices shown;                   // the figures of "before" and of each method's "after"
  std::vector<std::string> method_keys;  // the methods of "methods", each once (read back only)
  bool omit_timings = false;             // the methods' "timings" are left out
};

nlohmann::json TrialRecordJson(const TrialResult& trial, const TrialRecordShape& shape);

// The record read back. Every field of the table must be there (the optional ones, "nees" and
// "variance_factor", may be absent; "timings" is there exactly when the shape keeps them; "online", a window
// method's, never is: such a study is not sharded), of its type and range, and no other: an error names the field by its path in the record, e.g.
// "methods.cp.iterations: not an integer from 0 to 2147483647".
Expected<TrialResult> TrialFromRecord(const nlohmann::json& record, const TrialRecordShape& shape);

}  // namespace planarkit::lab
