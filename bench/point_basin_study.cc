// The convergence basin of the depth-sensor back-ends: as the initial pose noise grows, how many
// Levenberg–Marquardt iterations each back-end takes and how often it succeeds, success being a final
// cost within 1e-6 relative of the same solve (same measurements, same points) started from the truth.
//
//   point_basin_study [rgbd|lidar] [trials]
//
// The scene is planelab's default synthetic room with its sensor's defaults (the lidar's azimuth step
// 1°), 10 cameras; at each level the rotation noise is the level (radians per component) and the
// translation and plane noise 2.5 times it (metres). 50 iterations at most, the library's tolerances.
// It prints one row a level: per back-end the success rate and the median iterations (the zeroth
// counted, as in planelab's reports).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/methods/point_backends.h"

namespace {

using planarkit::lab::Backend;
using planarkit::lab::ExperimentConfig;
using planarkit::lab::Method;
using planarkit::lab::PreparedScene;
using planarkit::lab::SceneEstimate;
using planarkit::lab::SolveResult;
using planarkit::lab::TrialProblem;

constexpr int kMaxIterations = 50;
constexpr double kSuccessTolerance = 1e-6;
const std::vector<double> kRotationLevels = {0.01, 0.03, 0.1, 0.2, 0.3, 0.5};

SolveResult SolveMethod(const PreparedScene& prepared, const TrialProblem& trial, const Method& method,
                        const SceneEstimate& initial) {
  planarkit::lab::SolveOptions options;
  options.max_iterations = kMaxIterations;
  const planarkit::lab::PlaneBAProblem problem = planarkit::lab::MethodProblem(prepared, trial, method);
  if (method.backend == Backend::kFit) return method.solver->Solve(problem, initial, options);
  return planarkit::lab::SolveOnPoints(method.backend, problem, trial.pairs, initial, options);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  return values.size() % 2 == 1 ? values[m] : 0.5 * (values[m - 1] + values[m]);
}

}  // namespace

int main(int argc, char** argv) {
  ExperimentConfig config;
  const std::string sensor = argc > 1 ? argv[1] : "rgbd";
  const int trials = argc > 2 ? std::atoi(argv[2]) : 20;
  config.sensor.kind = sensor == "lidar" ? planarkit::lab::SensorKind::kLidar : planarkit::lab::SensorKind::kRgbd;
  config.sensor.lidar.horizontal_step_deg = 1.0;
  config.cameras = 10;
  config.iterations = kMaxIterations;
  config.weightings = {planarkit::lab::Weighting::kIdentity, planarkit::lab::Weighting::kFitted};
  config.backends = {Backend::kFit, Backend::kPa, Backend::kPaElim};
  const planarkit::lab::Expected<PreparedScene> prepared = planarkit::lab::PrepareScene(config);
  if (!prepared) {
    std::fprintf(stderr, "point_basin_study: %s\n", prepared.error().Text().c_str());
    return 1;
  }
  const std::vector<Method> methods = planarkit::lab::MakeMethods(config);
  std::printf("%s, %d trials; per back-end: success rate, median iterations\n%8s", sensor.c_str(), trials, "rot_rad");
  for (const Method& method : methods) std::printf(" %22s", method.key.c_str());
  std::printf("\n");
  for (const double level : kRotationLevels) {
    config.noise.rotation_rad = level;
    config.noise.translation_m = 2.5 * level;
    config.noise.plane_m = 2.5 * level;
    std::printf("%8.3g", level);
    for (const Method& method : methods) {
      int successes = 0;
      std::vector<double> iterations;
      for (int trial = 0; trial < trials; ++trial) {
        const TrialProblem drawn = planarkit::lab::MakeTrialProblem(prepared.value(), config, trial);
        const SolveResult from_guess = SolveMethod(prepared.value(), drawn, method, drawn.initial);
        const SolveResult from_truth = SolveMethod(prepared.value(), drawn, method, prepared.value().truth);
        const double reference = from_truth.report.final_cost;
        if (from_guess.report.usable &&
            std::abs(from_guess.report.final_cost - reference) <= kSuccessTolerance * reference) {
          ++successes;
        }
        iterations.push_back(from_guess.report.steps_taken + 1.0);
      }
      std::printf(" %14.2f %7.1f", static_cast<double>(successes) / trials, Median(iterations));
    }
    std::printf("\n");
  }
  return 0;
}
