// planelab's `--solver auto` against planelab's Ceres solvers (dense, sparse-schur, sparse-cholesky), as
// planelab runs them: the closest-point form, the library's tolerances, at most 10 iterations, one thread
// inside a solve, the time of MakeSolver(...)->Solve() (building the problem included).
//
//   auto_rule_bench [--rounds=N] [--dense-max-unknowns=U] [--scenes=name,name,...]
//                   [--scene-files=path,path,...] [--solvers=name,name,...] [--benchmark_* flags]
//
// Scenes: the seven of PLANARKIT_BENCH_SCENES_DIR read as problem files (their initial guess and
// measurements), and four synthetic planelab scenes (plane noise 0.02 m, rotation 0.01 rad, translation
// 0.05 m, measurements 0.01 m, seed 1): 2 cameras × 1500 planes all visible, 200 × 120 frustum,
// 1000 × 600 frustum, 5000 × 40 all visible; --scene-files adds problem files of its own, each named by
// its file name without the extension. Each scene's solvers run alternately, round after round
// (N rounds, 5 by default, odd rounds in reverse order), so that the machine's load falls on all of
// them alike; the table at the end
// gives each solver's median, auto's time over the best Ceres solver's, and the final costs. The dense
// solver works on the whole normal matrix: it runs only where 6C + 3P ≤ U (400 by default), beyond
// which it is minutes slower than the sparse ones.
//
// --solvers picks among auto, dense, sparse-schur and sparse-cholesky (all four by default) and the
// library's solver as `auto` runs it (the problem converted, then solved) with its elimination side
// automatic (side-auto) or forced (side-poses, side-planes). With the side solvers, a second table gives
// their medians, the automatic side's time over the better forced side's and the side it took. Peak memory
// per solver: one solver and one scene a run, under /usr/bin/time -v.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/methods/solver.h"

namespace {

namespace lab = planarkit::lab;

struct BenchScene {
  std::string name;
  lab::TrialProblem trial;
};

struct Settings {
  int rounds = 5;
  int dense_max_unknowns = 400;
  std::vector<std::string> scenes;       // empty: all
  std::vector<std::string> scene_files;  // problem files beside the built-in scenes
  std::vector<std::string> solvers = {"auto", "dense", "sparse-schur", "sparse-cholesky"};
};

const std::vector<std::string> kCeresSolvers = {"dense", "sparse-schur", "sparse-cholesky"};
const std::vector<std::string> kSideSolvers = {"side-auto", "side-poses", "side-planes"};

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) items.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

Settings ParseSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) settings.rounds = std::max(1, std::atoi(arg.c_str() + 9));
    if (arg.rfind("--dense-max-unknowns=", 0) == 0) settings.dense_max_unknowns = std::atoi(arg.c_str() + 21);
    if (arg.rfind("--scenes=", 0) == 0) settings.scenes = SplitList(arg.substr(9));
    if (arg.rfind("--scene-files=", 0) == 0) settings.scene_files = SplitList(arg.substr(14));
    if (arg.rfind("--solvers=", 0) == 0) settings.solvers = SplitList(arg.substr(10));
  }
  return settings;
}

// The scene's trial-0 problem, as planelab solves it; nothing (and a message) when it cannot be prepared.
std::optional<lab::TrialProblem> PrepareTrial(const lab::ExperimentConfig& config) {
  lab::Expected<lab::PreparedScene> prepared = lab::PrepareScene(config);
  if (!prepared) {
    std::cerr << "auto_rule_bench: " << prepared.error().Text() << '\n';
    return std::nullopt;
  }
  return lab::MakeTrialProblem(prepared.value(), config, 0);
}

lab::ExperimentConfig SyntheticConfig(int cameras, int planes, lab::Visibility visibility) {
  lab::ExperimentConfig config;
  config.cameras = cameras;
  config.planes = planes;
  config.visibility = visibility;
  config.noise = {0.02, 0.01, 0.05, 0.01};
  return config;
}

std::vector<BenchScene> LoadScenes(const Settings& settings) {
  std::vector<std::pair<std::string, lab::ExperimentConfig>> configs;
  for (const char* file : {"scene_5x2", "scene_50x10", "scene_200x20", "scene_1000x50", "scene_pv_2000x200",
                           "scene_pv_5000x1000", "scene_pv_200x2000"}) {
    lab::ExperimentConfig config;
    config.problem_file = std::string(PLANARKIT_BENCH_SCENES_DIR) + "/" + file + ".txt";
    configs.emplace_back(file, config);
  }
  configs.emplace_back("lab_2x1500_all", SyntheticConfig(2, 1500, lab::Visibility::kAll));
  configs.emplace_back("lab_200x120_frustum", SyntheticConfig(200, 120, lab::Visibility::kFrustum));
  configs.emplace_back("lab_1000x600_frustum", SyntheticConfig(1000, 600, lab::Visibility::kFrustum));
  configs.emplace_back("lab_5000x40_all", SyntheticConfig(5000, 40, lab::Visibility::kAll));
  for (const std::string& file : settings.scene_files) {
    lab::ExperimentConfig config;
    config.problem_file = file;
    configs.emplace_back(std::filesystem::path(file).stem().string(), config);
  }
  std::vector<BenchScene> scenes;
  for (const auto& [name, config] : configs) {
    if (!settings.scenes.empty() &&
        std::find(settings.scenes.begin(), settings.scenes.end(), name) == settings.scenes.end()) {
      continue;
    }
    std::optional<lab::TrialProblem> trial = PrepareTrial(config);
    if (trial) scenes.push_back({name, std::move(*trial)});
  }
  return scenes;
}

struct Run {
  double ms = 0.0;
  double final_cost = 0.0;
  planarkit::SchurEliminationSide side = planarkit::SchurEliminationSide::kAutomatic;  // the library's solver's
};

// The runs of every (scene, solver), filled by the benchmarks.
using RunTable = std::map<std::string, std::map<std::string, std::vector<Run>>>;

// The library's solver as planelab's `auto` runs it on the closest-point form, its side as given.
Run SolveSide(const lab::TrialProblem& trial, planarkit::SchurEliminationSide side) {
  planarkit::SchurSolverOptions options = lab::FastSolverOptions(lab::SolveOptions());
  options.elimination_side = side;
  const auto start = std::chrono::steady_clock::now();
  planarkit::PosePlaneProblem problem =
      lab::FastPosePlaneProblem(lab::PlaneParametrisation::kClosestPoint, trial.problem, trial.initial);
  const planarkit::SchurSolveSummary summary = planarkit::SolvePosePlaneProblem(options, problem);
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), summary.final_cost,
          summary.elimination_side};
}

Run SolveOnce(const lab::TrialProblem& trial, const std::string& solver) {
  if (solver == "side-auto") return SolveSide(trial, planarkit::SchurEliminationSide::kAutomatic);
  if (solver == "side-poses") return SolveSide(trial, planarkit::SchurEliminationSide::kPoses);
  if (solver == "side-planes") return SolveSide(trial, planarkit::SchurEliminationSide::kPlanes);
  const std::unique_ptr<lab::PlaneBASolver> planelab_solver =
      lab::MakeSolver(solver, lab::PlaneParametrisation::kClosestPoint);
  const lab::SolveOptions options;  // planelab's defaults: 10 iterations, one thread, no loss
  const auto start = std::chrono::steady_clock::now();
  const lab::SolveResult result = planelab_solver->Solve(trial.problem, trial.initial, options);
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), result.report.final_cost};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double MedianMs(const std::vector<Run>& runs) {
  std::vector<double> ms;
  for (const Run& run : runs) ms.push_back(run.ms);
  return Median(ms);
}

// The median ms of `solver` on a scene's rows; NaN when it did not run there.
double MedianOf(const std::map<std::string, std::vector<Run>>& rows, const std::string& solver) {
  const auto found = rows.find(solver);
  return found == rows.end() || found->second.empty() ? NAN : MedianMs(found->second);
}

bool Ran(const std::map<std::string, std::vector<Run>>& rows, const std::string& solver) {
  return std::isfinite(MedianOf(rows, solver));
}

// planelab's auto against the best Ceres solver that ran.
void PrintCeresTable(const std::vector<BenchScene>& scenes, const RunTable& table) {
  std::printf("\n%-22s %12s %12s %12s %12s %9s %14s %12s\n", "scene", "auto ms", "dense ms", "s-schur ms", "s-chol ms",
              "auto/best", "auto cost", "cost rel.");
  for (const BenchScene& scene : scenes) {
    const auto& rows = table.at(scene.name);
    if (!Ran(rows, "auto")) continue;
    double best = INFINITY;
    double best_cost = NAN;
    for (const std::string& solver : kCeresSolvers) {
      const double ms = MedianOf(rows, solver);
      if (std::isfinite(ms) && ms < best) {
        best = ms;
        best_cost = rows.at(solver).front().final_cost;
      }
    }
    const double auto_cost = rows.at("auto").front().final_cost;
    std::printf("%-22s %12.3f %12.3f %12.3f %12.3f %9.3f %14.6e %12.2e\n", scene.name.c_str(), MedianOf(rows, "auto"),
                MedianOf(rows, "dense"), MedianOf(rows, "sparse-schur"), MedianOf(rows, "sparse-cholesky"),
                MedianOf(rows, "auto") / best, auto_cost, std::abs(auto_cost - best_cost) / std::max(best_cost, 1e-300));
  }
}

// The library's solver with its side automatic against each side forced.
void PrintSideTable(const std::vector<BenchScene>& scenes, const RunTable& table) {
  std::printf("\n%-22s %12s %12s %12s %10s %8s %14s %12s\n", "scene", "side-auto ms", "poses ms", "planes ms",
              "auto/best", "took", "auto cost", "cost rel.");
  for (const BenchScene& scene : scenes) {
    const auto& rows = table.at(scene.name);
    if (!Ran(rows, "side-auto")) continue;
    const double best = std::fmin(MedianOf(rows, "side-poses"), MedianOf(rows, "side-planes"));
    const Run& automatic = rows.at("side-auto").front();
    const std::string forced =
        automatic.side == planarkit::SchurEliminationSide::kPoses ? "side-poses" : "side-planes";
    const double forced_cost = Ran(rows, forced) ? rows.at(forced).front().final_cost : NAN;
    std::printf("%-22s %12.3f %12.3f %12.3f %10.3f %8s %14.6e %12.2e\n", scene.name.c_str(),
                MedianOf(rows, "side-auto"), MedianOf(rows, "side-poses"), MedianOf(rows, "side-planes"),
                MedianOf(rows, "side-auto") / best, planarkit::EliminationSideName(automatic.side),
                automatic.final_cost,
                std::abs(automatic.final_cost - forced_cost) / std::max(forced_cost, 1e-300));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Settings settings = ParseSettings(argc, argv);
  for (const std::string& solver : settings.solvers) {
    if (solver != "auto" && std::find(kCeresSolvers.begin(), kCeresSolvers.end(), solver) == kCeresSolvers.end() &&
        std::find(kSideSolvers.begin(), kSideSolvers.end(), solver) == kSideSolvers.end()) {
      std::cerr << "auto_rule_bench: no solver " << solver << '\n';
      return 2;
    }
  }
  const std::vector<BenchScene> scenes = LoadScenes(settings);
  RunTable table;
  for (const BenchScene& scene : scenes) {
    const int unknowns = 6 * scene.trial.problem.num_poses + 3 * scene.trial.problem.num_planes;
    for (int round = 0; round < settings.rounds; ++round) {
      // Odd rounds run the solvers in reverse order, so that none always runs after the same one (a solver
      // that follows a large one finds the caches and the allocator in that one's state).
      const std::size_t count = settings.solvers.size();
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& solver = settings.solvers[round % 2 == 0 ? i : count - 1 - i];
        if (solver == "dense" && unknowns > settings.dense_max_unknowns) continue;
        std::vector<Run>* runs = &table[scene.name][solver];
        const lab::TrialProblem* trial = &scene.trial;
        benchmark::RegisterBenchmark((scene.name + "/" + solver + "/round:" + std::to_string(round)).c_str(),
                                     [runs, trial, solver](benchmark::State& state) {
                                       for (auto _ : state) {
                                         const Run run = SolveOnce(*trial, solver);
                                         state.SetIterationTime(run.ms * 1e-3);
                                         runs->push_back(run);
                                       }
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto any_ran = [&](const std::vector<std::string>& solvers) {
    return std::any_of(settings.solvers.begin(), settings.solvers.end(), [&](const std::string& name) {
      return std::find(solvers.begin(), solvers.end(), name) != solvers.end();
    });
  };
  if (any_ran({"auto"}) && any_ran(kCeresSolvers)) PrintCeresTable(scenes, table);
  if (any_ran({"side-auto"})) PrintSideTable(scenes, table);
  return 0;
}
