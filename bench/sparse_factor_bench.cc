// The sparse factorisations of the reduced plane system side by side: CHOLMOD's supernodal Cholesky and
// Eigen's SimplicialLLT (both AMD ordered), and the dense Cholesky, on one linearization of each scene.
//
//   sparse_factor_bench [scene files...] [--rounds=N]
//
// Without scene files it loads the scenes of PLANARKIT_BENCH_SCENES_DIR. Each round times one elimination
// plus factorisation and solve (Eliminate + SolveReduced, the part of a step that differs) for every
// system in turn, so the systems alternate; the table gives the median over the rounds, the predicted
// factor flops and the ratios to the fastest. One thread.
#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"
#include "planarkit/internal/closest_point_model.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/schur_elimination.h"
#include "planarkit/internal/sparse_schur_system.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pi = planarkit::internal;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// One linearization of a scene at its initial point, with the damping of the first step.
struct Linearized {
  pi::ProblemStructure structure;
  pi::ClosestPointModel model;
  pi::PosePlaneEvaluator evaluator;
  pi::PosePlaneStep step;

  explicit Linearized(const planarkit::PosePlaneProblem& problem) {
    pi::BuildProblemStructure(problem, 1, structure);
    model.Reset(structure);
    evaluator.Reset(problem, structure, model, nullptr, step);
    evaluator.Linearize();
  }
};

struct Contender {
  std::string name;
  pi::PoseEliminationSystem* system = nullptr;
  double flops = 0.0;
  std::vector<double> ms;
  std::vector<double> eliminate_ms;
};

void RunScene(const std::string& name, const planarkit::BAScene& scene, int rounds, bool with_dense) {
  const planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  Linearized lin(problem);
  const pi::NormalBlocks& blocks = lin.evaluator.blocks();
  pi::SparseSchurSystem cholmod;
  pi::SparseSchurSystem eigen;
  pi::SparseSchurSystem small;
  pi::DenseSchurSystem dense;
  cholmod.Reset(lin.structure, blocks, lin.model, nullptr, true, pi::SparseCholeskyKind::kCholmodSupernodal, 1);
  eigen.Reset(lin.structure, blocks, lin.model, nullptr, true, pi::SparseCholeskyKind::kEigenSimplicial, 1);
  small.Reset(lin.structure, blocks, lin.model, nullptr, true, pi::SparseCholeskyKind::kSmallSupernodal, 1);
  std::vector<Contender> contenders{{"cholmod_supernodal", &cholmod, cholmod.PredictedFactorFlops(), {}, {}},
                                    {"eigen_simplicial_llt", &eigen, eigen.PredictedFactorFlops(), {}, {}},
                                    {"small_supernodal", &small, small.PredictedFactorFlops(), {}, {}}};
  const double size = 3.0 * lin.structure.num_free_planes;
  if (with_dense) {
    dense.Reset(lin.structure, blocks, lin.model, nullptr, true);
    contenders.push_back({"dense_llt", &dense, size * size * size / 3.0, {}, {}});
  }
  for (Contender& c : contenders) {
    c.system->ComputeJacobiScaling(true);
    c.system->ComputeDamping(1e4, 1e-6, 1e32);
  }
  for (int r = 0; r < rounds; ++r) {
    for (Contender& c : contenders) {
      const Clock::time_point start = Clock::now();
      bool ok = c.system->Eliminate();
      const Clock::time_point eliminated = Clock::now();
      ok = ok && c.system->SolveReduced();
      c.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      c.eliminate_ms.push_back(std::chrono::duration<double, std::milli>(eliminated - start).count());
      if (!ok) {
        std::printf("%s: %s failed\n", name.c_str(), c.name.c_str());
      }
    }
  }
  double best = 1e300;
  for (const Contender& c : contenders) {
    best = std::min(best, Median(c.ms));
  }
  const double blocks_lower = static_cast<double>(pi::CountReducedPlaneBlocks(lin.structure));
  const double planes = lin.structure.num_free_planes;
  std::printf("%-22s P=%-5d blocks=%.0f density=%.4f nnz=%lld nnz(L)=%.0f flops/nnz(L)=%.1f\n", name.c_str(),
              lin.structure.num_free_planes, blocks_lower, blocks_lower / (0.5 * planes * (planes + 1.0)),
              static_cast<long long>(cholmod.num_nonzeros()), cholmod.PredictedFactorNonzeros(),
              cholmod.PredictedFactorFlops() / cholmod.PredictedFactorNonzeros());
  for (const Contender& c : contenders) {
    const double median = Median(c.ms);
    std::printf("  %-22s %10.3f ms (eliminate %9.3f)  %5.2fx  predicted %.3e flops\n", c.name.c_str(), median,
                Median(c.eliminate_ms), median / best, c.flops);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  std::vector<std::string> files;
  for (int a = 1; a < argc; ++a) {
    if (std::strncmp(argv[a], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[a] + 9));
    } else {
      files.emplace_back(argv[a]);
    }
  }
  if (files.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(PLANARKIT_BENCH_SCENES_DIR)) {
      files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
  }
  for (const std::string& file : files) {
    planarkit::BAScene scene;
    std::string error;
    if (!planarkit::LoadBAScene(file, &scene, &error)) {
      std::fprintf(stderr, "sparse_factor_bench: %s\n", error.c_str());
      return 1;
    }
    RunScene(std::filesystem::path(file).stem().string(), scene, rounds, true);
  }
  return 0;
}
