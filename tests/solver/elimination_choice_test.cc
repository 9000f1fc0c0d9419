// The side and factorisation choice (elimination_choice.h) on small structures whose costs follow by hand
// from the rules of schur_plane_solver.h, with a stand-in for the sparse analysis that records which sides
// it was asked for.
#include "planarkit/internal/elimination_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/internal/problem_structure.h"
#include "planarkit/schur_plane_solver.h"

namespace {

namespace pi = planarkit::internal;
using planarkit::SchurEliminationSide;
using planarkit::SchurLinearSolver;

// A problem of free poses and free planes with one observation per (pose, plane) pair listed.
planarkit::PosePlaneProblem Observing(int num_poses, int num_planes, const std::vector<std::pair<int, int>>& seen) {
  planarkit::PosePlaneProblem problem;
  for (int i = 0; i < num_poses; ++i) {
    problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1 * i, 0.0, 0.0));
  }
  for (int k = 0; k < num_planes; ++k) {
    problem.AddPlane(Eigen::Vector3d(0.0, 0.0, 2.0 + 0.01 * k));
  }
  for (const auto& [pose, plane] : seen) {
    problem.AddObservation(pose, plane, Eigen::Vector3d(0.0, 0.0, 2.0));
  }
  return problem;
}

// Every one of `num_poses` poses sees every one of `num_planes` planes.
planarkit::PosePlaneProblem AllSeeAll(int num_poses, int num_planes) {
  std::vector<std::pair<int, int>> seen;
  for (int i = 0; i < num_poses; ++i) {
    for (int k = 0; k < num_planes; ++k) {
      seen.emplace_back(i, k);
    }
  }
  return Observing(num_poses, num_planes, seen);
}

// A chain: pose i sees planes i and i + 1, so the reduced plane pattern is tridiagonal in blocks.
planarkit::PosePlaneProblem Chain(int num_poses) {
  std::vector<std::pair<int, int>> seen;
  for (int i = 0; i < num_poses; ++i) {
    seen.emplace_back(i, i);
    seen.emplace_back(i, i + 1);
  }
  return Observing(num_poses, num_poses + 1, seen);
}

struct ChoiceCase {
  std::string name;
  planarkit::PosePlaneProblem problem;
  SchurEliminationSide requested_side;
  SchurLinearSolver requested_solver;
  std::optional<double> analysed_flops;  // what the stand-in analysis reports (nothing: it fails)
  std::optional<pi::EliminationChoice> expected;
  std::vector<SchurEliminationSide> expected_analyses;
};

std::vector<ChoiceCase> ChoiceCases() {
  using Side = SchurEliminationSide;
  using Solver = SchurLinearSolver;
  return {
      // Poses eliminated: 2·27·200² = 2.16e6 to build; planes eliminated: 200·54·2² + 12³/3 = 43 776 in all,
      // below the other side's build alone, so the planes without any analysis; 12 unknowns are dense.
      {"two_cameras_many_planes",
       AllSeeAll(2, 200),
       Side::kAutomatic,
       Solver::kAutomatic,
       1.0,
       pi::EliminationChoice{Side::kPlanes, Solver::kDense},
       {}},
      // Poses eliminated: 100·27·3² + 9³/3 = 24 543; planes eliminated: 3·54·100² = 1.62e6 to build.
      {"many_cameras_three_planes",
       AllSeeAll(100, 3),
       Side::kAutomatic,
       Solver::kAutomatic,
       1.0,
       pi::EliminationChoice{Side::kPoses, Solver::kDense},
       {}},
      // Near the crossover, every camera seeing every plane, both systems dense (costs in full, no
      // analysis). 10 × 15: poses 10·27·15² + 45³/3 = 91 125 against planes 15·54·10² + 60³/3 = 153 000
      // (with the two build constants swapped the planes would win, 112 500 against 151 875).
      {"crossover_poses",
       AllSeeAll(10, 15),
       Side::kAutomatic,
       Solver::kAutomatic,
       1.0,
       pi::EliminationChoice{Side::kPoses, Solver::kDense},
       {}},
      // 5 × 11: poses 5·27·11² + 33³/3 = 28 314 against planes 11·54·5² + 30³/3 = 23 850.
      {"crossover_planes",
       AllSeeAll(5, 11),
       Side::kAutomatic,
       Solver::kAutomatic,
       1.0,
       pi::EliminationChoice{Side::kPlanes, Solver::kDense},
       {}},
      // 5 × 10: 13 500 + 9 000 on both sides, a tie: the poses.
      {"crossover_tie",
       AllSeeAll(5, 10),
       Side::kAutomatic,
       Solver::kAutomatic,
       1.0,
       pi::EliminationChoice{Side::kPoses, Solver::kDense},
       {}},
      // An explicit dense factorisation is never analysed.
      {"explicit_dense",
       Chain(200),
       Side::kPoses,
       Solver::kDense,
       1.0,
       pi::EliminationChoice{Side::kPoses, Solver::kDense},
       {}},
      // 2 poses seeing 101 planes: 303 unknowns, above the dense-always size, but every block of the
      // pattern is non-zero (density 1): dense without analysis.
      {"dense_pattern",
       AllSeeAll(2, 101),
       Side::kPoses,
       Solver::kAutomatic,
       1.0,
       pi::EliminationChoice{Side::kPoses, Solver::kDense},
       {}},
      // The chain's 603 plane unknowns (density 401 / 20 301): analysed; 10·1e5 flops is below 603³/3.
      {"sparse_by_work",
       Chain(200),
       Side::kPoses,
       Solver::kAutomatic,
       1e5,
       pi::EliminationChoice{Side::kPoses, Solver::kSparse},
       {Side::kPoses}},
      // 10·1e7 flops is above 603³/3 = 7.3e7: dense after all.
      {"dense_by_work",
       Chain(200),
       Side::kPoses,
       Solver::kAutomatic,
       1e7,
       pi::EliminationChoice{Side::kPoses, Solver::kDense},
       {Side::kPoses}},
      // An explicit sparse factorisation is analysed whatever its size.
      {"explicit_sparse_planes",
       AllSeeAll(2, 3),
       Side::kPlanes,
       Solver::kSparse,
       1.0,
       pi::EliminationChoice{Side::kPlanes, Solver::kSparse},
       {Side::kPlanes}},
      // A failed analysis fails the choice.
      {"analysis_fails", Chain(200), Side::kPoses, Solver::kSparse, std::nullopt, std::nullopt, {Side::kPoses}},
  };
}

class EliminationChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(EliminationChoiceTest, FollowsTheCostRules) {
  const ChoiceCase& c = GetParam();
  pi::ProblemStructure structure;
  pi::BuildProblemStructure(c.problem, 1, structure);
  std::vector<SchurEliminationSide> analyses;
  const pi::SparseAnalysis analyse = [&](SchurEliminationSide side) {
    analyses.push_back(side);
    return c.analysed_flops;
  };
  const std::optional<pi::EliminationChoice> choice =
      pi::ChooseElimination(structure, c.requested_side, c.requested_solver, analyse);
  ASSERT_EQ(choice.has_value(), c.expected.has_value());
  if (choice) {
    EXPECT_EQ(choice->side, c.expected->side);
    EXPECT_EQ(choice->linear_solver, c.expected->linear_solver);
  }
  EXPECT_EQ(analyses, c.expected_analyses);
}

INSTANTIATE_TEST_SUITE_P(Cases, EliminationChoiceTest, testing::ValuesIn(ChoiceCases()),
                         [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// The build estimates on the chain: every pose sees 2 planes (27·2² each); the end planes are seen by 1
// pose, the others by 2 (54·1² and 54·2²).
TEST(EstimateBuildFlops, CountsEachSidesProducts) {
  pi::ProblemStructure structure;
  pi::BuildProblemStructure(Chain(10), 1, structure);
  const pi::BuildFlops flops = pi::EstimateBuildFlops(structure);
  EXPECT_DOUBLE_EQ(flops.poses_eliminated, 10 * 27.0 * 4.0);
  EXPECT_DOUBLE_EQ(flops.planes_eliminated, 2 * 54.0 * 1.0 + 9 * 54.0 * 4.0);
}

}  // namespace
