#include "planarkit/lab/studies/experiment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <thread>

#include "planarkit/lab/evaluation/identifiability.h"
#include "planarkit/lab/methods/point_backends.h"
#include "planarkit/lab/methods/solve_memory.h"
#include "planarkit/lab/scenes/synthetic_scene.h"

namespace planarkit::lab {
namespace {

constexpr int kMinPoses = 2;
// Side of the square patch given to each plane of a problem file, metres.
constexpr double kGivenPatchSide_m = 1.0;

Expected<Scene> SceneFromFiles(const ExperimentConfig& config) {
  if (config.trajectory_file.empty() || config.plane_file.empty()) {
    return InputError{"", 0, "a scene from files needs both --trajectory and --plane-file"};
  }
  Expected<Trajectory> trajectory = ReadTrajectoryFile(config.trajectory_file, config.trajectory_format);
  if (!trajectory) return trajectory.error();
  Trajectory& poses = trajectory.value();
  const int available = static_cast<int>(poses.poses.size());
  if (available < kMinPoses) {
    return InputError{config.trajectory_file, 0,
                      "too few poses: " + std::to_string(available) + ", at least " +
                          std::to_string(kMinPoses) + " are needed"};
  }
  if (config.cameras > available) {
    return InputError{config.trajectory_file, 0,
                      "holds " + std::to_string(available) + " poses, fewer than the " +
                          std::to_string(config.cameras) + " that --cameras asks for"};
  }
  const int used = config.cameras > 0 ? config.cameras : available;
  if (used < kMinPoses) {
    return InputError{"--cameras", 0, "at least " + std::to_string(kMinPoses) + " poses are needed"};
  }
  poses.poses.resize(used);
  poses.stamps.resize(used);

  Expected<std::vector<ScenePlane>> planes = ReadPlaneFile(config.plane_file);
  if (!planes) return planes.error();
  if (planes.value().empty()) return InputError{config.plane_file, 0, "no plane records"};

  Scene scene;
  scene.poses = std::move(poses.poses);
  scene.stamps = std::move(poses.stamps);
  scene.trajectory_format = poses.format == TrajectoryFormat::kTum ? "tum" : "project";
  scene.planes = std::move(planes.value());
  return scene;
}

// A square patch of side kGivenPatchSide_m on plane v_w, centred on its closest point.
PlanePatch PatchAroundClosestPoint(const Eigen::Vector3d& v_w) {
  const Eigen::Vector3d n_w = v_w.normalized();
  const Eigen::Vector3d u_w = n_w.unitOrthogonal() * (kGivenPatchSide_m / 2.0);
  const Eigen::Vector3d w_w = n_w.cross(u_w);
  // (p1 − p3) × (p2 − p3) = 2(u + w) × 2w ∝ u × w, along n.
  return PlanePatch{{v_w + u_w + w_w, v_w - u_w + w_w, v_w - u_w - w_w, v_w + u_w - w_w}};
}

// The trial problem a problem file holds, in the terms of its own scene.
TrialProblem GivenTrialProblem(const BAScene& file) {
  TrialProblem given;
  given.initial.poses.assign(file.initial_poses.begin(), file.initial_poses.end());
  given.initial.planes.assign(file.initial_planes.begin(), file.initial_planes.end());
  given.problem.num_poses = file.num_cameras;
  given.problem.num_planes = file.num_planes;
  given.problem.fixed_pose = kFixedPose;
  for (const BASceneObservation& observation : file.observations) {
    given.problem.measurements.push_back(
        {observation.plane, observation.camera, observation.m_c, observation.whitened, observation.sqrt_information});
  }
  return given;
}

// The scene, plan and problem of a problem file's contents: the truth as the scene, every plane kept.
Expected<PreparedScene> PreparedFromBAScene(const BAScene& file, const std::string& source) {
  if (!file.has_ground_truth) {
    return InputError{source, 0, "has no GT_POSE and GT_PLANE records, the truth the error figures compare with"};
  }
  PreparedScene prepared;
  Scene& scene = prepared.scene;
  scene.poses.assign(file.true_poses.begin(), file.true_poses.end());
  for (int i = 0; i < file.num_cameras; ++i) scene.stamps.push_back(std::to_string(i));
  std::vector<std::set<int>> observers(static_cast<std::size_t>(file.num_planes));
  std::vector<std::set<int>> seen(static_cast<std::size_t>(file.num_cameras));
  for (const BASceneObservation& observation : file.observations) {
    prepared.plan.observations.push_back({observation.plane, observation.camera});
    observers[static_cast<std::size_t>(observation.plane)].insert(observation.camera);
    seen[static_cast<std::size_t>(observation.camera)].insert(observation.plane);
  }
  for (int k = 0; k < file.num_planes; ++k) {
    const std::size_t observed_by = observers[static_cast<std::size_t>(k)].size();
    if (observed_by < 2) {
      return InputError{source, 0,
                        "plane " + std::to_string(k) + " is observed by " + std::to_string(observed_by) +
                            (observed_by == 1 ? " camera" : " cameras") + "; every plane needs two or more"};
    }
    const Eigen::Vector3d& v_w = file.true_planes[static_cast<std::size_t>(k)];
    scene.planes.push_back({v_w, PatchAroundClosestPoint(v_w), k});
    prepared.plan.scene_plane.push_back(k);
    prepared.plane_centres_w.push_back(v_w);
  }
  for (const std::set<int>& planes : seen) prepared.plan.planes_per_camera.push_back(static_cast<int>(planes.size()));
  prepared.truth.poses = scene.poses;
  prepared.truth.planes.assign(file.true_planes.begin(), file.true_planes.end());
  prepared.weak_cameras = WeakCameras(prepared.truth, prepared.plan.observations);
  prepared.given_problem = GivenTrialProblem(file);
  return prepared;
}

Expected<PreparedScene> PrepareGivenProblem(const ExperimentConfig& config) {
  BAScene file;
  std::string error;
  if (!LoadBAScene(config.problem_file, &file, &error)) return InputError{"", 0, error};
  if (file.num_cameras <= config.rpe_delta) {
    return InputError{"--rpe-delta", 0,
                      "a frame distance of " + std::to_string(config.rpe_delta) + " needs more than " +
                          std::to_string(config.rpe_delta) + " poses; the problem has " +
                          std::to_string(file.num_cameras)};
  }
  Expected<PreparedScene> prepared = PreparedFromBAScene(file, config.problem_file);
  if (!prepared) return prepared;
  const int concurrent_solves = std::min(ResolveThreadCount(config.threads), std::max(config.trials, 1));
  if (const std::optional<std::string> memory =
          SolveMemoryError(config.solver, file.num_cameras, file.num_planes, prepared.value().plan.observations,
                           concurrent_solves, config.solve_threads)) {
    return InputError{"", 0, *memory};
  }
  return prepared;
}

// The check of PrepareScene's pose count against the relative pose error's frame distance, for `what`.
std::optional<InputError> RpeDeltaError(int rpe_delta, std::size_t poses, const std::string& what) {
  if (static_cast<int>(poses) > rpe_delta) return std::nullopt;
  return InputError{"--rpe-delta", 0,
                    "a frame distance of " + std::to_string(rpe_delta) + " needs more than " +
                        std::to_string(rpe_delta) + " poses; " + what + " " + std::to_string(poses)};
}

// The ground truth of an observed problem's poses (observed_scene.h), read in the trajectory's format.
Expected<GroundTruthMatch> ReadGroundTruthMatch(const ExperimentConfig& config, const ObservedProblem& problem) {
  Expected<Trajectory> groundtruth = ReadTrajectoryFile(config.groundtruth_file, config.trajectory_format);
  if (!groundtruth) return groundtruth.error();
  GroundTruthMatch match = MatchGroundTruth(groundtruth.value(), problem.stamps, config.max_time_diff_s);
  if (match.poses.size() < static_cast<std::size_t>(kMinPoses)) {
    return InputError{config.groundtruth_file, 0,
                      "matches " + std::to_string(match.poses.size()) + " of the " +
                          std::to_string(problem.stamps.size()) + " poses, at least " + std::to_string(kMinPoses) +
                          " are needed to compare with"};
  }
  if (const std::optional<InputError> error =
          RpeDeltaError(config.rpe_delta, match.poses.size(), "the ground truth matches")) {
    return *error;
  }
  return match;
}

// The scene, plan and problem of an observed problem: its initial guess stands for the scene.
PreparedScene PreparedFromObserved(ObservedProblem observed, const std::string& trajectory_format) {
  PreparedScene prepared;
  Scene& scene = prepared.scene;
  scene.poses = observed.initial.poses;
  scene.stamps = observed.stamps;
  scene.trajectory_format = trajectory_format;
  const std::size_t planes = observed.initial.planes.size();
  std::vector<std::set<int>> seen(observed.initial.poses.size());
  for (const PlaneMeasurement& measurement : observed.problem.measurements) {
    prepared.plan.observations.push_back({measurement.plane, measurement.camera});
    seen[static_cast<std::size_t>(measurement.camera)].insert(measurement.plane);
  }
  for (std::size_t k = 0; k < planes; ++k) {
    const Eigen::Vector3d& v_w = observed.initial.planes[k];
    scene.planes.push_back({v_w, PatchAroundClosestPoint(v_w), observed.plane_ids[k]});
    prepared.plan.scene_plane.push_back(static_cast<int>(k));
    prepared.plane_centres_w.push_back(v_w);
  }
  for (const std::set<int>& seen_planes : seen) {
    prepared.plan.planes_per_camera.push_back(static_cast<int>(seen_planes.size()));
  }
  prepared.truth = observed.initial;
  prepared.weak_cameras = WeakCameras(prepared.truth, prepared.plan.observations);
  ObservedScene& facts = prepared.observed.emplace();
  facts.unknown_frame_lines = std::move(observed.unknown_frame_lines);
  facts.single_frame_planes = std::move(observed.single_frame_planes);
  TrialProblem given;
  given.initial = std::move(observed.initial);
  given.problem = std::move(observed.problem);
  given.problem.fixed_pose = kFixedPose;
  prepared.given_problem = std::move(given);
  return prepared;
}

Expected<PreparedScene> PrepareObservedScene(const ExperimentConfig& config) {
  Expected<Trajectory> trajectory = ReadTrajectoryFile(config.trajectory_file, config.trajectory_format);
  if (!trajectory) return trajectory.error();
  Expected<std::vector<PlaneObservationRecord>> records = ReadObservationFile(config.observations_file);
  if (!records) return records.error();
  Expected<ObservedProblem> observed =
      AssociateObservations(trajectory.value(), records.value(), config.max_time_diff_s, config.observations_file);
  if (!observed) return observed.error();
  if (const std::optional<InputError> error =
          RpeDeltaError(config.rpe_delta, observed.value().stamps.size(), "the observations keep")) {
    return *error;
  }
  std::optional<GroundTruthMatch> groundtruth;
  if (!config.groundtruth_file.empty()) {
    Expected<GroundTruthMatch> match = ReadGroundTruthMatch(config, observed.value());
    if (!match) return match.error();
    groundtruth = std::move(match.value());
  }
  std::vector<std::string> unused = UnusedPoseStamps(trajectory.value(), observed.value());
  const std::string format = trajectory.value().format == TrajectoryFormat::kTum ? "tum" : "project";
  PreparedScene prepared = PreparedFromObserved(std::move(observed.value()), format);
  prepared.observed->unused_pose_stamps = std::move(unused);
  prepared.observed->groundtruth = std::move(groundtruth);
  const int concurrent_solves = std::min(ResolveThreadCount(config.threads), std::max(config.trials, 1));
  if (const std::optional<std::string> memory = SolveMemoryError(
          config.solver, static_cast<int>(prepared.truth.poses.size()), static_cast<int>(prepared.truth.planes.size()),
          prepared.plan.observations, concurrent_solves, config.solve_threads)) {
    return InputError{"", 0, *memory};
  }
  return prepared;
}

}  // namespace

ErrorFigures EvaluateEstimate(const PreparedScene& prepared, const SceneEstimate& estimate, int rpe_delta) {
  if (prepared.observed) return CompareWithGroundTruth(*prepared.observed, estimate.poses, rpe_delta);
  return CompareWithTruth(estimate, prepared.truth, prepared.plane_centres_w, rpe_delta, kFixedPose);
}

Expected<PreparedScene> PrepareScene(const ExperimentConfig& config) {
  if (config.FromObservations()) return PrepareObservedScene(config);
  if (!config.problem_file.empty()) return PrepareGivenProblem(config);
  PreparedScene prepared;
  if (config.FromFiles()) {
    Expected<Scene> scene = SceneFromFiles(config);
    if (!scene) return scene.error();
    prepared.scene = std::move(scene.value());
  } else {
    if (config.cameras < kMinPoses) {
      return InputError{"--cameras", 0, "at least " + std::to_string(kMinPoses) + " cameras are needed"};
    }
    SyntheticSceneOptions options;
    options.cameras = config.cameras;
    options.planes = config.planes;
    options.seed = config.seed;
    options.near_origin = config.near_origin;
    prepared.scene = MakeSyntheticScene(options);
  }
  if (config.scene_scale != 1.0) prepared.scene = ScaledScene(prepared.scene, config.scene_scale);
  if (config.offset_m != 0.0) prepared.scene = MovedScene(prepared.scene, config.offset_m * SceneOffsetDirection());

  if (static_cast<int>(prepared.scene.poses.size()) <= config.rpe_delta) {
    return InputError{"--rpe-delta", 0,
                      "a frame distance of " + std::to_string(config.rpe_delta) + " needs more than " +
                          std::to_string(config.rpe_delta) + " poses; the scene has " +
                          std::to_string(prepared.scene.poses.size())};
  }
  const int max_planes = config.FromFiles() ? config.planes : 0;
  const int scene_planes = static_cast<int>(prepared.scene.planes.size());
  const int poses = static_cast<int>(prepared.scene.poses.size());
  if (const std::optional<std::string> error =
          PlanMemoryError(poses, max_planes > 0 ? std::min(max_planes, scene_planes) : scene_planes)) {
    return InputError{"", 0, *error};
  }
  if (config.sensor.kind == SensorKind::kPlane) {
    prepared.plan = PlanObservations(prepared.scene, config.visibility, config.camera, max_planes);
  } else {
    const int concurrent_trials = std::min(ResolveThreadCount(config.threads), std::max(config.trials, 1));
    if (const std::optional<std::string> error =
            DepthCastMemoryError(config.sensor, poses, scene_planes, concurrent_trials)) {
      return InputError{"", 0, *error};
    }
    prepared.depth_sensor =
        MakeDepthSensor(config.sensor, config.camera.horizontal_fov_deg, config.camera.max_range_m);
    prepared.plan = PlanDepthObservations(prepared.scene, *prepared.depth_sensor, config.sensor.min_points,
                                          max_planes, prepared.points_per_observation);
  }
  if (prepared.plan.scene_plane.empty()) {
    const std::string source = config.FromFiles() ? config.plane_file : "synthetic scene";
    return InputError{source, 0, "no plane is seen by two cameras or more, so there is nothing to adjust"};
  }
  const int concurrent_solves = std::min(ResolveThreadCount(config.threads), std::max(config.trials, 1));
  if (const std::optional<std::string> error =
          SolveMemoryError(config.solver, poses, static_cast<int>(prepared.plan.scene_plane.size()),
                           prepared.plan.observations, concurrent_solves, config.solve_threads)) {
    return InputError{"", 0, *error};
  }
  for (const Backend backend : prepared.depth_sensor ? config.backends : std::vector<Backend>{}) {
    if (backend == Backend::kFit) continue;
    if (const std::optional<std::string> error =
            SolveMemoryError(BackendName(backend), poses, static_cast<int>(prepared.plan.scene_plane.size()),
                             prepared.plan.observations, concurrent_solves)) {
      return InputError{"", 0, *error};
    }
  }
  prepared.truth = ProblemTruth(prepared.scene, prepared.plan);
  for (std::size_t k = 0; k < prepared.truth.planes.size(); ++k) {
    const PlanePatch& patch = prepared.scene.planes[prepared.plan.scene_plane[k]].patch;
    const Eigen::Vector3d centre =
        (patch.corners_w[0] + patch.corners_w[1] + patch.corners_w[2] + patch.corners_w[3]) / 4.0;
    // A file's fourth corner need not lie on the plane: the centre is put back on it.
    const Eigen::Vector3d& v_w = prepared.truth.planes[k];
    const Eigen::Vector3d n_w = v_w.normalized();
    prepared.plane_centres_w.push_back(centre - (n_w.dot(centre) - v_w.norm()) * n_w);
  }
  prepared.weak_cameras = WeakCameras(prepared.truth, prepared.plan.observations);
  return prepared;
}

Eigen::Vector3d SceneOffsetDirection() { return Eigen::Vector3d::Ones().normalized(); }

Scene MovedScene(const Scene& scene, const Eigen::Vector3d& offset_w) {
  Scene moved = scene;
  for (SE3Pose& pose : moved.poses) {  // c_w ← c_w + offset_w
    pose = SE3Pose::FromUnitRotation(pose.rotation(), pose.translation() - pose.rotation() * offset_w);
  }
  for (ScenePlane& plane : moved.planes) {
    for (Eigen::Vector3d& corner : plane.patch.corners_w) corner += offset_w;
    // n·x = d becomes n·x = d + n·offset_w.
    const double d_w = plane.v_w.norm();
    const Eigen::Vector3d n_w = plane.v_w / d_w;
    plane.v_w = n_w * (d_w + n_w.dot(offset_w));
  }
  return moved;
}

Scene ScaledScene(const Scene& scene, double scale) {
  Scene scaled = scene;
  for (SE3Pose& pose : scaled.poses) {  // c_w ← scale·c_w, so t_cw = −R_cw·c_w scales with it
    pose = SE3Pose::FromUnitRotation(pose.rotation(), scale * pose.translation());
  }
  for (ScenePlane& plane : scaled.planes) {
    for (Eigen::Vector3d& corner : plane.patch.corners_w) corner *= scale;
    plane.v_w *= scale;  // n·x = d becomes n·x = scale·d
  }
  return scaled;
}

std::string WeightingName(Weighting weighting) { return weighting == Weighting::kFitted ? "fitted" : "identity"; }

std::string BackendName(Backend backend) {
  switch (backend) {
    case Backend::kPa:
      return "pa";
    case Backend::kPaElim:
      return "pa-elim";
    case Backend::kFit:
      break;
  }
  return "fit";
}

namespace {

bool HasBackend(const ExperimentConfig& config, Backend backend) {
  return std::find(config.backends.begin(), config.backends.end(), backend) != config.backends.end();
}

}  // namespace

bool NeedsPoints(const ExperimentConfig& config) {
  return HasBackend(config, Backend::kPa) || HasBackend(config, Backend::kPaElim);
}

std::vector<Method> MakeMethods(const ExperimentConfig& config) {
  std::vector<Method> methods;
  const bool fit = config.sensor.kind == SensorKind::kPlane || HasBackend(config, Backend::kFit);
  for (const PlaneParametrisation form : fit ? config.plane_params : std::vector<PlaneParametrisation>{}) {
    const std::shared_ptr<const PlaneBASolver> solver(MakeSolver(config.solver, form));
    if (config.sensor.kind == SensorKind::kPlane) {
      methods.push_back({PlaneParametrisationKey(form), solver, Weighting::kIdentity, form});
      continue;
    }
    const std::string prefix = config.plane_params.size() > 1 ? PlaneParametrisationKey(form) + "/" : "";
    for (const Weighting weighting : config.weightings) {
      methods.push_back({prefix + "fit/" + WeightingName(weighting), solver, weighting, form});
    }
  }
  if (config.sensor.kind == SensorKind::kPlane) return methods;
  for (const Backend backend : {Backend::kPa, Backend::kPaElim}) {
    if (HasBackend(config, backend)) {
      methods.push_back(
          {BackendName(backend), nullptr, Weighting::kIdentity, PlaneParametrisation::kHesse, backend});
    }
  }
  return methods;
}

bool SolveConverged(const MethodTrial& method) {
  return !SolveFailed(method) && TerminationType(method.report.termination) != "NO_CONVERGENCE";
}

bool SolveFailed(const MethodTrial& method) {
  if (!method.report.usable) return true;
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    if (!std::isfinite(method.after.*figure.member)) return true;
  }
  return false;
}

TrialProblem MakeTrialProblem(const PreparedScene& prepared, const ExperimentConfig& config, int trial) {
  if (prepared.given_problem) return *prepared.given_problem;
  NoiseSource noise(config.seed, static_cast<std::uint32_t>(trial));
  TrialProblem drawn;
  drawn.initial = PerturbInitialGuess(prepared.truth, kFixedPose, config.noise, noise);
  drawn.problem =
      prepared.depth_sensor
          ? FitDepthMeasurements(prepared.scene, prepared.plan, *prepared.depth_sensor, config.sensor.min_points, noise,
                                 NeedsPoints(config) ? &drawn.pairs : nullptr)
          : SimulateMeasurements(prepared.truth, prepared.plan.observations, config.noise.measurement_m, noise);
  drawn.problem.fixed_pose = kFixedPose;
  drawn.replaced = ReplaceWithOutliers(prepared.truth, config.outlier_fraction, noise, drawn.problem);
  drawn.outliers = static_cast<int>(drawn.replaced.size());
  return drawn;
}

PlaneBAProblem MethodProblem(const PreparedScene& prepared, const TrialProblem& trial, const Method& method) {
  PlaneBAProblem problem = trial.problem;
  if (prepared.depth_sensor && method.weighting == Weighting::kFitted) {
    for (PlaneMeasurement& measurement : problem.measurements) measurement.whitened = true;
  }
  return problem;
}

CostUnit MethodCostUnit(const PreparedScene& prepared, const Method& method) {
  if (prepared.depth_sensor) return method.weighting == Weighting::kFitted ? CostUnit::kNone : CostUnit::kSquareMetres;
  if (!prepared.given_problem) return CostUnit::kSquareMetres;
  const std::vector<PlaneMeasurement>& measurements = prepared.given_problem->problem.measurements;
  const auto whitened = std::count_if(measurements.begin(), measurements.end(),
                                      [](const PlaneMeasurement& measurement) { return measurement.whitened; });
  if (whitened == 0) return CostUnit::kSquareMetres;
  return whitened == static_cast<std::ptrdiff_t>(measurements.size()) ? CostUnit::kNone : CostUnit::kMixed;
}

BAScene ProblemScene(const PreparedScene& prepared, const TrialProblem& trial, const Method& method) {
  BAScene scene;
  scene.num_cameras = static_cast<int>(prepared.truth.poses.size());
  scene.num_planes = static_cast<int>(prepared.truth.planes.size());
  scene.has_ground_truth = !prepared.observed;  // observations come with no truth of the planes
  scene.true_poses.assign(prepared.truth.poses.begin(), prepared.truth.poses.end());
  scene.initial_poses.assign(trial.initial.poses.begin(), trial.initial.poses.end());
  scene.true_planes.assign(prepared.truth.planes.begin(), prepared.truth.planes.end());
  scene.initial_planes.assign(trial.initial.planes.begin(), trial.initial.planes.end());
  for (const PlaneMeasurement& measurement : MethodProblem(prepared, trial, method).measurements) {
    BASceneObservation observation;
    observation.camera = measurement.camera;
    observation.plane = measurement.plane;
    observation.m_c = measurement.m_c;
    observation.whitened = measurement.whitened;
    if (measurement.whitened) observation.sqrt_information = measurement.sqrt_information;
    scene.observations.push_back(observation);
  }
  return scene;
}

NeesScaling NeesScalingOf(const PreparedScene& prepared, const Method& method) {
  if (prepared.given_problem) return NeesScaling::kWeighted;
  if (prepared.depth_sensor) {
    return method.weighting == Weighting::kFitted ? NeesScaling::kWeighted : NeesScaling::kVarianceFactor;
  }
  return NeesScaling::kMeasurementVariance;
}

namespace {

// The NEES of one method's estimate, or none where it has no covariance.
std::optional<TrialNees> MethodNees(const PreparedScene& prepared, const ExperimentConfig& config,
                                    const Method& method, const PlaneBAProblem& problem,
                                    const SceneEstimate& estimate, double final_cost) {
  NeesInputs inputs;
  inputs.form = method.form;
  inputs.problem = &problem;
  inputs.estimate = &estimate;
  inputs.truth = &prepared.truth;
  inputs.options.max_iterations = config.iterations;
  inputs.options.loss = config.loss;
  inputs.scaling = NeesScalingOf(prepared, method);
  inputs.measurement_sigma_m = config.noise.measurement_m;
  inputs.final_cost = final_cost;
  Expected<TrialNees> nees = TrialNeesOf(inputs);
  if (!nees) return std::nullopt;
  return std::move(nees).value();
}

}  // namespace

TrialResult RunTrial(const PreparedScene& prepared, const std::vector<Method>& methods,
                     const ExperimentConfig& config, int trial) {
  const TrialProblem drawn = MakeTrialProblem(prepared, config, trial);
  const SceneEstimate& initial = drawn.initial;

  TrialResult result;
  result.trial = trial;
  result.before = EvaluateEstimate(prepared, initial, config.rpe_delta);
  result.outliers = drawn.outliers;
  result.identifiability =
      CheckIdentifiability(prepared.truth, KeptObservations(drawn.problem, drawn.replaced), kFixedPose);
  SolveOptions options;
  options.max_iterations = config.iterations;
  options.num_threads = config.solve_threads;
  options.loss = config.loss;
  for (const Method& method : methods) {
    const PlaneBAProblem problem = MethodProblem(prepared, drawn, method);
    const auto start = std::chrono::steady_clock::now();
    SolveResult solved = method.backend == Backend::kFit
                             ? method.solver->Solve(problem, initial, options)
                             : SolveOnPoints(method.backend, problem, drawn.pairs, initial, options);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    MethodTrial& outcome = result.methods[method.key];
    outcome.after = EvaluateEstimate(prepared, solved.estimate, config.rpe_delta);
    outcome.report = std::move(solved.report);
    outcome.total_seconds = elapsed.count();
    // The covariance is of the plane-observation model: the point back-ends have none here.
    if (config.covariance && method.backend == Backend::kFit && !SolveFailed(outcome)) {
      outcome.nees = MethodNees(prepared, config, method, problem, solved.estimate, outcome.report.final_cost);
    }
    if (trial == config.kept_estimate_trial) outcome.estimate = std::move(solved.estimate);
  }
  return result;
}

namespace {

// What one method's result of one trial holds (measured: about 440 bytes with a few iterations), and
// what it becomes in the outputs: the JSON document, its text and the CSV rows (measured: about 5.5 KiB
// with seven error figures; the two of the relative pose error add about a sixth).
constexpr double kStoredBytesPerMethodTrial = 640.0;
constexpr double kStoredBytesPerIteration = 8.0;
constexpr double kRenderedBytesPerMethodTrial = 7168.0;
constexpr double kRenderedBytesPerIteration = 64.0;

}  // namespace

std::optional<std::string> ResultsMemoryError(std::size_t trial_runs, std::size_t methods, int iterations,
                                              bool rendered) {
  const double per_iteration = kStoredBytesPerIteration + (rendered ? kRenderedBytesPerIteration : 0.0);
  const double per_method_trial = kStoredBytesPerMethodTrial + (rendered ? kRenderedBytesPerMethodTrial : 0.0) +
                                  per_iteration * (std::max(iterations, 0) + 1.0);
  const double bytes = static_cast<double>(trial_runs) * static_cast<double>(methods) * per_method_trial;
  if (bytes <= kMaxSolveMemoryBytes) return std::nullopt;
  return "the study is too large: the results of " + std::to_string(trial_runs) + " trials with " +
         std::to_string(methods) + (methods == 1 ? " method" : " methods") + " would need about " +
         ByteText(bytes) + (rendered ? " held with their JSON and CSV until written" : " held until the end") +
         ", more than the limit of " + ByteText(kMaxSolveMemoryBytes) +
         "; use fewer --trials or sweep points, one --plane-param" + (rendered ? ", or no --json and --csv" : "");
}

int ResolveThreadCount(int requested) {
  if (requested > 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

std::vector<TrialResult> RunTrials(const PreparedScene& prepared, const std::vector<Method>& methods,
                                   const ExperimentConfig& config, const std::function<void()>& on_trial_done) {
  const int first = config.trial_range ? config.trial_range->begin : 0;
  const int end = config.trial_range ? config.trial_range->end : std::max(config.trials, 0);
  const int trials = std::max(end - first, 0);
  std::vector<TrialResult> results(static_cast<std::size_t>(trials));
  const int workers = std::min(ResolveThreadCount(config.threads), trials);

  std::atomic<int> next{0};
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(std::max(workers, 1)));
  auto work = [&](int worker) {
    try {
      for (int k = next++; k < trials; k = next++) {
        results[static_cast<std::size_t>(k)] = RunTrial(prepared, methods, config, first + k);
        if (on_trial_done) on_trial_done();
      }
    } catch (...) {
      failures[static_cast<std::size_t>(worker)] = std::current_exception();
      next = trials;  // the others stop after their current trial
    }
  };
  if (workers <= 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) pool.emplace_back(work, w);
    for (std::thread& thread : pool) thread.join();
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return results;
}

std::string TerminationType(const std::string& termination) {
  const std::size_t colon = termination.find(':');
  std::string type = termination.substr(0, colon);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

namespace {

// NaN for every statistic: the spread of no value, where zeros would read as a perfect result.
Spread NoSpread() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return Spread{nan, nan, nan, nan, nan, nan};
}

PooledRms NoPooledRms() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return PooledRms{nan, nan};
}

// The spread of value_of over the trials where `selected`.
template <typename ValueOf>
Spread SpreadOver(const std::vector<TrialResult>& trials, const std::vector<bool>& selected, ValueOf value_of) {
  std::vector<double> values;
  values.reserve(trials.size());
  for (std::size_t t = 0; t < trials.size(); ++t) {
    if (selected[t]) values.push_back(value_of(trials[t]));
  }
  return values.empty() ? NoSpread() : SpreadOf(std::move(values));
}

MethodAggregate AggregateMethod(const std::vector<TrialResult>& trials, const std::string& key,
                                TrialSelection selection) {
  auto method_of = [&key](const TrialResult& t) -> const MethodTrial& { return t.methods.at(key); };
  MethodAggregate method;
  std::vector<bool> selected(trials.size(), true);
  for (std::size_t t = 0; t < trials.size(); ++t) {
    const MethodTrial& trial = method_of(trials[t]);
    const std::string type = TerminationType(trial.report.termination);
    ++method.terminations[type];
    method.failed += SolveFailed(trial) ? 1 : 0;
    method.not_converged += type == "NO_CONVERGENCE" ? 1 : 0;
    const bool converged = SolveConverged(trial);
    method.converged += converged ? 1 : 0;
    selected[t] = selection == TrialSelection::kAll || converged;
    method.aggregated += selected[t] ? 1 : 0;
  }
  auto spread = [&](auto value_of) { return SpreadOver(trials, selected, value_of); };
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    method.after.push_back(spread([&](const TrialResult& t) { return method_of(t).after.*figure.member; }));
    std::vector<double> values;
    for (std::size_t t = 0; t < trials.size(); ++t) {
      if (selected[t]) values.push_back(method_of(trials[t]).after.*figure.member);
    }
    method.after_pooled.push_back(values.empty() ? NoPooledRms() : PooledRmsOf(values));
  }
  // The initial cost is the draw's, as `before` is: over every trial.
  method.initial_cost = SpreadOver(trials, std::vector<bool>(trials.size(), true),
                                   [&](const TrialResult& t) { return method_of(t).report.initial_cost; });
  method.final_cost = spread([&](const TrialResult& t) { return method_of(t).report.final_cost; });
  method.iterations =
      spread([&](const TrialResult& t) { return static_cast<double>(method_of(t).report.steps_taken); });
  method.solve_seconds = spread([&](const TrialResult& t) { return method_of(t).report.solve_seconds; });
  method.total_seconds = spread([&](const TrialResult& t) { return method_of(t).total_seconds; });
  std::vector<const TrialNees*> with_nees;
  for (std::size_t t = 0; t < trials.size(); ++t) {
    const MethodTrial& outcome = method_of(trials[t]);
    if (selected[t] && outcome.nees && !SolveFailed(outcome)) with_nees.push_back(&*outcome.nees);
  }
  if (!with_nees.empty()) {
    method.nees = AggregateNees(with_nees);
    method.without_nees = method.aggregated - static_cast<int>(with_nees.size());
  }
  return method;
}

}  // namespace

Aggregate AggregateTrials(const std::vector<TrialResult>& trials, TrialSelection selection) {
  Aggregate aggregate;
  aggregate.selection = selection;
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    std::vector<double> values;
    values.reserve(trials.size());
    for (const TrialResult& trial : trials) values.push_back(trial.before.*figure.member);
    aggregate.before.push_back(SpreadOf(std::move(values)));
  }
  for (const TrialResult& trial : trials) {
    aggregate.unidentifiable_trials += trial.identifiability.Identifiable() ? 0 : 1;
  }
  if (trials.empty()) return aggregate;
  for (const auto& entry : trials.front().methods) {
    aggregate.methods[entry.first] = AggregateMethod(trials, entry.first, selection);
  }
  return aggregate;
}

TrialSelection SelectionOf(const ExperimentConfig& config) {
  return config.include_unconverged ? TrialSelection::kAll : TrialSelection::kConverged;
}

}  // namespace planarkit::lab
