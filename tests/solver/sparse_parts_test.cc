// The sparse reduced system's parts: the co-visibility pattern counted on a hand-made problem, on both
// sides (the planes' pattern over the poses too), the block pattern's layout against a dense matrix, and both
// sparse Cholesky factorisations against a dense one on a small matrix of a fixed pattern, refactored
// with new values and refusing a matrix that is not positive definite; the sparse Schur system's step
// against the dense one's on the hand-made problem.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "planarkit/internal/block_ordering.h"
#include "planarkit/internal/block_pattern.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/closest_point_model.h"
#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/dense_schur_system.h"
#include "planarkit/internal/plane_elimination.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_cholesky.h"
#include "planarkit/internal/sparse_schur_system.h"
#include "planarkit/schur_plane_solver.h"
#include "support/reference_cholesky.h"

namespace {

using planarkit::PosePlaneProblem;
using planarkit::internal::LowerCompressedColumns;
using test_support::ReferenceCholeskyKind;

// Pose 0 sees planes {0, 1}, pose 1 sees {1, 2}, pose 2 (fixed) sees {0, 3}, pose 3 sees {3} twice; plane 4
// is fixed and seen by pose 0. Free planes 0–3; blocks of the lower triangle: the 4 diagonal ones, (1, 0)
// and (2, 1); pose 2 is fixed, so (3, 0) is not one.
TEST(ReducedPatternTest, CountsCoVisibleFreePlanesOnly) {
  PosePlaneProblem problem;
  for (int i = 0; i < 4; ++i) {
    problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1 * i, 0.0, 0.0), i == 2);
  }
  for (int k = 0; k < 5; ++k) {
    problem.AddPlane(Eigen::Vector3d(1.0 + k, 2.0, 3.0), k == 4);
  }
  const std::vector<std::pair<int, int>> pose_plane{{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 0},
                                                    {2, 3}, {3, 3}, {3, 3}, {0, 4}};
  for (const auto& [pose, plane] : pose_plane) {
    problem.AddObservation(pose, plane, Eigen::Vector3d(0.0, 0.0, 1.0));
  }
  planarkit::internal::ProblemStructure structure;
  planarkit::internal::BuildProblemStructure(problem, 1, structure);
  EXPECT_EQ(planarkit::internal::CountReducedPlaneBlocks(structure), 6);
  // The same through the generic pattern, and the other side: free poses 0, 1, 2 (pose 3 is free pose 2);
  // free plane 1 is seen by free poses 0 and 1, so (1, 0) and the 3 diagonal blocks; plane 3 only by one.
  using planarkit::internal::BlockPattern;
  const planarkit::internal::BlockGroups sightings = planarkit::internal::CollectPoseSightings(structure);
  EXPECT_EQ(BlockPattern::CountBlocks(structure.num_free_planes, sightings), 6);
  const planarkit::internal::BlockGroups observers = planarkit::internal::CollectPlaneObservers(structure);
  EXPECT_EQ(observers.members, (std::vector<int>{0, 0, 1, 1, 2}));  // planes 0, 1, 1, 2, 3 in turn
  EXPECT_EQ(BlockPattern::CountBlocks(structure.num_free_poses, observers), 4);
  // Column blocks: pose 0 {0, 1}, pose 1 {1}, pose 2 {2}: 2² + 1 + 1.
  EXPECT_EQ(BlockPattern::SumOfSquaredColumnBlocks(structure.num_free_poses, observers), 6.0);
}

// Groups {0, 2}, {1, 2}, {3} over 4 blocks of 2 × 2: the lower pattern holds the diagonal and (2, 0),
// (2, 1); blocks added through it and read back as a dense matrix land where a dense sum puts them.
TEST(BlockPatternTest, BlocksLandWhereADenseSumPutsThem) {
  using planarkit::internal::BlockPattern;
  planarkit::internal::BlockGroups groups;
  groups.begin = {0, 2, 4, 5};
  groups.members = {0, 2, 1, 2, 3};
  EXPECT_EQ(BlockPattern::CountBlocks(4, groups), 6);
  EXPECT_EQ(BlockPattern::SumOfSquaredColumnBlocks(4, groups), 10.0);  // 2² + 2² + 1 + 1
  // With a limit the walk stops at the first partial sum above it, and a sum within it is the whole.
  EXPECT_EQ(BlockPattern::SumOfSquaredColumnBlocks(4, groups, 3.0), 4.0);
  EXPECT_EQ(BlockPattern::SumOfSquaredColumnBlocks(4, groups, 4.0), 8.0);
  EXPECT_EQ(BlockPattern::SumOfSquaredColumnBlocks(4, groups, 9.0), 10.0);
  EXPECT_EQ(BlockPattern::SumOfSquaredColumnBlocks(4, groups, 10.0), 10.0);
  EXPECT_EQ(BlockPattern::SumOfSquaredGroupSizes(groups), 9.0);  // 2² + 2² + 1
  BlockPattern pattern;
  pattern.Build(4, 2, groups);
  EXPECT_EQ(pattern.num_nonzeros(), 20);  // per column block: 3 + 4, 3 + 4, 3, 3
  std::vector<double> values(static_cast<std::size_t>(pattern.num_nonzeros()), 0.0);
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(8, 8);
  const std::vector<std::pair<int, int>> blocks{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {2, 0}, {2, 1}, {2, 0}};
  double next = 1.0;
  for (const auto& [row, column] : blocks) {
    Eigen::Matrix2d block;
    block << next, next + 0.25, next + 0.5, next + 0.75;
    next += 1.0;
    const bool diagonal = row == column;
    pattern.AddBlock(pattern.Entry(row, column), column, block, diagonal, values);
    if (diagonal) {
      expected.block<2, 2>(2 * row, 2 * column).triangularView<Eigen::Lower>() += block;
    } else {
      expected.block<2, 2>(2 * row, 2 * column) += block;
    }
  }
  pattern.AddDiagonal(3, Eigen::Vector2d(10.0, 20.0), values);
  expected.diagonal().tail<2>() += Eigen::Vector2d(10.0, 20.0);
  const planarkit::internal::LowerCompressedColumns matrix = pattern.Matrix(values);
  ASSERT_EQ(matrix.size, 8);
  Eigen::MatrixXd read = Eigen::MatrixXd::Zero(8, 8);
  for (int c = 0; c < matrix.size; ++c) {
    for (int i = matrix.column_begin[c]; i < matrix.column_begin[c + 1]; ++i) {
      EXPECT_GE(matrix.rows[i], c);
      if (i > matrix.column_begin[c]) {
        EXPECT_GT(matrix.rows[i], matrix.rows[i - 1]);
      }
      read(matrix.rows[i], c) = matrix.values[i];
    }
  }
  EXPECT_EQ(read, expected);
}

// Groups over 60 blocks (windows of five neighbours, every seventh group also holding a far block): walked on
// pools of 2 to 4 threads, by runs of columns, the pattern's layout and block count are the one-thread walk's,
// and the sum of squared column blocks keeps its contract at every limit: within the limit it is the whole sum,
// above it a partial sum no larger than the whole.
TEST(BlockPatternTest, WalksOnThreadsGiveTheOneThreadWalks) {
  using planarkit::internal::BlockPattern;
  constexpr int kBlocks = 60;
  planarkit::internal::BlockGroups groups;
  groups.begin = {0};
  for (int g = 0; g + 5 <= kBlocks; ++g) {
    for (int i = g; i < g + 5; ++i) {
      groups.members.push_back(i);
    }
    if (g % 7 == 0 && (g * 13) % kBlocks >= g + 5) {
      groups.members.push_back((g * 13) % kBlocks);
    }
    groups.begin.push_back(static_cast<int>(groups.members.size()));
  }
  BlockPattern serial;
  serial.Build(kBlocks, 3, groups);
  const std::vector<double> values(static_cast<std::size_t>(serial.num_nonzeros()), 0.0);
  const planarkit::internal::LowerCompressedColumns expected = serial.Matrix(values);
  const std::int64_t blocks = BlockPattern::CountBlocks(kBlocks, groups);
  const double whole = BlockPattern::SumOfSquaredColumnBlocks(kBlocks, groups);
  for (const int threads : {2, 3, 4}) {
    planarkit::internal::ChunkPool pool(threads);
    BlockPattern walked;
    walked.Build(kBlocks, 3, groups, &pool);
    ASSERT_EQ(walked.num_nonzeros(), serial.num_nonzeros()) << threads << " threads";
    ASSERT_EQ(walked.num_blocks_held(), serial.num_blocks_held()) << threads << " threads";
    const planarkit::internal::LowerCompressedColumns matrix = walked.Matrix(values);
    EXPECT_TRUE(std::equal(expected.column_begin, expected.column_begin + expected.size + 1, matrix.column_begin));
    EXPECT_TRUE(std::equal(expected.rows, expected.rows + serial.num_nonzeros(), matrix.rows));
    for (int j = 0; j < kBlocks; ++j) {
      ASSERT_EQ(walked.first_entry(j), serial.first_entry(j)) << "column " << j;
      for (int e = walked.first_entry(j); e < walked.end_entry(j); ++e) {
        EXPECT_EQ(walked.block_row(e), serial.block_row(e)) << "column " << j;
      }
    }
    EXPECT_EQ(BlockPattern::CountBlocks(kBlocks, groups, &pool), blocks);
    for (const double limit : {0.0, 30.0, 0.5 * whole, whole - 1.0, whole, 2.0 * whole}) {
      const double sum = BlockPattern::SumOfSquaredColumnBlocks(kBlocks, groups, limit, &pool);
      if (sum <= limit) {
        EXPECT_EQ(sum, whole) << threads << " threads, limit " << limit;
      } else {
        EXPECT_LE(sum, whole) << threads << " threads, limit " << limit;
      }
      EXPECT_EQ(sum <= limit, whole <= limit) << threads << " threads, limit " << limit;
    }
  }
}

// The ordering finds the blocks of a pattern laid out in blocks of 3 or 6 (the lower triangle or the whole
// symmetric pattern) and orders whole blocks, each kept in order; a pattern whose columns are not grouped
// (an entry missing from a diagonal block) is ordered column by column.
TEST(BlockOrderingTest, OrdersWholeBlocksOfTheirPattern) {
  using planarkit::internal::BlockPattern;
  planarkit::internal::BlockGroups groups;
  groups.begin = {0, 2, 4, 5};
  groups.members = {0, 2, 1, 2, 3};  // blocks 0 and 1 each coupled to block 2; block 3 alone
  for (const int b : {3, 6}) {
    BlockPattern pattern;
    pattern.Build(4, b, groups);
    const std::vector<double> values(static_cast<std::size_t>(pattern.num_nonzeros()), 1.0);
    const LowerCompressedColumns lower = pattern.Matrix(values);
    EXPECT_EQ(planarkit::internal::PatternBlockSize(lower.size, lower.column_begin, lower.rows), b);
    // The whole symmetric pattern of the same matrix.
    Eigen::SparseMatrix<double> full_lower(lower.size, lower.size);
    std::vector<Eigen::Triplet<double>> entries;
    for (int c = 0; c < lower.size; ++c) {
      for (int k = lower.column_begin[c]; k < lower.column_begin[c + 1]; ++k) {
        entries.emplace_back(lower.rows[k], c, 1.0);
        entries.emplace_back(c, lower.rows[k], 1.0);
      }
    }
    full_lower.setFromTriplets(entries.begin(), entries.end());
    EXPECT_EQ(planarkit::internal::PatternBlockSize(lower.size, full_lower.outerIndexPtr(), full_lower.innerIndexPtr()),
              b);
    const std::vector<int> order = planarkit::internal::BlockAmdOrdering(lower.size, lower.column_begin, lower.rows);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(lower.size));
    std::vector<int> seen(order.size(), 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
      ++seen[static_cast<std::size_t>(order[k])];
      EXPECT_EQ(order[k] % b, static_cast<int>(k) % b) << "block size " << b << ", position " << k;
      if (k % static_cast<std::size_t>(b) != 0) {
        EXPECT_EQ(order[k], order[k - 1] + 1);
      }
    }
    EXPECT_EQ(seen, std::vector<int>(order.size(), 1));
  }
  // Columns 0 and 1 of a 2-block pattern of size 2 differ in a diagonal block entry: no blocks.
  const std::vector<int> column_begin{0, 1, 3, 4, 5};  // column 0 lacks (1, 0)
  const std::vector<int> rows{0, 1, 2, 2, 3};
  EXPECT_EQ(planarkit::internal::PatternBlockSize(4, column_begin.data(), rows.data()), 1);
  const std::vector<int> order = planarkit::internal::BlockAmdOrdering(4, column_begin.data(), rows.data());
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3}));
}

// The same pattern held in block storage (each block's four values column-major, entry by entry), value v
// of block e's (a, c) being 100e + 10c + a: every compressed value is gathered from its own block's place,
// the diagonal blocks' upper values never.
TEST(BlockPatternTest, GatherReadsEachValueFromItsBlock) {
  using planarkit::internal::BlockPattern;
  planarkit::internal::BlockGroups groups;
  groups.begin = {0, 2, 4, 5};
  groups.members = {0, 2, 1, 2, 3};
  BlockPattern pattern;
  pattern.Build(4, 2, groups);
  ASSERT_EQ(pattern.num_blocks_held(), 6);
  const std::vector<int> gather = pattern.BlockStorageGather();
  ASSERT_EQ(gather.size(), static_cast<std::size_t>(pattern.num_nonzeros()));
  std::vector<double> storage(4 * 6);
  for (std::size_t v = 0; v < storage.size(); ++v) {
    storage[v] =
        100.0 * static_cast<double>(v / 4) + 10.0 * static_cast<double>(v % 4 / 2) + static_cast<double>(v % 2);
  }
  std::vector<double> values(gather.size());
  for (std::size_t v = 0; v < values.size(); ++v) {
    values[v] = storage[static_cast<std::size_t>(gather[v])];
  }
  // Entries by block column, diagonal first: (0, 0), (2, 0), (1, 1), (2, 1), (2, 2), (3, 3).
  const std::vector<std::pair<int, int>> blocks{{0, 0}, {2, 0}, {1, 1}, {2, 1}, {2, 2}, {3, 3}};
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(8, 8);
  for (std::size_t e = 0; e < blocks.size(); ++e) {
    const auto [row, column] = blocks[e];
    ASSERT_EQ(pattern.Entry(row, column), static_cast<int>(e));
    for (int c = 0; c < 2; ++c) {
      for (int a = row == column ? c : 0; a < 2; ++a) {
        expected(2 * row + a, 2 * column + c) = 100.0 * static_cast<double>(e) + 10.0 * c + a;
      }
    }
  }
  const planarkit::internal::LowerCompressedColumns matrix = pattern.Matrix(values);
  Eigen::MatrixXd read = Eigen::MatrixXd::Zero(8, 8);
  for (int c = 0; c < matrix.size; ++c) {
    for (int i = matrix.column_begin[c]; i < matrix.column_begin[c + 1]; ++i) {
      read(matrix.rows[i], c) = matrix.values[i];
    }
  }
  EXPECT_EQ(read, expected);
}

// A 7 × 7 arrow-and-band pattern: tridiagonal plus a full last row.
struct SmallSparse {
  std::vector<int> column_begin;
  std::vector<int> rows;
  std::vector<double> values;
  Eigen::MatrixXd dense;

  explicit SmallSparse(double diagonal) : dense(Eigen::MatrixXd::Zero(7, 7)) {
    column_begin.push_back(0);
    for (int c = 0; c < 7; ++c) {
      for (int r = c; r < 7; ++r) {
        if (r == c || r == c + 1 || r == 6) {
          const double value = r == c ? diagonal + c : 0.5 / (1.0 + r + c);
          rows.push_back(r);
          values.push_back(value);
          dense(r, c) = value;
          dense(c, r) = value;
        }
      }
      column_begin.push_back(static_cast<int>(rows.size()));
    }
  }
  LowerCompressedColumns View() const {
    return LowerCompressedColumns{7, column_begin.data(), rows.data(), values.data()};
  }
};

class SparseCholeskyTest : public testing::TestWithParam<ReferenceCholeskyKind> {};

TEST_P(SparseCholeskyTest, SolvesAsDenseAndRefactorsNewValues) {
  const std::unique_ptr<planarkit::internal::SparseCholesky> cholesky =
      test_support::MakeReferenceCholesky(GetParam(), 1);
  SmallSparse matrix(2.0);
  ASSERT_TRUE(cholesky->Analyze(matrix.View()));
  EXPECT_GT(cholesky->PredictedFactorFlops(), 0.0);
  EXPECT_GE(cholesky->PredictedFactorNonzeros(), 7.0 + 6.0);  // at least the diagonal and the band
  const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(7, -1.0, 2.0);
  for (const double diagonal : {2.0, 5.0}) {
    const SmallSparse values(diagonal);
    std::copy(values.values.begin(), values.values.end(), matrix.values.begin());
    ASSERT_TRUE(cholesky->Factorize(matrix.View()));
    Eigen::VectorXd x;
    cholesky->Solve(b, x);
    const Eigen::VectorXd expected = values.dense.llt().solve(b);
    EXPECT_LT((x - expected).norm(), 1e-12 * expected.norm()) << "diagonal " << diagonal;
  }
}

TEST_P(SparseCholeskyTest, RefusesAMatrixThatIsNotPositiveDefinite) {
  const std::unique_ptr<planarkit::internal::SparseCholesky> cholesky =
      test_support::MakeReferenceCholesky(GetParam(), 1);
  SmallSparse matrix(-3.0);  // the first pivots negative
  ASSERT_TRUE(cholesky->Analyze(matrix.View()));
  EXPECT_FALSE(cholesky->Factorize(matrix.View()));
}

// The problem of CountsCoVisibleFreePlanesOnly with turned poses, planes in several directions and
// measurements off their predictions, so that every block of the reduced system is full: a pose seeing a
// plane twice (two observations summed into one diagonal block), a fixed pose and a fixed plane.
PosePlaneProblem CoVisibilityProblem() {
  PosePlaneProblem problem;
  for (int i = 0; i < 4; ++i) {
    const Eigen::Quaterniond q_cw(Eigen::AngleAxisd(0.2 * i + 0.1, Eigen::Vector3d(0.3, 1.0, 0.2 * i).normalized()));
    problem.AddPose(q_cw, Eigen::Vector3d(0.1 * i, -0.2, 0.05 * i), i == 2);
  }
  for (int k = 0; k < 5; ++k) {
    problem.AddPlane(Eigen::Vector3d(1.0 + k, 2.0 - 0.7 * k, 3.0 - 0.4 * k * k), k == 4);
  }
  const std::vector<std::pair<int, int>> pose_plane{{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 0},
                                                    {2, 3}, {3, 3}, {3, 3}, {0, 4}};
  for (std::size_t o = 0; o < pose_plane.size(); ++o) {
    const double shift = 0.1 * static_cast<double>(o);
    problem.AddObservation(pose_plane[o].first, pose_plane[o].second, Eigen::Vector3d(1.0 + shift, 2.0, 3.0 - shift));
  }
  return problem;
}

// The dense system is the reference: the same reduced matrix summed into a dense one and factored by a
// dense Cholesky, so the sparse assembly's layout (where each pose's 3×3 blocks go, and back to compressed
// columns) is checked against an independent one, for both factorisations.
TEST_P(SparseCholeskyTest, SparseSchurStepMatchesTheDenseSystem) {
  namespace pi = planarkit::internal;
  const PosePlaneProblem problem = CoVisibilityProblem();
  pi::ProblemStructure structure;
  pi::BuildProblemStructure(problem, 1, structure);
  pi::ClosestPointModel model;
  model.Reset(structure);
  pi::PosePlaneEvaluator evaluator;
  evaluator.Reset(problem, structure, model, nullptr);
  evaluator.Linearize();
  const pi::Linearization at = evaluator.linearization();
  pi::DenseSchurSystem dense;
  dense.Reset(structure, nullptr, true);
  pi::SparseSchurSystem sparse;
  ASSERT_TRUE(sparse.Reset(structure, nullptr, true, test_support::MakeReferenceCholesky(GetParam(), 1)));
  pi::PosePlaneStep dense_step;
  pi::PosePlaneStep sparse_step;
  std::vector<double> model_change;
  for (auto [system, step] : {std::pair<pi::PoseEliminationSystem*, pi::PosePlaneStep*>{&dense, &dense_step},
                              std::pair<pi::PoseEliminationSystem*, pi::PosePlaneStep*>{&sparse, &sparse_step}}) {
    system->ComputeJacobiScaling(at, true);
    system->ComputeDamping(at, 10.0, 1e-6, 1e32);
    ASSERT_TRUE(system->Eliminate(at));
    ASSERT_TRUE(system->SolveReduced(*step));
    model_change.push_back(system->BackSubstitute(at, *step));
  }
  const Eigen::VectorXd& planes_dense = dense_step.planes;
  ASSERT_EQ(planes_dense.size(), 12);
  EXPECT_GT(planes_dense.norm(), 1e-3);
  EXPECT_LE((sparse_step.planes - planes_dense).norm(), 1e-11 * planes_dense.norm());
  ASSERT_EQ(sparse_step.poses.size(), dense_step.poses.size());
  for (std::size_t p = 0; p < dense_step.poses.size(); ++p) {
    const planarkit::Vector6d& pose_dense = dense_step.poses[p];
    EXPECT_LE((sparse_step.poses[p] - pose_dense).norm(), 1e-11 * (1.0 + pose_dense.norm())) << "free pose " << p;
  }
  EXPECT_NEAR(model_change[1], model_change[0], 1e-11 * std::abs(model_change[0]));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SparseCholeskyTest,
                         testing::Values(ReferenceCholeskyKind::kCholmodSupernodal,
                                         ReferenceCholeskyKind::kEigenSimplicial,
                                         ReferenceCholeskyKind::kSmallSupernodal),
                         [](const testing::TestParamInfo<ReferenceCholeskyKind>& info) {
                           switch (info.param) {
                             case ReferenceCholeskyKind::kCholmodSupernodal:
                               return std::string("cholmod");
                             case ReferenceCholeskyKind::kEigenSimplicial:
                               return std::string("eigen");
                             default:
                               return std::string("small_supernodal");
                           }
                         });

}  // namespace
