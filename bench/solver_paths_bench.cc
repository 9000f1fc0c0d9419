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

namespace {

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

// One timed run: construction and solve in milliseconds, the final cost (½ Σ |r|²), iterations run.
struct RunResult {
  double construct_ms = 0.0;
  double solve_ms = 0.0;
  double final_cost = 0.0;
  int iterations = 0;
  bool has_timings = false;  // the fast solver's own breakdown of the solve
  planarkit::SchurSolveTimings timings;
  // The fast solver's side, the flops of a step's elimination products and the steps tried.
  planarkit::SchurEliminationSide side = planarkit::SchurEliminationSide::kPoses;
  double elimination_flops = 0.0;
  int steps = 0;
  RunResult* first_solve = nullptr;  // schur_reuse: its solver's first solve, which its row leaves out
};

struct PathRow {
  std::string scene;
  std::string path;
  int threads = 1;
  std::vector<RunResult> runs;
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

double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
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

// The fast solver's elimination products: their flops a step (solver_paths_arithmetic.h), the rate over
// the median eliminate time and its share of this core's fused multiply-add peak, measured here.
void PrintArithmetic(const std::vector<std::unique_ptr<PathRow>>& rows) {
  const solver_paths::FmaPeak peak = solver_paths::MeasureFmaPeak();
  std::printf("\nfast solver arithmetic (peak of one core, %s fused multiply-adds: %.1f GFLOP/s):\n", peak.vectors.c_str(),
              peak.gflops);
  std::printf("%-20s %-16s %7s %7s %14s %13s %10s %8s\n", "scene", "path", "threads", "side", "elim Mflop/step",
              "eliminate ms", "GFLOP/s", "of peak");
  for (const auto& row : rows) {
    if (row->runs.empty() || !row->runs.front().has_timings) {
      continue;
    }
    std::vector<double> eliminate_ms;
    for (const RunResult& run : row->runs) {
      eliminate_ms.push_back(1e3 * run.timings.eliminate);
    }
    const RunResult& first = row->runs.front();
    const double ms = Median(eliminate_ms);
    const double gflops = ms > 0.0 ? first.elimination_flops * first.steps / (ms * 1e6) : 0.0;
    std::printf("%-20s %-16s %7d %7s %14.2f %13.4f %10.2f %7.0f%%\n", row->scene.c_str(), row->path.c_str(), row->threads,
                planarkit::EliminationSideName(first.side), first.elimination_flops / 1e6, ms, gflops,
                peak.gflops > 0.0 ? 100.0 * gflops / (peak.gflops * row->threads) : 0.0);
  }
}

// Where the fast solver's time goes: the median over the runs of each part, in ms and in % of the solve.
void PrintProfile(const std::vector<std::unique_ptr<PathRow>>& rows) {
  struct Part {
    const char* name;
    double planarkit::SchurSolveTimings::*field;
  };
  const Part parts[] = {{"setup", &planarkit::SchurSolveTimings::setup},
                        {"linearize", &planarkit::SchurSolveTimings::linearize},
                        {"cost", &planarkit::SchurSolveTimings::evaluate_cost},
                        {"eliminate", &planarkit::SchurSolveTimings::eliminate},
                        {"factor", &planarkit::SchurSolveTimings::factor},
                        {"back-sub", &planarkit::SchurSolveTimings::back_substitute},
                        {"update", &planarkit::SchurSolveTimings::update}};
  std::printf("\nfast solver profile (median ms, %% of solve):\n%-20s %-16s %7s", "scene", "path", "threads");
  for (const Part& part : parts) {
    std::printf(" %16s", part.name);
  }
  std::printf("\n");
  for (const auto& row : rows) {
    if (row->runs.empty() || !row->runs.front().has_timings) {
      continue;
    }
    std::vector<double> solve;
    for (const RunResult& run : row->runs) {
      solve.push_back(run.solve_ms);
    }
    const double solve_ms = Median(solve);
    std::printf("%-20s %-16s %7d", row->scene.c_str(), row->path.c_str(), row->threads);
    for (const Part& part : parts) {
      std::vector<double> ms;
      for (const RunResult& run : row->runs) {
        ms.push_back(1e3 * (run.timings.*part.field));
      }
      const double median = Median(ms);
      std::printf(" %9.4f (%3.0f%%)", median, 100.0 * median / solve_ms);
    }
    std::printf("\n");
  }
}

// The reusing path's first solve (one run, its set-up included) beside the median of its later ones.
void PrintSetupReuse(const std::vector<std::unique_ptr<PathRow>>& rows) {
  if (std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row->path == "schur_reuse"; })) {
    return;
  }
  std::printf("\nset-up reuse (schur_reuse: its solver's first solve, then the median of the later ones):\n"
              "%-20s %7s %14s %14s %14s %14s\n", "scene", "threads", "first ms", "first setup ms", "later ms", "later setup ms");
  for (const auto& row : rows) {
    if (row->runs.empty() || row->runs.front().first_solve == nullptr) {
      continue;
    }
    std::vector<double> solve_ms;
    std::vector<double> setup_ms;
    for (const RunResult& run : row->runs) {
      solve_ms.push_back(run.solve_ms);
      setup_ms.push_back(1e3 * run.timings.setup);
    }
    const RunResult& first = *row->runs.front().first_solve;
    std::printf("%-20s %7d %14.4f %14.4f %14.4f %14.4f\n", row->scene.c_str(), row->threads, first.solve_ms,
                1e3 * first.timings.setup, Median(solve_ms), Median(setup_ms));
  }
}

void PrintTable(const std::vector<std::unique_ptr<PathRow>>& rows) {
  std::map<std::string, double> baseline_ms;
  std::map<std::string, double> baseline_cost;
  for (const auto& row : rows) {
    if (row->path == kBaselinePath && row->threads == 1 && !row->runs.empty()) {
      std::vector<double> ms;
      for (const RunResult& run : row->runs) {
        ms.push_back(run.solve_ms);
      }
      baseline_ms[row->scene] = Median(ms);
      baseline_cost[row->scene] = row->runs.front().final_cost;
    }
  }
  std::printf("\n%-20s %-22s %7s %5s %11s %11s %6s %13s %10s %9s\n", "scene", "path", "threads", "runs", "build ms",
              "solve ms", "iters", "final cost", "cost diff", "speed-up");
  for (const auto& row : rows) {
    if (row->runs.empty()) {
      continue;
    }
    std::vector<double> construct;
    std::vector<double> solve;
    for (const RunResult& run : row->runs) {
      construct.push_back(run.construct_ms);
      solve.push_back(run.solve_ms);
    }
    const double solve_ms = Median(solve);
    const double cost = row->runs.front().final_cost;
    std::string cost_diff = "-";
    std::string speed_up = "-";
    if (baseline_ms.count(row->scene) != 0) {
      const double reference = baseline_cost[row->scene];
      char text[32];
      if (reference < 1e-20 && cost < 1e-20) {
        std::snprintf(text, sizeof text, "both<1e-20");
      } else {
        std::snprintf(text, sizeof text, "%.1e", std::fabs(cost - reference) / std::max(reference, cost));
      }
      cost_diff = text;
      std::snprintf(text, sizeof text, "%.2fx", baseline_ms[row->scene] / solve_ms);
      speed_up = text;
    }
    std::printf("%-20s %-22s %7d %5zu %11.4f %11.4f %6d %13.6e %10s %9s\n", row->scene.c_str(), row->path.c_str(),
                row->threads, row->runs.size(), Median(construct), solve_ms, row->runs.front().iterations, cost,
                cost_diff.c_str(), speed_up.c_str());
  }
  std::printf("threads available: %u; cost is ½Σ|r|²; speed-up = plain Ceres (1 thread) ms / path ms\n",
              std::thread::hardware_concurrency());
  PrintSetupReuse(rows);
  PrintProfile(rows);
  PrintArithmetic(rows);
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
  PrintTable(rows);
  return 0;
}
