// planelab's `--solver auto` against planelab's Ceres solvers (dense, sparse-schur, sparse-cholesky), as
// planelab runs them: the closest-point form, the library's tolerances, at most 10 iterations, one thread
// inside a solve, the time of MakeSolver(...)->Solve() (building the problem included).
//
//   auto_rule_bench [--rounds=N] [--dense-max-unknowns=U] [--scenes=name,name,...] [--benchmark_* flags]
//
// Scenes: the seven of PLANARKIT_BENCH_SCENES_DIR read as problem files (their initial guess and
// measurements), and four synthetic planelab scenes (plane noise 0.02 m, rotation 0.01 rad, translation
// 0.05 m, measurements 0.01 m, seed 1): 2 cameras × 1500 planes all visible, 200 × 120 frustum,
// 1000 × 600 frustum, 5000 × 40 all visible. Each scene's solvers run alternately, round after round
// (N rounds, 5 by default), so that the machine's load falls on all of them alike; the table at the end
// gives each solver's median, auto's time over the best Ceres solver's, and the final costs. The dense
// solver works on the whole normal matrix: it runs only where 6C + 3P ≤ U (400 by default), beyond
// which it is minutes slower than the sparse ones.
#include <benchmark/benchmark.h>

#include <algorithm>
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
  std::vector<std::string> scenes;  // empty: all
};

const std::vector<std::string> kSolvers = {"auto", "dense", "sparse-schur", "sparse-cholesky"};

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
};

// The runs of every (scene, solver), filled by the benchmarks.
using RunTable = std::map<std::string, std::map<std::string, std::vector<Run>>>;

Run SolveOnce(const lab::TrialProblem& trial, const std::string& solver) {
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

void PrintTable(const std::vector<BenchScene>& scenes, const RunTable& table) {
  std::printf("\n%-22s %12s %12s %12s %12s %9s %14s %12s\n", "scene", "auto ms", "dense ms", "s-schur ms", "s-chol ms",
              "auto/best", "auto cost", "cost rel.");
  for (const BenchScene& scene : scenes) {
    const auto& rows = table.at(scene.name);
    const auto median = [&rows](const std::string& solver) {
      const auto found = rows.find(solver);
      return found == rows.end() || found->second.empty() ? NAN : MedianMs(found->second);
    };
    double best = INFINITY;
    double best_cost = NAN;
    for (const std::string& solver :
         {std::string("dense"), std::string("sparse-schur"), std::string("sparse-cholesky")}) {
      const double ms = median(solver);
      if (std::isfinite(ms) && ms < best) {
        best = ms;
        best_cost = rows.at(solver).front().final_cost;
      }
    }
    const double auto_cost = rows.at("auto").front().final_cost;
    std::printf("%-22s %12.3f %12.3f %12.3f %12.3f %9.3f %14.6e %12.2e\n", scene.name.c_str(), median("auto"),
                median("dense"), median("sparse-schur"), median("sparse-cholesky"), median("auto") / best, auto_cost,
                std::abs(auto_cost - best_cost) / std::max(best_cost, 1e-300));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Settings settings = ParseSettings(argc, argv);
  const std::vector<BenchScene> scenes = LoadScenes(settings);
  RunTable table;
  for (const BenchScene& scene : scenes) {
    const int unknowns = 6 * scene.trial.problem.num_poses + 3 * scene.trial.problem.num_planes;
    for (int round = 0; round < settings.rounds; ++round) {
      for (const std::string& solver : kSolvers) {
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
  PrintTable(scenes, table);
  return 0;
}
