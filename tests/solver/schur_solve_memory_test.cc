// The fast solve's memory estimate against the sizes of its reduced systems, worked out by hand from the
// rules of schur_solve_memory.h on small patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planarkit/schur_solve_memory.h"

namespace {

using planarkit::ReducedSystemMemory;
using planarkit::SchurEliminationSide;
using planarkit::SchurLinearSolver;

struct Pattern {
  std::vector<int> per_pose;
  std::vector<int> per_plane;
};

// Every pose sees every plane.
Pattern AllSeen(int poses, int planes) { return {std::vector<int>(poses, planes), std::vector<int>(planes, poses)}; }

// Pose j sees planes j and j + 1: the planes at both ends are seen once, the others twice.
Pattern Chain(int planes) {
  Pattern pattern{std::vector<int>(planes - 1, 2), std::vector<int>(planes, 2)};
  pattern.per_plane.front() = pattern.per_plane.back() = 1;
  return pattern;
}

struct MemoryCase {
  std::string name;
  Pattern pattern;
  SchurEliminationSide side;
  SchurLinearSolver storage;
  int threads;
  // Expected:
  SchurEliminationSide estimated_side;
  SchurLinearSolver estimated_storage;
  double block_pairs;
  double bytes;
};

class SchurSolveMemoryTest : public testing::TestWithParam<MemoryCase> {};

TEST_P(SchurSolveMemoryTest, MatchesTheReducedSystemWorkedOutByHand) {
  const MemoryCase& c = GetParam();
  const ReducedSystemMemory memory = planarkit::EstimateReducedSystemMemory(c.pattern.per_pose, c.pattern.per_plane,
                                                                            c.side, c.storage, c.threads);
  EXPECT_EQ(memory.side, c.estimated_side);
  EXPECT_EQ(memory.storage, c.estimated_storage);
  EXPECT_DOUBLE_EQ(memory.block_size, c.estimated_side == SchurEliminationSide::kPoses ? 3.0 : 6.0);
  EXPECT_DOUBLE_EQ(memory.blocks, static_cast<double>(c.estimated_side == SchurEliminationSide::kPoses
                                                          ? c.pattern.per_plane.size()
                                                          : c.pattern.per_pose.size()));
  EXPECT_DOUBLE_EQ(memory.block_pairs, c.block_pairs);
  EXPECT_DOUBLE_EQ(memory.bytes, c.bytes);
}

constexpr auto kAuto = SchurEliminationSide::kAutomatic;
constexpr auto kPoses = SchurEliminationSide::kPoses;
constexpr auto kPlanes = SchurEliminationSide::kPlanes;
constexpr auto kAnyStorage = SchurLinearSolver::kAutomatic;
constexpr auto kDense = SchurLinearSolver::kDense;
constexpr auto kSparse = SchurLinearSolver::kSparse;

INSTANTIATE_TEST_SUITE_P(
    Patterns, SchurSolveMemoryTest,
    testing::Values(
        // 10 poses, 5 planes, all seen. Poses eliminated: build 27·10·5² = 6750 plus the dense factor
        // 15³/3 = 1125, below the planes' build 54·5·10² = 27000: the poses go at once, leaving 15 ≤ 300
        // unknowns over the planes, dense: 2·15² doubles. Pairs: 10 poses of 5 planes, 15 each, capped at
        // the 5·6/2 = 15 of the lower triangle.
        MemoryCase{"AllSeenPosesEliminatedAtOnce", AllSeen(10, 5), kAuto, kAnyStorage, 1, kPoses, kDense, 15,
                   2 * 8.0 * 15 * 15},
        // The same with 4 threads inside the solve: their four shares and the sum, 5 copies.
        MemoryCase{"ThreadsAddTheirShares", AllSeen(10, 5), kAuto, kAnyStorage, 4, kPoses, kDense, 15,
                   5 * 8.0 * 15 * 15},
        // The planes eliminated on request: 60 unknowns over the poses, dense; pairs 5 planes of 10 poses,
        // 55 each, capped at 10·11/2 = 55.
        MemoryCase{"PlanesEliminatedOnRequest", AllSeen(10, 5), kPlanes, kAnyStorage, 1, kPlanes, kDense, 55,
                   2 * 8.0 * 60 * 60},
        // Sparse on request over the planes: 15 blocks of 3 × 3 doubles, twice.
        MemoryCase{"SparseOnRequest", AllSeen(10, 5), kPoses, kSparse, 1, kPoses, kSparse, 15, 2 * 8.0 * 9 * 15},
        // 2 poses seeing 1000 planes: the planes' build 54·1000·2² = 216000 plus 12³/3 = 576 is below the
        // poses' build 27·2·1000² = 5.4·10⁷, so the planes go at once, leaving 12 unknowns, dense.
        // Pairs: 1000 planes of 2 poses, 3 each, capped at 2·3/2 = 3.
        MemoryCase{"FewPosesManyPlanesPlanesEliminatedAtOnce", AllSeen(2, 1000), kAuto, kAnyStorage, 1, kPlanes,
                   kDense, 3, 2 * 8.0 * 12 * 12},
        // 199 poses along 200 planes, pose j seeing planes j and j + 1. Poses eliminated: 27·199·2² =
        // 21492 plus 600³/3 = 7.2·10⁷; planes: 54·(2·1² + 198·2²) = 42876 plus 1194³/3 = 5.7·10⁸: neither
        // decides at once. Over the planes: 600 > 300 unknowns, at most 199·3 = 597 pairs, below 0.3 of
        // 200·201/2 = 20100, sparse: 2·9·597 doubles. Over the poses: 2 + 198·3 = 596 pairs of 36 doubles,
        // also sparse and larger, so the planes are kept.
        MemoryCase{"ChainSparseOverThePlanes", Chain(200), kAuto, kAnyStorage, 1, kPoses, kSparse, 597,
                   2 * 8.0 * 9 * 597},
        MemoryCase{"ChainOverThePosesOnRequest", Chain(200), kPlanes, kAnyStorage, 1, kPlanes, kSparse, 596,
                   2 * 8.0 * 36 * 596},
        // The chain held dense on request: 600² doubles over the planes, twice.
        MemoryCase{"ChainDenseOnRequest", Chain(200), kPoses, kDense, 1, kPoses, kDense, 597,
                   2 * 8.0 * 600 * 600}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

TEST(SchurSolveMemory, AProblemCountsItsObservationsAndTheSolveOptions) {
  // 10 poses and 5 planes, all seen: 50 observations of 1 KiB beside the reduced system.
  planarkit::PosePlaneProblem problem;
  for (int i = 0; i < 10; ++i) problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1 * i, 0.0, 0.0));
  for (int k = 0; k < 5; ++k) problem.AddPlane(Eigen::Vector3d(0.0, 0.0, 2.0 + k));
  for (int k = 0; k < 5; ++k) {
    for (int i = 0; i < 10; ++i) problem.AddObservation(i, k, Eigen::Vector3d(0.0, 0.0, 2.0 + k));
  }
  planarkit::SchurSolverOptions options;
  const planarkit::FastSolveMemory automatic = planarkit::EstimateFastSolveMemory(problem, options);
  EXPECT_EQ(automatic.reduced_system.side, kPoses);
  EXPECT_DOUBLE_EQ(automatic.observation_bytes, 1024.0 * 50);
  EXPECT_DOUBLE_EQ(automatic.bytes, 2 * 8.0 * 15 * 15 + 1024.0 * 50);

  options.elimination_side = kPlanes;
  options.linear_solver = kDense;
  options.num_threads = 3;
  const planarkit::FastSolveMemory requested = planarkit::EstimateFastSolveMemory(problem, options);
  EXPECT_EQ(requested.reduced_system.side, kPlanes);
  EXPECT_DOUBLE_EQ(requested.bytes, 4 * 8.0 * 60 * 60 + 1024.0 * 50);
}

}  // namespace
