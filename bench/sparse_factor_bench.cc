// The sparse factorisations of the reduced systems side by side: CHOLMOD's supernodal Cholesky, Eigen's
// SimplicialLLT and the supernodal Cholesky for narrow supernodes (all AMD ordered), on one linearization
// of each scene: the reduced plane system (poses eliminated, the dense Cholesky too) and the reduced pose
// system (planes eliminated).
//
//   sparse_factor_bench [scene files...] [--rounds=N]
//
// Without scene files it loads the scenes of PLANARKIT_BENCH_SCENES_DIR. Each round times one elimination
// plus factorisation and solve (Eliminate + SolveReduced, the part of a step that differs) for every
// system in turn, so the systems alternate; the table gives the medians over the rounds (of the whole, of
// the elimination and of the factorisation and solve on their own), the predicted factor flops, the
// ratios to the fastest and each step's relative distance from the first one's (the factorisations must
// agree to rounding). One thread.
#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"
#include "planarkit/internal/closest_point_model.h"
#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/dense_schur_system.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_plane_schur_system.h"
#include "planarkit/internal/sparse_schur_system.h"
#include "support/reference_cholesky.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pi = planarkit::internal;
using test_support::MakeReferenceCholesky;
using test_support::ReferenceCholeskyKind;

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

  explicit Linearized(const planarkit::PosePlaneProblem& problem) {
    pi::BuildProblemStructure(problem, 1, structure);
    model.Reset(structure);
    evaluator.Reset(problem, structure, model, nullptr);
    evaluator.Linearize();
  }
};

struct Contender {
  std::string name;
  pi::LinearSystem* system = nullptr;
  double flops = 0.0;
  std::vector<double> ms;
  std::vector<double> eliminate_ms;
  pi::PosePlaneStep step;  // the contender's last step
};

// The largest difference of a contender's step from the first one's, relative to the first's norm.
double StepDifference(const pi::PosePlaneStep& step, const pi::PosePlaneStep& reference) {
  double difference = (step.planes - reference.planes).squaredNorm();
  double norm = reference.planes.squaredNorm();
  for (std::size_t p = 0; p < reference.poses.size(); ++p) {
    difference += (step.poses[p] - reference.poses[p]).squaredNorm();
    norm += reference.poses[p].squaredNorm();
  }
  return std::sqrt(difference / std::max(norm, 1e-300));
}

// Times the contenders round after round, each once a round, then prints their medians, the ratios to the
// fastest and how far each one's step is from the first one's.
void RunContenders(const std::string& name, const Linearized& lin, std::vector<Contender>& contenders, int rounds) {
  const pi::Linearization at = lin.evaluator.linearization();
  for (Contender& c : contenders) {
    c.system->ComputeJacobiScaling(at, true);
    c.system->ComputeDamping(at, 1e4, 1e-6, 1e32);
  }
  for (int r = 0; r < rounds; ++r) {
    for (Contender& c : contenders) {
      const Clock::time_point start = Clock::now();
      bool ok = c.system->Eliminate(at);
      const Clock::time_point eliminated = Clock::now();
      ok = ok && c.system->SolveReduced(c.step);
      c.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      c.eliminate_ms.push_back(std::chrono::duration<double, std::milli>(eliminated - start).count());
      if (!ok) {
        std::printf("%s: %s failed\n", name.c_str(), c.name.c_str());
      }
    }
  }
  double best = 1e300;
  for (Contender& c : contenders) {
    best = std::min(best, Median(c.ms));
    c.system->BackSubstitute(at, c.step);
  }
  for (const Contender& c : contenders) {
    const double median = Median(c.ms);
    std::vector<double> reduced_ms(c.ms.size());
    for (std::size_t r = 0; r < c.ms.size(); ++r) {
      reduced_ms[r] = c.ms[r] - c.eliminate_ms[r];
    }
    std::printf(
        "  %-22s %10.3f ms (eliminate %9.3f, factor+solve %8.3f)  %5.2fx  predicted %.3e flops  "
        "step off by %.1e\n",
        c.name.c_str(), median, Median(c.eliminate_ms), Median(reduced_ms), median / best, c.flops,
        StepDifference(c.step, contenders.front().step));
  }
}

// The reduced plane system (poses eliminated): the sparse factorisations and the dense Cholesky.
void RunPlaneSide(const std::string& name, const Linearized& lin, int rounds) {
  pi::SparseSchurSystem cholmod;
  pi::SparseSchurSystem eigen;
  pi::SparseSchurSystem small;
  pi::DenseSchurSystem dense;
  cholmod.Reset(lin.structure, nullptr, true, MakeReferenceCholesky(ReferenceCholeskyKind::kCholmodSupernodal, 1));
  eigen.Reset(lin.structure, nullptr, true, MakeReferenceCholesky(ReferenceCholeskyKind::kEigenSimplicial, 1));
  small.Reset(lin.structure, nullptr, true, MakeReferenceCholesky(ReferenceCholeskyKind::kSmallSupernodal, 1));
  dense.Reset(lin.structure, nullptr, true);
  const double size = 3.0 * lin.structure.num_free_planes;
  std::vector<Contender> contenders{{"cholmod_supernodal", &cholmod, cholmod.PredictedFactorFlops(), {}, {}, {}},
                                    {"eigen_simplicial_llt", &eigen, eigen.PredictedFactorFlops(), {}, {}, {}},
                                    {"small_supernodal", &small, small.PredictedFactorFlops(), {}, {}, {}},
                                    {"dense_llt", &dense, size * size * size / 3.0, {}, {}, {}}};
  const double blocks_lower = static_cast<double>(pi::CountReducedPlaneBlocks(lin.structure));
  const double planes = lin.structure.num_free_planes;
  std::printf("%-22s P=%-5d blocks=%.0f density=%.4f nnz=%lld nnz(L)=%.0f flops/nnz(L)=%.1f\n", name.c_str(),
              lin.structure.num_free_planes, blocks_lower, blocks_lower / (0.5 * planes * (planes + 1.0)),
              static_cast<long long>(cholmod.num_nonzeros()), cholmod.PredictedFactorNonzeros(),
              cholmod.PredictedFactorFlops() / cholmod.PredictedFactorNonzeros());
  RunContenders(name, lin, contenders, rounds);
}

// The reduced pose system (planes eliminated), the sparse factorisations.
void RunPoseSide(const std::string& name, const Linearized& lin, int rounds) {
  pi::SparsePlaneSchurSystem cholmod;
  pi::SparsePlaneSchurSystem eigen;
  pi::SparsePlaneSchurSystem small;
  const auto reset = [&](pi::SparsePlaneSchurSystem& system, ReferenceCholeskyKind kind) {
    system.Reset(lin.structure, nullptr, true, MakeReferenceCholesky(kind, 1));
  };
  reset(cholmod, ReferenceCholeskyKind::kCholmodSupernodal);
  reset(eigen, ReferenceCholeskyKind::kEigenSimplicial);
  reset(small, ReferenceCholeskyKind::kSmallSupernodal);
  std::vector<Contender> contenders{{"cholmod_supernodal", &cholmod, cholmod.PredictedFactorFlops(), {}, {}, {}},
                                    {"eigen_simplicial_llt", &eigen, eigen.PredictedFactorFlops(), {}, {}, {}},
                                    {"small_supernodal", &small, small.PredictedFactorFlops(), {}, {}, {}}};
  std::printf("%-22s poses side: %d free poses\n", name.c_str(), lin.structure.num_free_poses);
  RunContenders(name, lin, contenders, rounds);
}

void RunScene(const std::string& name, const planarkit::BAScene& scene, int rounds) {
  const planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  const Linearized lin(problem);
  RunPlaneSide(name, lin, rounds);
  // The pose side only where its system is the smaller one (where the solver may pick it): elsewhere its
  // factorisation is many times the plane side's.
  if (6 * lin.structure.num_free_poses <= 3 * lin.structure.num_free_planes) {
    RunPoseSide(name, lin, rounds);
  }
  std::fflush(stdout);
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
    RunScene(std::filesystem::path(file).stem().string(), scene, rounds);
  }
  return 0;
}
