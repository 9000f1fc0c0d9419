// A planelab experiment: the configuration, the scene it builds, and Monte Carlo trials run in parallel.
//
// A trial draws its initial guess, its measurements and its outliers from NoiseSource(seed, trial) and
// solves them with every method of the run (one per plane parametrisation), each on one thread: the
// methods see the very same scene, initial guess and measurements. A trial's results depend on
// (configuration, trial) alone, so they are bit-identical whatever the thread count or the order the
// trials run in.
//
// Three sources define what is declared here: prepare_scene.cc the scene (PrepareScene, MovedScene,
// ScaledScene, EvaluateEstimate), experiment.cc the methods and the trials, trial_aggregate.cc the
// aggregates (AggregateTrials, TerminationType).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/ba_scene_file.h"
#include "planarkit/lab/evaluation/consistency.h"
#include "planarkit/lab/scenes/depth_observations.h"
#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/evaluation/identifiability.h"
#include "planarkit/lab/evaluation/metrics.h"
#include "planarkit/lab/scenes/noise.h"
#include "planarkit/lab/scenes/observed_problem.h"
#include "planarkit/lab/scenes/observed_scene.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/methods/solver.h"
#include "planarkit/lab/studies/fast_solver_cache.h"
#include "planarkit/lab/studies/online_records.h"
#include "planarkit/lab/studies/sweep.h"
#include "planarkit/lab/scenes/visibility.h"
#include "planarkit/lab/sequences/depth_image.h"
#include "planarkit/lab/sequences/moments_file.h"
#include "planarkit/lab/sequences/sequence_settings.h"

namespace planarkit::lab {

// Trials begin … end − 1 of a study.
struct TrialRange {
  int begin = 0;
  int end = 0;
};

// A file format of the figures that --plot draws (outputs/plotting.h).
enum class PlotFormat { kSvg, kPng, kPdf };

struct ExperimentConfig {
  // Scene from files (both or neither) ...
  std::string trajectory_file;
  TrajectoryFormat trajectory_format = TrajectoryFormat::kAuto;
  std::string plane_file;
  // ... or a whole problem in the scene-file format of ba_scene_file.h, with its ground truth, solved as it
  // is in every trial: its initial guess and measurements (and their square-root information) replace the
  // drawn ones, so the noise, outlier, visibility and sensor settings do not apply ...
  std::string problem_file;
  // ... or a front end's observations (the observation file of scene_files.h) joined to trajectory_file, the
  // initial guess, as observed_problem.h joins them: every trial solves that problem, and no synthetic,
  // noise, outlier, visibility or sensor setting applies. The camera figures compare with groundtruth_file
  // when given (observed_scene.h); without it there are none ...
  std::string observations_file;
  double max_time_diff_s = kDefaultMaxTimeDiff_s;  // TUM stamps: observation frames and ground truth
  std::string groundtruth_file;                    // read in trajectory_format, as trajectory_file
  // ... or a depth sequence (sequences/): its planes extracted and associated into such observations.
  SequenceSettings sequence;
  // With observations_file: each observation's points compacted (the moments file of
  // sequences/moments_file.h), for the point back-ends.
  std::string points_file;
  // ... or synthetic. With files, cameras and planes limit the poses and planes used (0: all).
  int cameras = 30;
  int planes = 8;
  std::uint32_t seed = 1;
  bool near_origin = false;  // synthetic: the random planes pass close to the world origin
  // The whole scene (camera centres, planes and patches) scaled by this factor about the world origin,
  // before the offset: every distance grows by it and every angle stays, so that each camera sees what it
  // saw from this many times as far.
  double scene_scale = 1.0;
  // The whole scene (poses and planes) moved this far, metres, along SceneOffsetDirection().
  double offset_m = 0.0;
  Visibility visibility = Visibility::kFrustum;
  CameraModel camera;
  // plane: the measured planes above; rgbd, lidar: the planes fitted to a depth sensor's points, which
  // decide visibility themselves (camera.horizontal_fov_deg and camera.max_range_m still apply).
  SensorConfig sensor;
  // Depth sensors: the weightings of the fitted planes, each solved on the same draws.
  std::vector<Weighting> weightings = {Weighting::kFitted};
  // Depth sensors: the back-ends each trial is solved with, on the same draws.
  std::vector<Backend> backends = {Backend::kFit};

  NoiseLevels noise;
  double outlier_fraction = 0.0;  // of the measurements, replaced with wrong ones
  int iterations = 10;
  std::string solver = "auto";
  std::vector<PlaneParametrisation> plane_params = {PlaneParametrisation::kClosestPoint};
  LossOptions loss;
  int rpe_delta = 1;  // frame distance of the relative pose error; the scene needs more poses than this
  // The relative pose error's distance in another unit than frames (rpe_delta then stays 1): metres of the
  // true path, or seconds of the trajectory's stamps (metrics.h: RpePairs).
  RpeDeltaUnit rpe_delta_unit = RpeDeltaUnit::kFrames;
  double rpe_delta_amount = 1.0;  // --rpe-delta as given, in rpe_delta_unit
  TrajectoryAlignment alignment = TrajectoryAlignment::kSe3;  // of the absolute trajectory error (metrics.h)
  // Each method's aggregates over all its trials instead of its converged ones (see AggregateTrials).
  bool include_unconverged = false;
  bool bounds = false;  // the Cramér–Rao bound of each run's figures beside them (figure_bounds.h)
  // Each solve's covariance and NEES against the truth (consistency.h), for the forms of the
  // structure-exploiting solver.
  bool covariance = false;

  int trials = 1;
  // The trials run, when only some of the study's `trials` are (a shard of it); none: all of them.
  std::optional<TrialRange> trial_range;
  int threads = 0;  // 0: all cores
  int solve_threads = 1;  // inside each solve; 1 keeps results bit-identical across --threads
  // The trial whose estimates RunTrial keeps, for the saved estimate files; it changes no result.
  int kept_estimate_trial = 0;
  // Online solving (online_trials.h): 0 solves every trial in batch alone; K ≥ 2 adds, beside each batch
  // method the window covers, one sliding-window method of K poses per marginalisation, each frame solved
  // for window_iterations Levenberg–Marquardt steps.
  int window = 0;
  int window_iterations = 5;
  std::vector<Marginalisation> marginals = {Marginalisation::kSchur};
  // --save-dir: the trials whose every estimate is saved (save_every_trial: all of them), at every level;
  // RunTrial keeps their estimates too. They change no result.
  std::vector<int> saved_trials;
  bool save_every_trial = false;
  // --plot-format: each figure once in each of these formats, in this order. They change no result.
  std::vector<PlotFormat> plot_formats = {PlotFormat::kSvg, PlotFormat::kPng};
  // The study run once per value of one level (a noise or outlier option), every other setting as above;
  // none: a single run.
  std::optional<SweepSpec> sweep;

  bool FromFiles() const { return !trajectory_file.empty() || !plane_file.empty(); }
  bool FromObservations() const { return !observations_file.empty(); }
  bool SavesTrial(int trial) const {
    return save_every_trial || std::find(saved_trials.begin(), saved_trials.end(), trial) != saved_trials.end();
  }
  bool KeepsEstimate(int trial) const { return trial == kept_estimate_trial || SavesTrial(trial); }
  bool FromSequence() const { return !sequence.directory.empty(); }
};

// What one trial solves: the initial guess (pose kFixedPose at its truth) and the measurements. With a
// depth sensor each measurement carries its fit's square-root information, applied by MethodProblem.
struct TrialProblem {
  SceneEstimate initial;
  PlaneBAProblem problem;
  int outliers = 0;  // measurements replaced with wrong ones
  std::vector<int> replaced;  // their indices into problem.measurements, ascending
  // With a point back-end: each measurement's points compacted, in measurement order (outliers replace
  // fitted planes only, never these).
  PointMomentsList pairs;
  // With ml: each measurement's points as rays and ranges, in measurement order.
  RangePointsList ranges;
};

// A depth sequence's points for ml: per frame and per plane kept by the extraction, its pixels' points
// (each pixel in at most one plane: at most 16 bytes a pixel, 4.9 MB a 640×480 frame), and the deviation of
// a range along its ray under the extraction's depth-noise model. Shared by the scenes of every trial.
struct SequenceRangePoints {
  std::vector<std::vector<std::vector<StoredRangePoint>>> planes;
  RangeDeviation deviation;
};

// The pose that fixes the gauge in every problem: the first, as in the scene-file format.
constexpr int kFixedPose = 0;

// The scene of an experiment and the problem built on it.
struct PreparedScene {
  Scene scene;
  ObservationPlan plan;
  SceneEstimate truth;  // all poses, the problem's planes
  VecVector3d plane_centres_w;  // each problem plane's patch centre, on the true plane
  // Cameras whose planes' normals do not span space (fewer than three independent ones): their poses are
  // not fixed by their observations alone (WeakCameras of identifiability.h on every observation).
  std::vector<int> weak_cameras;
  // Depth sensors: the sensor, and the rays that hit each observation's patch, in observation order.
  std::optional<DepthSensor> depth_sensor;
  std::vector<int> points_per_observation;
  // From a problem file (ExperimentConfig::problem_file): what every trial solves. The scene is then the
  // file's truth (its initial guess for a file without truth records, see truth_known), each plane with a
  // 1 m square patch centred on its closest point, only standing in for the patches the file lacks: the
  // plane-at-patch figure is not reported (patches_known).
  std::optional<TrialProblem> given_problem;
  // False for a problem file without GT_POSE and GT_PLANE records: `truth` is its initial guess, standing
  // in for the sizes and never compared with, and no error figure is reported (costs and iterations
  // only, as for observations without a ground truth).
  bool truth_known = true;
  // False where the planes' patches are invented (a problem file): the plane-at-patch figure, which
  // measures at the patch centre, is then not reported.
  bool patches_known = true;
  // From observations (ExperimentConfig::observations_file): what was dropped and the ground truth, if any.
  // given_problem then holds the observed problem; the scene's poses and `truth` are its initial guess, only
  // standing in for the sizes and the patches (a 1 m square about each initial plane's closest point, as
  // for a problem file), never compared with.
  std::optional<ObservedScene> observed;
  // From a depth sequence (ExperimentConfig::sequence): what was extracted and kept; the sequence is then
  // observed as above, its ground truth the sequence's.
  std::optional<SequenceReport> sequence;
  // With ExperimentConfig::rpe_delta_unit metres or seconds: the pose pairs of the relative pose error.
  std::optional<std::vector<PosePair>> rpe_pairs;
  // From a depth sequence associated through each trial's own initial trajectory (its ground truth
  // perturbed per trial): trial t's scene is trial_scenes[t − first_trial], observed as above; this scene
  // is then the association through the unperturbed ground truth, which only sizes the report. Empty
  // otherwise: every trial's scene is this one (SceneOfTrial).
  std::vector<PreparedScene> trial_scenes;
  int first_trial = 0;
  // From a depth sequence with ml: its points, and per measurement of given_problem its (frame, plane)
  // in them; each trial's ranges are built from these (MakeTrialProblem).
  std::shared_ptr<const SequenceRangePoints> sequence_points;
  std::vector<std::pair<int, int>> measurement_planes;
};

// The scene `trial` solves and is evaluated on. Precondition: a trial of the prepared range.
const PreparedScene& SceneOfTrial(const PreparedScene& prepared, int trial);

// A front end's observation records joined to the trajectory (observed_problem.h) as --observations
// joins them, with config.groundtruth_file as its ground truth; with `moments`, each kept observation's
// points, matched by frame (as written) and plane id: an observation without its record is an error.
Expected<PreparedScene> PrepareObservedRecords(const ExperimentConfig& config, const Trajectory& trajectory,
                                               const std::vector<PlaneObservationRecord>& records,
                                               const std::string& source, const MomentsRecordList* moments,
                                               InputStore& inputs);

// Reads or generates the scene (or reads the whole problem, or joins the observations to the trajectory),
// moves it by the offset and plans the observations. Errors: unreadable or malformed files, too few poses
// (at least two, and more than the relative pose error's frame distance; with a ground truth, as many
// matched in it), no plane seen by two cameras, a problem file without its ground truth, and a scene or
// problem too large for the memory limit of solve_memory.h (checked before planning, and before any solve).
// Every input file is read once through `inputs` (or a store of the call's own), so that preparing
// the scene of each sweep level reads no file again and the provenance hashes what was parsed.
Expected<PreparedScene> PrepareScene(const ExperimentConfig& config, InputStore& inputs);
Expected<PreparedScene> PrepareScene(const ExperimentConfig& config);

// The figures of an estimate: against the truth, or for observations against their ground truth
// (CompareWithGroundTruth), the trajectory error after `alignment`.
ErrorFigures EvaluateEstimate(const PreparedScene& prepared, const SceneEstimate& estimate, int rpe_delta,
                              TrajectoryAlignment alignment = TrajectoryAlignment::kSe3);

// The direction the offset moves a scene: (1, 1, 1)/√3, so that every wall of the synthetic room moves
// away from (or past) the world origin.
Eigen::Vector3d SceneOffsetDirection();

// The scene with every camera centre, plane and patch moved by offset_w; each camera keeps its
// orientation, and sees what it saw.
Scene MovedScene(const Scene& scene, const Eigen::Vector3d& offset_w);

// The scene with every camera centre, plane and patch scaled by `scale` (> 0) about the world origin; each
// camera keeps its orientation.
Scene ScaledScene(const Scene& scene, double scale);

// One way of solving a trial, keyed in the results by `key`: with measured planes, the plane
// parametrisation's key ("cp" for the closest-point form, "hesse", "quat", "anchored"); with fitted planes
// (a depth sensor's, or those extracted from a depth sequence),
// "fit/" and the weighting ("fit/identity", "fit/fitted"), after the parametrisation's key and a '/' when
// several parametrisations are asked ("cp/fit/fitted"); with the point back-ends, "pa" and "pa-elim",
// which hold their planes in the Hesse form whatever the parametrisation and have no solver here.
struct Method {
  std::string key;
  std::shared_ptr<const PlaneBASolver> solver;
  Weighting weighting = Weighting::kIdentity;
  PlaneParametrisation form = PlaneParametrisation::kClosestPoint;
  Backend backend = Backend::kFit;
  // A sliding-window method (online_trials.h): its marginalisation; none for a batch method.
  std::optional<Marginalisation> marginal = std::nullopt;
};

// The name of a back-end in method keys and on the command line: "fit", "pa", "pa-elim", "ml".
std::string BackendName(Backend backend);
// Whether the configuration solves any trial on the points (pa, pa-elim or ml).
bool NeedsPoints(const ExperimentConfig& config);
// Whether a trial keeps each observation's points as rays and ranges: with ml.
bool NeedsRanges(const ExperimentConfig& config);

// The name of a weighting in method keys and on the command line: "identity", "fitted".
std::string WeightingName(Weighting weighting);

// The name of a figures' format on the command line, and its files' extension: "svg", "png", "pdf".
std::string PlotFormatName(PlotFormat format);
// The formats as --plot-format takes them: their names in order, comma-separated ("svg,png").
std::string PlotFormatsText(const std::vector<PlotFormat>& formats);

// One method per parametrisation of config.plane_params, in that order, on config.solver; with fitted
// planes, one per weighting of config.weightings for each. With a depth sensor, those of the fit
// back-end, then pa and pa-elim, as far as config.backends holds them.
std::vector<Method> MakeMethods(const ExperimentConfig& config);

// The problem of `trial`: the given one, or the initial guess, measurements and outliers drawn from
// NoiseSource(config.seed, trial).
TrialProblem MakeTrialProblem(const PreparedScene& prepared, const ExperimentConfig& config, int trial);

// The measurements as `method` weighs them: with a depth sensor and the fitted weighting, every one
// whitened by its square-root information; otherwise as the trial problem holds them.
PlaneBAProblem MethodProblem(const PreparedScene& prepared, const TrialProblem& trial, const Method& method);

// What a method's cost ½Σρ(|r|²) is measured in: square metres when no residual is whitened; no unit when
// every one is (a whitened residual counts standard deviations: the fitted weighting of a depth sensor, or a
// problem file whose every observation has a square-root information); mixed when some are.
enum class CostUnit { kSquareMetres, kNone, kMixed };
CostUnit MethodCostUnit(const PreparedScene& prepared, const Method& method);

// A trial's problem as `method` solves it, with the truth, in the scene-file format's terms: the
// information exactly as the solve weighs it (an observation written without one weighs with the identity).
BAScene ProblemScene(const PreparedScene& prepared, const TrialProblem& trial, const Method& method);

struct MethodTrial {
  ErrorFigures after;
  SolveSummary report;
  double total_seconds = 0.0;  // building, solving and reading back, wall clock
  std::optional<SceneEstimate> estimate;  // kept for the trials config.KeepsEstimate only
  std::optional<TrialNees> nees;  // with config.covariance, where the covariance exists (NeesScalingOf)
  std::optional<OnlineTrial> online;  // a sliding-window method's
  // The structure-exploiting solver's solve took the set-up its worker's solver kept from an earlier one
  // (FastSolverCache); it changes no result and is written to no output.
  bool setup_reused = false;
};

// How a method's covariance is scaled to the measurements' (consistency.h): a problem file's information
// and the fitted weighting stand as given; identity-weighted fitted planes take the variance factor;
// measured planes, solved with the identity, the variance of --meas-noise.
NeesScaling NeesScalingOf(const PreparedScene& prepared, const Method& method);

// A solve failed when Ceres found no usable solution or the estimate holds a non-finite figure.
bool SolveFailed(const MethodTrial& method);

// A solve converged when it did not fail and stopped before the iteration limit (its termination is not
// NO_CONVERGENCE).
bool SolveConverged(const MethodTrial& method);

struct TrialResult {
  int trial = 0;
  ErrorFigures before;
  int outliers = 0;  // measurements replaced with wrong ones
  // What the observations left after setting the outliers aside cannot fix (identifiability.h).
  TrialIdentifiability identifiability;
  std::map<std::string, MethodTrial> methods;
};

// One trial, every method solved on the calling thread; the structure-exploiting solves on `solvers`'
// solvers, or on fresh ones. Either gives the same bits.
TrialResult RunTrial(const PreparedScene& prepared, const std::vector<Method>& methods,
                     const ExperimentConfig& config, int trial);
TrialResult RunTrial(const PreparedScene& prepared, const std::vector<Method>& methods,
                     const ExperimentConfig& config, int trial, FastSolverCache& solvers);

// Trials 0 … config.trials − 1 (or those of config.trial_range) on min(threads, trials run) worker threads
// (threads = 0: all cores), in trial order in the result. on_trial_done, when given, is called after each
// trial on the thread that ran it. Worker w solves on worker_solvers[w] (grown to the workers' count), so
// that a caller who keeps them for its next call (a sweep's next level) has its set-ups reused there too;
// without them the workers' caches last for this call.
std::vector<TrialResult> RunTrials(const PreparedScene& prepared, const std::vector<Method>& methods,
                                   const ExperimentConfig& config,
                                   const std::function<void()>& on_trial_done = {});
std::vector<TrialResult> RunTrials(const PreparedScene& prepared, const std::vector<Method>& methods,
                                   const ExperimentConfig& config, std::vector<FastSolverCache>& worker_solvers,
                                   const std::function<void()>& on_trial_done = {});

int ResolveThreadCount(int requested);

// The sliding-window methods of a study (online_trials.h), whose trials each hold a newest-pose NEES and a
// time for every one of `frames` frames besides a batch method's results.
struct WindowRecordCount {
  std::size_t methods = 0;
  std::size_t frames = 0;
};

// Every trial's results are held until the outputs are written: `trial_runs` trials (over all sweep
// points) of `methods` batch methods and `window.methods` window methods each, each with its figures,
// report and cost per iteration (at most `iterations` + 1 values), a window method's per-frame records
// besides, and, when `rendered` (a JSON or CSV file is written), the JSON document and text they become
// too. A message naming the estimate and the limit (kMaxSolveMemoryBytes) when they would need more;
// nothing otherwise.
std::optional<std::string> ResultsMemoryError(std::size_t trial_runs, std::size_t methods, int iterations,
                                              bool rendered, const WindowRecordCount& window = {});

// The spreads of a method are over the trials it converged in (SolveConverged), or over all trials with
// TrialSelection::kAll (--include-unconverged). A solve stopped at the iteration limit has not reached its
// estimate: averaged in, it pulls the figures towards the initial guess, which for a well-started form can
// lie below what any estimator reaches. The trials that do converge within the limit are a selection of the
// draws too; only with none stopped do the spreads describe the estimator. The counts and initial_cost are
// over all trials, as Aggregate::before is; failed and not_converged may overlap (a solve stopped at the
// limit with a non-finite figure is both). No trial to aggregate gives NaN spreads.
enum class TrialSelection { kConverged, kAll };

struct MethodAggregate {
  std::vector<Spread> after;  // in ErrorFigureTable() order
  std::vector<PooledRms> after_pooled;  // the same figures' pooled RMS over the trials
  Spread initial_cost;
  Spread final_cost;
  Spread iterations;
  Spread solve_seconds;
  Spread total_seconds;
  std::map<std::string, int> terminations;  // by termination type (the text before the first ':')
  // The trials by the test that stopped them: function, gradient, parameter, iterations (every key present;
  // failed solves in none).
  std::map<std::string, int> stopped_by;
  int failed = 0;         // trials where SolveFailed
  int not_converged = 0;  // trials stopped by the iteration limit (NO_CONVERGENCE)
  int converged = 0;      // trials where SolveConverged
  int aggregated = 0;     // the trials the spreads run over: converged, or all with TrialSelection::kAll
  // With config.covariance: the NEES over the aggregated trials (converged, or all with TrialSelection::kAll) that did not fail and have one; the trials left out.
  std::optional<NeesAggregate> nees;
  int without_nees = 0;
  std::optional<OnlineAggregate> online;  // a sliding-window method's
};

// `before` spreads over every trial: the initial guess is the same for every method.
struct Aggregate {
  std::vector<Spread> before;  // in ErrorFigureTable() order
  std::map<std::string, MethodAggregate> methods;
  TrialSelection selection = TrialSelection::kConverged;
  int unidentifiable_trials = 0;  // trials whose identifiability check fails
};

Aggregate AggregateTrials(const std::vector<TrialResult>& trials, TrialSelection selection);

// The selection config.include_unconverged asks for.
TrialSelection SelectionOf(const ExperimentConfig& config);

// "CONVERGENCE" from "CONVERGENCE: Function tolerance reached ...".
std::string TerminationType(const std::string& termination);

}  // namespace planarkit::lab
