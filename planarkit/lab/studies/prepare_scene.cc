// PrepareScene and what it builds on: the scene read, generated or given, moved and scaled, and the
// observations planned (experiment.h declares them).
#include "planarkit/lab/studies/experiment.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/evaluation/identifiability.h"
#include "planarkit/lab/methods/solve_memory.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/sequences/sequence_scene.h"

namespace planarkit::lab {
namespace {

// The fewest poses a scene may have, and also the fewest poses a ground truth must match before
// errors are measured against it.
constexpr int kMinPoses = 2;
// Side of the square patch given to each plane of a problem file, metres.
constexpr double kGivenPatchSide_m = 1.0;

// Cuts the trajectory to its first config.cameras poses, or keeps it whole when that number is
// zero or less, then reads the planes. With 10 poses in the file, --cameras 4 keeps poses 0 to 3,
// --cameras 0 keeps all 10 and --cameras 12 is an error.
Expected<Scene> SceneFromFiles(const ExperimentConfig& config, InputStore& inputs) {
  if (config.trajectory_file.empty() || config.plane_file.empty()) {
    return InputError{"", 0, "a scene from files needs both --trajectory and --plane-file"};
  }
  Expected<Trajectory> trajectory = ReadTrajectoryFile(config.trajectory_file, config.trajectory_format, inputs);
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
  // The file is already known to hold kMinPoses poses, so this can only fail for --cameras 1.
  if (used < kMinPoses) {
    return InputError{"--cameras", 0, "at least " + std::to_string(kMinPoses) + " poses are needed"};
  }
  // Poses and stamps are cut to the same length, so that index i goes on naming the same pose in
  // both. The checks above make used at most the number of poses read, so this only drops entries
  // from the end.
  poses.poses.resize(used);
  poses.stamps.resize(used);

  Expected<std::vector<ScenePlane>> planes = ReadPlaneFile(config.plane_file, inputs);
  if (!planes) return planes.error();
  if (planes.value().empty()) return InputError{config.plane_file, 0, "no plane records"};

  Scene scene;
  scene.poses = std::move(poses.poses);
  scene.stamps = std::move(poses.stamps);
  // RpePairsOfScene compares with this very text to decide whether the stamps are times, so the
  // two must change together.
  scene.trajectory_format = poses.format == TrajectoryFormat::kTum ? "tum" : "project";
  scene.trajectory_format_note = poses.detection_note;
  scene.planes = std::move(planes.value());
  return scene;
}

// A square patch of side kGivenPatchSide_m on plane v_w, centred on its closest point.
PlanePatch PatchAroundClosestPoint(const Eigen::Vector3d& v_w) {
  // v_w is the plane's point nearest the origin: its direction is the plane's normal and its
  // length the distance. It must not be zero, since a zero vector gives no direction.
  const Eigen::Vector3d n_w = v_w.normalized();
  // u_w is half a side long, and w_w has the same length because n_w is a unit vector at right
  // angles to u_w. For v_w = (0, 0, 2) the corners lie at z = 2, each 0.5 m from the centre along
  // both u and w, which makes the side 1 m.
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
  // EvaluateEstimate passes the same constant to CompareWithTruth, so the problem and its
  // comparison name the same fixed pose.
  given.problem.fixed_pose = kFixedPose;
  // Measurements keep the file's order, which is also the order in which PreparedFromBAScene lists
  // the plan's observations.
  for (const BASceneObservation& observation : file.observations) {
    given.problem.measurements.push_back(
        {observation.plane, observation.camera, observation.m_c, observation.whitened, observation.sqrt_information});
  }
  return given;
}

// The scene, plan and problem of a problem file's contents: the truth as the scene, every plane kept. A
// file without truth records stands on its initial guess instead, which is never compared with.
Expected<PreparedScene> PreparedFromBAScene(const BAScene& file, const std::string& source) {
  PreparedScene prepared;
  prepared.truth_known = file.has_ground_truth;
  prepared.patches_known = false;
  const auto& poses = file.has_ground_truth ? file.true_poses : file.initial_poses;
  const std::vector<Eigen::Vector3d>& planes = file.has_ground_truth ? file.true_planes : file.initial_planes;
  Scene& scene = prepared.scene;
  scene.poses.assign(poses.begin(), poses.end());
  // The cameras get their own indices as stamps, "0", "1" and so on, so that trajectories written
  // from this scene have one stamp for each pose.
  for (int i = 0; i < file.num_cameras; ++i) scene.stamps.push_back(std::to_string(i));
  // Sets count distinct partners, so a repeated observation does not help a plane pass the check
  // below: cameras 3, 3 and 5 count as two, cameras 3 and 3 as one. The observations index these
  // vectors directly, so their plane and camera numbers must lie within the file's counts.
  std::vector<std::set<int>> observers(static_cast<std::size_t>(file.num_planes));
  std::vector<std::set<int>> seen(static_cast<std::size_t>(file.num_cameras));
  for (const BASceneObservation& observation : file.observations) {
    prepared.plan.observations.push_back({observation.plane, observation.camera});
    observers[static_cast<std::size_t>(observation.plane)].insert(observation.camera);
    seen[static_cast<std::size_t>(observation.camera)].insert(observation.plane);
  }
  for (int k = 0; k < file.num_planes; ++k) {
    const std::size_t observed_by = observers[static_cast<std::size_t>(k)].size();
    // One view of a plane can be met exactly by placing the plane to suit it, so it tells nothing
    // about the poses. The plane is refused rather than dropped, because plane k here must stay
    // plane k of the given problem, which copies all of the file's planes.
    if (observed_by < 2) {
      return InputError{source, 0,
                        "plane " + std::to_string(k) + " is observed by " + std::to_string(observed_by) +
                            (observed_by == 1 ? " camera" : " cameras") + "; every plane needs two or more"};
    }
    const Eigen::Vector3d& v_w = planes[static_cast<std::size_t>(k)];
    scene.planes.push_back({v_w, PatchAroundClosestPoint(v_w), k});
    // No plane is left out, so the map from problem planes to scene planes is the identity.
    prepared.plan.scene_plane.push_back(k);
    prepared.plane_centres_w.push_back(v_w);
  }
  // Inside this loop the name planes means one camera's set; after it, the name is again the
  // vector of plane positions chosen at the top.
  for (const std::set<int>& planes : seen) prepared.plan.planes_per_camera.push_back(static_cast<int>(planes.size()));
  // Truth holds the initial guess when the file has no truth records. truth_known tells the two
  // apart, and EvaluateEstimate returns empty figures when it is false.
  prepared.truth.poses = scene.poses;
  prepared.truth.planes.assign(planes.begin(), planes.end());
  prepared.weak_cameras = WeakCameras(prepared.truth, prepared.plan.observations);
  prepared.given_problem = GivenTrialProblem(file);
  return prepared;
}

// Checks what the file's header counts can settle before building the scene, and the solver's
// memory after it, since that check needs the plan's observations.
Expected<PreparedScene> PrepareGivenProblem(const ExperimentConfig& config, InputStore& inputs) {
  const Expected<const InputContents*> contents = inputs.Read(config.problem_file, "problem file");
  // The store's message, as for the other inputs: "is a directory, not a problem file", "cannot open ...".
  if (!contents) return contents.error();
  BAScene file;
  std::string error;
  std::istringstream is(contents.value()->bytes);
  if (!ReadBAScene(is, config.problem_file, &file, &error)) return InputError{"", 0, error};
  // Poses i and i + rpe_delta form a pair only if there are more than rpe_delta poses: a distance
  // of 5 needs 6 cameras, which give the single pair 0 and 5.
  if (file.num_cameras <= config.rpe_delta) {
    return InputError{"--rpe-delta", 0,
                      "a frame distance of " + std::to_string(config.rpe_delta) + " needs more than " +
                          std::to_string(config.rpe_delta) + " poses; the problem has " +
                          std::to_string(file.num_cameras)};
  }
  Expected<PreparedScene> prepared = PreparedFromBAScene(file, config.problem_file);
  if (!prepared) return prepared;
  // No more solves can run at once than there are trials: 8 threads and 3 trials count as 3
  // solves. The inner maximum keeps a trial count of zero from making the product of memory and
  // solves vanish.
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
  // As many poses as the frame distance is still too few: a distance of 10 fails with 10 poses and
  // passes with 11.
  if (static_cast<int>(poses) > rpe_delta) return std::nullopt;
  return InputError{"--rpe-delta", 0,
                    "a frame distance of " + std::to_string(rpe_delta) + " needs more than " +
                        std::to_string(rpe_delta) + " poses; " + what + " " + std::to_string(poses)};
}

// The relative pose error's pairs over metres or seconds of the scene (poses as used, after --cameras): an
// error when the trajectory has no stamps in seconds, or when the distance leaves no pair.
Expected<std::vector<PosePair>> RpePairsOfScene(const ExperimentConfig& config, const Scene& scene) {
  // Stays empty for a distance in metres, where the pairs follow from the poses and the unit
  // passed to RpePairs.
  std::vector<double> stamps_s;
  if (config.rpe_delta_unit == RpeDeltaUnit::kSeconds) {
    if (scene.trajectory_format != "tum") {
      return InputError{"--rpe-delta-unit", 0,
                        "s needs the stamps of a TUM trajectory; " + config.trajectory_file +
                            " was read in the project format, whose ids are no times"};
    }
    // Stamps are kept as text in the scene, so they are turned into numbers here; the first one
    // that does not parse ends the preparation with an error that quotes it.
    for (const std::string& stamp : scene.stamps) {
      const Expected<double> seconds = ParseDouble(stamp);
      if (!seconds) return InputError{config.trajectory_file, 0, "stamp " + stamp + ": " + seconds.error().message};
      stamps_s.push_back(seconds.value());
    }
  }
  std::vector<PosePair> pairs = RpePairs(scene.poses, stamps_s, config.rpe_delta_unit, config.rpe_delta_amount);
  // An empty list is an error here, so whoever reads rpe_pairs later finds at least one pair to
  // measure over.
  if (pairs.empty()) {
    return InputError{"--rpe-delta", 0,
                      "no two poses are " + FormatDouble(config.rpe_delta_amount) +
                          (config.rpe_delta_unit == RpeDeltaUnit::kMetres ? " m of path" : " s") + " apart"};
  }
  return pairs;
}

// The ground truth of an observed problem's poses (observed_scene.h), read in the trajectory's format.
Expected<GroundTruthMatch> ReadGroundTruthMatch(const ExperimentConfig& config, const ObservedProblem& problem,
                                               InputStore& inputs) {
  Expected<Trajectory> groundtruth = ReadTrajectoryFile(config.groundtruth_file, config.trajectory_format, inputs);
  if (!groundtruth) return groundtruth.error();
  // Only observed poses with a ground-truth pose within max_time_diff_s are compared, so the match
  // can be smaller than the problem.
  GroundTruthMatch match = MatchGroundTruth(groundtruth.value(), problem.stamps, config.max_time_diff_s);
  if (match.poses.size() < static_cast<std::size_t>(kMinPoses)) {
    return InputError{config.groundtruth_file, 0,
                      "matches " + std::to_string(match.poses.size()) + " of the " +
                          std::to_string(problem.stamps.size()) + " poses, at least " + std::to_string(kMinPoses) +
                          " are needed to compare with"};
  }
  // The frame distance is checked again, now against the matched poses alone. With a distance of
  // 10, a problem of 50 poses passes the check in PrepareObservedRecords, yet fails here if only 8
  // of them have a ground truth.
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
  // The initial guess is copied here and moved only near the end, because the patches, the plan
  // and the truth below still read it.
  scene.poses = observed.initial.poses;
  scene.stamps = observed.stamps;
  scene.trajectory_format = trajectory_format;
  const std::size_t planes = observed.initial.planes.size();
  std::vector<std::set<int>> seen(observed.initial.poses.size());
  for (const PlaneMeasurement& measurement : observed.problem.measurements) {
    prepared.plan.observations.push_back({measurement.plane, measurement.camera});
    // A set again, so a plane measured twice by one camera counts once in planes_per_camera, while
    // both measurements stay in the plan.
    seen[static_cast<std::size_t>(measurement.camera)].insert(measurement.plane);
  }
  for (std::size_t k = 0; k < planes; ++k) {
    const Eigen::Vector3d& v_w = observed.initial.planes[k];
    // The scene plane keeps the id it has in the observations, whereas the plan and the problem
    // number planes by position k. Ids of 7 and 12 thus become problem planes 0 and 1.
    scene.planes.push_back({v_w, PatchAroundClosestPoint(v_w), observed.plane_ids[k]});
    prepared.plan.scene_plane.push_back(static_cast<int>(k));
    prepared.plane_centres_w.push_back(v_w);
  }
  for (const std::set<int>& seen_planes : seen) {
    prepared.plan.planes_per_camera.push_back(static_cast<int>(seen_planes.size()));
  }
  // This is the starting point and no real truth. Errors are not measured against it, because
  // EvaluateEstimate turns to the separate ground truth once prepared.observed is set.
  prepared.truth = observed.initial;
  prepared.weak_cameras = WeakCameras(prepared.truth, prepared.plan.observations);
  // Filling this optional is what marks the scene as observed, both for EvaluateEstimate and for
  // the "patches" entry of saved trials.
  ObservedScene& facts = prepared.observed.emplace();
  facts.unknown_frame_lines = std::move(observed.unknown_frame_lines);
  facts.single_frame_planes = std::move(observed.single_frame_planes);
  TrialProblem given;
  // From here on observed.initial and observed.problem are given away, so any step that reads them
  // has to come before this.
  given.initial = std::move(observed.initial);
  given.problem = std::move(observed.problem);
  given.problem.fixed_pose = kFixedPose;
  prepared.given_problem = std::move(given);
  return prepared;
}

// Finds the point moments of each measurement the association kept: its line number leads to the
// observation record, and the record's frame and plane id lead to the moments. The result follows
// the order of measurement_lines, so entry i belongs to line i of that list. Moments that no kept
// measurement asks for are passed over.
Expected<PointMomentsList> MatchMoments(const ObservedProblem& observed,
                                        const std::vector<PlaneObservationRecord>& records,
                                        const MomentsRecordList& moments, const std::string& source) {
  std::map<std::pair<std::string, int>, const PointMoments*> by_key;
  // When two records share a frame and plane id, the later one wins. The map holds pointers into
  // moments, which must therefore stay unchanged while the map is in use.
  for (const MomentsRecord& record : moments) by_key[{record.frame, record.plane_id}] = &record.moments;
  std::map<int, const PlaneObservationRecord*> by_line;
  for (const PlaneObservationRecord& record : records) by_line[record.line] = &record;
  PointMomentsList pairs;
  for (const int line : observed.measurement_lines) {
    // The lookup throws if the line is unknown, so observed must have been associated from these
    // same records.
    const PlaneObservationRecord& record = *by_line.at(line);
    const auto found = by_key.find({record.frame, record.plane_id});
    // A measurement without points is an error and not a gap, since a skipped entry would shift
    // the later ones against their measurements.
    if (found == by_key.end()) {
      return InputError{source, 0,
                        "no points for frame " + record.frame + ", plane " + std::to_string(record.plane_id) +
                            " (observation line " + std::to_string(line) + ")"};
    }
    pairs.push_back(*found->second);
  }
  return pairs;
}

}  // namespace

// Builds the scene from records already in memory; source is only the name that errors give them.
// Without moments the problem's pairs are left untouched. PrepareObservedScene arrives here with
// the contents of its files.
Expected<PreparedScene> PrepareObservedRecords(const ExperimentConfig& config, const Trajectory& trajectory,
                                               const std::vector<PlaneObservationRecord>& records,
                                               const std::string& source, const MomentsRecordList* moments,
                                               InputStore& inputs) {
  Expected<ObservedProblem> observed =
      AssociateObservations(trajectory, records, config.max_time_diff_s, source);
  if (!observed) return observed.error();
  std::optional<PointMomentsList> pairs;
  if (moments != nullptr) {
    Expected<PointMomentsList> matched = MatchMoments(observed.value(), records, *moments, source);
    if (!matched) return matched.error();
    pairs = std::move(matched).value();
  }
  // The count is of the poses the observations keep, which can be fewer than the trajectory holds.
  if (const std::optional<InputError> error =
          RpeDeltaError(config.rpe_delta, observed.value().stamps.size(), "the observations keep")) {
    return *error;
  }
  std::optional<GroundTruthMatch> groundtruth;
  if (!config.groundtruth_file.empty()) {
    Expected<GroundTruthMatch> match = ReadGroundTruthMatch(config, observed.value(), inputs);
    if (!match) return match.error();
    groundtruth = std::move(match.value());
  }
  // Both lists are taken before observed is moved into PreparedFromObserved below, which empties
  // parts of it.
  std::vector<std::string> unused = UnusedPoseStamps(trajectory, observed.value());
  std::vector<int> measurement_lines = observed.value().measurement_lines;
  const std::string format = trajectory.format == TrajectoryFormat::kTum ? "tum" : "project";
  PreparedScene prepared = PreparedFromObserved(std::move(observed.value()), format);
  // PreparedFromObserved always fills given_problem and observed, so they can be dereferenced here
  // without a test.
  if (pairs) prepared.given_problem->pairs = std::move(*pairs);
  prepared.observed->unused_pose_stamps = std::move(unused);
  prepared.observed->measurement_lines = std::move(measurement_lines);
  prepared.observed->groundtruth = std::move(groundtruth);
  const int concurrent_solves = std::min(ResolveThreadCount(config.threads), std::max(config.trials, 1));
  if (const std::optional<std::string> memory = SolveMemoryError(
          config.solver, static_cast<int>(prepared.truth.poses.size()), static_cast<int>(prepared.truth.planes.size()),
          prepared.plan.observations, concurrent_solves, config.solve_threads)) {
    return InputError{"", 0, *memory};
  }
  return prepared;
}

// The order of the tests matters: unknown truth ends first, then an observed scene goes to its
// matched ground truth, and only a scene with its own truth reaches CompareWithTruth.
ErrorFigures EvaluateEstimate(const PreparedScene& prepared, const SceneEstimate& estimate, int rpe_delta,
                              TrajectoryAlignment alignment) {
  if (!prepared.truth_known) return ErrorFigures{};  // reported nowhere (ShownFigures)
  if (prepared.observed) return CompareWithGroundTruth(*prepared.observed, estimate, rpe_delta, alignment);
  ErrorFigures figures =
      CompareWithTruth(estimate, prepared.truth, prepared.plane_centres_w, rpe_delta, kFixedPose, alignment);
  // The pairs exist when the distance was asked for in metres or seconds. Their two figures then
  // replace those just computed over rpe_delta frames, and the other figures stand.
  if (prepared.rpe_pairs) {
    const RelativePoseError rpe = RelativePoseErrorOver(estimate.poses, prepared.truth.poses, *prepared.rpe_pairs);
    figures.rpe_translation_m = rpe.translation_m;
    figures.rpe_rotation_deg = rpe.rotation_deg;
  }
  return figures;
}

namespace {

Expected<PreparedScene> PrepareObservedScene(const ExperimentConfig& config, InputStore& inputs) {
  Expected<Trajectory> trajectory = ReadTrajectoryFile(config.trajectory_file, config.trajectory_format, inputs);
  if (!trajectory) return trajectory.error();
  Expected<std::vector<PlaneObservationRecord>> records = ReadObservationFile(config.observations_file, inputs);
  if (!records) return records.error();
  // Stays empty without a points file. The call below gets a pointer into this local value, which
  // lives until that call has returned.
  std::optional<MomentsRecordList> moments;
  if (!config.points_file.empty()) {
    Expected<MomentsRecordList> read = ReadMomentsFile(config.points_file, inputs);
    if (!read) return read.error();
    moments = std::move(read).value();
  }
  return PrepareObservedRecords(config, trajectory.value(), records.value(), config.observations_file,
                                moments ? &*moments : nullptr, inputs);
}

}  // namespace

// The store lasts for this call only. A caller that prepares scenes again from the same inputs
// passes its own store to the other overload.
Expected<PreparedScene> PrepareScene(const ExperimentConfig& config) {
  InputStore inputs;
  return PrepareScene(config, inputs);
}

// Sequences, observations and problem files return at once, in this order of precedence.
// Everything after them, such as scaling, moving, distances in metres or seconds and planning,
// applies only to scenes from files and synthetic ones.
Expected<PreparedScene> PrepareScene(const ExperimentConfig& config, InputStore& inputs) {
  if (config.FromSequence()) return PrepareSequenceScene(config, inputs);
  if (config.FromObservations()) return PrepareObservedScene(config, inputs);
  if (!config.problem_file.empty()) return PrepareGivenProblem(config, inputs);
  PreparedScene prepared;
  if (config.FromFiles()) {
    Expected<Scene> scene = SceneFromFiles(config, inputs);
    if (!scene) return scene.error();
    prepared.scene = std::move(scene.value());
  } else {
    // A synthetic scene has no pose count of its own to fall back on, so zero cameras is an error
    // here although it means all poses for files.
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
  // Scaling comes before moving, so the offset keeps its length in metres whatever the scale. With
  // scale 2 and an offset of 100, a point 3 m along the offset's direction ends at 106 m; the
  // other order would give 206 m. A scale of 1 and an offset of 0 skip their steps and leave the
  // numbers exactly as they were.
  if (config.scene_scale != 1.0) prepared.scene = ScaledScene(prepared.scene, config.scene_scale);
  if (config.offset_m != 0.0) prepared.scene = MovedScene(prepared.scene, config.offset_m * SceneOffsetDirection());
  // The pairs are sought in the scaled scene, because scaling stretches the path: a 10 m path
  // scaled by 2 offers pairs 15 m apart, which it did not before.
  if (config.rpe_delta_unit != RpeDeltaUnit::kFrames) {
    Expected<std::vector<PosePair>> pairs = RpePairsOfScene(config, prepared.scene);
    if (!pairs) return pairs.error();
    prepared.rpe_pairs = std::move(pairs.value());
  }

  // This holds for the other units too, since EvaluateEstimate passes a frame distance to
  // CompareWithTruth before the pairs' figures replace its own.
  if (static_cast<int>(prepared.scene.poses.size()) <= config.rpe_delta) {
    return InputError{"--rpe-delta", 0,
                      "a frame distance of " + std::to_string(config.rpe_delta) + " needs more than " +
                          std::to_string(config.rpe_delta) + " poses; the scene has " +
                          std::to_string(prepared.scene.poses.size())};
  }
  // For files config.planes is a limit on the planes used, and zero means no limit. A synthetic
  // scene was already made with that number of planes, so nothing more is cut from it.
  const int max_planes = config.FromFiles() ? config.planes : 0;
  const int scene_planes = static_cast<int>(prepared.scene.planes.size());
  const int poses = static_cast<int>(prepared.scene.poses.size());
  // Checked before planning, with the planes that can remain: a limit of 20 on 50 scene planes
  // counts 20, a limit of 200 counts 50.
  if (const std::optional<std::string> error =
          PlanMemoryError(poses, max_planes > 0 ? std::min(max_planes, scene_planes) : scene_planes)) {
    return InputError{"", 0, *error};
  }
  if (config.sensor.kind == SensorKind::kPlane) {
    prepared.plan = PlanObservations(prepared.scene, config.visibility, config.camera, max_planes);
  } else {
    const int concurrent_trials = std::min(ResolveThreadCount(config.threads), std::max(config.trials, 1));
    // This bound takes all planes of the scene, not the limited number, because the limit is given
    // only to the planning step and the scene itself stays whole.
    if (const std::optional<std::string> error =
            DepthCastMemoryError(config.sensor, poses, scene_planes, concurrent_trials, NeedsRanges(config))) {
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
  // The solver's memory can be judged only now, because the plan decides how many planes and
  // observations enter the problem.
  const int concurrent_solves = std::min(ResolveThreadCount(config.threads), std::max(config.trials, 1));
  if (const std::optional<std::string> error =
          SolveMemoryError(config.solver, poses, static_cast<int>(prepared.plan.scene_plane.size()),
                           prepared.plan.observations, concurrent_solves, config.solve_threads)) {
    return InputError{"", 0, *error};
  }
  // With a depth sensor each listed backend other than kFit gets its own memory check; without one
  // the list is empty and the loop does nothing.
  for (const Backend backend : prepared.depth_sensor ? config.backends : std::vector<Backend>{}) {
    if (backend == Backend::kFit) continue;
    if (const std::optional<std::string> error =
            SolveMemoryError(BackendName(backend), poses, static_cast<int>(prepared.plan.scene_plane.size()),
                             prepared.plan.observations, concurrent_solves)) {
      return InputError{"", 0, *error};
    }
  }
  prepared.truth = ProblemTruth(prepared.scene, prepared.plan);
  // Truth plane k is scene plane scene_plane[k], so the patch is looked up through the plan: if it
  // keeps scene planes 0, 3 and 4, truth plane 1 takes the patch of scene plane 3. The centres end
  // up in the order of truth.planes, as EvaluateEstimate passes the two together.
  for (std::size_t k = 0; k < prepared.truth.planes.size(); ++k) {
    const PlanePatch& patch = prepared.scene.planes[prepared.plan.scene_plane[k]].patch;
    prepared.plane_centres_w.push_back(PatchCentreOnPlane(patch, prepared.truth.planes[k]));
  }
  prepared.weak_cameras = WeakCameras(prepared.truth, prepared.plan.observations);
  return prepared;
}

// Has length one, so offset_m is the full distance moved: 100 m shifts each axis by about 57.7 m.
Eigen::Vector3d SceneOffsetDirection() { return Eigen::Vector3d::Ones().normalized(); }

Scene MovedScene(const Scene& scene, const Eigen::Vector3d& offset_w) {
  Scene moved = scene;
  for (SE3Pose& pose : moved.poses) {  // c_w ← c_w + offset_w
    // With t_cw = −R_cw·c_w, adding offset_w to the centre takes R_cw·offset_w from the
    // translation. For an unrotated camera at (1, 0, 0) and an offset of (2, 0, 0), t_cw goes from
    // (−1, 0, 0) to (−3, 0, 0).
    pose = SE3Pose::FromUnitRotation(pose.rotation(), pose.translation() - pose.rotation() * offset_w);
  }
  for (ScenePlane& plane : moved.planes) {
    for (Eigen::Vector3d& corner : plane.patch.corners_w) corner += offset_w;
    // n·x = d becomes n·x = d + n·offset_w.
    const double d_w = plane.v_w.norm();
    // Needs v_w to be non-zero, as the division by its length gives the normal.
    const Eigen::Vector3d n_w = plane.v_w / d_w;
    // The new distance may be negative, and the product is still the closest point. The plane z =
    // 2 moved by (0, 0, −5) gets v_w = (0, 0, −3), so a normal later taken from v_w points the
    // other way.
    plane.v_w = n_w * (d_w + n_w.dot(offset_w));
  }
  return moved;
}

// Rotations and plane directions stay as they are while positions and distances take the factor:
// with scale 2, a camera 3 m from a plane is then 6 m from it.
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

}  // namespace planarkit::lab
