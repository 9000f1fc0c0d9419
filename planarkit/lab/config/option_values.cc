/*
 * Checks the text of single options and stores the result in an ExperimentConfig, and writes some
 * of those settings back as JSON. An Apply function returns nullopt on success or an error text,
 * and on an error it leaves the configuration as it was. The JSON writers return null for a value
 * to be left out. ApplySweep ties these together: it finds the swept option in the table and runs
 * that option's own check on each value.
 */
#include "planarkit/lab/config/option_values.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "planarkit/lab/methods/solver.h"
#include "planarkit/lab/sequences/sequence_options.h"
#include "planarkit/lab/studies/online_trials.h"
#include "planarkit/lab/studies/sweep.h"

namespace planarkit::lab::option_values {

// Each key brings its own "|", so the closing "all" follows without a further separator.
std::string PlaneParamChoices() {
  std::string names;
  for (const PlaneParametrisation form : AllPlaneParametrisations()) names += PlaneParametrisationKey(form) + "|";
  return names + kAllParametrisations;
}

std::optional<std::string> ApplyPlaneParam(ExperimentConfig& config, const std::string& text) {
  if (text == kAllParametrisations) {
    config.plane_params = AllPlaneParametrisations();
    return std::nullopt;
  }
  const std::optional<PlaneParametrisation> form = PlaneParametrisationFromKey(text);
  if (!form) return "'" + text + "' is not one of " + PlaneParamChoices();
  // The list is replaced, not extended, so a later call overrides an earlier one.
  config.plane_params = {*form};
  return std::nullopt;
}

json PlaneParamJson(const ExperimentConfig& config) {
  // The full list is compared first, since the other branch writes only the first entry.
  if (config.plane_params == AllPlaneParametrisations()) return kAllParametrisations;
  return config.plane_params.empty() ? json() : json(PlaneParametrisationKey(config.plane_params.front()));
}

std::vector<std::string> SweepableOptions() {
  std::vector<std::string> names;
  for (const ConfigOption& option : ConfigOptions()) {
    // A name qualifies by its group or by shaping the scene; the result keeps the order of the
    // table.
    if (option.group == kSweptGroup || SweepShapesScene(option.name)) names.push_back(option.name);
  }
  return names;
}

// --sweep NAME=A:B:N, each of its values checked as the option NAME checks its own.
std::optional<std::string> ApplySweep(ExperimentConfig& config, const std::string& text) {
  Expected<SweepSpec> sweep = ParseSweep(text, SweepableOptions());
  if (!sweep) return sweep.error().message;
  // The dereference relies on ParseSweep accepting only names from the list it was handed, which
  // all come from the option table.
  const ConfigOption& swept = *FindConfigOption(sweep.value().name);
  for (const double value : SweepValues(sweep.value())) {
    // Each value is tried on a copy, so that the base configuration keeps its own level.
    // FormatDouble gives text that reads back as the same double, so the option checks exactly the
    // value that will be run.
    ExperimentConfig point = config;
    if (const std::optional<std::string> error = swept.apply(point, FormatDouble(value))) {
      return swept.name + ": " + *error;
    }
  }
  // The sweep is stored only once all its values have passed.
  config.sweep = std::move(sweep.value());
  return std::nullopt;
}

// "W x H" as WxH, two integers from 1 to kMaxImageSide.
std::optional<std::string> ApplyImage(ExperimentConfig& config, const std::string& text) {
  // The text is split at the first 'x', so "320x240x3" leaves "240x3" as the height, which is not
  // an integer.
  const std::size_t x = text.find('x');
  if (x == std::string::npos) return "'" + text + "' is not WxH, e.g. 320x240";
  const Expected<std::int64_t> width = ParseIntegerInRange(text.substr(0, x), 1, kMaxImageSide);
  if (!width) return "width: " + width.error().message;
  const Expected<std::int64_t> height = ParseIntegerInRange(text.substr(x + 1), 1, kMaxImageSide);
  if (!height) return "height: " + height.error().message;
  // Both sides are known to be good before either is stored, and kMaxImageSide keeps them well
  // within an int.
  config.sensor.rgbd.width_px = static_cast<int>(width.value());
  config.sensor.rgbd.height_px = static_cast<int>(height.value());
  return std::nullopt;
}

// "A,B": σ_z(z) = A + B·z², both non-negative and not both zero (a fitted plane needs a covariance).
std::optional<std::string> ApplyDepthNoise(ExperimentConfig& config, const std::string& text) {
  // Only the first comma splits, so in "1,2,3" B is "2,3" and is refused as a number.
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return "'" + text + "' is not A,B, e.g. 0.0012,0.0019";
  const Expected<double> a = ParseDoubleInRange(text.substr(0, comma), 0.0, kMaxNoise);
  if (!a) return "A: " + a.error().message;
  const Expected<double> b = ParseDoubleInRange(text.substr(comma + 1), 0.0, kMaxNoise);
  if (!b) return "B: " + b.error().message;
  if (a.value() == 0.0 && b.value() == 0.0) {
    return "A and B are both 0: the points need some noise for the fits' covariance";
  }
  config.sensor.rgbd.depth_noise_a_m = a.value();
  config.sensor.rgbd.depth_noise_b_per_m = b.value();
  return std::nullopt;
}

std::optional<std::string> ApplyWeighting(ExperimentConfig& config, const std::string& text) {
  if (text == kAllWeightings) {
    // "all" stores identity before fitted, the same order in which the single names are tried
    // below.
    config.weightings = {Weighting::kIdentity, Weighting::kFitted};
    return std::nullopt;
  }
  for (const Weighting weighting : {Weighting::kIdentity, Weighting::kFitted}) {
    if (text == WeightingName(weighting)) {
      config.weightings = {weighting};
      return std::nullopt;
    }
  }
  return "'" + text + "' is not one of identity|fitted|all";
}

// One coefficient of σ_z = A + B·z², the other kept: non-negative, and not both 0.
std::optional<std::string> ApplyDepthNoiseTerm(ExperimentConfig& config, const std::string& text, bool constant) {
  const Expected<double> term = ParseDoubleInRange(text, 0.0, kMaxNoise);
  if (!term) return term.error().message;
  DepthCameraModel& rgbd = config.sensor.rgbd;
  // The other coefficient is the one in the configuration at the time of the call, so the outcome
  // depends on what was applied before. With B = 0.0019 in place A may be set to 0; with B = 0 it
  // may not.
  const double other = constant ? rgbd.depth_noise_b_per_m : rgbd.depth_noise_a_m;
  if (term.value() == 0.0 && other == 0.0) {
    return std::string(constant ? "A" : "B") + " = 0 with " + (constant ? "B" : "A") +
           " = 0: the points need some noise for the fits' covariance";
  }
  (constant ? rgbd.depth_noise_a_m : rgbd.depth_noise_b_per_m) = term.value();
  return std::nullopt;
}

json WeightingJson(const ExperimentConfig& config) {
  // The weighting is left out for the plane sensor unless the run comes from a sequence.
  if ((config.sensor.kind == SensorKind::kPlane && !config.FromSequence()) || config.weightings.empty()) return json();
  return config.weightings.size() > 1 ? json(kAllWeightings) : json(WeightingName(config.weightings.front()));
}

std::optional<std::string> ApplyBackend(ExperimentConfig& config, const std::string& text) {
  if (text == kAllBackends) {
    // "all" takes the backends in the order of kBackendOrder, which is also the order the names
    // are compared in.
    config.backends = kBackendOrder;
    return std::nullopt;
  }
  for (const Backend backend : kBackendOrder) {
    if (text == BackendName(backend)) {
      config.backends = {backend};
      return std::nullopt;
    }
  }
  return "'" + text + "' is not one of fit|pa|pa-elim|ml|all";
}

// Written only when it is not the default fit, so that the runs without it read as before.
json BackendJson(const ExperimentConfig& config) {
  if (config.backends.empty() || config.backends == std::vector<Backend>{Backend::kFit}) return json();
  // ApplyBackend stores either one backend or all of them, so more than one can be written as
  // "all".
  return config.backends.size() > 1 ? json(kAllBackends) : json(BackendName(config.backends.front()));
}

// --window K: 0 (batch only) or at least 2, since the oldest pose of a drop window is held.
std::optional<std::string> ApplyWindow(ExperimentConfig& config, const std::string& text) {
  const Expected<std::int64_t> parsed = ParseIntegerInRange(text, 0, kMaxCameras);
  if (!parsed) return parsed.error().message;
  // The range check lets 1 through, as it lies between the two permitted cases, so it is refused
  // on its own.
  if (parsed.value() == 1) return "1 would hold the held pose alone: 0 (batch only) or 2 or more";
  config.window = static_cast<int>(parsed.value());
  return std::nullopt;
}

std::optional<std::string> ApplyMarginal(ExperimentConfig& config, const std::string& text) {
  if (text == kAllMarginals) {
    // The three are kept in this fixed order, and "all" stands for exactly this list.
    config.marginals = {Marginalisation::kDrop, Marginalisation::kSchur, Marginalisation::kFirstEstimates};
    return std::nullopt;
  }
  const std::optional<Marginalisation> marginal = MarginalisationFromName(text);
  if (!marginal) return "'" + text + "' is not one of drop|schur|fej|all";
  config.marginals = {*marginal};
  return std::nullopt;
}

// The window's settings are written only with a window, so that batch runs read as before.
json MarginalJson(const ExperimentConfig& config) {
  if (config.window == 0 || config.marginals.empty()) return json();
  // As with the backends, more than one entry means that "all" was chosen.
  return config.marginals.size() > 1 ? json(kAllMarginals) : json(MarginalisationName(config.marginals.front()));
}

// --rpe-delta D: a number greater than 0, kept as given; whole numbers also as the frame distance, which
// ResolveRpeDelta requires with the unit frames.
std::optional<std::string> ApplyRpeDelta(ExperimentConfig& config, const std::string& text) {
  const Expected<double> parsed = ParseDoubleInRange(text, 0.0, static_cast<double>(kMaxCameras));
  if (!parsed) return parsed.error().message;
  // The range above is closed and admits 0, so zero is refused here.
  if (!(parsed.value() > 0.0)) return "'" + text + "' must be greater than 0";
  config.rpe_delta_amount = parsed.value();
  // 10 gives a frame distance of 10, while 2.5 and 0.5 give 0, which marks that there is no whole
  // distance. The upper bound of kMaxCameras keeps the cast within an int.
  config.rpe_delta = parsed.value() >= 1.0 && parsed.value() == std::floor(parsed.value())
                         ? static_cast<int>(parsed.value())
                         : 0;
  return std::nullopt;
}

std::optional<std::string> ApplyPlotFormats(ExperimentConfig& config, const std::string& text) {
  std::vector<PlotFormat> formats;
  std::size_t begin = 0;
  for (;;) {
    // After the last comma find returns npos, which min turns into the end of the text. "svg,pdf"
    // gives the pieces 0 to 3 and 4 to 7, and the loop ends as 7 is the length.
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string name = text.substr(begin, end - begin);
    const auto choice = std::find_if(kPlotFormats.begin(), kPlotFormats.end(),
                                     [&](const Choice<PlotFormat>& c) { return name == c.name; });
    // An empty piece, from an empty text or a comma at the end, matches no format and is refused
    // here too.
    if (choice == kPlotFormats.end()) {
      return "'" + text + "' is not a list of " + ChoiceNames(kPlotFormats) + " (e.g. svg,pdf)";
    }
    if (std::find(formats.begin(), formats.end(), choice->value) != formats.end()) {
      return "'" + name + "' is listed twice in '" + text + "'";
    }
    formats.push_back(choice->value);
    if (end == text.size()) break;
    begin = end + 1;
  }
  // Reached only when each piece was a known format listed once, so a bad list leaves the earlier
  // formats in place.
  config.plot_formats = std::move(formats);
  return std::nullopt;
}

json PlotFormatsJson(const ExperimentConfig& config) {
  // The default is read from a fresh ExperimentConfig, so this comparison follows any change of
  // the default there.
  return config.plot_formats == ExperimentConfig{}.plot_formats ? json() : json(PlotFormatsText(config.plot_formats));
}

std::string SolverChoices() {
  std::string names;
  // The separator goes before each name but the first, so none is left at the end.
  for (const std::string& name : SolverNames()) names += (names.empty() ? "" : "|") + name;
  return names;
}

// The table with the depth sequences' options (sequences/sequence_options.h) after the observations'.
std::vector<ConfigOption> WithSequenceOptions(std::vector<ConfigOption> options) {
  // The place is found by name, so renaming "max-time-diff" in the table would move the sequence
  // options to the end.
  const auto after = std::find_if(options.begin(), options.end(),
                                  [](const ConfigOption& option) { return option.name == "max-time-diff"; });
  const std::vector<ConfigOption> sequence = SequenceConfigOptions();
  // When the name is not found the options are appended, since end() must not be advanced.
  // Otherwise they go directly behind it, in their own order.
  options.insert(after == options.end() ? after : after + 1, sequence.begin(), sequence.end());
  return options;
}

}  // namespace planarkit::lab::option_values
