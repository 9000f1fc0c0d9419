// Plane adjustment on depth points: the compacted pairs (pa), the planes eliminated (pa-elim), the ranges
// along the rays (ml, one weighted solve: point_ranges.h) and the plain per-point Ceres problem (one
// residual a point, the obvious formulation), timed against the points per observation, and the
// compaction's own cost per point.
//
//   point_pairs_bench [--benchmark_* flags]
//
// The scene: 8 poses (the first fixed) each seeing three walls of a box corner, 24 pairs of N points
// (test_support::MakePointPlaneScene), started from a perturbed guess (0.02 rad, 0.05 m on the poses,
// 0.02 rad and 0.05 m on the planes). Every solve runs ten Levenberg–Marquardt iterations in full
// (tolerances 0), so all four do the same number of steps (ml's one weighted solve: a trial's reweighting
// runs two to four of them, the later ones of a few steps each); pa and pa-elim are timed on pairs compacted
// beforehand, Ceres on its problem built beforehand (building it is timed apart, in ceres_build). The
// benchmarks run interleaved in random order, five repetitions each, unless the flags say otherwise, and
// the table at the end gives the medians and the ratios of per-point Ceres to pa and pa-elim, measured
// side by side in the one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "planarkit/point_plane_pairs.h"
#include "planarkit/point_ranges.h"
#include "support/point_plane_reference.h"
#include "support/point_range_scene.h"

namespace {

constexpr int kPoses = 8;
constexpr int kIterations = 10;
const std::vector<int> kPointsPerObservation = {10, 100, 1000, 10000};

struct BenchScene {
  test_support::PointPlaneScene scene;
  planarkit::PointPlaneProblem start;
  planarkit::PointRangeProblem range_start;  // the same points as ranges, from the same guess
};

const BenchScene& SceneOf(int points) {
  static std::map<int, BenchScene> scenes;
  auto found = scenes.find(points);
  if (found == scenes.end()) {
    test_support::PointSceneRecipe recipe;
    recipe.poses = kPoses;
    recipe.points_per_pair = points;
    BenchScene bench;
    bench.scene = test_support::MakePointPlaneScene(recipe);
    bench.start = test_support::Perturbed(bench.scene.truth, 3, 0.02, 0.05, 0.02, 0.05);
    bench.range_start = test_support::RangeProblemOf(bench.scene, false);
    bench.range_start.poses = bench.start.poses;
    bench.range_start.planes = bench.start.planes;
    found = scenes.emplace(points, std::move(bench)).first;
  }
  return found->second;
}

planarkit::SchurSolverOptions FullIterations() {
  planarkit::SchurSolverOptions options;
  options.max_iterations = kIterations;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  return options;
}

void BM_pa(benchmark::State& state) {
  const BenchScene& bench = SceneOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    planarkit::PointPlaneProblem problem = bench.start;
    benchmark::DoNotOptimize(planarkit::SolvePointPlaneProblem(FullIterations(), problem).final_cost);
  }
}

void BM_pa_elim(benchmark::State& state) {
  const BenchScene& bench = SceneOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    planarkit::PointPlaneProblem problem = bench.start;
    benchmark::DoNotOptimize(planarkit::SolvePointPlaneEliminated(FullIterations(), problem).final_cost);
  }
}

void BM_ml(benchmark::State& state) {
  const BenchScene& bench = SceneOf(static_cast<int>(state.range(0)));
  planarkit::PointRangeOptions options;
  options.solver = FullIterations();
  options.max_solves = 1;
  for (auto _ : state) {
    planarkit::PointRangeProblem problem = bench.range_start;
    benchmark::DoNotOptimize(planarkit::SolvePointRangeProblem(options, problem).solve.final_cost);
  }
}

void BM_ceres_per_point(benchmark::State& state) {
  const BenchScene& bench = SceneOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    test_support::PerPointCeresProblem problem(bench.start, bench.scene.points);
    state.ResumeTiming();
    benchmark::DoNotOptimize(problem.Solve(kIterations, 0.0).final_cost);
  }
}

void BM_ceres_build(benchmark::State& state) {
  const BenchScene& bench = SceneOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    test_support::PerPointCeresProblem problem(bench.start, bench.scene.points);
    benchmark::DoNotOptimize(&problem);
  }
}

// Every point of every pair compacted once; the counter is the time per point.
void BM_compaction(benchmark::State& state) {
  const BenchScene& bench = SceneOf(static_cast<int>(state.range(0)));
  std::size_t points = 0;
  for (const auto& pair : bench.scene.points) points += pair.points.size();
  for (auto _ : state) {
    for (const auto& pair : bench.scene.points) {
      benchmark::DoNotOptimize(planarkit::CompactRayPoints(pair.points).weight_sum);
    }
  }
  state.counters["per_point"] =
      benchmark::Counter(static_cast<double>(points) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The console's output, and every repetition's time kept for the medians of the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The reporter sees the repetitions themselves, or only their aggregates when the display is
      // limited to them.
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.function_name][run.run_name.args].push_back(run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.function_name][run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nmedian time (ms; solves of 10 iterations), per-point Ceres over pa and pa-elim, ml over pa\n");
    std::printf("%10s %12s %12s %12s %12s %12s %12s %12s %14s\n", "points/obs", "pa", "pa-elim", "ml", "ceres",
                "ceres/pa", "ceres/elim", "ml/pa", "compact ns/pt");
    for (const int n : kPointsPerObservation) {
      const std::string arg = std::to_string(n);
      const double pa = Median("BM_pa", arg);
      const double elim = Median("BM_pa_elim", arg);
      const double ml = Median("BM_ml", arg);
      const double ceres = Median("BM_ceres_per_point", arg);
      const double compaction = Median("BM_compaction", arg);
      const double points = 3.0 * kPoses * n;
      std::printf("%10d %12.4g %12.4g %12.4g %12.4g %12.4g %12.4g %12.4g %14.4g\n", n, pa, elim, ml, ceres,
                  ceres / pa, ceres / elim, ml / pa, compaction * 1e6 / points);
    }
  }

 private:
  double Median(const std::string& function, const std::string& args) const {
    const auto g = medians_.find(function);
    if (g != medians_.end() && g->second.count(args) > 0) return g->second.at(args);
    const auto f = times_.find(function);
    if (f == times_.end()) return 0.0;
    const auto a = f->second.find(args);
    if (a == f->second.end() || a->second.empty()) return 0.0;
    std::vector<double> times = a->second;
    std::sort(times.begin(), times.end());
    const std::size_t m = times.size() / 2;
    return times.size() % 2 == 1 ? times[m] : 0.5 * (times[m - 1] + times[m]);
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> times_;
  std::map<std::string, std::map<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const int n : kPointsPerObservation) {
    for (const auto& [name, function] :
         std::vector<std::pair<std::string, void (*)(benchmark::State&)>>{{"BM_pa", BM_pa},
                                                                          {"BM_pa_elim", BM_pa_elim},
                                                                          {"BM_ml", BM_ml},
                                                                          {"BM_ceres_per_point", BM_ceres_per_point},
                                                                          {"BM_ceres_build", BM_ceres_build},
                                                                          {"BM_compaction", BM_compaction}}) {
      benchmark::RegisterBenchmark(name.c_str(), function)->Arg(n)->Unit(benchmark::kMillisecond);
    }
  }
  // Interleaved, repeated, medians: unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  const auto given = [&](const std::string& flag) {
    return std::any_of(args.begin(), args.end(), [&](const char* a) { return std::string(a).rfind(flag, 0) == 0; });
  };
  if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave.data());
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
  if (!given("--benchmark_display_aggregates_only")) args.insert(args.begin() + 1, aggregates.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
