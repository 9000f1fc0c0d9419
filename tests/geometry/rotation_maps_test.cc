// hat/ahat, the rotation vector of a matrix, the quaternion exponential update and both logarithms.
#include "geometry/rotation_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace geometry {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The largest double below SMALL_EPS: the small-value branch of every threshold.
const double kJustBelowEps = std::nextafter(SMALL_EPS, 0.0);

Eigen::Quaterniond QuaternionOfRotation(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

void ExpectVec3Near(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, double tol) {
  EXPECT_LE((actual - expected).norm(), tol) << "got " << actual.transpose() << ", expected "
                                             << expected.transpose();
}

TEST(HatAndAhat, SkewMatrixAndItsInverse) {
  Eigen::Matrix3d expected;
  expected << 0, -3, 2,
              3, 0, -1,
              -2, 1, 0;
  EXPECT_EQ(hat(Eigen::Vector3d(1, 2, 3)), expected);
  EXPECT_EQ(ahat(expected), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(ahat(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero());

  // Not tested for being skew: the three entries (2,1), (0,2), (1,0) are taken as they are.
  Eigen::Matrix3d any;
  any << 11, 12, 13,
         21, 22, 23,
         31, 32, 33;
  EXPECT_EQ(ahat(any), Eigen::Vector3d(32, 13, 21));

  const Eigen::Vector3d omg(0.3, -1.7, 2.2);
  const Eigen::Vector3d u(-4.0, 0.5, 1.25);
  ExpectVec3Near(hat(omg) * u, omg.cross(u), 1e-15);
}

struct RotationVectorCase {
  std::string name;
  Eigen::Matrix3d R;
  Eigen::Vector3d expected;
  double tol;
};

std::vector<RotationVectorCase> RotationVectorCases() {
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  auto rotation = [](double angle, const Eigen::Vector3d& k) {
    return Eigen::AngleAxisd(angle, k.normalized()).toRotationMatrix();
  };
  // Cosine (tr − 1)/2 just above 1 and just below −1: the antisymmetric part comes back unscaled.
  Eigen::Matrix3d trace_above_3 = rotation(1e-3, Eigen::Vector3d::UnitZ());
  trace_above_3.diagonal() = Eigen::Vector3d::Constant(1.0 + 1e-9);
  Eigen::Matrix3d trace_below_minus_1 = rotation(kPi, Eigen::Vector3d::UnitX());
  trace_below_minus_1 += hat(Eigen::Vector3d(2e-3, 0, 0));
  trace_below_minus_1.diagonal() = Eigen::Vector3d(1.0, -1.0 - 1e-9, -1.0 - 1e-9);
  return {
      {"identity", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0},
      {"pi/6 about Y", rotation(kPi / 6, Eigen::Vector3d::UnitY()), {0, kPi / 6, 0}, 1e-15},
      {"1.0 about an oblique axis", rotation(1.0, axis), axis, 1e-14},
      {"3.0 about an oblique axis", rotation(3.0, axis), 3.0 * axis, 1e-12},
      {"2e-5 about Z, ordinary branch", rotation(2e-5, Eigen::Vector3d::UnitZ()), {0, 0, 2e-5}, 1e-15},
      {"pi about X", rotation(kPi, Eigen::Vector3d::UnitX()), Eigen::Vector3d::Zero(), 1e-15},
      {"pi about an oblique axis", rotation(kPi, axis), Eigen::Vector3d::Zero(), 1e-15},
      // |sin θ| on either side of 1e-5, close to π: below it the antisymmetric part sin θ·k, about
      // 5e-6·k; above it the full rotation vector θ·k.
      {"pi - 5e-6, below the threshold", rotation(kPi - 5e-6, axis), std::sin(kPi - 5e-6) * axis, 1e-15},
      // Near π the trace formula is ill-conditioned: the cosine's rounding moves sin θ by a few 1e-7.
      {"pi - 2e-5, above the threshold", rotation(kPi - 2e-5, axis), (kPi - 2e-5) * axis, 1e-6},
      {"trace above 3", trace_above_3, {0, 0, std::sin(1e-3)}, 1e-18},
      {"trace below -1", trace_below_minus_1, {2e-3, 0, 0}, 1e-15},
  };
}

TEST(Rotation2Vector, TableOfRotations) {
  for (const auto& c : RotationVectorCases()) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3d omg = Rotation2Vector(c.R);
    ASSERT_TRUE(omg.allFinite());
    ExpectVec3Near(omg, c.expected, c.tol);
  }
}

TEST(ExpUpDateQuat, BranchesAtTheThreshold) {
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();

  EXPECT_EQ(ExpUpDateQuat(Eigen::Vector3d::Zero(), identity).coeffs(), identity.coeffs());

  // Small angle: the vector part is ω itself and the increment is not normalised.
  const Eigen::Quaterniond tiny = ExpUpDateQuat(Eigen::Vector3d(1e-6, 0, 0), identity);
  EXPECT_EQ(tiny.coeffs(), Eigen::Vector4d(1e-6, 0, 0, 1));
  EXPECT_GT(tiny.norm(), 1.0);
  const Eigen::Quaterniond below = ExpUpDateQuat(Eigen::Vector3d(kJustBelowEps, 0, 0), identity);
  EXPECT_EQ(below.coeffs(), Eigen::Vector4d(kJustBelowEps, 0, 0, 1));

  // |ω| equal to 1e-5 takes the ordinary branch: half the angle, a unit quaternion.
  const Eigen::Quaterniond at = ExpUpDateQuat(Eigen::Vector3d(1e-5, 0, 0), identity);
  EXPECT_DOUBLE_EQ(at.x(), std::sin(5e-6));
  EXPECT_EQ(at.y(), 0.0);
  EXPECT_EQ(at.z(), 0.0);
  EXPECT_DOUBLE_EQ(at.w(), std::cos(5e-6));

  const Eigen::Quaterniond sixth = ExpUpDateQuat(Eigen::Vector3d(0, kPi / 6, 0), identity);
  EXPECT_EQ(sixth.x(), 0.0);
  EXPECT_DOUBLE_EQ(sixth.y(), std::sin(kPi / 12));
  EXPECT_EQ(sixth.z(), 0.0);
  EXPECT_DOUBLE_EQ(sixth.w(), std::cos(kPi / 12));
}

// Matches Eigen's own angle-axis quaternion in the ordinary branch.
TEST(ExpUpDateQuat, OrdinaryBranchIsTheRotationQuaternion) {
  const Eigen::Vector3d axis = Eigen::Vector3d(0.2, 0.9, -0.4).normalized();
  for (const double angle : {2e-5, 1e-3, 0.7, 3.0, 5.5}) {
    SCOPED_TRACE(testing::Message() << "angle " << angle);
    const Eigen::Quaterniond q = ExpUpDateQuat(angle * axis, Eigen::Quaterniond::Identity());
    EXPECT_LT((q.coeffs() - QuaternionOfRotation(angle, axis).coeffs()).norm(), 1e-15);
  }
}

// The increment multiplies q from the left: ExpUpDateQuat(ω, q) = ExpUpDateQuat(ω, 1) ⊗ q, so the
// logarithm of the result ⊗ q⁻¹ gives ω back.
TEST(ExpUpDateQuat, MultipliesFromTheLeft) {
  const Eigen::Quaterniond q = QuaternionOfRotation(1.1, Eigen::Vector3d(1, 1, -2));
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
  const std::vector<Eigen::Vector3d> omegas = {
      {1e-6, -2e-6, 0}, {0, 0.5, 0}, {0.3, -0.2, 0.9}, {-1.5, 1.0, 2.0}};
  for (const auto& omg : omegas) {
    SCOPED_TRACE(testing::Message() << "omg " << omg.transpose());
    const Eigen::Quaterniond e = ExpUpDateQuat(omg, identity);
    const Eigen::Quaterniond updated = ExpUpDateQuat(omg, q);
    EXPECT_LT((updated.coeffs() - (e * q).coeffs()).norm(), 1e-15);
    EXPECT_GT((updated.coeffs() - (q * e).coeffs()).norm(), 1e-7);  // not a right update
    ExpectVec3Near(demo::logQuat(updated * q.inverse()), omg, 1e-14);
  }
}

TEST(LogQuat, IdentityAndThresholdInBothForms) {
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
  EXPECT_EQ(demo::logQuat(identity), Eigen::Vector3d::Zero());
  EXPECT_EQ(sim::logQuat(identity), Eigen::Vector3d::Zero());

  // Unit quaternion with a vector part of norm exactly 1e-5: the ordinary branch gives the angle
  // 2·asin(1e-5), about 2e-5; the small branch would give 1e-5.
  const Eigen::Quaterniond at(std::sqrt(1.0 - 1e-10), 1e-5, 0, 0);
  ASSERT_EQ(at.vec().norm(), SMALL_EPS);
  ASSERT_EQ(at.norm(), 1.0);  // so the planesim form's normalisation leaves it exact
  // acos near 1 turns the rounding of w into about 1e-12 of angle.
  EXPECT_NEAR(demo::logQuat(at).x(), 2 * std::asin(1e-5), 1e-11);
  EXPECT_NEAR(sim::logQuat(at).x(), 2 * std::asin(1e-5), 1e-11);

  const Eigen::Quaterniond below(1.0, kJustBelowEps, 0, 0);
  EXPECT_EQ(demo::logQuat(below), Eigen::Vector3d(kJustBelowEps, 0, 0));
  EXPECT_LT(sim::logQuat(below).x(), kJustBelowEps);  // normalised first: ω / √(1 + |ω|²)
  EXPECT_GT(sim::logQuat(below).x(), 0.99 * kJustBelowEps);
}

TEST(LogQuat, AngleAbovePiAndTheHalfTurn) {
  // z = sin(π/12), w = −cos(π/12): the rotation by 11π/6 about Z, which is −π/6 about Z.
  const Eigen::Quaterniond beyond_pi(-std::cos(kPi / 12), 0, 0, std::sin(kPi / 12));
  ExpectVec3Near(demo::logQuat(beyond_pi), Eigen::Vector3d(0, 0, 11 * kPi / 6), 1e-14);
  ExpectVec3Near(sim::logQuat(beyond_pi), Eigen::Vector3d(0, 0, -kPi / 6), 1e-14);

  const Eigen::Quaterniond half_turn(0, 0, 0, 1);
  ExpectVec3Near(demo::logQuat(half_turn), Eigen::Vector3d(0, 0, kPi), 1e-15);
  ExpectVec3Near(sim::logQuat(half_turn), Eigen::Vector3d(0, 0, kPi), 1e-15);
}

// planesim's form: any non-zero multiple gives the same vector, of norm the shorter rotation angle; the
// zero quaternion maps to zero; the caller's quaternion stays as it was.
TEST(LogQuat, SimFormNormalisesAndTakesTheShorterRotation) {
  const Eigen::Vector3d axis = Eigen::Vector3d(-0.3, 0.8, 0.5).normalized();
  for (const double angle : {0.4, 2.0, 3.0, 3.5, 5.0, 6.2}) {
    SCOPED_TRACE(testing::Message() << "angle " << angle);
    const Eigen::Quaterniond unit = QuaternionOfRotation(angle, axis);
    const Eigen::Vector3d expected = (angle <= kPi ? angle : angle - 2 * kPi) * axis;
    ExpectVec3Near(sim::logQuat(unit), expected, 1e-14);
    for (const double scale : {3.0, 0.25, -2.0}) {
      Eigen::Quaterniond scaled(unit.coeffs() * scale);
      const Eigen::Vector4d before = scaled.coeffs();
      ExpectVec3Near(sim::logQuat(scaled), expected, 1e-14);
      EXPECT_EQ(scaled.coeffs(), before);
    }
    EXPECT_NEAR(sim::logQuat(unit).norm(), std::min(angle, 2 * kPi - angle), 1e-14);
  }
  const Eigen::Quaterniond zero(0, 0, 0, 0);
  EXPECT_EQ(sim::logQuat(zero), Eigen::Vector3d::Zero());
}

// Exponential then logarithm from the identity.
TEST(LogQuat, RoundTripThroughTheExponential) {
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
  const Eigen::Vector3d axis = Eigen::Vector3d(0.6, -0.1, 0.7).normalized();

  // Small branch: the demo form returns ω exactly, the planesim form ω / √(1 + |ω|²).
  const Eigen::Vector3d tiny = 4e-6 * axis;
  const Eigen::Quaterniond e_tiny = ExpUpDateQuat(tiny, identity);
  EXPECT_EQ(demo::logQuat(e_tiny), tiny);
  ExpectVec3Near(sim::logQuat(e_tiny), tiny / std::sqrt(1.0 + tiny.squaredNorm()), 1e-21);

  // The demo form returns ω for 2·asin(1e-5) ≤ |ω| ≤ 2π − 2·asin(1e-5), angles above π included.
  for (const double angle : {2.1e-5, 1e-3, 0.5, 3.0, 4.0, 2 * kPi - 1e-3}) {
    SCOPED_TRACE(testing::Message() << "angle " << angle);
    const Eigen::Vector3d omg = angle * axis;
    ExpectVec3Near(demo::logQuat(ExpUpDateQuat(omg, identity)), omg, 1e-10);
  }

  // Between 1e-5 and 2·asin(1e-5) the exponential takes its ordinary branch but the vector part,
  // sin(|ω|/2), is below 1e-5: the logarithm returns it unchanged, about half of ω.
  const Eigen::Vector3d gap = 1.5e-5 * axis;
  ExpectVec3Near(demo::logQuat(ExpUpDateQuat(gap, identity)), std::sin(0.75e-5) / 1.5e-5 * gap, 1e-20);
}

}  // namespace
}  // namespace geometry
