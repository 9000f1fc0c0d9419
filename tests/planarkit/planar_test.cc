// The plane class and the plane conversion.
#include "planarkit/planar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using planarkit::Plane;

// In isApprox this bound is relative to the smaller of the two norms; in EXPECT_NEAR it is
// absolute.
constexpr double kTol = 1e-12;

// The fourth homogeneous entry is minus the distance, so n·x = d reads as π·(x, 1) = 0. A new
// plane holds only the number of points wanted; the list stays empty until createPlanePoints runs.
TEST(PlaneTest, DefaultPlaneIsZEqualsOneWithAHundredPointsToMake) {
  const Plane plane;
  EXPECT_EQ(plane.normal_, Eigen::Vector3d(0.0, 0.0, 1.0));
  EXPECT_EQ(plane.dis_, 1.0);
  EXPECT_EQ(plane.homo_para_, Eigen::Vector4d(0.0, 0.0, 1.0, -1.0));
  EXPECT_EQ(plane.num_points_, 100);
  EXPECT_TRUE(plane.plane_points_.empty());
}

// The result is (n, −d) with no division by |n|, so a normal of length 9 passes through with its
// length, and a negative distance turns into a positive last entry.
TEST(PlaneTest, HesseToHomogenousKeepsTheNormalAsGiven) {
  const Plane plane;
  Eigen::Vector4d homo_para = Eigen::Vector4d::Constant(123.0);  // overwritten in full
  plane.HesseToHomogenous(Eigen::Vector3d(0.0, 0.0, 9.0), 4.0, homo_para);
  EXPECT_EQ(homo_para, Eigen::Vector4d(0.0, 0.0, 9.0, -4.0));
  plane.HesseToHomogenous(Eigen::Vector3d(0.6, 0.0, 0.8), -2.5, homo_para);
  EXPECT_EQ(homo_para, Eigen::Vector4d(0.6, 0.0, 0.8, 2.5));
}

TEST(PlaneTest, HesseToQuaternionIsTheUnitHomogeneousVector) {
  const Plane plane;
  struct Case {
    Eigen::Vector3d normal;
    double dis;
    Eigen::Vector4d expected_xyzw;
  };
  const std::vector<Case> cases = {
      // π = (0, 0, 9, −4), |π| = √97.
      {{0.0, 0.0, 9.0}, 4.0, Eigen::Vector4d(0.0, 0.0, 9.0, -4.0) / std::sqrt(97.0)},
      // π = (0, 0, 1, −2), |π| = √5.
      {{0.0, 0.0, 1.0}, 2.0, Eigen::Vector4d(0.0, 0.0, 1.0, -2.0) / std::sqrt(5.0)},
      // π = (0.6, 0, 0.8, 3), |π| = √10.
      {{0.6, 0.0, 0.8}, -3.0, Eigen::Vector4d(0.6, 0.0, 0.8, 3.0) / std::sqrt(10.0)},
  };
  for (const Case& c : cases) {
    // Eigen's coeffs() lists x, y, z, w, so the normal fills the vector part and −d the scalar
    // part. The four-number Quaterniond constructor takes w first; mixing up the two orders would
    // fail the comparison below.
    const Eigen::Quaterniond q = plane.HesseToQuaternion(c.normal, c.dis);
    EXPECT_TRUE(q.coeffs().isApprox(c.expected_xyzw, kTol)) << q.coeffs().transpose();
    EXPECT_NEAR(q.norm(), 1.0, kTol);
  }
}

TEST(PlaneTest, SpherToHesseReadsPolarAngleAzimuthDistance) {
  const Plane plane;
  const double d = 2.5;
  // At polar angle 0 the sine factor vanishes, so the azimuth 1.3 has no effect; the same goes for
  // 0.7 at polar angle π. M_PI is rounded, so some of the expected zeros come out near 1e-16 and
  // need the tolerance.
  EXPECT_TRUE(plane.SpherToHesse(0.0, 1.3, d).isApprox(Eigen::Vector3d(0.0, 0.0, d), kTol));
  EXPECT_TRUE(plane.SpherToHesse(M_PI / 2, 0.0, d).isApprox(Eigen::Vector3d(d, 0.0, 0.0), kTol));
  EXPECT_TRUE(plane.SpherToHesse(M_PI / 2, M_PI / 2, d).isApprox(Eigen::Vector3d(0.0, d, 0.0), kTol));
  EXPECT_TRUE(plane.SpherToHesse(M_PI, 0.7, d).isApprox(Eigen::Vector3d(0.0, 0.0, -d), kTol));

  // Generic angles: the vector has length d, its polar angle and azimuth are the arguments.
  const double theta = 0.4;
  // Both angles lie inside the ranges that acos and atan2 return, so they can be read back from
  // the vector without wrapping.
  const double phi = 0.5;
  const Eigen::Vector3d v = plane.SpherToHesse(theta, phi, 4.0);
  EXPECT_NEAR(v.norm(), 4.0, kTol);
  EXPECT_NEAR(std::acos(v.z() / v.norm()), theta, kTol);
  EXPECT_NEAR(std::atan2(v.y(), v.x()), phi, kTol);
}

// Both the member and the free conversion accept any non-zero multiple of π: the pair (n, d) may flip
// its sign, the closest-point vector n·d may not.
TEST(PlaneTest, HomogeneousToHesseGivesTheSameClosestPointForEveryMultiple) {
  const Plane plane;
  struct Case {
    Eigen::Vector4d homo_para;
    Eigen::Vector3d expected_normal;
    double expected_dis;
  };
  // Dividing by the length of the first three entries gives both parts: (3, 0, 4, −10) has length
  // 5, hence n = (0.6, 0, 0.8) and d = 10 / 5 = 2. The sign is kept as given, so (0, 0, −1, 2)
  // yields d = −2 rather than a flipped normal.
  const std::vector<Case> cases = {
      {{0.0, 0.0, 2.0, -4.0}, {0.0, 0.0, 1.0}, 2.0},
      {{0.0, 0.0, -1.0, 2.0}, {0.0, 0.0, -1.0}, -2.0},
      {{3.0, 0.0, 4.0, -10.0}, {0.6, 0.0, 0.8}, 2.0},
      {{1.0, -2.0, 2.0, 6.0}, {1.0 / 3.0, -2.0 / 3.0, 2.0 / 3.0}, -2.0},
  };
  for (const Case& c : cases) {
    for (const double multiple : {1.0, 0.25, -1.0, -7.0}) {
      const Eigen::Vector4d homo_para = multiple * c.homo_para;
      const double sign = multiple > 0.0 ? 1.0 : -1.0;

      // Start values that no case expects, so an output left unwritten makes the test fail.
      Eigen::Vector3d n_free = Eigen::Vector3d::Constant(-5.0);
      double d_free = 99.0;
      planarkit::QuatPlane::HomogeneousToHesse(homo_para, n_free, d_free);
      Eigen::Vector3d n_member = Eigen::Vector3d::Constant(-5.0);
      double d_member = 99.0;
      plane.HomogeneousToHesse(homo_para, n_member, d_member);

      SCOPED_TRACE(testing::Message() << "π = " << homo_para.transpose());
      EXPECT_TRUE(n_free.isApprox(sign * c.expected_normal, kTol)) << n_free.transpose();
      EXPECT_NEAR(d_free, sign * c.expected_dis, kTol);
      // With multiple −1 the first case becomes (0, 0, −2, 4): n = (0, 0, −1) and d = −2, yet n·d
      // is still (0, 0, 2).
      EXPECT_TRUE((n_free * d_free).isApprox(c.expected_normal * c.expected_dis, kTol));
      // Exact equality: the member and the free function must round alike, so a change to the
      // arithmetic of one has to be made in the other.
      EXPECT_EQ(n_member, n_free);
      EXPECT_EQ(d_member, d_free);
    }
  }
}

// createPlanePoints: a centred square grid on the plane the object holds.
class PlanePointsTest : public testing::Test {
 protected:
  static void ExpectOnPlane(const Plane& plane) {
    // Only the normal is scaled to unit length, dis_ is not: for normal (0, 0, 9) and distance 4
    // the points must lie at z = 4, not 4/9.
    const Eigen::Vector3d n = plane.normal_.normalized();
    for (const Eigen::Vector3d& p : plane.plane_points_) {
      EXPECT_NEAR(n.dot(p), plane.dis_, 1e-12) << p.transpose();
    }
  }
  // Compares point i with every other point and skips itself, which would give 0. A lone point has
  // no neighbour and yields infinity.
  static double NearestNeighbourDistance(const Plane& plane, std::size_t i) {
    double nearest = INFINITY;
    for (std::size_t j = 0; j < plane.plane_points_.size(); ++j) {
      if (j != i) {
        nearest = std::min(nearest, (plane.plane_points_[i] - plane.plane_points_[j]).norm());
      }
    }
    return nearest;
  }
};

TEST_F(PlanePointsTest, DefaultPlaneGetsAHundredGridPointsCentredOnTheClosestPoint) {
  Plane plane;
  plane.createPlanePoints();
  ASSERT_EQ(plane.plane_points_.size(), 100u);
  ExpectOnPlane(plane);

  // A full 10 × 10 grid is symmetric about its centre, the closest point (0, 0, 1).
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& p : plane.plane_points_) {
    mean += p;
  }
  mean /= 100.0;
  EXPECT_TRUE(mean.isApprox(Eigen::Vector3d(0.0, 0.0, 1.0), 1e-12)) << mean.transpose();
  // The mean alone would let duplicates or uneven gaps through; a nearest neighbour at exactly one
  // spacing for each point rules them out.
  for (std::size_t i = 0; i < plane.plane_points_.size(); ++i) {
    EXPECT_NEAR(NearestNeighbourDistance(plane, i), Plane::kPointSpacing, 1e-12);
  }
}

TEST_F(PlanePointsTest, IsDeterministicAndReplacesWhatWasThere) {
  Plane plane;
  plane.createPlanePoints();
  // A copy, because the next call rewrites the member. Appending instead of replacing would leave
  // 200 points and fail the comparison.
  const planarkit::VecVector3d first = plane.plane_points_;
  plane.createPlanePoints();
  EXPECT_EQ(plane.plane_points_, first);

  // Seven points cannot fill a square grid, but the count must still be met exactly. With 0 the
  // earlier seven have to disappear.
  plane.num_points_ = 7;
  plane.createPlanePoints();
  EXPECT_EQ(plane.plane_points_.size(), 7u);
  plane.num_points_ = 0;
  plane.createPlanePoints();
  EXPECT_TRUE(plane.plane_points_.empty());
}

TEST_F(PlanePointsTest, NonUnitAndTiltedNormalsPlaceThePointsOnTheirPlane) {
  struct Case {
    Eigen::Vector3d normal;
    double dis;
  };
  const std::vector<Case> cases = {
      {{0.0, 0.0, 9.0}, 4.0},   // the non-unit normal is normalised: the plane z = 4
      {{1.0, 0.0, 0.0}, -2.0},  // normal along an axis, negative distance
      {{1.0, 2.0, -2.0}, 0.5},  // tilted
  };
  for (const Case& c : cases) {
    Plane plane;
    plane.normal_ = c.normal;
    plane.dis_ = c.dis;
    // Twelve is not a square number, so this also covers a partly filled grid, where each point
    // still needs a neighbour one spacing away.
    plane.num_points_ = 12;
    plane.createPlanePoints();
    ASSERT_EQ(plane.plane_points_.size(), 12u);
    ExpectOnPlane(plane);
    for (std::size_t i = 0; i < plane.plane_points_.size(); ++i) {
      EXPECT_NEAR(NearestNeighbourDistance(plane, i), Plane::kPointSpacing, 1e-12);
    }
  }
}

}  // namespace
