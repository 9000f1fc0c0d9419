// The marginal covariances of a solved problem on the two paths: the fast path's Schur-structured inverse
// (SchurPlaneSolver::MarginalCovariances) against ceres::Covariance on the library's graph
// (PlaneBAGraph::marginalCovariances, sparse QR), on the shared benchmark scenes solved first.
//
//   build/bench/covariance_bench [--rounds=N] [Google Benchmark flags]
//   build/bench/covariance_bench --peak=solve|covariances SCENE_FILE
//
// The two paths of a scene are registered alternately, N rounds of (fast, Ceres) (default 3), so that a
// machine whose load drifts weighs on both alike; compare the two within a round, by CPU time where the
// machine is shared. With --peak the program loads SCENE_FILE and either solves it on the fast path (10
// iterations, the library's tolerances) or takes the fast path's covariances at its initial estimates,
// once, nothing else: run it under /usr/bin/time -v for the peak memory of each.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_plane_solver.h"

namespace {

// A scene's problem at its solution, as the fast path holds it, and the graph at the same estimates.
struct SolvedScene {
  planarkit::PosePlaneProblem problem;
  std::unique_ptr<planarkit::PlaneBAGraph> graph;
};

std::shared_ptr<SolvedScene> Solve(const std::string& path) {
  planarkit::BAScene scene;
  std::string error;
  if (!planarkit::LoadBAScene(path, &scene, &error)) {
    std::cerr << "covariance_bench: " << error << "\n";
    std::exit(1);
  }
  auto solved = std::make_shared<SolvedScene>();
  solved->problem = planarkit::MakePosePlaneProblem(scene);
  planarkit::SolvePosePlaneProblem(planarkit::SchurSolverOptions(), solved->problem);
  solved->graph = std::make_unique<planarkit::PlaneBAGraph>();
  planarkit::AddBASceneToGraph(scene, *solved->graph);
  const int cameras = static_cast<int>(solved->problem.poses.size());
  for (int j = 0; j < cameras; ++j) {
    solved->graph->poseVertex(j)->setEstimate(solved->problem.poses[static_cast<std::size_t>(j)].T_cw);
  }
  for (std::size_t k = 0; k < solved->problem.planes.size(); ++k) {
    solved->graph->planeVertex(cameras + static_cast<int>(k))->setEstimate(solved->problem.planes[k].v_w);
  }
  return solved;
}

void Fast(benchmark::State& state, const std::shared_ptr<SolvedScene>& solved) {
  planarkit::SchurPlaneSolver solver;
  planarkit::PosePlaneCovariances covariances;
  for (auto _ : state) {
    if (!solver.MarginalCovariances(solved->problem, &covariances)) state.SkipWithError("no covariance");
    benchmark::DoNotOptimize(covariances.poses.data());
  }
}

void Ceres(benchmark::State& state, const std::shared_ptr<SolvedScene>& solved) {
  planarkit::GraphCovariances covariances;
  for (auto _ : state) {
    if (!solved->graph->marginalCovariances(&covariances)) state.SkipWithError("no covariance");
    benchmark::DoNotOptimize(covariances.poses.data());
  }
}

// --peak: one solve or one covariance computation of the scene at `path`; the exit status 1 when it fails.
int RunOnce(const std::string& what, const std::string& path) {
  planarkit::BAScene scene;
  std::string error;
  if (!planarkit::LoadBAScene(path, &scene, &error)) {
    std::cerr << "covariance_bench: " << error << "\n";
    return 1;
  }
  planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  scene = planarkit::BAScene();
  if (what == "solve") {
    const planarkit::SchurSolveSummary summary = planarkit::SolvePosePlaneProblem(planarkit::SchurSolverOptions(), problem);
    std::cout << "solve: " << planarkit::EliminationSideName(summary.elimination_side) << ", final cost "
              << summary.final_cost << "\n";
    return summary.usable ? 0 : 1;
  }
  planarkit::SchurPlaneSolver solver;
  planarkit::PosePlaneCovariances covariances;
  if (!solver.MarginalCovariances(problem, &covariances, &error)) {
    std::cerr << "covariance_bench: " << error << "\n";
    return 1;
  }
  std::cout << "covariances: " << covariances.poses.size() << " poses, " << covariances.planes.size() << " planes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string peak;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::atoi(arg.c_str() + 9);
    } else if (arg.rfind("--peak=", 0) == 0) {
      peak = arg.substr(7);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!peak.empty()) {
    if (args.size() != 2 || (peak != "solve" && peak != "covariances")) {
      std::cerr << "usage: covariance_bench --peak=solve|covariances SCENE_FILE\n";
      return 2;
    }
    return RunOnce(peak, args[1]);
  }
  // scene_5x2 leaves its cameras undetermined (two planes cannot locate a camera; both paths refuse it), and
  // at scene_1000x50 one Ceres evaluation takes over ten seconds.
  for (const char* name : {"scene_50x10", "scene_200x20"}) {
    const std::shared_ptr<SolvedScene> solved = Solve(std::string(PLANARKIT_BENCH_SCENES_DIR) + "/" + name + ".txt");
    for (int round = 0; round < rounds; ++round) {
      const std::string suffix = std::string(name) + "/round:" + std::to_string(round);
      benchmark::RegisterBenchmark(("fast/" + suffix).c_str(), Fast, solved)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("ceres/" + suffix).c_str(), Ceres, solved)->Unit(benchmark::kMillisecond);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
