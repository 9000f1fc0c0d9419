// The online methods' records in the outputs (online_records.h): the JSON's "online" object of each
// window method, per trial and in the aggregate, and the table's line per window method.
//
// JSON, aggregate:
//   online: { filter_after: { rotation_deg, translation_m: {mean, median, p90, sd, ci95_low, ci95_high,
//                              pooled_rms, pooled_rms_se, and with --bounds bound_rms, mc_over_bound} },
//             newest_nees: { mean, band_low, band_high, inside, dof, trials, frames },
//             frame_ms: { median, p90 } (a timing: absent with omit_timings), peak_state_bytes }
// JSON, trial: online: { filter_after: {rotation_deg, translation_m}, newest_nees_mean, frames_without_nees,
//                        frames_unusable, peak_state_bytes, timings: {frame_ms: {median, p90}} }
//
// CSV, with --window only (a batch run's files keep their columns), at the end of each row and empty but on
// a window method's after rows:
//   per trial: filter_rotation_deg, filter_translation_m, newest_nees_mean, and the timings frame_ms_median,
//              frame_ms_p90;
//   aggregate: filter_rotation_deg, filter_translation_m (the statistic of the row's name, also on the
//              pooled_rms, pooled_rms_se, bound_rms and mc_over_bound rows), newest_nees (on the mean,
//              band_low, band_high and inside rows), and the timing frame_ms (on the median and p90 rows).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

nlohmann::json OnlineAggregateJson(const OnlineAggregate& online, const std::optional<OnlineBound>& bound,
                                   bool omit_timings);
nlohmann::json OnlineTrialJson(const OnlineTrial& online, bool omit_timings);
// The legend's entries of the online figures.
nlohmann::json OnlineLegend();
// The run's bound of the newest pose (with --bounds and --window), as the JSON run's "online_bound".
nlohmann::json OnlineBoundJson(const OnlineBound& bound);

// The CSV columns above, each name after a ','.
std::string OnlineTrialCsvHeader(bool omit_timings);
std::string OnlineAggregateCsvHeader(bool omit_timings);
// A row's cells under those columns, each after a ','; all empty without an online record.
std::string OnlineTrialCsvCells(const std::optional<OnlineTrial>& online, bool omit_timings);
// `row` names the aggregate row's statistic ("mean", "pooled_rms", "band_low", ...).
std::string OnlineAggregateCsvCells(const std::optional<OnlineAggregate>& online,
                                    const std::optional<OnlineBound>& bound, const std::string& row, bool omit_timings);

// One line per window method of `keys`: filtering error, newest-pose NEES and its band, the time per frame
// (left out with omit_timings) and the state at its largest; with the bound beside the pooled errors.
void WriteOnlineLines(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys, bool omit_timings);

}  // namespace planarkit::lab
