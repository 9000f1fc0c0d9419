// The plane-observation edge: its residual at known observations and its analytic Jacobians.
#include <ceres/ceres.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "planarkit/plane_bundle_adjustment.h"
#include "support/numeric_jacobian.h"
#include "support/plane_oracle.h"

namespace {

using planarkit::EdgeSE3ProjectPlane;
using planarkit::VertexSBAPlaneomg;
using planarkit::VertexSE3Pose;

// Runs the cost function the way the solver does, through raw parameter blocks. The order is
// fixed, plane first and pose second, and the null last argument asks for the residual without
// Jacobians.
Eigen::Vector3d EvaluateResidual(const ceres::CostFunction& cost, const VertexSBAPlaneomg& plane,
                                 const VertexSE3Pose& pose) {
  const double* parameters[] = {plane.data(), pose.data()};
  Eigen::Vector3d residual;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(cost.Evaluate(parameters, residual.data(), nullptr));
  return residual;
}

// The plane v_w = (0, 0, 2) seen from three poses whose observations follow by hand.
TEST(EdgeSE3ProjectPlaneTest, ResidualIsZeroAtTheKnownObservations) {
  struct Case {
    const char* name;
    Eigen::Matrix3d R_cw;
    Eigen::Vector3d t_cw;
    Eigen::Vector3d observed;
  };
  // The normal turns with R_cw and the distance grows by n_c·t_cw. For the second case n_c = (0,
  // 0, 1) and d = 2 + 1 = 3; for the third the normal becomes (0, 0, −1) while d stays 2, giving
  // (0, 0, −2).
  const std::vector<Case> cases = {
      {"identity pose", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), {0.0, 0.0, 2.0}},
      // The camera centre sits at world (0, 0, −1), one metre farther from the plane.
      {"camera moved back", Eigen::Matrix3d::Identity(), {0.0, 0.0, 1.0}, {0.0, 0.0, 3.0}},
      // Turned half a turn about x: the camera's z axis points along world −z.
      {"camera turned about x", Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal(), Eigen::Vector3d::Zero(),
       {0.0, 0.0, -2.0}},
  };
  VertexSBAPlaneomg plane;
  plane.setEstimate({0.0, 0.0, 2.0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VertexSE3Pose pose;
    pose.setEstimate(Eigen::Quaterniond(c.R_cw), c.t_cw);
    EdgeSE3ProjectPlane edge;
    edge.setMeasurement(c.observed);
    EXPECT_LT(edge.computeError(plane, pose).norm(), 1e-15);
    // The caller owns the returned cost function, hence the unique_ptr.
    const std::unique_ptr<ceres::CostFunction> cost(edge.createCostFunction());
    EXPECT_LT(EvaluateResidual(*cost, plane, pose).norm(), 1e-15);

    // A measurement off by e gives the residual e, whitened by the information matrix.
    const Eigen::Vector3d offset(0.1, -0.2, 0.3);
    // The error is measured minus predicted, so moving the measurement by +offset must give
    // +offset; the opposite sign convention would fail below.
    edge.setMeasurement(c.observed + offset);
    Eigen::Matrix3d information;
    information << 4.0, 1.0, 0.0,
                   1.0, 3.0, 0.5,
                   0.0, 0.5, 2.0;
    edge.setInformation(information);
    const std::unique_ptr<ceres::CostFunction> weighted(edge.createCostFunction());
    const Eigen::Vector3d residual = EvaluateResidual(*weighted, plane, pose);
    EXPECT_TRUE(edge.computeError(plane, pose).isApprox(offset, 1e-12));
    // computeError stays unweighted while the cost function applies the square root of the
    // information matrix. Square roots differ by a rotation, so only the squared norm eᵀΩe is
    // compared, here 0.02 + 0.07 + 0.15 = 0.24.
    EXPECT_NEAR(residual.squaredNorm(), offset.dot(information * offset), 1e-12);
  }
}

// Each matrix that is not symmetric positive definite is refused with its reason; the edge keeps the
// information it had.
TEST(EdgeSE3ProjectPlaneTest, RejectsAnInformationMatrixThatIsNotPositiveDefinite) {
  // The stray entry sits above the diagonal. A Cholesky factorisation that reads only the lower
  // triangle would see the identity and accept it, so symmetry needs a check of its own.
  Eigen::Matrix3d asymmetric = Eigen::Matrix3d::Identity();
  asymmetric(0, 1) = 0.5;
  Eigen::Matrix3d with_nan = Eigen::Matrix3d::Identity();
  with_nan(2, 2) = std::numeric_limits<double>::quiet_NaN();
  // The boundary case: a zero eigenvalue gives a direction no weight at all, and that is refused
  // just like a negative one.
  Eigen::Matrix3d semi_definite = Eigen::Matrix3d::Identity();
  semi_definite(1, 1) = 0.0;
  const struct {
    const char* name;
    Eigen::Matrix3d information;
    const char* reason;
  } cases[] = {
      {"indefinite", Eigen::Vector3d(1.0, -1.0, 1.0).asDiagonal(), "not positive definite"},
      {"semi-definite", semi_definite, "not positive definite"},
      {"zero", Eigen::Matrix3d::Zero(), "not positive definite"},
      {"asymmetric", asymmetric, "not symmetric"},
      {"not finite", with_nan, "non-finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeSE3ProjectPlane edge;
    std::string error;
    EXPECT_FALSE(edge.setInformation(c.information, &error));
    EXPECT_THAT(error, testing::HasSubstr(c.reason));
    EXPECT_FALSE(edge.setInformation(c.information, nullptr));  // the error is optional
    // A new edge starts with the identity for both matrices, and a refused call must change
    // neither.
    EXPECT_EQ(edge.information(), Eigen::Matrix3d::Identity());
    EXPECT_EQ(edge.sqrtInformation(), Eigen::Matrix3d::Identity());

    // The second round starts from a matrix other than the default. With the identity alone, a
    // refusal that reset the edge to its default would go unnoticed.
    const Eigen::Matrix3d weighted = Eigen::Vector3d(4.0, 1.0, 9.0).asDiagonal();
    ASSERT_TRUE(edge.setInformation(weighted, &error));
    EXPECT_FALSE(edge.setInformation(c.information, &error));
    EXPECT_EQ(edge.information(), weighted);
    // The roots of 4, 1 and 9 are exact in floating point, so the comparison can be exact too.
    EXPECT_EQ(edge.sqrtInformation(), Eigen::Matrix3d(Eigen::Vector3d(2.0, 1.0, 3.0).asDiagonal()));
  }
}

// Random planes and poses, fixed seed: the analytic Jacobians against central differences, both in the
// manifold's tangent space (steps through Plus) and in the 7 ambient coordinates of the pose block.
// (Own differences rather than ceres::GradientChecker: its results hold Eigen matrices allocated inside
// libceres, which a sanitizer build of this test frees with a different aligned allocator.)
class EdgeJacobianTest : public testing::TestWithParam<bool> {
 protected:
  using Residual = Eigen::Vector3d;
  // For central differences the truncation error goes with the step squared, about 1e-12, and the
  // rounding error with 1e-16 / 1e-6 = 1e-10. Both stay well under the 1e-7 tolerance; a much
  // smaller step would let rounding take over.
  static constexpr double kStep = 1e-6;
  static constexpr double kRelativeTolerance = 1e-7;

  // Identity, or a dense symmetric positive definite information matrix.
  static Eigen::Matrix3d Information(bool weighted, std::mt19937& rng) {
    if (!weighted) {
      return Eigen::Matrix3d::Identity();
    }
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    Eigen::Matrix3d A;
    for (int i = 0; i < 9; ++i) {
      A(i / 3, i % 3) = entry(rng);
    }
    // A·Aᵀ has no negative eigenvalues but may come close to singular; adding 0.5 lifts each
    // eigenvalue to at least 0.5, so setInformation has no reason to refuse the matrix.
    return A * A.transpose() + 0.5 * Eigen::Matrix3d::Identity();
  }

  static Residual Evaluate(const ceres::CostFunction& cost, const double* plane, const double* pose) {
    const double* parameters[] = {plane, pose};
    Residual residual;
    EXPECT_TRUE(cost.Evaluate(parameters, residual.data(), nullptr));
    return residual;
  }

  // The point the differences step from: the plane block and the pose block.
  struct Blocks {
    Eigen::Vector3d plane;
    Eigen::Matrix<double, 7, 1> pose;
  };

  template <typename A, typename B>
  static void ExpectClose(const A& analytic, const B& numeric, const char* what) {
    // The bound is relative for large Jacobians and absolute for small ones: a norm of 20 allows
    // 2e-6, a norm of 0.1 still allows 1e-7. A NaN fails as well, since it is not less than
    // anything.
    EXPECT_LT((analytic - numeric).norm(), kRelativeTolerance * std::max(1.0, numeric.norm()))
        << what << "\nanalytic\n" << analytic << "\nnumeric\n" << numeric;
  }
};

TEST_P(EdgeJacobianTest, AnalyticJacobiansMatchNumericDifferences) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const auto random_vector = [&](double scale) {
    return Eigen::Vector3d(scale * unit(rng), scale * unit(rng), scale * unit(rng));
  };
  const planarkit::SE3LeftManifold pose_manifold;

  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    Eigen::Vector3d v_w = random_vector(3.0);
    // The closest-point vector has no direction at zero, so a plane through the origin cannot be
    // represented. The extra half metre keeps the length at 0.5 or more: 0.01 becomes 0.51.
    v_w += 0.5 * v_w.normalized();  // keep the plane off the world origin
    VertexSE3Pose pose;
    const Eigen::Vector3d axis = random_vector(1.0).normalized();
    // Angles reach ±3 rad, just short of half a turn, so large rotations are covered as well as
    // small ones.
    pose.setEstimate(Eigen::Quaterniond(Eigen::AngleAxisd(3.0 * unit(rng), axis)), random_vector(2.0));
    const Eigen::Matrix<double, 7, 1> x = Eigen::Map<const Eigen::Matrix<double, 7, 1>>(pose.data());

    EdgeSE3ProjectPlane edge;
    edge.setMeasurement(random_vector(2.0));
    // Weighted runs draw nine more numbers here, so from the second trial on they see other planes
    // and poses than the identity runs.
    edge.setInformation(Information(GetParam(), rng));
    const std::unique_ptr<ceres::CostFunction> cost(edge.createCostFunction());

    const double* parameters[] = {v_w.data(), x.data()};
    Residual residual;
    // Ceres writes Jacobians row by row, while Eigen stores matrices by column unless told
    // otherwise; without RowMajor the entries would land in the wrong places. The pose block has
    // seven columns, one for each stored coordinate.
    Eigen::Matrix<double, 3, 3, Eigen::RowMajor> residual_H_plane;
    Eigen::Matrix<double, 3, 7, Eigen::RowMajor> residual_H_pose;
    double* jacobians[] = {residual_H_plane.data(), residual_H_pose.data()};
    ASSERT_TRUE(cost->Evaluate(parameters, residual.data(), jacobians));
    // Asking for Jacobians must not change the residual, not even in its last bit.
    EXPECT_EQ(residual, Evaluate(*cost, v_w.data(), x.data()));

    Eigen::Matrix<double, 7, 6, Eigen::RowMajor> plus_jacobian;
    ASSERT_TRUE(pose_manifold.PlusJacobian(x.data(), plus_jacobian.data()));

    const auto residual_at = [&](const Blocks& blocks) {
      return Evaluate(*cost, blocks.plane.data(), blocks.pose.data());
    };
    // The blocks come in by value, so each step starts from the same unchanged point.
    const auto plane_plus = [](Blocks blocks, const Eigen::VectorXd& delta) {
      blocks.plane += delta;
      return blocks;
    };
    const auto tangent_plus = [&](Blocks blocks, const Eigen::VectorXd& delta) {
      // Plus reads the old pose and writes the new one; the copy keeps input and output from
      // sharing memory.
      const Eigen::Matrix<double, 7, 1> from = blocks.pose;
      EXPECT_TRUE(pose_manifold.Plus(from.data(), delta.data(), blocks.pose.data()));
      return blocks;
    };
    // Adding straight to the stored numbers takes the quaternion slightly off unit length, so
    // these differences also see how the residual behaves away from valid poses.
    const auto ambient_plus = [](Blocks blocks, const Eigen::VectorXd& delta) {
      blocks.pose += delta;
      return blocks;
    };
    const Blocks at{v_w, x};
    ExpectClose(residual_H_plane, test_support::NumericJacobian(residual_at, at, plane_plus, 3, kStep), "plane");
    // Chain rule: the 3×7 Jacobian times the 7×6 Jacobian of Plus gives the 3×6 one for a tangent
    // step, the form the solver works with.
    ExpectClose(residual_H_pose * plus_jacobian,
                test_support::NumericJacobian(residual_at, at, tangent_plus, 6, kStep), "pose, tangent");
    // Stricter than the tangent check, where the product with the Jacobian of Plus hides an error
    // in the direction that leaves the manifold.
    ExpectClose(residual_H_pose, test_support::NumericJacobian(residual_at, at, ambient_plus, 7, kStep),
                "pose, ambient");
  }
}

INSTANTIATE_TEST_SUITE_P(Information, EdgeJacobianTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Weighted" : "Identity";
                         });

TEST(EdgeSE3ProjectPlaneTest, PredictionAgreesWithThePlaneRule) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int trial = 0; trial < 10; ++trial) {
    // The first coordinate stays between 1 and 3, which keeps the plane at least a metre from the
    // world origin.
    const Eigen::Vector3d v_w(2.0 + unit(rng), unit(rng), -1.0 + unit(rng));
    const Eigen::Vector3d axis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
    Eigen::Isometry3d T_cw = Eigen::Isometry3d::Identity();
    T_cw.linear() = Eigen::AngleAxisd(2.0 * unit(rng), axis).toRotationMatrix();
    T_cw.translation() = Eigen::Vector3d(unit(rng), unit(rng), unit(rng));

    VertexSBAPlaneomg plane;
    plane.setEstimate(v_w);
    VertexSE3Pose pose;
    pose.setEstimate(T_cw);
    EdgeSE3ProjectPlane edge;
    // The measurement comes from a separate computation on the full 4×4 matrix, so a zero error
    // means that two independent routes agree.
    edge.setMeasurement(test_support::ClosestPointByPlaneRule(v_w, T_cw.matrix()));
    EXPECT_LT(edge.computeError(plane, pose).norm(), 1e-12);
  }
}

TEST(EdgeSE3ProjectPlaneTest, WriteThenReadGivesTheSameEdge) {
  EdgeSE3ProjectPlane edge;
  edge.setVertices(7, 3);
  // −1/3 and 2.0e-7 have no exact binary form. The exact comparisons below hold only if the text
  // carries enough digits, 17 significant ones for a double; the stream default of 6 would lose
  // them.
  edge.setMeasurement({0.1, -1.0 / 3.0, 2.0e-7});
  Eigen::Matrix3d information;
  information << 2.0, 0.1, 0.2,
                 0.1, 1.0 / 3.0, 0.0,
                 0.2, 0.0, 5.0;
  edge.setInformation(information);
  std::stringstream text;
  ASSERT_TRUE(edge.write(text));

  EdgeSE3ProjectPlane copy;
  ASSERT_TRUE(copy.read(text));
  EXPECT_EQ(copy.planeId(), 7);
  EXPECT_EQ(copy.poseId(), 3);
  EXPECT_EQ(copy.measurement(), edge.measurement());
  EXPECT_EQ(copy.information(), edge.information());
  EXPECT_EQ(copy.sqrtInformation(), edge.sqrtInformation());

  // A full record has eleven numbers: two ids, three for the measurement and six for the symmetric
  // information matrix. This one stops after ten.
  std::istringstream truncated("7 3 0.1 0.2 0.3 1 0 0 1 0");
  EXPECT_FALSE(copy.read(truncated));
  // All eleven numbers parse, but the matrix is not positive definite, so the read must fail on
  // the content rather than on the format.
  std::istringstream indefinite("7 3 0.1 0.2 0.3 1 0 0 -1 0 1");
  EXPECT_FALSE(copy.read(indefinite));
  EXPECT_EQ(copy.information(), edge.information());  // a failed read leaves the edge as it was
}

}  // namespace
