/*
 * Compares the options given with the resolved configuration and words a warning for each that is
 * pointless or implausibly large. NoEffectWarnings puts each given name through the rules of
 * WithoutEffect, while ImplausibleNoiseWarnings goes through the table of NoiseRanges and keeps
 * the entries that were given. Both treat "sweep" as standing for the option it varies. Neither
 * changes the configuration, and an empty result means there is nothing to warn about.
 */
#include "planarkit/lab/config/option_effects.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

constexpr double kPi = 3.14159265358979323846;

const std::vector<std::string> kRgbdOptions = {"image", "pixel-stride", "depth-noise", "depth-noise-a",
                                               "depth-noise-b"};
const std::vector<std::string> kLidarOptions = {"lidar-rings", "lidar-vfov", "lidar-hstep", "range-noise"};
// These are the options that a problem file makes idle, whatever the sensor.
const std::vector<std::string> kDrawnOptions = {"plane-noise", "rot-noise", "trans-noise", "meas-noise",
                                                "outliers",    "seed",      "visibility",  "fov",
                                                "max-range",   "cameras",   "planes"};

bool Among(const std::string& name, const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// kPlane leaves the switch for the return at the end, so that each path returns a name.
std::string SensorName(SensorKind kind) {
  switch (kind) {
    case SensorKind::kRgbd:
      return "rgbd";
    case SensorKind::kLidar:
      return "lidar";
    case SensorKind::kPlane:
      break;
  }
  return "plane";
}

std::string VisibilityName(Visibility visibility) {
  return visibility == Visibility::kAll ? "all" : visibility == Visibility::kSide ? "side" : "frustum";
}

// Why option `name` has no effect in `config`: the set-up that makes it so, as the user would write it;
// nothing when it has an effect. Each rule is the reading of the option that the code paths make.
std::optional<std::string> WithoutEffect(const std::string& name, const ExperimentConfig& config) {
  const SensorKind sensor = config.sensor.kind;
  // The first rule that matches gives the reason, so a problem file is named before the sensor:
  // with both, meas-noise is reported as idle because of --problem.
  if (!config.problem_file.empty() && Among(name, kDrawnOptions)) {
    return std::string("with --problem, which is solved as it is");
  }
  const std::string with_sensor = "with --sensor " + SensorName(sensor);
  if (sensor == SensorKind::kPlane) {
    if (Among(name, kRgbdOptions) || Among(name, kLidarOptions) || name == "min-points" || name == "weighting" ||
        name == "backend") {
      return with_sensor;
    }
    // The plane sensor reads these two limits only for the frustum visibility.
    if ((name == "fov" || name == "max-range") && config.visibility != Visibility::kFrustum) {
      return "with --visibility " + VisibilityName(config.visibility);
    }
  } else {
    // From here on the sensor is rgbd or lidar. The field of view still counts for rgbd, so "fov"
    // is refused only in the lidar rule below.
    if (name == "meas-noise" || name == "visibility") return with_sensor;
    if (sensor == SensorKind::kRgbd && Among(name, kLidarOptions)) return with_sensor;
    if (sensor == SensorKind::kLidar && (Among(name, kRgbdOptions) || name == "fov")) return with_sensor;
    // The weighting matters to the fit backend alone, so one fit among several backends is enough
    // to keep it in effect. Otherwise the message names the first backend, which needs a list that
    // is not empty.
    if (name == "weighting" && NeedsPoints(config) &&
        std::find(config.backends.begin(), config.backends.end(), Backend::kFit) == config.backends.end()) {
      return "with --backend " + std::string(BackendName(config.backends.front()));
    }
  }
  // This rule holds for every sensor, so it stands after the branches.
  if (name == "robust-scale" && config.loss.kind == RobustLoss::kNone) return std::string("with --robust none");
  return std::nullopt;
}

// One noise option with its limit and the way to read its level from a configuration. The limit is
// stored for scene scale 1; whoever compares against it multiplies it first when `metres` is set.
struct NoiseRange {
  const char* name;
  double most;          // the largest plausible standard deviation, in the option's unit
  bool metres = false;  // scaled with --scene-scale
  std::function<double(const ExperimentConfig&)> value;
};

// The table is built on the first call and kept, so the reference stays valid. Its order is the
// order of the warnings.
const std::vector<NoiseRange>& NoiseRanges() {
  static const std::vector<NoiseRange> ranges = {
      {"rot-noise", 1.0, false, [](const ExperimentConfig& c) { return c.noise.rotation_rad; }},
      {"trans-noise", 10.0, true, [](const ExperimentConfig& c) { return c.noise.translation_m; }},
      {"plane-noise", 10.0, true, [](const ExperimentConfig& c) { return c.noise.plane_m; }},
      {"meas-noise", 1.0, true, [](const ExperimentConfig& c) { return c.noise.measurement_m; }},
      {"range-noise", 1.0, true, [](const ExperimentConfig& c) { return c.sensor.lidar.range_noise_m; }},
  };
  return ranges;
}

// `typed` is the option as the user wrote it, with "--sweep " in front for a swept one. A rotation
// of 5 rad gives "5 is in radians (286 degrees), beyond the plausible 0 to 1 rad". For lengths the
// limit shown is the scaled one: 10 m at scene scale 2 reads "0 to 20 m at --scene-scale 2".
std::string NoiseWarning(const std::string& typed, const NoiseRange& range, double value, double scene_scale) {
  if (!range.metres) {
    return typed + " " + FormatDouble(value) + " is in radians (" + FormatDouble(std::round(value * 180.0 / kPi)) +
           " degrees), beyond the plausible 0 to " + FormatDouble(range.most) + " rad";
  }
  return typed + " " + FormatDouble(value) + " is in metres, beyond the plausible 0 to " +
         FormatDouble(range.most * scene_scale) + " m" +
         (scene_scale == 1.0 ? std::string() : " at --scene-scale " + FormatDouble(scene_scale));
}

}  // namespace

// The warnings come in the alphabetical order of the set.
std::vector<std::string> NoEffectWarnings(const ExperimentConfig& config, const std::set<std::string>& given) {
  std::vector<std::string> warnings;
  for (const std::string& name : given) {
    // A swept option is judged under its own name, giving for instance "--sweep meas-noise has no
    // effect with --sensor rgbd". Without a sweep in the configuration the word "sweep" is looked
    // up itself and matches no rule.
    const bool swept = name == "sweep" && config.sweep;
    const std::string option = swept ? config.sweep->name : name;
    if (const std::optional<std::string> why = WithoutEffect(option, config)) {
      warnings.push_back((swept ? "--sweep " : "--") + option + " has no effect " + *why);
    }
  }
  return warnings;
}

std::vector<std::string> ImplausibleNoiseWarnings(const ExperimentConfig& config, const std::set<std::string>& given) {
  std::vector<std::string> warnings;
  for (const NoiseRange& range : NoiseRanges()) {
    const double most = range.metres ? range.most * config.scene_scale : range.most;
    // Only options that were given are judged, so a default level does not warn. A level equal to
    // the limit is still plausible.
    if (given.count(range.name) > 0 && range.value(config) > most) {
      warnings.push_back(NoiseWarning(std::string("--") + range.name, range, range.value(config), config.scene_scale));
    }
    // This check is separate from the one above: an option both given and swept can yield two
    // lines.
    if (given.count("sweep") > 0 && config.sweep && config.sweep->name == range.name) {
      // A sweep may run downwards, so either end can be the largest level.
      const double largest = std::max(config.sweep->from, config.sweep->to);
      if (largest > most) {
        warnings.push_back(NoiseWarning("--sweep " + std::string(range.name), range, largest, config.scene_scale));
      }
    }
  }
  return warnings;
}

}  // namespace planarkit::lab
