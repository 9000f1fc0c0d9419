// The closest-point model's vectorised linearisation (closest_point_simd.h) gives the scalar code's bits on
// every path this CPU runs: the cost, every pose and plane block and every coupling, over random problems
// whose poses see counts of planes off the multiples of four, with fixed poses and planes, whitened
// observations among the plain ones and planes seen twice by one pose; and the groups it takes are the
// runs of four plain slots it promises.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstring>
#include <string>
#include <vector>

#include "planarkit/internal/closest_point_model.h"
#include "planarkit/internal/closest_point_simd.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/simd_kernels.h"
#include "solver_test_support.h"

namespace {

namespace pi = planarkit::internal;
using pi::SimdPath;
using planarkit::PosePlaneProblem;

std::vector<SimdPath> VectorPaths() {
  std::vector<SimdPath> paths;
  for (const SimdPath path : {SimdPath::kAvx2, SimdPath::kAvx512}) {
    if (pi::SimdPathAvailable(path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

const char* PathName(SimdPath path) {
  switch (path) {
    case SimdPath::kPortable:
      return "portable";
    case SimdPath::kAvx2:
      return "avx2";
    case SimdPath::kAvx512:
      return "avx512";
  }
  return "?";
}

// Bit for bit: a signed zero or a last-place difference counts.
template <typename Derived>
bool SameBits(const Eigen::MatrixBase<Derived>& a, const Eigen::MatrixBase<Derived>& b) {
  const typename Derived::PlainObject plain_a = a;
  const typename Derived::PlainObject plain_b = b;
  return std::memcmp(plain_a.data(), plain_b.data(), sizeof(double) * static_cast<std::size_t>(plain_a.size())) == 0;
}

// One linearisation by the model on a path: the evaluator's blocks and every coupling of a free pair.
struct Linearized {
  double cost = 0.0;
  pi::AlignedVector<planarkit::Matrix6d> U;
  pi::AlignedVector<planarkit::Vector6d> g_p;
  pi::AlignedVector<Eigen::Matrix3d> V;
  pi::AlignedVector<Eigen::Vector3d> g_l;
  pi::AlignedVector<pi::Matrix63d> W;
  double candidate_cost = 0.0;
};

Linearized LinearizeOn(const PosePlaneProblem& problem, SimdPath path) {
  pi::ProblemStructure structure;
  pi::BuildProblemStructure(problem, 1, structure);
  pi::ClosestPointModel model;
  model.SetSimdPath(path);
  model.Reset(structure);
  pi::PosePlaneEvaluator evaluator;
  evaluator.Reset(problem, structure, model, nullptr);
  Linearized result;
  result.cost = evaluator.Linearize();
  result.U = evaluator.blocks().U;
  result.g_p = evaluator.blocks().g_p;
  result.V = evaluator.blocks().V;
  result.g_l = evaluator.blocks().g_l;
  result.candidate_cost = evaluator.CandidateCost();  // the cost alone, at the same point
  for (int p = 0; p < structure.num_free_poses; ++p) {
    const int pose = structure.pose_of_free[static_cast<std::size_t>(p)];
    for (int slot = structure.first_slot(pose); slot < structure.end_slot(pose); ++slot) {
      if (structure.free_plane_of[static_cast<std::size_t>(structure.slot_plane[static_cast<std::size_t>(slot)])] >= 0) {
        result.W.push_back(model.CouplingBlock(p, slot));
      }
    }
  }
  return result;
}

template <typename Blocks>
void ExpectSameBlocks(const Blocks& expected, const Blocks& actual, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t b = 0; b < expected.size(); ++b) {
    EXPECT_TRUE(SameBits(actual[b], expected[b])) << what << " " << b << ":\n" << actual[b] << "\nexpected\n"
                                                  << expected[b];
  }
}

struct ProblemCase {
  const char* name;
  solver_test::RandomSceneSpec recipe;
  int fixed_pose_every;   // every n-th pose fixed (0: none)
  int fixed_plane_every;  // every n-th plane fixed
  int whitened_every;     // every n-th observation whitened
};

PosePlaneProblem MakeCaseProblem(const ProblemCase& c) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(c.recipe);
  PosePlaneProblem problem = solver_test::MakeProblem(scene);
  for (std::size_t i = 0; c.fixed_pose_every > 0 && i < problem.poses.size(); i += c.fixed_pose_every) {
    problem.poses[i].fixed = true;
  }
  for (std::size_t k = 1; c.fixed_plane_every > 0 && k < problem.planes.size(); k += c.fixed_plane_every) {
    problem.planes[k].fixed = true;
  }
  if (c.whitened_every > 0) {
    const std::vector<Eigen::Matrix3d> informations = solver_test::RandomInformations(problem.observations.size(), 7);
    for (std::size_t o = 2; o < problem.observations.size(); o += c.whitened_every) {
      problem.observations[o].whitened = true;
      problem.observations[o].sqrt_information = informations[o].llt().matrixU();
    }
  }
  return problem;
}

TEST(ClosestPointSimdTest, EveryPathGivesTheScalarBits) {
  using solver_test::Recipe;
  const ProblemCase cases[] = {
      {"every camera all planes, 4 of them", Recipe(1, 6, 4, 4, 4, 0.01), 0, 0, 0},
      {"counts 1 to 11", Recipe(2, 20, 14, 1, 11, 0.01), 0, 0, 0},
      {"counts 1 to 11, fixed poses and planes", Recipe(3, 20, 14, 1, 11, 0.01), 3, 4, 0},
      {"every plane fixed but one in four", Recipe(4, 12, 16, 5, 13, 0.01), 0, 1, 0},
      {"whitened among plain", Recipe(5, 15, 12, 3, 12, 0.01), 0, 0, 5},
      {"whitened, fixed poses and planes", Recipe(6, 15, 12, 3, 12, 0.01), 4, 3, 3},
      {"planes seen twice by a pose", Recipe(7, 8, 10, 4, 9, 0.01, 12), 0, 0, 0},
      {"noise-free: residuals of zero", Recipe(8, 10, 9, 5, 9, 0.0), 0, 0, 0},
  };
  const std::vector<SimdPath> paths = VectorPaths();
  if (paths.empty()) {
    GTEST_SKIP() << "this CPU runs no AVX2: only the scalar path runs";
  }
  for (const ProblemCase& c : cases) {
    const PosePlaneProblem problem = MakeCaseProblem(c);
    const Linearized scalar = LinearizeOn(problem, SimdPath::kPortable);
    for (const SimdPath path : paths) {
      const std::string what = std::string(c.name) + ", " + PathName(path);
      const Linearized vector = LinearizeOn(problem, path);
      EXPECT_TRUE(SameBits(Eigen::Matrix<double, 1, 1>(vector.cost), Eigen::Matrix<double, 1, 1>(scalar.cost))) << what;
      EXPECT_TRUE(SameBits(Eigen::Matrix<double, 1, 1>(vector.candidate_cost),
                           Eigen::Matrix<double, 1, 1>(scalar.candidate_cost)))
          << what;
      ExpectSameBlocks(scalar.U, vector.U, what + ": U");
      ExpectSameBlocks(scalar.g_p, vector.g_p, what + ": g_p");
      ExpectSameBlocks(scalar.V, vector.V, what + ": V");
      ExpectSameBlocks(scalar.g_l, vector.g_l, what + ": g_l");
      ExpectSameBlocks(scalar.W, vector.W, what + ": W");
    }
  }
}

// One pose seeing ten planes, the slots given: the kernels (the linearisation and the cost alone) take runs
// of four plain slots and stop before a whitened one or fewer than four.
TEST(ClosestPointSimdTest, TakesWholeRunsOfFourPlainSlots) {
  PosePlaneProblem problem;
  problem.AddPose(Eigen::Quaterniond(0.9, 0.1, -0.2, 0.3).normalized(), Eigen::Vector3d(0.3, -0.2, 0.1));
  for (int k = 0; k < 10; ++k) {
    problem.AddPlane(Eigen::Vector3d(1.0 + 0.1 * k, -2.0, 3.0 + 0.2 * k));
    if (k == 6) {
      problem.AddObservation(0, k, Eigen::Vector3d(1.0, -2.0, 3.0), 2.0 * Eigen::Matrix3d::Identity());
    } else {
      problem.AddObservation(0, k, Eigen::Vector3d(1.0, -2.0, 3.0));
    }
  }
  pi::ProblemStructure structure;
  pi::BuildProblemStructure(problem, 1, structure);
  ASSERT_EQ(structure.num_slots(), 10);
  ASSERT_EQ(structure.slot_whitening[6], 0);
  // The model's prepared plane values, as the kernel reads them.
  std::vector<Eigen::Vector3d> normal;
  std::vector<double> distance;
  std::vector<double> inverse_distance;
  for (const auto& plane : problem.planes) {
    distance.push_back(plane.v_w.norm());
    inverse_distance.push_back(1.0 / distance.back());
    normal.push_back(plane.v_w / distance.back());
  }
  const Eigen::Matrix3d R_cw = problem.poses[0].T_cw.rotationMatrix();
  const Eigen::Vector3d t_cw = problem.poses[0].T_cw.translation();
  const Eigen::Vector3d u = R_cw.transpose() * t_cw;
  pi::AlignedVector<Eigen::Vector4d> coupling(10);
  const pi::PlainPoseView view{&structure, normal.data(), distance.data(), inverse_distance.data(), &R_cw, &t_cw, &u,
                               true, coupling.data()};
  pi::AlignedVector<Eigen::Matrix3d> V(10, Eigen::Matrix3d::Zero());
  pi::AlignedVector<Eigen::Vector3d> g_l(10, Eigen::Vector3d::Zero());
  planarkit::Matrix6d U;
  planarkit::Vector6d g;
  const pi::PoseLinearization out{&U, &g, V.data(), g_l.data()};
  struct Start {
    int slot;
    int next;  // the first slot not done
  };
  // Slots 0–5 plain, 6 whitened, 7–9 plain.
  const Start starts[] = {{0, 4}, {1, 5}, {2, 6}, {3, 3}, {4, 4}, {7, 7}, {9, 9}, {10, 10}};
  for (const SimdPath path : VectorPaths()) {
    for (const Start& start : starts) {
      pi::PlainObservationSums sums;
      double cost = 0.0;
      EXPECT_EQ(pi::LinearizePlainGroups(path, view, start.slot, 10, sums, out, cost), start.next)
          << PathName(path) << " from slot " << start.slot;
      EXPECT_EQ(cost > 0.0, start.next > start.slot) << PathName(path) << " from slot " << start.slot;
      double cost_alone = 0.0;
      EXPECT_EQ(pi::AddPlainGroupCosts(path, view, start.slot, 10, cost_alone), start.next)
          << PathName(path) << " from slot " << start.slot;
      EXPECT_EQ(cost_alone, cost) << PathName(path) << " from slot " << start.slot;
    }
  }
  pi::PlainObservationSums sums;
  double cost = 0.0;
  EXPECT_EQ(pi::LinearizePlainGroups(SimdPath::kPortable, view, 0, 10, sums, out, cost), 0);
  EXPECT_EQ(cost, 0.0);
  // Within the pose's end: one group from slot 0 when it is 5, none when it is 3.
  for (const SimdPath path : VectorPaths()) {
    EXPECT_EQ(pi::LinearizePlainGroups(path, view, 0, 5, sums, out, cost), 4) << PathName(path);
    EXPECT_EQ(pi::LinearizePlainGroups(path, view, 0, 3, sums, out, cost), 0) << PathName(path);
  }
}

}  // namespace
