// Every pose–plane solver path, timed on the shared benchmark scenes.
//
//   solver_paths_bench [scene files...] [--runs=N] [--threads=1,4,max] [--paths=name,name,...]
//                      [--alternate] [--no-baseline] [--benchmark_* flags]
//
// Without scene files it loads the seven scenes of PLANARKIT_BENCH_SCENES_DIR: four where every camera sees
// every plane, three (scene_pv_*) where each sees a window of them. Each path solves a fresh
// problem every run: ten Levenberg–Marquardt iterations run in full (tolerances 0), problem construction
// timed apart from the solve. Each path's runs follow one another; with --alternate, a scene's paths run
// in turn, one run each, round after round, so that the machine's load falls on all of them alike. The
// table at the end gives the median of the runs and the speed-up over the plain Ceres set-up (left out
// with --no-baseline), which this program builds itself: one residual block per observation with
// planarkit's EdgeSE3ProjectPlane cost function, SE3LeftManifold on the poses, DENSE_SCHUR with the poses
// in elimination group 0, one thread. After it: the fast paths' profile (their own timers), and their
// elimination products' flops a step, rate and share of this core's fused multiply-add peak, which the
// program measures with a loop of its own (solver_paths_arithmetic.h).
//
// Paths:
//   ceres_plain           the set-up above (also run with more threads, sharing one ceres::Context)
//   ceres_sparse_schur    the same blocks, SPARSE_SCHUR
//   ceres_sparse_cholesky the same blocks, SPARSE_NORMAL_CHOLESKY, Ceres' own ordering
//   ceres_iterative_schur the same blocks, ITERATIVE_SCHUR with SCHUR_JACOBI
//   ceres_planes_first    the same blocks, DENSE_SCHUR with the planes in elimination group 0 (by default
//                         only on scenes of at most 5000 observations: the reduced pose system is dense)
//   ceres_tangent         one block per observation whose pose Jacobian is the tangent Jacobian placed in
//                         the first six of seven columns, with a manifold whose Plus Jacobian is [I6; 0]
//   ceres_per_pose        one residual block per pose holding all its observations, DENSE_SCHUR (by
//                         default only on scenes of at most 10000 observations: it takes seconds beyond)
//   graph_dense_schur     planarkit's PlaneBAGraph (the library's general path), DENSE_SCHUR
//   schur                 planarkit's SchurPlaneSolver, its reduced system chosen automatically
//   schur_reuse           the same, each solve by a solver that has solved the scene before: the set-up
//                         of the pattern (observation order, batches, side, sparse analysis) reused; that
//                         solver's first solve, set-up included, is shown after the table beside them
//   schur_dense           the same, the dense reduced system forced
//   schur_sparse          the same, the sparse reduced system forced
//   schur_portable        the same without its vectorised kernels (Eigen code only)
//   schur_hesse           SchurPlaneSolver with the planes in the Hesse form (n, d)
//   schur_quat            SchurPlaneSolver with the planes as plane quaternions
//   schur_huber           SchurPlaneSolver, closest-point form, Huber loss of scale 0.05 m
// (the last three run the plane-form-aware observation model, the first two the closed forms)
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_plane_solver.h"
#include "solver_paths_arithmetic.h"
#include "solver_paths_ceres.h"
#include "solver_paths_report.h"

namespace {

using solver_paths::Median;
using solver_paths::PathRow;
using solver_paths::RunResult;

constexpr int kIterations = 10;
constexpr const char* kBaselinePath = "ceres_plain";

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct NamedScene {
  std::string name;
  planarkit::BAScene scene;
};

// ---------------------------------------------------------------------------------------------------
// Ceres set-ups

using solver_paths::BlockLayout;
using solver_paths::CeresBlocks;
using solver_paths::CeresSetup;

ceres::Context* SharedContext() {
  static std::unique_ptr<ceres::Context> context(ceres::Context::Create());
  return context.get();
}

RunResult RunCeres(const planarkit::BAScene& scene, const CeresSetup& setup, int threads) {
  RunResult result;
  const Clock::time_point construct_start = Clock::now();
  CeresBlocks blocks(scene);
  const std::unique_ptr<ceres::Manifold> pose_manifold = solver_paths::MakePoseManifold(setup.layout);
  ceres::Problem::Options problem_options;
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.context = SharedContext();
  ceres::Problem problem(problem_options);
  solver_paths::AddParameterBlocks(blocks, pose_manifold.get(), problem);
  solver_paths::AddResidualBlocks(scene, setup.layout, blocks, problem);
  const ceres::Solver::Options options = solver_paths::SolverOptionsFor(setup, blocks, threads, kIterations);
  result.construct_ms = MillisecondsSince(construct_start);

  ceres::Solver::Summary summary;
  const Clock::time_point solve_start = Clock::now();
  ceres::Solve(options, &problem, &summary);
  result.solve_ms = MillisecondsSince(solve_start);
  result.final_cost = summary.final_cost;
  result.iterations = static_cast<int>(summary.iterations.size());
  return result;
}

RunResult RunGraph(const planarkit::BAScene& scene, ceres::LinearSolverType linear_solver, int threads) {
  RunResult result;
  const Clock::time_point construct_start = Clock::now();
  planarkit::PlaneBAGraph graph;
  planarkit::AddBASceneToGraph(scene, graph);
  planarkit::SolverOptions options;
  options.max_iterations = kIterations;
  options.linear_solver = linear_solver;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  options.num_threads = threads;
  result.construct_ms = MillisecondsSince(construct_start);
  const Clock::time_point solve_start = Clock::now();
  const planarkit::SolveSummary summary = graph.optimize(options);
  result.solve_ms = MillisecondsSince(solve_start);
  result.final_cost = summary.final_cost;
  result.iterations = summary.steps_taken + 1;  // the zeroth counted, as for the other paths
  return result;
}

// The fast solver's plane form and loss for one path.
struct SchurVariant {
  planarkit::PosePlaneProblem::PlaneForm form = planarkit::PosePlaneProblem::PlaneForm::kClosestPoint;
  planarkit::SchurSolverOptions::Loss loss = planarkit::SchurSolverOptions::Loss::kNone;
  planarkit::SchurLinearSolver linear_solver = planarkit::SchurLinearSolver::kAutomatic;
};

// Every plane of the problem held in the form: (n, d), or the quaternion (n, −d)/√(1 + d²).
void SetPlaneForm(planarkit::PosePlaneProblem::PlaneForm form, planarkit::PosePlaneProblem& problem) {
  problem.plane_form = form;
  if (form == planarkit::PosePlaneProblem::PlaneForm::kClosestPoint) {
    return;
  }
  for (planarkit::PosePlaneProblem::Plane& plane : problem.planes) {
    const double d = plane.v_w.norm();
    plane.block << plane.v_w / d, d;
    if (form == planarkit::PosePlaneProblem::PlaneForm::kQuaternion) {
      plane.block[3] = -d;
      plane.block /= std::sqrt(1.0 + d * d);
    }
  }
}

planarkit::SchurSolverOptions SchurOptions(int threads, bool simd, const SchurVariant& variant) {
  planarkit::SchurSolverOptions options;
  options.loss = variant.loss;
  options.loss_scale = 0.05;
  options.max_iterations = kIterations;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  options.num_threads = threads;
  options.use_simd_kernels = simd;
  options.linear_solver = variant.linear_solver;
  return options;
}

// One timed solve of the scene's problem (built fresh, its construction timed apart) by `solver`.
RunResult TimeSchurSolve(const planarkit::BAScene& scene, const SchurVariant& variant, Clock::time_point construct_start,
                         planarkit::SchurPlaneSolver& solver) {
  RunResult result;
  planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  SetPlaneForm(variant.form, problem);
  result.construct_ms = MillisecondsSince(construct_start);
  const Clock::time_point solve_start = Clock::now();
  const planarkit::SchurSolveSummary summary = solver.Solve(problem);
  result.solve_ms = MillisecondsSince(solve_start);
  result.final_cost = summary.final_cost;
  result.iterations = summary.iterations;
  result.has_timings = true;
  result.timings = summary.timings;
  result.side = summary.elimination_side;
  result.elimination_flops = solver_paths::EliminationFlopsPerStep(problem, summary.elimination_side);
  result.steps = summary.iterations - 1;  // every iteration after the zeroth tries one step
  return result;
}

RunResult RunSchur(const planarkit::BAScene& scene, int threads, bool simd, const SchurVariant& variant = {}) {
  const Clock::time_point construct_start = Clock::now();
  planarkit::SchurPlaneSolver solver(SchurOptions(threads, simd, variant));
  return TimeSchurSolve(scene, variant, construct_start, solver);
}

// A solver kept per scene and thread count, which has solved the scene once before its first timed run:
// every timed solve reuses the set-up of the pattern, as a study's later trials do. Each carries that
// first solve's times, a study's first trial's.
RunResult RunSchurReusingSetup(const planarkit::BAScene& scene, int threads) {
  static std::map<std::pair<const planarkit::BAScene*, int>, std::pair<planarkit::SchurPlaneSolver, RunResult>> kept;
  const auto [at, first] = kept.try_emplace({&scene, threads}, SchurOptions(threads, true, {}), RunResult());
  auto& [solver, first_solve] = at->second;
  if (first) {
    first_solve = TimeSchurSolve(scene, {}, Clock::now(), solver);
  }
  RunResult result = TimeSchurSolve(scene, {}, Clock::now(), solver);
  result.first_solve = &first_solve;
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Paths and the table

struct PathSpec {
  std::string name;
  bool threaded = false;  // run at every thread count, not only at 1
  std::function<RunResult(const planarkit::BAScene&, int)> run;
  // Scenes with more observations run this path only when --paths names it (it is slow there).
  std::size_t default_max_observations = std::numeric_limits<std::size_t>::max();
};

std::vector<PathSpec> AllPaths() {
  std::vector<PathSpec> paths;
  paths.push_back({kBaselinePath, true, [](const planarkit::BAScene& s, int t) { return RunCeres(s, {}, t); }});
  paths.push_back({"ceres_sparse_schur", false, [](const planarkit::BAScene& s, int t) {
                     CeresSetup setup;
                     setup.linear_solver = ceres::SPARSE_SCHUR;
                     return RunCeres(s, setup, t);
                   }});
  paths.push_back({"ceres_sparse_cholesky", false, [](const planarkit::BAScene& s, int t) {
                     CeresSetup setup;
                     setup.linear_solver = ceres::SPARSE_NORMAL_CHOLESKY;
                     setup.elimination_groups = false;
                     return RunCeres(s, setup, t);
                   }});
  paths.push_back({"ceres_iterative_schur", false, [](const planarkit::BAScene& s, int t) {
                     CeresSetup setup;
                     setup.linear_solver = ceres::ITERATIVE_SCHUR;
                     setup.preconditioner = ceres::SCHUR_JACOBI;
                     return RunCeres(s, setup, t);
                   }});
  paths.push_back({"ceres_planes_first", false,
                   [](const planarkit::BAScene& s, int t) {
                     CeresSetup setup;
                     setup.poses_first = false;
                     return RunCeres(s, setup, t);
                   },
                   5000});
  paths.push_back({"ceres_tangent", false, [](const planarkit::BAScene& s, int t) {
                     CeresSetup setup;
                     setup.layout = BlockLayout::kTangentPerObservation;
                     return RunCeres(s, setup, t);
                   }});
  paths.push_back({"ceres_per_pose", false,
                   [](const planarkit::BAScene& s, int t) {
                     CeresSetup setup;
                     setup.layout = BlockLayout::kPerPose;
                     return RunCeres(s, setup, t);
                   },
                   10000});
  paths.push_back({"graph_dense_schur", false,
                   [](const planarkit::BAScene& s, int t) { return RunGraph(s, ceres::DENSE_SCHUR, t); }});
  using Form = planarkit::PosePlaneProblem::PlaneForm;
  using Loss = planarkit::SchurSolverOptions::Loss;
  using Linear = planarkit::SchurLinearSolver;
  paths.push_back({"schur", true, [](const planarkit::BAScene& s, int t) { return RunSchur(s, t, true); }});
  paths.push_back({"schur_reuse", true, [](const planarkit::BAScene& s, int t) { return RunSchurReusingSetup(s, t); }});
  paths.push_back({"schur_dense", false, [](const planarkit::BAScene& s, int t) {
                     return RunSchur(s, t, true, {Form::kClosestPoint, Loss::kNone, Linear::kDense});
                   }});
  paths.push_back({"schur_sparse", false, [](const planarkit::BAScene& s, int t) {
                     return RunSchur(s, t, true, {Form::kClosestPoint, Loss::kNone, Linear::kSparse});
                   }});
  paths.push_back({"schur_portable", false, [](const planarkit::BAScene& s, int t) { return RunSchur(s, t, false); }});
  paths.push_back({"schur_hesse", false, [](const planarkit::BAScene& s, int t) {
                     return RunSchur(s, t, true, {Form::kHesse, Loss::kNone});
                   }});
  paths.push_back({"schur_quat", false, [](const planarkit::BAScene& s, int t) {
                     return RunSchur(s, t, true, {Form::kQuaternion, Loss::kNone});
                   }});
  paths.push_back({"schur_huber", false, [](const planarkit::BAScene& s, int t) {
                     return RunSchur(s, t, true, {Form::kClosestPoint, Loss::kHuber});
                   }});
  return paths;
}

// Runs per path for a scene of this many observations when --runs is not given.
int DefaultRuns(std::size_t observations) {
  if (observations <= 100) {
    return 101;
  }
  if (observations <= 1000) {
    return 21;
  }
  if (observations <= 10000) {
    return 9;
  }
  return 5;
}

struct Settings {
  std::vector<std::string> scene_files;
  std::vector<int> threads{1};
  std::vector<std::string> paths;  // empty: all
  int runs = 0;                    // 0: by scene size
  bool alternate = false;          // a scene's paths in turn, one run each, round after round
  bool baseline = true;            // the plain Ceres set-up runs even when --paths leaves it out
};

std::vector<int> ParseThreads(const std::string& list) {
  std::vector<int> threads;
  std::stringstream stream(list);
  std::string item;
  const int max_threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  while (std::getline(stream, item, ',')) {
    const int t = item == "max" ? max_threads : std::atoi(item.c_str());
    if (t >= 1 && std::find(threads.begin(), threads.end(), t) == threads.end()) {
      threads.push_back(t);
    }
  }
  if (std::find(threads.begin(), threads.end(), 1) == threads.end()) {
    threads.insert(threads.begin(), 1);
  }
  return threads;
}

std::vector<std::string> ParseList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) {
      items.push_back(item);
    }
  }
  return items;
}

// Takes this program's own arguments out of argv (Google Benchmark has already taken its flags).
Settings ParseSettings(int argc, char** argv) {
  Settings settings;
  settings.threads = ParseThreads("1,4,max");
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.rfind("--runs=", 0) == 0) {
      settings.runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--threads=", 0) == 0) {
      settings.threads = ParseThreads(arg.substr(10));
    } else if (arg.rfind("--paths=", 0) == 0) {
      settings.paths = ParseList(arg.substr(8));
    } else if (arg == "--alternate") {
      settings.alternate = true;
    } else if (arg == "--no-baseline") {
      settings.baseline = false;
    } else if (arg.rfind("--", 0) == 0) {
      std::cerr << "solver_paths_bench: unknown option " << arg << '\n';
      std::exit(2);
    } else {
      settings.scene_files.push_back(arg);
    }
  }
  if (settings.scene_files.empty()) {
    for (const char* name : {"scene_5x2.txt", "scene_50x10.txt", "scene_200x20.txt", "scene_1000x50.txt",
                             "scene_pv_2000x200.txt", "scene_pv_5000x1000.txt", "scene_pv_200x2000.txt"}) {
      settings.scene_files.push_back(std::string(PLANARKIT_BENCH_SCENES_DIR) + "/" + name);
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Settings settings = ParseSettings(argc, argv);

  std::vector<NamedScene> scenes;
  for (const std::string& file : settings.scene_files) {
    NamedScene named;
    named.name = std::filesystem::path(file).stem().string();
    std::string error;
    if (!planarkit::LoadBAScene(file, &named.scene, &error)) {
      std::cerr << "solver_paths_bench: " << error << '\n';
      return 1;
    }
    scenes.push_back(std::move(named));
  }

  std::vector<std::unique_ptr<PathRow>> rows;
  const std::vector<PathSpec> paths = AllPaths();
  for (const NamedScene& named : scenes) {
    const int runs = settings.runs > 0 ? settings.runs : DefaultRuns(named.scene.observations.size());
    // The rows of this scene, each with the path it runs.
    std::vector<std::pair<PathRow*, std::function<RunResult(const planarkit::BAScene&, int)>>> scene_rows;
    for (const PathSpec& path : paths) {
      const bool asked_for = std::find(settings.paths.begin(), settings.paths.end(), path.name) != settings.paths.end();
      const bool baseline = path.name == kBaselinePath && settings.baseline;
      if (!settings.paths.empty() && !baseline && !asked_for) {
        continue;
      }
      if (!asked_for && named.scene.observations.size() > path.default_max_observations) {
        continue;
      }
      for (const int threads : settings.threads) {
        if (threads > 1 && !path.threaded) {
          continue;
        }
        rows.push_back(std::make_unique<PathRow>());
        PathRow* row = rows.back().get();
        row->scene = named.name;
        row->path = path.name;
        row->threads = threads;
        scene_rows.emplace_back(row, path.run);
      }
    }
    const int rounds = settings.alternate ? runs : 1;
    const int runs_each = settings.alternate ? 1 : runs;
    for (int round = 0; round < rounds; ++round) {
      for (const auto& [row, run] : scene_rows) {
        const planarkit::BAScene* scene = &named.scene;
        const int threads = row->threads;
        std::string name = named.name + "/" + row->path + "/threads:" + std::to_string(threads);
        if (settings.alternate) {
          name += "/round:" + std::to_string(round);
        }
        benchmark::RegisterBenchmark(name.c_str(),
                                     [row = row, scene, run = run, threads](benchmark::State& state) {
                                       for (auto _ : state) {
                                         const RunResult result = run(*scene, threads);
                                         state.SetIterationTime(result.solve_ms * 1e-3);
                                         row->runs.push_back(result);
                                       }
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runs_each);
      }
    }
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  solver_paths::PrintTable(rows, kBaselinePath);
  return 0;
}
