// The parsers and JSON writers behind the option table (config_options.cc): each option's text checked and
// applied to an ExperimentConfig (an error text on failure), and its value written back as JSON (null: left
// out). Internal to the config room; callers use config_options.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/methods/plane_parametrisation.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab::option_values {

using nlohmann::json;

constexpr std::int64_t kMaxCameras = 100000;

constexpr std::int64_t kMaxPlanes = 10000;

constexpr std::int64_t kMaxIterations = 1000000;

constexpr std::int64_t kMaxTrials = 1000000;

constexpr std::int64_t kMaxThreads = 1024;

constexpr double kMaxNoise = 1e6;

constexpr double kMaxOffset = 1e7;

constexpr double kMaxSceneScale = 1e4;

constexpr const char* kSweptGroup = "Noise";  // the options --sweep may run over, with kSceneLevels
// The other options --sweep may run over: levels that shape the scene itself, so that each level's scene
// is prepared anew (SweepShapesScene).
const std::vector<std::string> kSceneLevels = {"scene-scale", "depth-noise-a", "depth-noise-b"};

template <typename Setter>
auto IntegerOption(std::int64_t min, std::int64_t max, Setter set) {
  return [=](ExperimentConfig& config, const std::string& text) -> std::optional<std::string> {
    const Expected<std::int64_t> parsed = ParseIntegerInRange(text, min, max);
    if (!parsed) return parsed.error().message;
    set(config, parsed.value());
    return std::nullopt;
  };
}

template <typename Setter>
auto DoubleOption(double min, double max, Setter set, bool open_min = false) {
  return [=](ExperimentConfig& config, const std::string& text) -> std::optional<std::string> {
    const Expected<double> parsed = ParseDoubleInRange(text, min, max);
    if (!parsed) return parsed.error().message;
    if (open_min && !(parsed.value() > min)) return "'" + text + "' must be greater than " + FormatDouble(min);
    set(config, parsed.value());
    return std::nullopt;
  };
}

template <typename Enum>
struct Choice {
  const char* name;
  Enum value;
};

inline const std::vector<Choice<TrajectoryFormat>> kTrajectoryFormats = {
    {"auto", TrajectoryFormat::kAuto}, {"project", TrajectoryFormat::kProject}, {"tum", TrajectoryFormat::kTum}};

inline const std::vector<Choice<Visibility>> kVisibilities = {
    {"all", Visibility::kAll}, {"side", Visibility::kSide}, {"frustum", Visibility::kFrustum}};

inline const std::vector<Choice<RobustLoss>> kLosses = {
    {"none", RobustLoss::kNone}, {"huber", RobustLoss::kHuber}, {"cauchy", RobustLoss::kCauchy}};

inline const std::vector<Choice<bool>> kBooleans = {{"true", true}, {"false", false}};

inline const std::vector<Choice<RpeDeltaUnit>> kRpeDeltaUnits = {
    {"frames", RpeDeltaUnit::kFrames}, {"m", RpeDeltaUnit::kMetres}, {"s", RpeDeltaUnit::kSeconds}};

inline const std::vector<Choice<TrajectoryAlignment>> kAlignments = {{"se3", TrajectoryAlignment::kSe3},
                                                              {"sim3", TrajectoryAlignment::kSim3},
                                                              {"origin", TrajectoryAlignment::kOrigin},
                                                              {"none", TrajectoryAlignment::kNone}};

inline const std::vector<Choice<RaySigmaRange>> kRaySigmaRanges = {{"measured", RaySigmaRange::kMeasured},
                                                            {"true", RaySigmaRange::kTrue}};

// As PlotFormatName names them.
inline const std::vector<Choice<PlotFormat>> kPlotFormats = {
    {"svg", PlotFormat::kSvg}, {"png", PlotFormat::kPng}, {"pdf", PlotFormat::kPdf}};

inline const std::vector<Choice<SensorKind>> kSensors = {
    {"plane", SensorKind::kPlane}, {"rgbd", SensorKind::kRgbd}, {"lidar", SensorKind::kLidar}};

constexpr std::int64_t kMaxImageSide = 16384;

constexpr std::int64_t kMaxRings = 1024;

constexpr std::int64_t kMaxMinPoints = 100000000;

constexpr double kMinLidarStepDeg = 0.01;

constexpr const char* kAllWeightings = "all";

constexpr const char* kAllParametrisations = "all";

template <typename Enum>
std::string ChoiceNames(const std::vector<Choice<Enum>>& choices) {
  std::string names;
  for (const Choice<Enum>& choice : choices) names += (names.empty() ? "" : "|") + std::string(choice.name);
  return names;
}

template <typename Enum>
std::string NameOf(const std::vector<Choice<Enum>>& choices, Enum value) {
  for (const Choice<Enum>& choice : choices) {
    if (choice.value == value) return choice.name;
  }
  return "";
}

template <typename Enum, typename Setter>
auto ChoiceOption(const std::vector<Choice<Enum>>& choices, Setter set) {
  return [=](ExperimentConfig& config, const std::string& text) -> std::optional<std::string> {
    for (const Choice<Enum>& choice : choices) {
      if (text == choice.name) {
        set(config, choice.value);
        return std::nullopt;
      }
    }
    return "'" + text + "' is not one of " + ChoiceNames(choices);
  };
}

constexpr const char* kAllBackends = "all";

inline const std::vector<Backend> kBackendOrder = {Backend::kFit, Backend::kPa, Backend::kPaElim, Backend::kMl};

// The value of a depth-sensor option in the JSON: only for the sensor it applies to.
template <typename Value>
auto ForSensor(std::vector<SensorKind> kinds, Value value) {
  return [=](const ExperimentConfig& config) -> json {
    for (const SensorKind kind : kinds) {
      if (config.sensor.kind == kind) return value(config);
    }
    return json();
  };
}

constexpr const char* kAllMarginals = "all";

std::string PlaneParamChoices();
std::optional<std::string> ApplyPlaneParam(ExperimentConfig& config, const std::string& text);
json PlaneParamJson(const ExperimentConfig& config);
std::vector<std::string> SweepableOptions();

// --sweep NAME=A:B:N, each of its values checked as the option NAME checks its own.
std::optional<std::string> ApplySweep(ExperimentConfig& config, const std::string& text);

// "W x H" as WxH, two integers from 1 to kMaxImageSide.
std::optional<std::string> ApplyImage(ExperimentConfig& config, const std::string& text);

// "A,B": σ_z(z) = A + B·z², both non-negative and not both zero (a fitted plane needs a covariance).
std::optional<std::string> ApplyDepthNoise(ExperimentConfig& config, const std::string& text);
std::optional<std::string> ApplyWeighting(ExperimentConfig& config, const std::string& text);

// One coefficient of σ_z = A + B·z², the other kept: non-negative, and not both 0.
std::optional<std::string> ApplyDepthNoiseTerm(ExperimentConfig& config, const std::string& text, bool constant);
json WeightingJson(const ExperimentConfig& config);
std::optional<std::string> ApplyBackend(ExperimentConfig& config, const std::string& text);

// Written only when it is not the default fit, so that the runs without it read as before.
json BackendJson(const ExperimentConfig& config);

// --window K: 0 (batch only) or at least 2, since the oldest pose of a drop window is held.
std::optional<std::string> ApplyWindow(ExperimentConfig& config, const std::string& text);
std::optional<std::string> ApplyMarginal(ExperimentConfig& config, const std::string& text);

// The window's settings are written only with a window, so that batch runs read as before.
json MarginalJson(const ExperimentConfig& config);

// --rpe-delta D: a number greater than 0, kept as given; whole numbers also as the frame distance, which
// ResolveRpeDelta requires with the unit frames.
std::optional<std::string> ApplyRpeDelta(ExperimentConfig& config, const std::string& text);
std::string SolverChoices();

// --plot-format F[,F...]: formats of kPlotFormats, each at most once, in the order given.
std::optional<std::string> ApplyPlotFormats(ExperimentConfig& config, const std::string& text);

// The formats as PlotFormatsText writes them; in the JSON only when they are not the default, so that
// runs without the option read as before.
json PlotFormatsJson(const ExperimentConfig& config);

// The table with the depth sequences' options (sequences/sequence_options.h) after the observations'.
std::vector<ConfigOption> WithSequenceOptions(std::vector<ConfigOption> options);

}  // namespace planarkit::lab::option_values
