// planelab's results as one JSON document (the --json file).
//
// JSON layout (format_version 3):
//   program, format_version,
//   provenance: { git_describe, build_type, compiler, ceres, eigen, date, host, threads,
//                 inputs: [ { option, path, sha256 } ] } (provenance.h; one input per file read),
//   command (an equivalent command line), config (every option that shapes the results, keyed by option
//   name; --config reads it back), scene (source, sizes, dropped planes, weak cameras; with observations
//   also unknown_frame_observations and the first unknown_frame_lines, single_frame_planes and their
//   single_frame_plane_ids, poses_without_planes, evaluation, and with a ground truth groundtruth_poses
//   and poses_without_groundtruth), methods (the keys used below: the plane parametrisations, cp hesse
//   quat anchored),
//   figures (key → description),
//   figure_labels: [ { key, title, label, unit } ] (one entry per error figure, in the order the table and
//     the CSV show them: a plot panel's title, its value axis label without the unit, and the unit, one of
//     deg m rad; the plotting script takes its texts from here),
//   runs: [ { sweep: {}, unidentifiable_trials,
//             trials: [ { trial, outliers, unlocated_cameras: [...], underobserved_planes: [...],
//                         before: {figure: value},
//               methods: { key: { after: {figure: value}, initial_cost, final_cost, iterations,
//                                 termination, usable, cost_per_iteration: [...],
//                                 timings: {solve_seconds, total_seconds} } } } ],
//             aggregate: { before: {figure: {mean, median, p90, sd, ci95_low, ci95_high}},
//                          methods: { key: { after: {...}, initial_cost, final_cost, iterations,
//                                            terminations: {type: count}, failed, not_converged,
//                                            converged, aggregated,
//                                            timings: {solve_seconds, total_seconds} } },
//                          aggregated_over: "converged" | "all" },
//             bounds (with --bounds): { status, rms: {figure: value}, reason,
//                                       unidentifiable_poses, unidentifiable_planes } } ]
// Each method's aggregate after figure adds to the statistics pooled_rms and pooled_rms_se (metrics.h's
// PooledRms, over the same trials as the other statistics) and, with --bounds, bound_rms (null for a figure
// without a bound) and mc_over_bound (figure_bounds.h).
// Version 2 added the figure plane_at_patch_m, the outliers of each trial and the failed and not_converged
// counts, and compares planes up to the sign of their Hesse form (plane_normal_deg, plane_distance_m).
// Version 3 aggregates each method over its converged trials (experiment.h's AggregateTrials; all of them
// with include-unconverged), adds the converged and aggregated counts, aggregated_over and each trial's
// identifiability (identifiability.h), and leaves the fixed pose out of rotation_deg and translation_m.
// Every aggregate statistic is metrics.h's Spread: sd the sample standard deviation, ci95_low and ci95_high
// the 95% confidence interval of the mean from Student's t with n − 1 degrees of freedom (null, and nan
// in the CSV, with one trial).
// The cost is in square metres unless a method whitens its residuals (experiment.h's CostUnit): then
// "cost_units" maps every method key to its unit, "m^2", "1" (no unit) or "mixed", and the table gives
// each unit its own cost row.
// A run on observations (observed_scene.h) shows only the figures it has: the camera figures with a ground
// truth, none without; the others are absent (no key in figures, figure_labels, before and after, no CSV
// column, no table row), never zero.
// With --covariance (consistency.h), each trial's method adds "nees": { pose: [...], plane: [...], joint }
// (joint null above kMaxJointNeesUnknowns) and, for identity-weighted fitted planes, "variance_factor"; each
// aggregate method adds "nees": { pose, plane, joint: { mean, band_low, band_high, inside, dof, trials,
// block_means }, trials_without, variance_factor_mean }, and "figures" describes both.
// A shard of a study adds "shard" and "shard_command" (study_shards.h).
// A sweep that shapes the scene (sweep_scenes.h) adds to each run its level's own "scene", laid out as the
// top-level one, which describes the configuration's scene without the sweep.
// One run without a sweep ("sweep" empty); with one, a run per point in sweep order, "sweep" holding the
// swept option's name and its value there.
// With omit_timings every "timings" object, the thread count and the provenance's date, host and threads
// are left out, so that two runs of the same configuration give identical files (from the same build and
// inputs: the versions and the input hashes stay).
#pragma once

#include <nlohmann/json.hpp>

#include "planarkit/lab/outputs/provenance.h"
#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

nlohmann::json ResultsJson(const ReportInputs& inputs);

// A scene as the JSON's "scene" object gives it: its source, sizes, dropped planes, weak cameras and, for a
// depth sensor, the points per observation.
nlohmann::json SceneSummaryJson(const PreparedScene& prepared, const ExperimentConfig& config);

// The provenance as the JSON's "provenance" object; with omit_timings without what changes from run to run
// (the date, host and threads). The CSV files' '#' lines give the same entries.
nlohmann::json ProvenanceJson(const Provenance& provenance, bool omit_timings);

}  // namespace planarkit::lab
