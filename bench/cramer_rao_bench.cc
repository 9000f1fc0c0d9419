// The Cramér–Rao bound's cost beside one solve of the same scene: ComputeCramerRaoBound at the scenes'
// ground truth (unit information on every observation) and SchurPlaneSolver, 10 Levenberg–Marquardt
// iterations run in full from the scenes' initial estimates, on the all-visible benchmark scenes. Run
// both side by side and interleaved, and compare the medians within one run:
//   cramer_rao_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>

#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"
#include "planarkit/cramer_rao.h"
#include "planarkit/schur_plane_solver.h"

namespace {

constexpr int kIterations = 10;
const char* const kScenes[] = {"scene_5x2.txt", "scene_50x10.txt", "scene_200x20.txt", "scene_1000x50.txt"};

// A failed load yields a default-constructed scene and drops the error text, so nothing half read
// can pass for a scene. Callers must test has_ground_truth or num_cameras before using the result.
planarkit::BAScene LoadScene(const std::string& name) {
  planarkit::BAScene scene;
  std::string error;
  if (!planarkit::LoadBAScene(std::string(PLANARKIT_BENCH_SCENES_DIR) + "/" + name, &scene, &error)) {
    scene = planarkit::BAScene{};
  }
  return scene;
}

// Observations keep their camera and plane indices, so poses and planes are copied in the scene's
// order. The measured values are not passed on: the bound is evaluated at the true geometry.
planarkit::CramerRaoProblem BoundProblem(const planarkit::BAScene& scene) {
  planarkit::CramerRaoProblem problem;
  problem.poses = scene.true_poses;
  problem.planes_w.assign(scene.true_planes.begin(), scene.true_planes.end());
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    planarkit::CramerRaoObservation bound_observation;
    bound_observation.camera = observation.camera;
    bound_observation.plane = observation.plane;
    problem.observations.push_back(bound_observation);
  }
  return problem;
}

void BM_Bound(benchmark::State& state, const char* name) {
  const planarkit::BAScene scene = LoadScene(name);
  if (!scene.has_ground_truth) {
    state.SkipWithError("the scene cannot be read or has no ground truth");
    return;
  }
  // Loading and conversion stay outside the loop, so the time covers the bound alone.
  const planarkit::CramerRaoProblem problem = BoundProblem(scene);
  for (auto _ : state) {
    planarkit::CramerRaoBound bound;
    std::string error;
    if (!planarkit::ComputeCramerRaoBound(problem, planarkit::CramerRaoOptions(), &bound, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Using one result keeps the compiler from discarding the computation.
    benchmark::DoNotOptimize(bound.rms.ate_m);
  }
}

void BM_Solve(benchmark::State& state, const char* name) {
  const planarkit::BAScene scene = LoadScene(name);
  if (scene.num_cameras == 0) {
    state.SkipWithError("the scene cannot be read");
    return;
  }
  planarkit::SchurSolverOptions options;
  options.max_iterations = kIterations;
  // Zero tolerances keep early convergence from shortening a run, which would make times
  // incomparable between scenes.
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  planarkit::SchurPlaneSolver solver(options);
  for (auto _ : state) {
    // Every pass needs a new problem at the initial estimates, since one already solved would
    // start from its solution. The clock is stopped while it is built.
    state.PauseTiming();
    planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
    state.ResumeTiming();
    benchmark::DoNotOptimize(solver.Solve(problem).final_cost);
  }
}

void RegisterAll() {
  for (const char* name : kScenes) {
    // Drops the 6 characters of "scene_" and the 4 of ".txt": "scene_5x2.txt" has 13, leaving 3. A
    // name must have at least 10 characters, or the unsigned length wraps.
    const std::string stem = std::string(name).substr(6, std::string(name).size() - 10);  // "5x2"
    benchmark::RegisterBenchmark(("bound/" + stem).c_str(), BM_Bound, name)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("solve/" + stem).c_str(), BM_Solve, name)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so anything left over is a mistyped option and ends
  // the program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
