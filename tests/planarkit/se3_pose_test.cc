// The SE(3) value type and its maps, over one table of poses and one of tangent vectors: the exponential
// against the matrix exponential, the logarithm as its inverse, the left update and its difference,
// inverse, composition, the action on points and planes, the adjoint and the 7-double block.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "planarkit/se3_pose.h"
#include "support/se3_test_support.h"

namespace {

using planarkit::SE3Pose;
using planarkit::Vector6d;
using test_support::MatrixOf;
using test_support::Skew;
using test_support::Tangent;
using test_support::TwistExponential;

// V(ω) = ∫₀¹ exp(s[ω]×) ds by composite Simpson quadrature.
Eigen::Matrix3d IntegratedLeftJacobian(const Eigen::Vector3d& omega) {
  constexpr int kIntervals = 1000;
  Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
  for (int i = 0; i <= kIntervals; ++i) {
    const double s = static_cast<double>(i) / kIntervals;
    const double weight = (i == 0 || i == kIntervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    sum += weight * Eigen::Matrix3d(Skew(s * omega).exp());
  }
  return sum / (3.0 * kIntervals);
}

struct TangentCase {
  std::string name;
  Vector6d delta;
};

// Rotations from zero through the series thresholds to just below π.
std::vector<TangentCase> TangentCases() {
  const Eigen::Vector3d axis = Eigen::Vector3d(1.0, -2.0, 0.5).normalized();
  const Eigen::Vector3d upsilon(0.3, -1.2, 2.0);
  return {
      {"zero", Vector6d::Zero()},
      {"pure translation", Tangent(Eigen::Vector3d::Zero(), upsilon)},
      {"tiny rotation 1e-9", Tangent(1e-9 * axis, upsilon)},
      {"small rotation 1e-4", Tangent(1e-4 * axis, upsilon)},
      {"just below the series switch", Tangent(0.0099999 * axis, upsilon)},
      {"just above the series switch", Tangent(0.0100001 * axis, upsilon)},
      {"generic", Tangent(0.8 * axis, upsilon)},
      {"large", Tangent(2.5 * axis, upsilon)},
      {"near pi", Tangent((M_PI - 1e-6) * axis, upsilon)},
  };
}

struct PoseCase {
  std::string name;
  Eigen::Quaterniond q;  // as given to the constructor: any scale, either sign
  Eigen::Vector3d t;
};

std::vector<PoseCase> PoseCases() {
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3, 0.9, -0.4).normalized();
  const Eigen::Quaterniond generic(Eigen::AngleAxisd(1.1, axis));
  return {
      {"identity", Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()},
      {"generic", generic, {1.0, -2.0, 0.5}},
      {"tiny angle", Eigen::Quaterniond(Eigen::AngleAxisd(1e-9, axis)), {0.2, 0.0, -3.0}},
      {"near pi", Eigen::Quaterniond(Eigen::AngleAxisd(M_PI - 1e-7, axis)), {-4.0, 1.0, 2.0}},
      {"exactly pi", Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, axis)), {0.0, 0.5, 0.0}},
      {"negative scalar part", Eigen::Quaterniond(-generic.w(), -generic.x(), -generic.y(), -generic.z()),
       {3.0, 3.0, -1.0}},
      {"not unit", Eigen::Quaterniond(Eigen::Vector4d(2.5 * generic.coeffs())), {0.0, 0.0, 1000.0}},
  };
}

// Rotation matrices and translations agree; the quaternion's sign is free.
::testing::AssertionResult SameMotion(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double tolerance) {
  const double difference = (a - b).norm();
  if (difference <= tolerance * (1.0 + b.norm())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "differ by " << difference << "\n" << a << "\nvs\n" << b;
}

TEST(SE3MapsTest, ExpIsTheMatrixExponentialOfTheTwist) {
  for (const TangentCase& c : TangentCases()) {
    SCOPED_TRACE(c.name);
    const SE3Pose T = SE3Pose::Exp(c.delta);
    EXPECT_NEAR(T.rotation().norm(), 1.0, 1e-15);
    EXPECT_TRUE(SameMotion(MatrixOf(T), TwistExponential(c.delta), 1e-12));
  }
}

TEST(SE3MapsTest, LogInvertsExpUpToPi) {
  for (const TangentCase& c : TangentCases()) {
    SCOPED_TRACE(c.name);
    const SE3Pose T = SE3Pose::Exp(c.delta);
    const Vector6d log = T.Log();
    EXPECT_LT((log - c.delta).norm(), 1e-9 * (1.0 + c.delta.norm())) << log.transpose();
    // −q is the same rotation and has the same logarithm.
    const Eigen::Quaterniond minus_q(-T.rotation().w(), -T.rotation().x(), -T.rotation().y(), -T.rotation().z());
    EXPECT_LT((SE3Pose(minus_q, T.translation()).Log() - log).norm(), 1e-12 * (1.0 + log.norm()));
  }
}

TEST(SE3MapsTest, LeftJacobianIsTheIntegralOfTheRotationAndInvertsItsInverse) {
  for (const TangentCase& c : TangentCases()) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3d omega = c.delta.head<3>();
    const Eigen::Matrix3d V = planarkit::SO3LeftJacobian(omega);
    EXPECT_LT((V - IntegratedLeftJacobian(omega)).norm(), 1e-10);
    EXPECT_LT((V * planarkit::SO3LeftJacobianInverse(omega) - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  }
}

TEST(SE3MapsTest, RotationLogTakesTheShorterRotationAndHandlesPi) {
  const Eigen::Vector3d axis = Eigen::Vector3d(0.0, 0.6, 0.8);
  // A rotation by 3π/2 about the axis is the rotation by π/2 about −axis.
  const Eigen::Quaterniond long_way(Eigen::AngleAxisd(1.5 * M_PI, axis));
  EXPECT_TRUE(planarkit::SO3Log(long_way).isApprox(-0.5 * M_PI * axis, 1e-12));
  // Exactly π: either sign of the axis names the rotation; the angle is π.
  const Eigen::Vector3d at_pi = planarkit::SO3Log(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, axis)));
  EXPECT_NEAR(at_pi.norm(), M_PI, 1e-12);
  EXPECT_NEAR(std::abs(at_pi.normalized().dot(axis)), 1.0, 1e-12);
  // A non-unit quaternion is normalised first.
  const Eigen::Quaterniond unit(Eigen::AngleAxisd(0.7, axis));
  const Eigen::Quaterniond scaled(Eigen::Vector4d(3.0 * unit.coeffs()));
  EXPECT_TRUE(planarkit::SO3Log(scaled).isApprox(0.7 * axis, 1e-12));
}

TEST(SE3PoseTest, GroupOperationsMatchTheirMatrices) {
  const SE3Pose other(Eigen::Quaterniond(Eigen::AngleAxisd(-0.6, Eigen::Vector3d::UnitZ())), {0.4, -0.1, 2.0});
  for (const PoseCase& c : PoseCases()) {
    SCOPED_TRACE(c.name);
    const SE3Pose T(c.q, c.t);
    const Eigen::Matrix4d M = MatrixOf(c.q, c.t);
    EXPECT_NEAR(T.rotation().norm(), 1.0, 1e-15);
    EXPECT_TRUE(SameMotion(MatrixOf(T), M, 1e-15));
    EXPECT_TRUE(SameMotion(MatrixOf(T.inverse()), M.inverse(), 1e-12));
    EXPECT_TRUE(SameMotion(MatrixOf(T * other), M * MatrixOf(other), 1e-12));
    EXPECT_TRUE(SameMotion(MatrixOf(T * T.inverse()), Eigen::Matrix4d::Identity(), 1e-12));
    EXPECT_TRUE(SameMotion(T.ToIsometry().matrix(), M, 1e-15));

    const Eigen::Vector3d x(0.7, -1.3, 2.2);
    EXPECT_LT((T * x - (M * x.homogeneous()).head<3>()).norm(), 1e-12 * (1.0 + c.t.norm()));
    // The centre is the point the pose maps to the origin.
    EXPECT_LT((T * T.Centre()).norm(), 1e-12 * (1.0 + c.t.norm()));
  }
}

TEST(SE3PoseTest, PlanesKeepTheSignedDistanceOfEveryPoint) {
  const Eigen::Vector4d pi(0.48, -0.6, 0.64, -2.5);  // unit normal, 2.5 m from the origin
  const std::vector<Eigen::Vector3d> points = {{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}, {-5.0, 0.3, 8.0}};
  for (const PoseCase& c : PoseCases()) {
    SCOPED_TRACE(c.name);
    const SE3Pose T(c.q, c.t);
    const Eigen::Vector4d moved = T.TransformPlane(pi);
    EXPECT_LT((moved - MatrixOf(c.q, c.t).transpose().inverse() * pi).norm(), 1e-12 * (1.0 + c.t.norm()));
    EXPECT_NEAR(moved.head<3>().norm(), 1.0, 1e-15);  // a rigid motion keeps the normal unit
    for (const Eigen::Vector3d& x : points) {
      EXPECT_NEAR(moved.dot((T * x).homogeneous()), pi.dot(x.homogeneous()), 1e-12 * (1.0 + c.t.norm()));
    }
  }
}

TEST(SE3PoseTest, LeftPlusAndLeftMinusRoundTrip) {
  for (const PoseCase& c : PoseCases()) {
    for (const TangentCase& d : TangentCases()) {
      SCOPED_TRACE(c.name + ", step " + d.name);
      const SE3Pose X(c.q, c.t);
      const SE3Pose Y = X.LeftPlus(d.delta);
      EXPECT_TRUE(SameMotion(MatrixOf(Y), TwistExponential(d.delta) * MatrixOf(X), 1e-11));
      // Minus after Plus gives the step back, Plus after Minus the pose.
      EXPECT_LT((Y.LeftMinus(X) - d.delta).norm(), 1e-9 * (1.0 + d.delta.norm()));
      EXPECT_TRUE(SameMotion(MatrixOf(X.LeftPlus(Y.LeftMinus(X))), MatrixOf(Y), 1e-11));
    }
    const SE3Pose X(c.q, c.t);
    EXPECT_LT(X.LeftMinus(X).norm(), 1e-15);
    EXPECT_TRUE(SameMotion(MatrixOf(X.LeftPlus(Vector6d::Zero())), MatrixOf(X), 1e-15));
  }
}

TEST(SE3PoseTest, AdjointMovesATangentVectorThroughThePose) {
  for (const PoseCase& c : PoseCases()) {
    for (const TangentCase& d : TangentCases()) {
      SCOPED_TRACE(c.name + ", step " + d.name);
      const SE3Pose T(c.q, c.t);
      const Eigen::Matrix4d conjugated = MatrixOf(T) * TwistExponential(d.delta) * MatrixOf(T.inverse());
      EXPECT_TRUE(SameMotion(MatrixOf(SE3Pose::Exp(T.Adjoint() * d.delta)), conjugated, 1e-10));
      EXPECT_TRUE(T.Adjoint().isApprox(SE3Pose::Adjoint(T.rotationMatrix(), T.translation())));
    }
  }
}

TEST(SE3PoseTest, BlockRoundTripAndLayout) {
  for (const PoseCase& c : PoseCases()) {
    SCOPED_TRACE(c.name);
    const SE3Pose T(c.q, c.t);
    double block[SE3Pose::kBlockSize];
    T.ToBlock(block);
    // qx qy qz qw tx ty tz
    EXPECT_EQ(block[0], T.rotation().x());
    EXPECT_EQ(block[3], T.rotation().w());
    EXPECT_EQ(block[4], c.t.x());
    EXPECT_EQ(block[6], c.t.z());
    const SE3Pose back = SE3Pose::FromUnitBlock(block);
    EXPECT_EQ(back.rotation().coeffs(), T.rotation().coeffs());
    EXPECT_EQ(back.translation(), T.translation());

    // A block of any quaternion scale is normalised on the way in.
    double scaled[SE3Pose::kBlockSize] = {3.0 * block[0], 3.0 * block[1], 3.0 * block[2], 3.0 * block[3],
                                          block[4],       block[5],       block[6]};
    EXPECT_TRUE(SameMotion(MatrixOf(SE3Pose::FromBlock(scaled)), MatrixOf(T), 1e-15));
  }
}

TEST(SE3PoseTest, FromCameraToWorldPlacesTheCentre) {
  const Eigen::Quaterniond q_wc(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1.0, 1.0, 0.0).normalized()));
  const Eigen::Vector3d c_w(2.0, -1.0, 1.5);
  const SE3Pose T_cw = SE3Pose::FromCameraToWorld(q_wc, c_w);
  EXPECT_LT((T_cw.Centre() - c_w).norm(), 1e-14);
  EXPECT_TRUE(T_cw.rotation().isApprox(q_wc.conjugate(), 1e-15));
}

}  // namespace
