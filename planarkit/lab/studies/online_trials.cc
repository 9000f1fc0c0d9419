/*
 * Turns each covered batch method into sliding-window variants, runs them frame by frame through
 * SolveOnline, and condenses the per-frame steps first into an OnlineTrial, then over trials into
 * an OnlineAggregate. The newest pose's bound goes through the same solver, on a noise-free
 * problem built at the true scene, so that bound and trials are read off the same kind of step.
 * WindowMethods must come before RunWindowMethod, since it sets the marginalisation that a run
 * dereferences. The functions keep no state between calls; the only shared data is a constant name
 * table.
 */
#include "planarkit/lab/studies/online_trials.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include "geometry/plane_observation.h"
#include "planarkit/lab/evaluation/figure_bounds.h"
#include "planarkit/lab/methods/online_solver.h"

namespace planarkit::lab {
namespace {

constexpr double kDegPerRad = 180.0 / 3.14159265358979323846;
constexpr int kPoseDof = 6;

struct MarginalName {
  Marginalisation marginal;
  const char* name;
};
// Read in both directions, by MarginalisationName and MarginalisationFromName. The names also
// become the tails of method keys, so changing one changes the keys of the window methods.
const MarginalName kMarginalNames[] = {
    {Marginalisation::kDrop, "drop"}, {Marginalisation::kSchur, "schur"}, {Marginalisation::kFirstEstimates, "fej"}};

// An empty list gives 0 rather than a division by zero, as for a trial whose only frame is the
// held pose. For 3 and 4 the result is sqrt(25 / 2), about 3.54.
double RootMeanSquare(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const double value : values) sum += value * value;
  return std::sqrt(sum / static_cast<double>(values.size()));
}

// S with SᵀS = Λ for a symmetric positive semi-definite Λ: diag(√λ)·Vᵀ.
Eigen::Matrix3d SqrtInformation(const Eigen::Matrix3d& information) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(information);
  // With Λ = V·diag(λ)·Vᵀ, SᵀS gives V·diag(√λ·√λ)·Vᵀ = Λ. A semi-definite matrix can come out
  // with a slightly negative eigenvalue through rounding, say -1e-18, whose root would be NaN; the
  // clamp makes it 0, a direction without information.
  return eigen.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal() * eigen.eigenvectors().transpose();
}

// c of consistency.h for a covered method; 0 where the NEES has no scale (measured planes without noise).
double CovarianceScale(const PreparedScene& prepared, const ExperimentConfig& config, const Method& method) {
  if (NeesScalingOf(prepared, method) != NeesScaling::kMeasurementVariance) return 1.0;
  // A standard deviation of 0.01 m gives 1e-4 m². Zero noise gives 0, which RunWindowMethod takes
  // as the sign to drop every NEES.
  return config.noise.measurement_m * config.noise.measurement_m;
}

// The covariance scale is not set here because it depends on the method and the scene; the caller
// sets it before solving.
OnlineOptions WindowOptions(const ExperimentConfig& config, Marginalisation marginal) {
  OnlineOptions options;
  options.window = config.window;
  options.iterations = config.window_iterations;
  options.marginal = marginal;
  options.loss = config.loss;
  return options;
}

OnlineTrial OnlineTrialOf(const OnlineResult& online, int fixed_pose) {
  OnlineTrial trial;
  std::vector<double> rotations;
  std::vector<double> translations;
  for (const NewestPoseStep& step : online.steps) {
    trial.frame_ms.push_back(1e3 * step.frame_seconds);
    trial.newest_nees.push_back(step.nees);
    // The held pose has no error to measure, and counting its frame would pull the RMS down. Its
    // time and its NEES entry are pushed before this test, so those two lists keep one entry per
    // step and an index means the same frame in every trial.
    if (step.pose == fixed_pose) continue;
    rotations.push_back(step.rotation_deg);
    translations.push_back(step.translation_m);
  }
  trial.filter_rotation_deg = RootMeanSquare(rotations);
  trial.filter_translation_m = RootMeanSquare(translations);
  trial.peak_state_bytes = online.peak_state_bytes;
  trial.frames_unusable = online.frames_unusable;
  return trial;
}

// Each frame's NEES averaged over the trials, over the frames with one in every trial.
NeesSummary NewestNeesSummary(const std::vector<const OnlineTrial*>& trials) {
  // Needs at least one trial, since the first is read for the frame count; AggregateOnline returns
  // before this call when there are none.
  NeesSummary summary;
  summary.trials = static_cast<int>(trials.size());
  summary.dof = kPoseDof;
  std::size_t frames = trials.front()->newest_nees.size();
  // Trials may differ in length, so only the frames that all of them reach are compared.
  for (const OnlineTrial* trial : trials) frames = std::min(frames, trial->newest_nees.size());
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    bool everywhere = true;
    for (const OnlineTrial* trial : trials) {
      // A single trial without a value drops the frame for all, because the band holds for an
      // average over exactly this number of trials. NEES of 5, 6 and 7 average to 6; with the 7
      // absent the frame is left out, not averaged to 5.5. The 0 added for an absent value never
      // reaches a result.
      everywhere = everywhere && trial->newest_nees[f].has_value();
      sum += trial->newest_nees[f].value_or(0.0);
    }
    if (everywhere) summary.block_means.push_back(sum / summary.trials);
  }
  std::tie(summary.band_low, summary.band_high) = NeesBand(summary.trials, kPoseDof);
  int inside = 0;
  for (const double mean : summary.block_means) {
    summary.mean += mean / static_cast<double>(summary.block_means.size());
    inside += mean >= summary.band_low && mean <= summary.band_high ? 1 : 0;
  }
  summary.inside = summary.block_means.empty()
                       ? 0.0
                       : static_cast<double>(inside) / static_cast<double>(summary.block_means.size());
  // With no frame left the loop leaves the mean at 0, which would read as a perfect score; NaN
  // marks it as having no value.
  if (summary.block_means.empty()) summary.mean = std::nan("");
  return summary;
}

// The bound's problem as a window solves it: every observation of the plan measured without noise at the
// true scene and whitened by its information.
PlaneBAProblem NoiseFreeProblem(const CramerRaoProblem& bound) {
  PlaneBAProblem problem;
  problem.num_poses = static_cast<int>(bound.poses.size());
  problem.num_planes = static_cast<int>(bound.planes_w.size());
  problem.fixed_pose = bound.fixed_pose;
  for (const CramerRaoObservation& observation : bound.observations) {
    const SE3Pose& pose = bound.poses[static_cast<std::size_t>(observation.camera)];
    const Eigen::Vector3d& v_w = bound.planes_w[static_cast<std::size_t>(observation.plane)];
    PlaneMeasurement measurement;
    measurement.camera = observation.camera;
    measurement.plane = observation.plane;
    // The plane vector holds the unit normal times the distance from the world origin, so (0, 0,
    // 2) splits into normal (0, 0, 1) and distance 2 before it is moved into the camera's frame.
    measurement.m_c = geometry::ClosestPointCameraFromHesse(v_w.normalized(), v_w.norm(), pose.rotationMatrix(),
                                                            pose.translation());
    measurement.whitened = true;
    measurement.sqrt_information = SqrtInformation(observation.information);
    problem.measurements.push_back(measurement);
  }
  return problem;
}

}  // namespace

std::string MarginalisationName(Marginalisation marginal) {
  for (const MarginalName& entry : kMarginalNames) {
    if (entry.marginal == marginal) return entry.name;
  }
  return "";
}

std::optional<Marginalisation> MarginalisationFromName(const std::string& name) {
  for (const MarginalName& entry : kMarginalNames) {
    if (name == entry.name) return entry.marginal;
  }
  return std::nullopt;
}

bool WindowCovers(const ExperimentConfig& config, const Method& batch) {
  // A method that already carries a marginalisation is refused, so a window method is never given
  // a window of its own.
  if (batch.marginal || batch.backend != Backend::kFit || !HasFastPath(batch.form)) return false;
  return config.sensor.kind == SensorKind::kPlane || batch.weighting == Weighting::kFitted;
}

std::vector<Method> WindowMethods(const ExperimentConfig& config, const std::vector<Method>& batch) {
  std::vector<Method> methods;
  if (config.window == 0) return methods;
  for (const Method& method : batch) {
    if (!WindowCovers(config, method)) continue;
    for (const Marginalisation marginal : config.marginals) {
      Method window = method;
      window.key = method.key + "/window-" + MarginalisationName(marginal);
      // The batch method's solver is cleared in the copy; the run goes through SolveOnline
      // instead.
      window.solver = nullptr;
      window.marginal = marginal;
      methods.push_back(window);
    }
  }
  return methods;
}

// Tests the names of the options given as well as the configuration, and reports the first error
// found. The methods are built last, once the cheaper checks have passed.
std::optional<std::string> WindowOptionsError(const ExperimentConfig& config, const std::set<std::string>& given) {
  if (config.window == 0) {
    if (given.count("marginal") > 0) return "--marginal says what a sliding window does with a pose that leaves: it needs --window";
    if (given.count("window-iterations") > 0) return "--window-iterations sets the steps of each frame's solve: it needs --window";
    return std::nullopt;
  }
  if (config.solver != "auto") {
    return "--window solves each frame's window on its own Ceres problem: it takes --solver auto only";
  }
  if (config.FromObservations() || config.FromSequence()) {
    return "--window measures each frame's pose against a truth of the scene's own, which observations and "
           "sequences do not carry";
  }
  std::vector<Method> batch = MakeMethods(config);
  if (std::none_of(batch.begin(), batch.end(), [&](const Method& method) { return WindowCovers(config, method); })) {
    return "--window covers cp, hesse and quat, and fit/fitted with a depth sensor: no method of this run is one";
  }
  return std::nullopt;
}

// The method must come from WindowMethods, as its marginalisation is read without a check. The
// clock stops before the evaluation against the truth, so the total time covers the online solve
// alone.
MethodTrial RunWindowMethod(const PreparedScene& prepared, const ExperimentConfig& config, const Method& method,
                            const PlaneBAProblem& problem, const SceneEstimate& initial) {
  OnlineOptions options = WindowOptions(config, *method.marginal);
  options.covariance_scale = CovarianceScale(prepared, config, method);
  const auto start = std::chrono::steady_clock::now();
  OnlineResult online = SolveOnline(method.form, problem, initial, &prepared.truth, options);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Without a positive scale the NEES has no meaning, so it becomes absent rather than infinite or
  // zero. Written as a negation, the test catches a NaN scale too.
  if (!(options.covariance_scale > 0.0)) {
    for (NewestPoseStep& step : online.steps) step.nees.reset();
  }
  MethodTrial outcome;
  outcome.after = EvaluateEstimate(prepared, online.solved.estimate, config.rpe_delta, config.alignment);
  outcome.report = online.solved.report;
  outcome.total_seconds = elapsed.count();
  outcome.online = OnlineTrialOf(online, problem.fixed_pose);
  // Moved out last, because the evaluation above still reads the estimate.
  outcome.estimate = std::move(online.solved.estimate);
  return outcome;
}

OnlineAggregate AggregateOnline(const std::vector<const OnlineTrial*>& selected) {
  OnlineAggregate aggregate;
  if (selected.empty()) {
    const double nan = std::nan("");
    // NaN keeps an empty selection from looking like a run with zero error.
    aggregate.filter_rotation_deg = aggregate.filter_translation_m = Spread{nan, nan, nan, nan, nan, nan};
    aggregate.filter_rotation_pooled = aggregate.filter_translation_pooled = PooledRms{nan, nan};
    aggregate.newest_nees.mean = aggregate.frame_ms_median = aggregate.frame_ms_p90 = nan;
    return aggregate;
  }
  std::vector<double> rotations;
  std::vector<double> translations;
  std::vector<double> frame_ms;
  for (const OnlineTrial* trial : selected) {
    rotations.push_back(trial->filter_rotation_deg);
    translations.push_back(trial->filter_translation_m);
    frame_ms.insert(frame_ms.end(), trial->frame_ms.begin(), trial->frame_ms.end());
    aggregate.peak_state_bytes = std::max(aggregate.peak_state_bytes, trial->peak_state_bytes);
  }
  // The pooled figures must be taken first, since the spreads below move the two vectors away.
  aggregate.filter_rotation_pooled = PooledRmsOf(rotations);
  aggregate.filter_translation_pooled = PooledRmsOf(translations);
  aggregate.filter_rotation_deg = SpreadOf(std::move(rotations));
  aggregate.filter_translation_m = SpreadOf(std::move(translations));
  aggregate.newest_nees = NewestNeesSummary(selected);
  // Percentiles run over the frames of all trials in one list, so a longer trial weighs more: 10
  // trials of 50 frames give 500 values.
  aggregate.frame_ms_median = Percentile(frame_ms, 0.5);
  aggregate.frame_ms_p90 = Percentile(frame_ms, 0.9);
  return aggregate;
}

OnlineBound NewestPoseBound(const PreparedScene& prepared, const ExperimentConfig& config) {
  OnlineBound bound;
  if (prepared.given_problem) {
    bound.reason = "a problem file's measurements come with no known noise";
    return bound;
  }
  const PlaneBAProblem problem = NoiseFreeProblem(BoundProblem(prepared, config));
  OnlineOptions options;
  // Two poses are enough because no step is taken: the linearisation point stays at the truth, and
  // a Schur complement then passes on what the departed poses knew without loss.
  options.window = 2;
  options.iterations = 0;  // at the truth: each pose is marginalised where the information is taken
  options.marginal = Marginalisation::kSchur;
  // Measured planes: the information is that of σ = 1 m.
  options.covariance_scale = prepared.depth_sensor ? 1.0 : config.noise.measurement_m * config.noise.measurement_m;
  const OnlineResult online = SolveOnline(PlaneParametrisation::kClosestPoint, problem, prepared.truth, &prepared.truth,
                                          options);
  double rotation = 0.0;
  double translation = 0.0;
  int frames = 0;
  for (const NewestPoseStep& step : online.steps) {
    if (step.pose == problem.fixed_pose) continue;
    // One frame without a covariance makes the whole bound unavailable, as an RMS over the
    // remaining frames would not be comparable with the trials' filtering error.
    if (!step.covariance) {
      bound.reason = "frames 0 to " + std::to_string(step.pose) + " do not fix pose " + std::to_string(step.pose);
      return bound;
    }
    // The rotation block comes first in the 6×6 covariance and the translation block second; each
    // trace is the expected squared error of its part, in rad² and m².
    rotation += step.covariance->topLeftCorner<3, 3>().trace();
    translation += step.covariance->bottomRightCorner<3, 3>().trace();
    ++frames;
  }
  bound.available = frames > 0;
  if (!bound.available) bound.reason = "no free pose";
  // Variances are averaged before the root, to match a pooled RMS. Rotation traces of 1e-4 and
  // 3e-4 rad² average to 2e-4, whose root of 0.01414 rad is about 0.81 degrees.
  bound.rotation_deg = frames > 0 ? std::sqrt(rotation / frames) * kDegPerRad : 0.0;
  bound.translation_m = frames > 0 ? std::sqrt(translation / frames) : 0.0;
  return bound;
}

}  // namespace planarkit::lab
