/*
 * Builds a study's results as one JSON value and leaves writing it out to the caller. ResultsJson
 * picks the shown figures once and hands the same indices to the run, legend and label builders,
 * so that these agree on which figures exist. Each run nests its trials and its per-method
 * aggregates, where the spreads are laid down first and the pooled RMS and bound ratios are then
 * added to the same objects. NEES, online results, timings and bounds are marked by the presence
 * of their keys, and the legend grows to match.
 */
#include "planarkit/lab/outputs/results_json.h"
#include "planarkit/lab/sequences/sequence_report.h"

#include <algorithm>
#include <vector>

#include "planarkit/lab/outputs/trial_record.h"
#include "planarkit/lab/outputs/online_outputs.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

constexpr int kFormatVersion = 3;

// The unit's name in the JSON's cost_units.
const char* CostUnitKey(CostUnit unit) {
  // Only kNone and kMixed are tested, so a unit added to CostUnit would be written as "m^2" until
  // it has a branch here.
  return unit == CostUnit::kNone ? "1" : unit == CostUnit::kMixed ? "mixed" : "m^2";
}

// Takes its keys from kStatistics, so a statistic added there appears here too. A NaN stays a
// number in this value and turns into null only when the JSON is dumped, which is how the legend's
// "null for one trial" comes about.
json SpreadJson(const Spread& spread) {
  json j = json::object();
  for (const Statistic& statistic : kStatistics) j[statistic.name] = spread.*statistic.member;
  return j;
}

// Both the spreads and the table are indexed by the figure's place in the table, not by its
// position in `shown`: with shown = {0, 2}, spreads[0] and spreads[2] are read. A figure past the
// end of `spreads` gets no key rather than a null.
json SpreadsJson(const std::vector<Spread>& spreads, const FigureIndices& shown) {
  json j = json::object();
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (const std::size_t f : shown) {
    if (f < spreads.size()) j[table[f].key] = SpreadJson(spreads[f]);
  }
  return j;
}

// What a run on observations dropped, and what it is evaluated against, as keys of the JSON's scene.
// How the camera figures of observations are aligned onto their ground truth, in words.
std::string AlignmentEvaluation(TrajectoryAlignment alignment) {
  // kSe3 breaks out to the return below the switch, which also gives the function a result for a
  // value outside the named ones.
  switch (alignment) {
    case TrajectoryAlignment::kSim3:
      return "groundtruth, Sim(3) aligned";
    case TrajectoryAlignment::kOrigin:
      return "groundtruth, aligned at the first pose";
    case TrajectoryAlignment::kNone:
      return "groundtruth, not aligned";
    case TrajectoryAlignment::kSe3:
      break;
  }
  return "groundtruth, SE(3) aligned";
}

// The keys are merged into the scene object by SceneSummaryJson, so a name used here replaces an
// entry of the same name set there before the merge.
json ObservedSceneJson(const ObservedScene& observed, TrajectoryAlignment alignment) {
  const std::vector<int>& lines = observed.unknown_frame_lines;
  // The line list is cut at kMaxListed but its count is not: 25 unknown lines give
  // unknown_frame_observations 25 and the first ten line numbers. The single-frame plane ids are
  // listed in full.
  json j{{"unknown_frame_observations", lines.size()},
         {"unknown_frame_lines", std::vector<int>(lines.begin(), lines.begin() + std::min(lines.size(), kMaxListed))},
         {"single_frame_planes", observed.single_frame_planes.size()},
         {"single_frame_plane_ids", observed.single_frame_planes},
         {"poses_without_planes", observed.unused_pose_stamps.size()},
         {"evaluation", observed.groundtruth ? AlignmentEvaluation(alignment) : "none"}};
  // Without a ground truth both counts are absent rather than zero, so that a reader can tell
  // "none given" from "none matched".
  if (observed.groundtruth) {
    j["groundtruth_poses"] = observed.groundtruth->poses.size();
    j["poses_without_groundtruth"] = observed.groundtruth->unmatched_stamps.size();
  }
  return j;
}

// Every error figure's description (from the figures table), then the other numbers of a trial.
json FigureLegend(const FigureIndices& shown) {
  // The fixed entries are merged over the figures' own, so a figure whose key equals one of them,
  // "cost" or "mean" for instance, would lose its description. They are written whatever the
  // options were: bound_rms is explained even when no run has bounds, whereas the entries of the
  // separate legends below are added by ResultsJson only on their conditions.
  json legend = json::object();
  for (const std::size_t f : shown) legend[ErrorFigureTable()[f].key] = ErrorFigureTable()[f].description;
  legend.update(json{
      {"cost",
       "1/2 sum of rho(squared closest-point residual norm), square metres; rho is the robust loss, or the "
       "identity without one"},
      {"failed", "trials where the solver found no usable solution or an error figure is not finite"},
      {"not_converged", "trials stopped by the iteration limit (termination NO_CONVERGENCE)"},
      {"converged", "trials neither failed nor stopped by the iteration limit"},
      {"aggregated",
       "aggregate: the trials a method's statistics run over: its converged trials, or all of them with "
       "config include-unconverged (aggregated_over says which); before runs over all trials"},
      {"aggregated_over", "aggregate: converged (each method's converged trials) or all (include-unconverged)"},
      {"mean",
       "aggregate: mean over the trials of each per-trial figure: for the RMSE figures the mean of per-trial "
       "RMSE (not the RMSE pooled over trials); median and p90 likewise"},
      {"unlocated_cameras",
       "trial: the free cameras whose observations, the outliers set aside, hold fewer than three "
       "independent plane normals, so that their poses are not fixed"},
      {"underobserved_planes", "trial: the planes seen by fewer than two cameras once the outliers are set aside"},
      {"unidentifiable_trials", "run: trials with an unlocated camera or an underobserved plane"},
      {"iterations", "Levenberg-Marquardt steps taken; cost_per_iteration holds one more entry, the initial cost"},
      {"sd", "aggregate: sample standard deviation over the trials (n - 1 in the denominator); null for one trial"},
      {"ci95_low",
       "aggregate: lower end of the 95% confidence interval of the mean, mean - t sd / sqrt(n), t the 0.975 "
       "quantile of Student's t with n - 1 degrees of freedom; null for one trial"},
      {"ci95_high", "aggregate: upper end of that interval, mean + t sd / sqrt(n)"},
      {"pooled_rms",
       "aggregate: sqrt of the mean over the trials of the squared per-trial figure (each an RMSE over planes "
       "or poses as the figure says: camera rotation and translation over the free poses, the fixed one left "
       "out; the trajectory errors over every pose): what a first-order bound predicts"},
      {"pooled_rms_se",
       "aggregate: standard error of pooled_rms by the delta method on the mean of squares, "
       "sd(x^2) / (2 pooled_rms sqrt(n)); null for one trial"},
      {"bound_rms",
       "aggregate, with --bounds: the Cramer-Rao bound's first-order prediction of pooled_rms, from the Fisher "
       "information of the plane observations at the true scene, first pose fixed (run.bounds); null for a "
       "figure without one"},
      {"mc_over_bound", "aggregate, with --bounds: pooled_rms / bound_rms, 1 for an efficient estimator"},
  });
  return legend;
}

// The point bound's entries of the legend, with --bounds and a point back-end.
json PointBoundLegend() {
  // Kept apart from FigureLegend because ResultsJson merges it only when some run has point
  // bounds.
  return json{
      {"point_bound_rms",
       "aggregate, with --bounds and a point back-end: the Cramer-Rao bound's first-order prediction of "
       "pooled_rms from the Fisher information of all the depth points (each a range along its ray with the "
       "sensor's deviation, exactly weighted), first pose fixed (run.point_bounds): a bound on every method, "
       "and that of pa and pa-elim's own model; null for a figure without one"},
      {"mc_over_point_bound", "aggregate, with --bounds and a point back-end: pooled_rms / point_bound_rms"},
  };
}

// pa's predicted error beside the point bound, with --bounds and pa or pa-elim.
json PaPredictionLegend() {
  // Needs a stricter condition than the point bound's legend: a run can have point bounds with no
  // prediction for pa in them.
  return json{
      {"pa_predicted",
       "run.point_bounds, with --bounds and pa or pa-elim: pa's first-order prediction of pooled_rms, its "
       "sandwich spread and its errors-in-variables bias together (mean square error C + b b'), per figure"},
      {"pa_bias_predicted",
       "run.point_bounds, with --bounds and pa or pa-elim: the figure of pa's first-order bias b alone, "
       "-H^-1 E[gradient] of its point-to-plane cost at the truth"},
  };
}

// The NEES entries of the legend, with --covariance.
json NeesLegend() {
  // Explains the keys that NeesAggregateJson and NeesSummaryJson write; a key renamed there has to
  // be renamed in this text as well.
  return json{
      {"nees",
       "normalised estimation error squared e' Sigma^-1 e, e the error against the truth in the solver's tangent "
       "coordinates (pose: Log(T_est T_true^-1), left update; plane: the form's Minus(est, true)) and Sigma the "
       "solve's covariance at its solution; per trial: each free pose's (6 dof), each plane's (3 dof) and the "
       "joint one of the whole state (null above 3000 unknowns); aggregate over the trials that did not fail: "
       "pose and plane: mean of the blocks' averages over the trials, band_low and band_high the two-sided 95% "
       "band of that pooled mean (the scaled chi2 of mean d and variance pooled_variance/K, pooled_variance = "
       "2 tr((DC)^2)/B^2 of one trial from the bound's covariance C, D the inverses of its blocks; null without "
       "a bound), block_band_low and block_band_high the band chi2(K d)/K of one block's average over K "
       "trials, inside the fraction of blocks in the block band; joint: the average over the trials and its "
       "band"},
      {"variance_factor",
       "a-posteriori variance factor s^2 = 2 cost / (m - n), m residual components, n free unknowns, which "
       "scales the covariance of identity-weighted fitted planes"}};
}

// What a plot shows of each error figure, in table order.
json FigureLabels(const FigureIndices& shown) {
  // An array, since a JSON object of this library sorts its keys and would lose the table order.
  // The order comes from `shown`, which ShownFigures fills by ascending index.
  json labels = json::array();
  for (const std::size_t f : shown) {
    const ErrorFigureInfo& info = ErrorFigureTable()[f];
    labels.push_back({{"key", info.key}, {"title", info.title}, {"label", info.axis_label}, {"unit", info.unit}});
  }
  return labels;
}

json NeesSummaryJson(const NeesSummary& summary) {
  // pooled_variance is written as null when it has no value, so the key is present in every
  // summary.
  return json{{"mean", summary.mean},
              {"band_low", summary.band_low},
              {"band_high", summary.band_high},
              {"block_band_low", summary.block_band_low},
              {"block_band_high", summary.block_band_high},
              {"pooled_variance", summary.pooled_variance ? json(*summary.pooled_variance) : json()},
              {"inside", summary.inside},
              {"dof", summary.dof},
              {"trials", summary.trials},
              {"block_means", summary.block_means}};
}

json NeesAggregateJson(const NeesAggregate& nees, int without_nees) {
  // A missing joint NEES is an explicit null, but a missing variance factor mean leaves its key
  // out altogether; readers have to handle the two differently.
  json j{{"pose", NeesSummaryJson(nees.pose)},
         {"plane", NeesSummaryJson(nees.plane)},
         {"joint", nees.joint ? NeesSummaryJson(*nees.joint) : json()},
         {"trials_without", without_nees}};
  if (nees.variance_factor_mean) j["variance_factor_mean"] = *nees.variance_factor_mean;
  return j;
}

// The after figures' spreads, each with its pooled RMS and, with a bound, the bound and the ratio (and with
// the point model's bound, that bound and its ratio too).
json AfterJson(const MethodAggregate& method, const FigureIndices& shown, const RunRecord& run) {
  // The spreads come first because the loop adds to the objects they made: a figure then holds
  // mean, median and the rest beside pooled_rms in one flat object.
  json j = SpreadsJson(method.after, shown);
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (const std::size_t f : shown) {
    // A figure without a pooled entry keeps its plain spread and gets no bound keys either, since
    // the ratios need the pooled RMS.
    if (f >= method.after_pooled.size()) continue;
    json& figure = j[table[f].key];
    figure["pooled_rms"] = method.after_pooled[f].rms;
    figure["pooled_rms_se"] = method.after_pooled[f].se;
    // Two levels of absence: without bounds for the run the keys are missing, while a figure that
    // the run's bounds do not cover has bound_rms null. The optional itself goes to McOverBound,
    // so that the missing case is settled there.
    if (run.bounds) {
      const std::optional<double> bound = BoundOf(*run.bounds, f);
      figure["bound_rms"] = bound ? json(*bound) : json();
      figure["mc_over_bound"] = McOverBound(method.after_pooled[f].rms, bound);
    }
    if (run.point_bounds) {
      // The same pooled RMS is set against the second bound. By the legend's definition, a pooled
      // RMS of 0.012 with a bound_rms of 0.010 and a point_bound_rms of 0.008 has the ratios 1.2
      // and 1.5.
      const std::optional<double> bound = BoundOf(*run.point_bounds, f);
      figure["point_bound_rms"] = bound ? json(*bound) : json();
      figure["mc_over_point_bound"] = McOverBound(method.after_pooled[f].rms, bound);
    }
  }
  return j;
}

json MethodAggregateJson(const MethodAggregate& method, const FigureIndices& shown, const RunRecord& run,
                         bool omit_timings) {
  json j{{"after", AfterJson(method, shown, run)},
         {"initial_cost", SpreadJson(method.initial_cost)},
         {"final_cost", SpreadJson(method.final_cost)},
         {"iterations", SpreadJson(method.iterations)},
         {"terminations", method.terminations},
         {"stopped_by", method.stopped_by},
         {"failed", method.failed},
         {"not_converged", method.not_converged},
         {"converged", method.converged},
         {"aggregated", method.aggregated}};
  // The count of trials without NEES travels inside the "nees" object, so it is not reported for a
  // method that has no NEES aggregate.
  if (method.nees) j["nees"] = NeesAggregateJson(*method.nees, method.without_nees);
  if (method.online) j["online"] = OnlineAggregateJson(*method.online, run.online_bound, omit_timings);
  // The timings form an object of their own, so that omitting them removes one key and leaves the
  // rest of the method's entry as it was. The online part has to be told separately, through its
  // own omit_timings argument.
  if (!omit_timings) {
    j["timings"] = {{"solve_seconds", SpreadJson(method.solve_seconds)},
                    {"total_seconds", SpreadJson(method.total_seconds)}};
  }
  return j;
}

json RunJson(const RunRecord& run, const FigureIndices& shown, bool omit_timings) {
  // The shape carries the figure choice and the timing choice to TrialRecordJson, so that the
  // trial records follow the same selection as the aggregates below.
  TrialRecordShape shape;
  shape.shown = shown;
  shape.omit_timings = omit_timings;
  json trials = json::array();
  for (const TrialResult& trial : run.trials) trials.push_back(TrialRecordJson(trial, shape));
  json methods = json::object();
  for (const auto& [key, method] : run.aggregate.methods) {
    methods[key] = MethodAggregateJson(method, shown, run, omit_timings);
  }
  // Names the trials behind the "methods" statistics only; the "before" spreads run over all
  // trials whichever selection is set.
  const char* const over = run.aggregate.selection == TrialSelection::kAll ? "all" : "converged";
  json j{{"sweep", run.sweep},
         {"unidentifiable_trials", run.aggregate.unidentifiable_trials},
         {"trials", trials},
         {"aggregate",
          {{"before", SpreadsJson(run.aggregate.before, shown)}, {"methods", methods}, {"aggregated_over", over}}}};
  // An absent "scene" means the run used the study's shared scene, which ResultsJson writes at the
  // top level.
  if (!run.scene.is_null()) j["scene"] = run.scene;
  if (run.bounds) j["bounds"] = FigureBoundsJson(*run.bounds);
  if (run.point_bounds) j["point_bounds"] = FigureBoundsJson(*run.point_bounds);
  if (run.online_bound) j["online_bound"] = OnlineBoundJson(*run.online_bound);
  return j;
}

}  // namespace

// The provenance as the JSON's "provenance" object, with omit_timings without what changes from run to run.
json ProvenanceJson(const Provenance& provenance, bool omit_timings) {
  // These entries depend on the build alone and stay under omit_timings, as do the input hashes.
  // Date, host and thread count go, so that repeating a study with the same build and inputs can
  // give the same provenance. The CSV preamble prints these entries one per line, so a key added
  // here also adds a line there.
  json j{{"git_describe", provenance.git_describe},
         {"build_type", provenance.build_type},
         {"compiler", provenance.compiler},
         {"ceres", provenance.ceres_version},
         {"eigen", provenance.eigen_version}};
  if (!omit_timings) {
    j["date"] = provenance.date;
    j["host"] = provenance.host;
    j["threads"] = provenance.threads;
  }
  // Always an array, empty when no file was read, so that a reader can loop over it without
  // testing for the key.
  json inputs = json::array();
  for (const HashedInput& input : provenance.inputs) {
    inputs.push_back({{"option", input.option}, {"path", input.path}, {"sha256", input.sha256}});
  }
  j["inputs"] = inputs;
  return j;
}

// Serves both the study's shared scene and a sweep level's own. The plane counts come from
// different places: "planes" from the truth, "scene_planes" from the scene, and "dropped_planes"
// lists the planes the plan left out, each with its index in the scene and the number that saw it.
json SceneSummaryJson(const PreparedScene& prepared, const ExperimentConfig& config) {
  json dropped = json::array();
  for (const DroppedPlane& plane : prepared.plan.dropped) {
    dropped.push_back({{"index", plane.scene_index}, {"id", plane.id}, {"seen_by", plane.seen_by}});
  }
  // The first test that holds names the source, so the order matters: a configuration with a
  // problem file is called "problem" even if FromFiles() holds for it too.
  const char* const source = config.FromSequence()         ? "sequence"
                             : config.FromObservations()     ? "observations"
                             : !config.problem_file.empty() ? "problem"
                             : config.FromFiles()           ? "files"
                                                            : "synthetic";
  json scene{{"source", source},
             {"cameras", prepared.truth.poses.size()},
             {"planes", prepared.truth.planes.size()},
             {"scene_planes", prepared.scene.planes.size()},
             {"observations", prepared.plan.observations.size()},
             {"dropped_planes", dropped},
             {"weak_cameras", prepared.weak_cameras}};
  if (!prepared.scene.trajectory_format.empty()) scene["trajectory_format"] = prepared.scene.trajectory_format;
  if (prepared.observed) scene.update(ObservedSceneJson(*prepared.observed, config.alignment));
  // Has to follow the merge of the observed scene, whose own "evaluation" may name an alignment;
  // with the truth unknown, "none" replaces it.
  if (!prepared.truth_known) scene["evaluation"] = "none";
  if (prepared.sequence) scene.update(SequenceSceneJson(*prepared.sequence));
  // The counts per observation are reduced to minimum, median and maximum, and only a scene with a
  // depth sensor has the key.
  if (prepared.depth_sensor) {
    const PointCounts counts = SummarisePointCounts(prepared.points_per_observation);
    scene["points_per_observation"] = {{"min", counts.min}, {"median", counts.median}, {"max", counts.max}};
  }
  return scene;
}

json ResultsJson(const ReportInputs& inputs) {
  // Computed once for the whole document, since the shown figures depend on the prepared scene and
  // not on the single run.
  const FigureIndices shown = ShownFigures(*inputs.prepared);
  json runs = json::array();
  for (const RunRecord& run : inputs.runs) runs.push_back(RunJson(run, shown, inputs.omit_timings));
  json scene = SceneSummaryJson(*inputs.prepared, *inputs.experiment);
  // The time per frame is a measurement that changes between runs. The contains test guards the
  // access: on a missing key operator[] would insert a null, and erasing by key from a null
  // throws.
  if (inputs.omit_timings && scene.contains("extraction")) scene["extraction"].erase("ms_per_frame");
  json results{{"program", {{"name", "planelab"}, {"version", PLANARKIT_VERSION}}},
              {"format_version", kFormatVersion},
              {"provenance", ProvenanceJson(inputs.provenance, inputs.omit_timings)},
              {"command", inputs.command},
              {"config", ConfigForOutput(inputs)},
              {"scene", scene},
              {"methods", inputs.method_keys},
              {"figures", FigureLegend(shown)},
              {"figure_labels", FigureLabels(shown)},
              {"runs", runs}};
  // Square metres is the cost's unit unless a method whitens its residuals: then the legend says so and
  // cost_units gives each method's.
  const CostUnits units = MethodCostUnits(inputs);
  // One method outside square metres is enough. With units m^2, m^2 and none for three methods,
  // the note is added to the legend and cost_units lists all three, as "m^2", "m^2" and "1"; with
  // m^2 throughout, neither appears.
  const bool whitened = std::any_of(units.begin(), units.end(),
                                    [](const auto& entry) { return entry.second != CostUnit::kSquareMetres; });
  if (whitened) {
    // Extends the text FigureLegend already put under "cost", so `results` must hold the legend by
    // now; reading a missing entry as a string would throw.
    results["figures"]["cost"] =
        results["figures"]["cost"].get<std::string>() +
        "; a method whose residuals are whitened (its cost_units entry 1: fit/fitted, or a problem file's "
        "observations with a square-root information) counts them in standard deviations, and its cost has no "
        "unit ('mixed': some whitened, some in metres)";
    json by_method = json::object();
    for (const auto& [key, unit] : units) by_method[key] = CostUnitKey(unit);
    results["cost_units"] = by_method;
  }
  if (inputs.experiment->covariance) results["figures"].update(NeesLegend());
  if (inputs.experiment->window > 0) results["figures"].update(OnlineLegend());
  // The legend is shared by all runs, so a single run with point bounds brings the entries in.
  if (std::any_of(inputs.runs.begin(), inputs.runs.end(),
                  [](const RunRecord& run) { return run.point_bounds.has_value(); })) {
    results["figures"].update(PointBoundLegend());
  }
  // has_value() is tested first because the run's point bounds are dereferenced right after it.
  if (std::any_of(inputs.runs.begin(), inputs.runs.end(), [](const RunRecord& run) {
        return run.point_bounds.has_value() && !run.point_bounds->pa_predicted.empty();
      })) {
    results["figures"].update(PaPredictionLegend());
  }
  // A null shard marks an ordinary study, which gets neither key; a shard's file carries its own
  // command line beside the study's "command".
  if (!inputs.shard.is_null()) {
    results["shard"] = inputs.shard;
    results["shard_command"] = inputs.shard_command;
  }
  return results;
}

}  // namespace planarkit::lab
