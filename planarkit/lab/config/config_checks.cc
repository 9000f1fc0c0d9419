/*
 * Checks a parsed configuration as a whole and returns the first conflict found as a message, or
 * nothing. ResolveScene tests the window and the relative pose error first, then takes the scene
 * sources in a fixed order: sequence, observations, problem file, trajectory with plane file,
 * synthetic scene. The source that applies ends the checks, so later ones may rely on earlier ones
 * having returned. It also changes the configuration on the way: the frame distance and, for
 * scenes from files, the camera and plane counts.
 */
#include "planarkit/lab/config/config_checks.h"

#include <utility>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/sequences/sequence_scene.h"
#include "planarkit/lab/studies/online_trials.h"

namespace planarkit::lab {
namespace {

constexpr int kMinSyntheticCameras = 2;
constexpr int kRoomPlanes = 6;  // floor, four walls, ceiling: the synthetic scene's first planes

// The first setting that a run on observations does not take, by its option's name: one that differs
// from its default (so that the configuration of such a run, read back with --config, passes).
std::optional<std::string> NotForObservations(const ExperimentConfig& config) {
  // A fresh configuration supplies the defaults, so that the comparisons follow a change of
  // ExperimentConfig's initial values.
  const ExperimentConfig defaults;
  const std::pair<const char*, bool> settings[] = {
      {"--plane-file", !config.plane_file.empty()},
      {"--problem", !config.problem_file.empty()},
      {"--cameras", config.cameras != defaults.cameras},
      {"--planes", config.planes != defaults.planes},
      {"--seed", config.seed != defaults.seed},
      {"--near-origin", config.near_origin},
      {"--offset", config.offset_m != defaults.offset_m},
      {"--visibility", config.visibility != defaults.visibility},
      {"--fov", config.camera.horizontal_fov_deg != defaults.camera.horizontal_fov_deg},
      {"--max-range", config.camera.max_range_m != defaults.camera.max_range_m},
      {"--sensor", config.sensor.kind != SensorKind::kPlane},
      {"--plane-noise", config.noise.plane_m != 0.0},
      {"--rot-noise", config.noise.rotation_rad != 0.0},
      {"--trans-noise", config.noise.translation_m != 0.0},
      {"--meas-noise", config.noise.measurement_m != 0.0},
      {"--outliers", config.outlier_fraction != 0.0},
      {"--sweep", config.sweep.has_value()}};
  // Table order decides which option the message names: with both --seed and --sweep set, it is
  // --seed.
  for (const auto& [name, set] : settings) {
    if (set) return std::string(name);
  }
  return std::nullopt;
}

// The checks of a run on observations.
std::optional<std::string> ResolveObservations(const ExperimentConfig& config) {
  if (config.trajectory_file.empty()) {
    return "--observations needs --trajectory, the initial guess of the poses its frames name";
  }
  if (const std::optional<std::string> option = NotForObservations(config)) {
    return "--observations solves the front end's problem as it is, which " + *option +
           " would change (no scene, sensor, noise, outlier or sweep option applies)";
  }
  return std::nullopt;
}

// The relative pose error's distance against its unit and the scene: frames count in whole numbers; metres
// and seconds need a scene with its truth (and seconds a trajectory's stamps), and leave the frame
// distance at 1.
std::optional<std::string> ResolveRpeDelta(ExperimentConfig& config) {
  if (config.rpe_delta_unit == RpeDeltaUnit::kFrames) {
    // A fractional amount leaves rpe_delta below 1, and the refusal waits until here because the
    // unit may be read after the amount. The message quotes the amount as given, say 2.5.
    if (config.rpe_delta >= 1) return std::nullopt;
    return "--rpe-delta: " + FormatDouble(config.rpe_delta_amount) +
           " frames: a frame distance is a whole number, 1 or more (or give --rpe-delta-unit m or s)";
  }
  if (config.FromObservations() || !config.problem_file.empty() || config.FromSequence()) {
    return "--rpe-delta-unit m and s measure the true path: for synthetic scenes and --trajectory with "
           "--plane-file";
  }
  if (config.rpe_delta_unit == RpeDeltaUnit::kSeconds &&
      (!config.FromFiles() || config.trajectory_format == TrajectoryFormat::kProject)) {
    return "--rpe-delta-unit s needs the poses' stamps: a TUM --trajectory";
  }
  // The distance itself stays in rpe_delta_amount, 2.5 for 2.5 m. The frame count, which such an
  // amount can leave below 1, gets a valid value.
  config.rpe_delta = 1;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ResolveScene(ExperimentConfig& config, const std::set<std::string>& given) {
  if (config.backends == std::vector<Backend>{Backend::kMl} && !config.points_file.empty()) {
    return "--backend ml reads each point's ray and range, which a moments file (--points) does not carry";
  }
  if (const std::optional<std::string> error = WindowOptionsError(config, given)) return error;
  if (const std::optional<std::string> error = ResolveRpeDelta(config)) return error;
  // A sequence has its own checks, and their answer is final: nothing below runs for it.
  if (config.FromSequence()) return SequenceConfigError(config);
  if (!config.points_file.empty() && !config.FromObservations()) return "--points goes with --observations";
  // A moments file stands in for a depth sensor here. The check above has already tied --points to
  // --observations, so a plane sensor passes with that pair alone.
  if (NeedsPoints(config)) {
    if (config.sensor.kind == SensorKind::kPlane && config.points_file.empty()) {
      return "--backend pa, pa-elim and ml solve depth points: they need --sensor rgbd or --sensor lidar";
    }
    if (config.loss.kind != RobustLoss::kNone) return "--backend pa, pa-elim and ml take no --robust loss";
  }
  // Asks whether the option was given, not what it holds: --weights-from measured is refused with
  // plane measurements although it is the default.
  if (given.count("weights-from") > 0 && config.sensor.kind == SensorKind::kPlane) {
    return "--weights-from weighs depth points: it needs --sensor rgbd or --sensor lidar";
  }
  if (config.FromObservations()) return ResolveObservations(config);
  if (!config.groundtruth_file.empty()) {
    return "--groundtruth evaluates a run on --observations; other scenes carry their own truth";
  }
  if (given.count("max-time-diff") > 0) return "--max-time-diff matches the frames of --observations, not given";
  if (!config.problem_file.empty()) {
    if (config.FromFiles()) return "--problem holds a whole problem: give it without --trajectory and --plane-file";
    if (config.sensor.kind != SensorKind::kPlane) return "--problem holds its measurements: it takes no --sensor";
    if (config.near_origin || config.offset_m != 0.0) {
      return "--problem holds its scene as it is: it takes no --near-origin or --offset";
    }
    if (config.scene_scale != 1.0) return "--problem holds its scene as it is: it takes no --scene-scale";
    return std::nullopt;
  }
  if (config.trajectory_file.empty() != config.plane_file.empty()) {
    return "--trajectory and --plane-file go together: give both, or neither for a synthetic scene";
  }
  if (config.FromFiles()) {
    // The default count describes a synthetic scene and would cut a trajectory short, so a count
    // not given becomes 0, meaning all. A given 5 stays 5, and a key in the --config file counts
    // as given.
    if (given.count("cameras") == 0) config.cameras = 0;
    if (given.count("planes") == 0) config.planes = 0;
    if (config.cameras == 1) return "--cameras: at least 2 poses are needed (0: all)";
    if (config.near_origin) return "--near-origin moves the planes of a synthetic scene, not those of --plane-file";
    return std::nullopt;
  }
  if (config.cameras < kMinSyntheticCameras) return "--cameras: a synthetic scene needs at least 2 cameras";
  if (config.planes < 1) return "--planes: a synthetic scene needs at least 1 plane";
  // The first six planes are the room's own and stay put: --planes 6 leaves none to move, 7 leaves
  // one.
  if (config.near_origin && config.planes <= kRoomPlanes) {
    return "--near-origin moves the random planes, the seventh on: it needs --planes 7 or more";
  }
  return std::nullopt;
}


}  // namespace planarkit::lab
