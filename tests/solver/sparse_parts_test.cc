// The sparse reduced system's parts: the co-visibility pattern counted on a hand-made problem, and both
// sparse Cholesky factorisations against a dense one on a small matrix of a fixed pattern, refactored
// with new values and refusing a matrix that is not positive definite.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <memory>
#include <vector>

#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_cholesky.h"
#include "planarkit/internal/sparse_schur_system.h"
#include "planarkit/schur_plane_solver.h"

namespace {

using planarkit::PosePlaneProblem;
using planarkit::internal::LowerCompressedColumns;
using planarkit::internal::SparseCholeskyKind;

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

class SparseCholeskyTest : public testing::TestWithParam<SparseCholeskyKind> {};

TEST_P(SparseCholeskyTest, SolvesAsDenseAndRefactorsNewValues) {
  const std::unique_ptr<planarkit::internal::SparseCholesky> cholesky =
      planarkit::internal::MakeSparseCholesky(GetParam(), 1);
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
      planarkit::internal::MakeSparseCholesky(GetParam(), 1);
  SmallSparse matrix(-3.0);  // the first pivots negative
  ASSERT_TRUE(cholesky->Analyze(matrix.View()));
  EXPECT_FALSE(cholesky->Factorize(matrix.View()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SparseCholeskyTest,
                         testing::Values(SparseCholeskyKind::kCholmodSupernodal, SparseCholeskyKind::kEigenSimplicial),
                         [](const testing::TestParamInfo<SparseCholeskyKind>& info) {
                           return info.param == SparseCholeskyKind::kCholmodSupernodal ? std::string("cholmod")
                                                                                       : std::string("eigen");
                         });

}  // namespace
