// The covariances' parts: the selected inverse of a sparse symmetric positive definite matrix against its
// dense inverse, and the marginal covariances on either side of their elimination (the smaller reduced
// system kept) against the dense inverse of the problem's own Gauss–Newton matrix.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/SparseCore>
#include <random>
#include <string>
#include <vector>

#include "planarkit/internal/selected_inverse.h"
#include "planarkit/schur_plane_solver.h"

namespace {

namespace pi = planarkit::internal;

// A sparse SPD matrix of n unknowns: a band of half-width `band`, a few long-range couplings (which fill
// its factor in) and a dominant diagonal; fixed seed.
Eigen::MatrixXd SparseSpd(int n, int band, int far_couplings, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_int_distribution<int> index(0, n - 1);
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = std::max(0, i - band); j < i; ++j) A(i, j) = A(j, i) = value(engine);
  }
  for (int c = 0; c < far_couplings; ++c) {
    const int i = index(engine);
    const int j = index(engine);
    if (i != j) A(i, j) = A(j, i) = value(engine);
  }
  for (int i = 0; i < n; ++i) A(i, i) = A.row(i).cwiseAbs().sum() + 0.5;
  return A;
}

struct InverseCase {
  int n;
  int band;
  int far_couplings;
};

class SelectedInverseTest : public testing::TestWithParam<InverseCase> {};

// Every entry on A's pattern, read in either order, is the dense inverse's.
TEST_P(SelectedInverseTest, ReadsTheInverseOnThePattern) {
  const InverseCase c = GetParam();
  const Eigen::MatrixXd A = SparseSpd(c.n, c.band, c.far_couplings, 11u + static_cast<unsigned>(c.n));
  const Eigen::MatrixXd inverse = A.ldlt().solve(Eigen::MatrixXd::Identity(c.n, c.n));
  pi::SelectedInverse selected;
  ASSERT_TRUE(selected.Compute(A.sparseView(), 1e-12));
  for (int j = 0; j < c.n; ++j) {
    for (int i = 0; i < c.n; ++i) {
      if (A(i, j) == 0.0) continue;
      EXPECT_NEAR(selected(i, j), inverse(i, j), 1e-12 * inverse.cwiseAbs().maxCoeff()) << i << ", " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SelectedInverseTest,
                         testing::Values(InverseCase{1, 0, 0}, InverseCase{12, 1, 0}, InverseCase{40, 3, 10},
                                         InverseCase{60, 0, 30}, InverseCase{25, 24, 0}));

// A matrix that is not positive definite, and one whose pivots span more than the condition allows.
TEST(SelectedInverse, RefusesIndefiniteAndIllConditionedMatrices) {
  Eigen::MatrixXd indefinite = SparseSpd(10, 2, 0, 3u);
  indefinite(4, 4) = -1.0;
  pi::SelectedInverse selected;
  EXPECT_FALSE(selected.Compute(indefinite.sparseView(), 1e-12));
  Eigen::MatrixXd ill = Eigen::MatrixXd::Identity(4, 4);
  ill(2, 2) = 1e-14;
  EXPECT_FALSE(selected.Compute(ill.sparseView(), 1e-12));
  EXPECT_TRUE(selected.Compute(ill.sparseView(), 1e-15));
  EXPECT_DOUBLE_EQ(selected(2, 2), 1e14);
}

// A problem of free poses (the first fixed) seeing planes of varied normals, each camera a window of
// `per_camera` consecutive planes (all of them when per_camera ≥ num_planes), the windows' starts spread
// over the planes so that every plane is seen.
planarkit::PosePlaneProblem Windowed(int num_poses, int num_planes, int per_camera) {
  planarkit::PosePlaneProblem problem;
  for (int i = 0; i < num_poses; ++i) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.05 * i, Eigen::Vector3d(0.2, 1.0, 0.3).normalized()));
    problem.AddPose(q, Eigen::Vector3d(0.3 * i, 0.1 * (i % 3), -0.05 * i), i == 0);
  }
  for (int k = 0; k < num_planes; ++k) {
    const double a = 0.7 * k;
    problem.AddPlane((2.0 + 0.1 * k) * Eigen::Vector3d(std::cos(a), std::sin(a), 0.4 * std::cos(1.3 * a)).normalized());
  }
  for (int i = 0; i < num_poses; ++i) {
    for (int w = 0; w < std::min(per_camera, num_planes); ++w) {
      const int k = (i * num_planes / num_poses + w) % num_planes;
      const Eigen::Vector3d v = problem.planes[static_cast<std::size_t>(k)].v_w;
      problem.AddObservation(i, k, v * (1.0 + 0.01 * ((i + k) % 5)));
    }
  }
  return problem;
}

struct SideCase {
  std::string name;
  int num_poses;
  int num_planes;
  int per_camera;
};

class CovarianceSidesTest : public testing::TestWithParam<SideCase> {};

// Whichever side the covariances eliminate, dense or sparse, each block is that of (JᵀJ)⁻¹.
TEST_P(CovarianceSidesTest, AreTheInverseGaussNewtonBlocks) {
  const SideCase c = GetParam();
  const planarkit::PosePlaneProblem problem = Windowed(c.num_poses, c.num_planes, c.per_camera);
  planarkit::SchurPlaneSolver solver;
  const planarkit::PosePlaneNormalEquations normal = solver.NormalEquations(problem);
  const Eigen::MatrixXd H_inverse = normal.JtJ.ldlt().solve(Eigen::MatrixXd::Identity(normal.JtJ.rows(), normal.JtJ.cols()));
  planarkit::PosePlaneCovariances covariances;
  std::string error;
  ASSERT_TRUE(solver.MarginalCovariances(problem, &covariances, &error)) << error;
  ASSERT_EQ(covariances.poses.size(), normal.free_poses.size());
  ASSERT_EQ(covariances.planes.size(), normal.free_planes.size());
  const Eigen::Index planes_at = 6 * static_cast<Eigen::Index>(normal.free_poses.size());
  for (std::size_t i = 0; i < covariances.poses.size(); ++i) {
    const Eigen::MatrixXd expected = H_inverse.block(6 * static_cast<Eigen::Index>(i), 6 * static_cast<Eigen::Index>(i), 6, 6);
    EXPECT_LT((covariances.poses[i] - expected).norm(), 1e-8 * expected.norm()) << "pose " << i;
  }
  for (std::size_t l = 0; l < covariances.planes.size(); ++l) {
    const Eigen::MatrixXd expected =
        H_inverse.block(planes_at + 3 * static_cast<Eigen::Index>(l), planes_at + 3 * static_cast<Eigen::Index>(l), 3, 3);
    EXPECT_LT((covariances.planes[l] - expected).norm(), 1e-8 * expected.norm()) << "plane " << l;
  }
}

// Kept: 3P against 6C free unknowns, the smaller; up to 300 unknowns read dense, beyond on the pattern.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CovarianceSidesTest,
    testing::Values(SideCase{"planes_kept_dense", 30, 8, 8},          // 24 plane unknowns against 174
                    SideCase{"poses_kept_dense", 4, 40, 20},          // 18 pose unknowns against 120
                    SideCase{"planes_kept_on_pattern", 130, 110, 6},  // 330 plane unknowns against 774
                    SideCase{"poses_kept_on_pattern", 52, 240, 12}),  // 306 pose unknowns against 720
    [](const testing::TestParamInfo<SideCase>& info) { return info.param.name; });

}  // namespace
