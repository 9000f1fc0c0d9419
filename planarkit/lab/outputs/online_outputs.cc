/*
 * Formats the sliding-window results three ways: JSON objects, extra CSV columns and one text line
 * per method. The JSON and CSV paths both take the filtering error's statistics from kStatistics
 * and apply the same rules for a missing or unavailable bound, so the two agree. Each CSV header
 * function has a cells function that must give the same columns in the same order, and
 * omit_timings has to be passed alike to both.
 */
#include "planarkit/lab/outputs/online_outputs.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

json SpreadJson(const Spread& spread) {
  json j = json::object();
  // Each entry pairs a name with a pointer to a Spread member, so a statistic added to kStatistics
  // appears here and is matched in FilterRowValue without further change.
  for (const Statistic& statistic : kStatistics) j[statistic.name] = spread.*statistic.member;
  return j;
}

json FilterFigureJson(const Spread& spread, const PooledRms& pooled, const std::optional<OnlineBound>& bound,
                      double bound_rms) {
  json j = SpreadJson(spread);
  j["pooled_rms"] = pooled.rms;
  j["pooled_rms_se"] = pooled.se;
  // Three cases: with no bound the two keys are absent; with an unavailable one they are present,
  // as null and NaN (which the library also writes as null); otherwise they hold the figures.
  if (bound) {
    j["bound_rms"] = bound->available ? json(bound_rms) : json();
    j["mc_over_bound"] = bound->available ? McOverBound(pooled.rms, bound_rms) : std::nan("");
  }
  return j;
}

// Four significant digits, as the table's NEES.
std::string Short(double value) {
  std::ostringstream os;
  // Without std::fixed the precision counts significant digits, not decimals: 12.3456 gives 12.35.
  os << std::setprecision(4) << value;
  return os.str();
}

// The mean of a trial's newest-pose NEES over the frames that have one; none when no frame has.
std::optional<double> NewestNeesMean(const OnlineTrial& online) {
  double sum = 0.0;
  int with = 0;
  for (const std::optional<double>& nees : online.newest_nees) {
    // Frames without a value count in neither the sum nor the divisor: 2, none, 4 averages to 3.
    if (!nees) continue;
    sum += *nees;
    ++with;
  }
  if (with == 0) return std::nullopt;
  return sum / with;
}

// The comma is written even when there is no value, which keeps later columns in place.
std::string Cell(const std::optional<double>& value) { return "," + (value ? FormatDouble(*value) : std::string()); }

// The filtering error's figure of one aggregate row: a spread's statistic, the pooled RMS, its standard
// error, the bound or the ratio to it; none on the other rows.
std::optional<double> FilterRowValue(const Spread& spread, const PooledRms& pooled, const std::optional<OnlineBound>& bound,
                                     double bound_rms, const std::string& row) {
  for (const Statistic& statistic : kStatistics) {
    if (row == statistic.name) return spread.*statistic.member;
  }
  if (row == "pooled_rms") return pooled.rms;
  if (row == "pooled_rms_se") return pooled.se;
  // Tested before bound_rms is read: callers pass 0.0 as a filler when there is no bound, and that
  // must not reach a cell. No bound gives an empty cell, whereas an unavailable one passes NaN on
  // to FormatDouble.
  if (!bound) return std::nullopt;
  if (row == "bound_rms") return bound->available ? bound_rms : std::nan("");
  if (row == "mc_over_bound") return bound->available ? McOverBound(pooled.rms, bound_rms) : std::nan("");
  return std::nullopt;
}

// Of these names, "mean" is also a filtering-error statistic, so that row can fill both kinds of
// column; the band and inside rows leave the filtering error empty unless kStatistics names them.
std::optional<double> NewestNeesRowValue(const NeesSummary& nees, const std::string& row) {
  if (row == "mean") return nees.mean;
  if (row == "band_low") return nees.band_low;
  if (row == "band_high") return nees.band_high;
  if (row == "inside") return nees.inside;
  return std::nullopt;
}

}  // namespace

std::string OnlineTrialCsvHeader(bool omit_timings) {
  return std::string(",filter_rotation_deg,filter_translation_m,newest_nees_mean") +
         (omit_timings ? "" : ",frame_ms_median,frame_ms_p90");
}

std::string OnlineAggregateCsvHeader(bool omit_timings) {
  return std::string(",filter_rotation_deg,filter_translation_m,newest_nees") + (omit_timings ? "" : ",frame_ms");
}

std::string OnlineTrialCsvCells(const std::optional<OnlineTrial>& online, bool omit_timings) {
  // One comma per column, three or five with the timings; a column added to OnlineTrialCsvHeader
  // needs one more here too.
  if (!online) return omit_timings ? ",,," : ",,,,,";
  std::string cells = Cell(online->filter_rotation_deg) + Cell(online->filter_translation_m) + Cell(NewestNeesMean(*online));
  if (!omit_timings) cells += Cell(Percentile(online->frame_ms, 0.5)) + Cell(Percentile(online->frame_ms, 0.9));
  return cells;
}

std::string OnlineAggregateCsvCells(const std::optional<OnlineAggregate>& online,
                                    const std::optional<OnlineBound>& bound, const std::string& row, bool omit_timings) {
  // Three or four commas here, since the aggregate has a single timing column: the row's name
  // tells median from p90.
  if (!online) return omit_timings ? ",,," : ",,,,";
  std::string cells =
      Cell(FilterRowValue(online->filter_rotation_deg, online->filter_rotation_pooled, bound,
                          bound ? bound->rotation_deg : 0.0, row)) +
      Cell(FilterRowValue(online->filter_translation_m, online->filter_translation_pooled, bound,
                          bound ? bound->translation_m : 0.0, row)) +
      Cell(NewestNeesRowValue(online->newest_nees, row));
  if (!omit_timings) {
    // The explicit optional gives both branches a common type; a plain double and nullopt have
    // none. Rows other than median and p90 get an empty cell.
    cells += Cell(row == "median" ? std::optional<double>(online->frame_ms_median)
                                  : row == "p90" ? std::optional<double>(online->frame_ms_p90) : std::nullopt);
  }
  return cells;
}

json OnlineAggregateJson(const OnlineAggregate& online, const std::optional<OnlineBound>& bound, bool omit_timings) {
  const NeesSummary& nees = online.newest_nees;
  // The library turns a braced list into an object only when each element is a pair starting with
  // a string, so each entry must keep that shape. "frames" is the number of block means, one for
  // each frame.
  json j{{"filter_after",
          {{"rotation_deg", FilterFigureJson(online.filter_rotation_deg, online.filter_rotation_pooled, bound,
                                             bound ? bound->rotation_deg : 0.0)},
           {"translation_m", FilterFigureJson(online.filter_translation_m, online.filter_translation_pooled, bound,
                                              bound ? bound->translation_m : 0.0)}}},
         {"newest_nees",
          {{"mean", nees.mean},
           {"band_low", nees.band_low},
           {"band_high", nees.band_high},
           {"inside", nees.inside},
           {"dof", nees.dof},
           {"trials", nees.trials},
           {"frames", nees.block_means.size()}}},
         {"peak_state_bytes", online.peak_state_bytes}};
  // Added as a whole key, so that with omit_timings it is absent rather than null.
  if (!omit_timings) j["frame_ms"] = {{"median", online.frame_ms_median}, {"p90", online.frame_ms_p90}};
  return j;
}

json OnlineTrialJson(const OnlineTrial& online, bool omit_timings) {
  const std::optional<double> nees_mean = NewestNeesMean(online);
  // Counts the frames that have a value, from which frames_without_nees follows: 10 frames with 8
  // values give 2. When there are none at all, the mean is written as null instead of 0.
  const auto with = std::count_if(online.newest_nees.begin(), online.newest_nees.end(),
                                  [](const std::optional<double>& nees) { return nees.has_value(); });
  json j{{"filter_after", {{"rotation_deg", online.filter_rotation_deg}, {"translation_m", online.filter_translation_m}}},
         {"newest_nees_mean", nees_mean ? json(*nees_mean) : json()},
         {"frames_without_nees", static_cast<int>(online.newest_nees.size() - static_cast<std::size_t>(with))},
         {"frames_unusable", online.frames_unusable},
         {"peak_state_bytes", online.peak_state_bytes}};
  if (!omit_timings) {
    j["timings"] = {{"frame_ms", {{"median", Percentile(online.frame_ms, 0.5)}, {"p90", Percentile(online.frame_ms, 0.9)}}}};
  }
  return j;
}

// This prose describes fields built by the functions above, so a change to their meaning or names
// has to be made here as well.
json OnlineLegend() {
  return json{
      {"online",
       "a sliding-window method (--window): filter_after, each free pose's error when it was the newest, after "
       "its frame's solve and before later frames moved it (rotation angle in degrees, centre distance in "
       "metres), RMS over the frames of a trial, then spread over the trials (bound_rms with --bounds: the "
       "newest pose's Cramer-Rao bound given frames 0..k, RMS over the frames); newest_nees, the newest pose's "
       "NEES against the window's marginal covariance (prior included), averaged over the trials frame by "
       "frame, mean of those averages, band the 95% band of one frame's average over the trials, inside the "
       "fraction of frames in it; frame_ms, the time per frame (adding it, solving, sliding) over every frame "
       "of every trial; peak_state_bytes, the window's state at its largest"}};
}

json OnlineBoundJson(const OnlineBound& bound) {
  // The status decides which keys follow: the two figures when bounded, the reason alone when
  // unavailable.
  json j{{"status", bound.available ? "bounded" : "unavailable"}};
  if (bound.available) {
    j["rotation_deg"] = bound.rotation_deg;
    j["translation_m"] = bound.translation_m;
  } else {
    j["reason"] = bound.reason;
  }
  return j;
}

void WriteOnlineLines(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys, bool omit_timings) {
  for (const std::string& key : keys) {
    // at() throws for an unknown key, so each of `keys` must be in the run's aggregate. Methods
    // without an online record are then skipped without a line.
    const MethodAggregate& method = run.aggregate.methods.at(key);
    if (!method.online) continue;
    const OnlineAggregate& online = *method.online;
    const NeesSummary& nees = online.newest_nees;
    os << "online (" << key << "): filtering error rotation " << Short(online.filter_rotation_deg.mean)
       << " deg, translation " << Short(online.filter_translation_m.mean) << " m (mean; pooled "
       << Short(online.filter_rotation_pooled.rms) << ", " << Short(online.filter_translation_pooled.rms);
    // The parenthesis opened before the mean is still open, so the bound prints beside the pooled
    // errors inside it; the next statement closes it with or without a bound.
    if (run.online_bound && run.online_bound->available) {
      os << "; bound " << Short(run.online_bound->rotation_deg) << ", " << Short(run.online_bound->translation_m);
    }
    // The fraction inside the band is turned back into a count of frames: 0.95 of 20 gives 19.
    // Rounding matters, as a product just under 19 would be cut to 18 by a plain conversion.
    os << "); newest-pose NEES " << Short(nees.mean) << " in [" << Short(nees.band_low) << ", " << Short(nees.band_high)
       << "], " << std::lround(nees.inside * static_cast<double>(nees.block_means.size())) << " of "
       << nees.block_means.size() << " frames inside";
    if (!omit_timings) {
      os << "; frame " << Short(online.frame_ms_median) << " ms median, " << Short(online.frame_ms_p90) << " ms p90";
    }
    // Bytes to KiB in floating point, so that fractions survive: 3584 bytes prints as 3.5.
    os << "; state " << Short(static_cast<double>(online.peak_state_bytes) / 1024.0) << " KiB at most\n";
  }
}

}  // namespace planarkit::lab
