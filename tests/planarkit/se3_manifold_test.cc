// The pose manifold of the Ceres graph: Ceres' invariants and the left update on 7-double blocks.
#include <ceres/manifold_test_utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/se3_pose.h"
#include "support/se3_test_support.h"

namespace {

using planarkit::Vector6d;
using test_support::Tangent;
using test_support::TwistExponential;

// The pose manifold. A pose block is [qx, qy, qz, qw, tx, ty, tz].
using PoseBlock = Eigen::Matrix<double, 7, 1>;

// Eigen's `coeffs()` yields x, y, z, w, which is already the block order. Normalising accepts a
// quaternion of another scale but keeps its sign, so q and −q give different blocks.
PoseBlock Pose(const Eigen::Quaterniond& q, const Eigen::Vector3d& t) {
  PoseBlock x;
  x << q.normalized().coeffs(), t;
  return x;
}

// The four-scalar constructor takes w first, while the block keeps it at index 3. Nothing is
// normalised here, so the stored sign survives.
Eigen::Quaterniond RotationOf(const PoseBlock& x) { return Eigen::Quaterniond(x[3], x[0], x[1], x[2]); }

// `x` and `delta` feed Plus, `y` is the second pose for Minus. `delta` holds the rotation vector
// first, then the translation part.
struct ManifoldCase {
  std::string name;
  PoseBlock x;
  Vector6d delta;
  PoseBlock y;
};

// y is written with the sign of its quaternion that Plus(x, Minus(y, x)) gives back: the one for which
// y·x⁻¹ has a non-negative scalar part (q and −q are the same pose).
PoseBlock SameHemisphere(const PoseBlock& y, const PoseBlock& x) {
  // The conjugate stands for the inverse only because the blocks hold unit quaternions.
  const Eigen::Quaterniond relative = RotationOf(y) * RotationOf(x).conjugate();
  // Negating all four coefficients flips the sign of `relative.w()` without changing the rotation.
  // The Vector4d constructor reads x, y, z, w, so the negated head goes in unpermuted.
  return relative.w() < 0.0 ? Pose(Eigen::Quaterniond(Eigen::Vector4d(-y.head<4>())), y.tail<3>()) : y;
}

std::vector<ManifoldCase> ManifoldCases() {
  const Eigen::Vector3d axis_a = Eigen::Vector3d(1.0, 2.0, 3.0).normalized();
  const Eigen::Vector3d axis_b = Eigen::Vector3d(-0.5, 0.2, 1.0).normalized();
  const PoseBlock generic_x = Pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.9, axis_a)), {1.0, -2.0, 0.5});
  const PoseBlock generic_y = Pose(Eigen::Quaterniond(Eigen::AngleAxisd(-1.4, axis_b)), {-0.3, 0.4, 2.0});
  // A quaternion with a negative scalar part, stored as it is.
  PoseBlock negative_w_x = generic_x;
  negative_w_x.head<4>() = -negative_w_x.head<4>();

  // The "step near pi" case puts both its step and its y at a relative angle of π − 1e-3, just
  // short of the angle where the shorter rotation changes direction.
  std::vector<ManifoldCase> cases = {
      {"identity", Pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()),
       Tangent({0.1, -0.2, 0.3}, {0.5, 0.0, -1.0}), generic_y},
      {"generic", generic_x, Tangent({0.3, 0.2, -0.4}, {-0.7, 0.1, 0.9}), generic_y},
      {"tiny step", generic_x, Tangent({1e-6, -2e-6, 0.5e-6}, {3e-6, 1e-6, -2e-6}),
       Pose(RotationOf(generic_x) * Eigen::Quaterniond(Eigen::AngleAxisd(1e-5, axis_b)),
            generic_x.tail<3>() + Eigen::Vector3d(1e-6, 0.0, 0.0))},
      {"step near pi", generic_x, Tangent((M_PI - 1e-3) * axis_b, {0.2, 0.2, -0.1}),
       Pose(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI - 1e-3, axis_b)) * RotationOf(generic_x), {0.0, 1.0, 0.0})},
      {"pose rotated by nearly pi", Pose(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI - 1e-4, axis_a)), {2.0, 0.0, 1.0}),
       Tangent({0.2, 0.1, 0.0}, {0.0, 0.3, 0.0}), generic_y},
      {"negative scalar part", negative_w_x, Tangent({-0.2, 0.5, 0.1}, {0.4, 0.4, 0.4}), generic_y},
  };
  // The loop takes references so that the new y is stored. `generic_y` is shared, yet its sign
  // depends on x: against `generic_x` the relative scalar part is about 0.50 and y stays, against
  // `negative_w_x` it is about −0.50 and y is negated.
  for (ManifoldCase& c : cases) {
    c.y = SameHemisphere(c.y, c.x);
  }
  return cases;
}

TEST(SE3LeftManifoldTest, CeresManifoldInvariantsHold) {
  const planarkit::SE3LeftManifold manifold;
  for (const ManifoldCase& c : ManifoldCases()) {
    SCOPED_TRACE(c.name);
    using namespace ceres;  // the invariant macro names Ceres' matchers and Vector unqualified
    const Vector x = c.x;
    const Vector delta = c.delta;
    const Vector y = c.y;
    // The round trip through Minus and Plus compares ambient coordinates, not rotations, so a y of
    // the opposite sign would fail although it is the same pose.
    EXPECT_THAT_MANIFOLD_INVARIANTS_HOLD(manifold, x, delta, y, 1e-9);
  }
}

TEST(SE3LeftManifoldTest, PlusMultipliesByTheExponentialOnTheLeft) {
  const planarkit::SE3LeftManifold manifold;
  for (const ManifoldCase& c : ManifoldCases()) {
    SCOPED_TRACE(c.name);
    PoseBlock x_plus_delta;
    // ASSERT stops the test if Plus reports failure, so the checks below never read an unfilled
    // block.
    ASSERT_TRUE(manifold.Plus(c.x.data(), c.delta.data(), x_plus_delta.data()));

    Eigen::Matrix4d T_x = Eigen::Matrix4d::Identity();
    T_x.topLeftCorner<3, 3>() = RotationOf(c.x).toRotationMatrix();
    T_x.topRightCorner<3, 1>() = c.x.tail<3>();
    // With the exponential on the left, the step also rotates the existing translation. Adding the
    // translation part separately would not match this product.
    const Eigen::Matrix4d expected = TwistExponential(c.delta) * T_x;

    EXPECT_NEAR(x_plus_delta.head<4>().norm(), 1.0, 1e-15);
    // Comparing rotation matrices leaves the quaternion's sign free.
    EXPECT_TRUE(RotationOf(x_plus_delta).toRotationMatrix().isApprox(expected.topLeftCorner<3, 3>(), 1e-12));
    EXPECT_LT((x_plus_delta.tail<3>() - expected.topRightCorner<3, 1>()).norm(), 1e-12);
  }
}

// A cost's tangent Jacobian carried to the 7 ambient coordinates comes back through Ceres' product with
// the Plus Jacobian; the matrix used is the manifold's own Minus Jacobian.
TEST(SE3LeftManifoldTest, TheAmbientPoseJacobianReturnsTheTangentOneThroughPlusJacobian) {
  const planarkit::SE3LeftManifold manifold;
  Eigen::Matrix<double, 3, 6> residual_H_tangent;
  residual_H_tangent << 1.0, -2.0, 0.5, 3.0, 0.0, -1.5,
                        0.25, 4.0, -3.0, 1.0, 2.0, 0.75,
                        -1.0, 0.5, 2.5, -0.5, 1.25, 6.0;
  for (const ManifoldCase& c : ManifoldCases()) {
    SCOPED_TRACE(c.name);
    planarkit::PoseMinusJacobianMatrix from_manifold;
    ASSERT_TRUE(manifold.MinusJacobian(c.x.data(), from_manifold.data()));
    const planarkit::PoseMinusJacobianMatrix tangent_H_ambient = planarkit::SE3LeftMinusJacobian(c.x.data());
    EXPECT_EQ(tangent_H_ambient, from_manifold);

    // Ceres exchanges Jacobians as row-major arrays. Eigen's column-major default would scramble
    // the entries written through `data()`.
    Eigen::Matrix<double, 3, 7, Eigen::RowMajor> residual_H_ambient;
    planarkit::WriteAmbientPoseJacobian(c.x.data(), residual_H_tangent, residual_H_ambient.data());
    Eigen::Matrix<double, 3, 7, Eigen::RowMajor> with_the_matrix_given;
    planarkit::WriteAmbientPoseJacobian(tangent_H_ambient, residual_H_tangent, with_the_matrix_given.data());
    // Equality is exact: the overload given the block and the one given the matrix must agree to
    // the last bit.
    EXPECT_EQ(residual_H_ambient, with_the_matrix_given);

    Eigen::Matrix<double, 7, 6, Eigen::RowMajor> ambient_H_tangent;
    ASSERT_TRUE(manifold.PlusJacobian(c.x.data(), ambient_H_tangent.data()));
    // At the same x, the 6×7 Minus Jacobian times the 7×6 Plus Jacobian is the identity, so the
    // 3×6 input must come back.
    EXPECT_LT((residual_H_ambient * ambient_H_tangent - residual_H_tangent).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(SE3LeftManifoldTest, QuaternionStaysUnitOverManySteps) {
  const planarkit::SE3LeftManifold manifold;
  PoseBlock x = Pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero());
  const Vector6d step = Tangent({0.31, -0.17, 0.23}, {0.01, 0.02, -0.03});
  // Each step turns by about 0.42 rad, so the loop makes roughly 67 full turns.
  for (int i = 0; i < 1000; ++i) {
    PoseBlock next;
    ASSERT_TRUE(manifold.Plus(x.data(), step.data(), next.data()));
    x = next;
  }
  // The test never renormalises x itself. A steady norm error of 1e-16 per step would add up to
  // 1e-13 and exceed this bound.
  EXPECT_NEAR(x.head<4>().norm(), 1.0, 1e-14);
}

}  // namespace
