// Planes through points, the conversions between plane representations, and the plane rule.
#include "geometry/plane_representations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace geometry {
namespace {

// Tests how a plane is built from points, converted between Hesse form (n, d) with n·x = d, the
// homogeneous vector (n, −d) and two quaternion forms, and moved into another frame. Small tables
// pin signs and scaling with exact numbers, and seeded random trials then check the geometric
// relations and round trips. The last test chains the pieces: points to plane, plane through the
// frame change, and back to Hesse form for comparison. NaN serves as a filler for outputs, so that
// an unwritten component fails its comparison, and as an input that must not matter.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dynamic-size parameters let one helper take both 3- and 4-vectors.
void ExpectVectorNear(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected, double tol,
                      const std::string& what) {
  // A size mismatch leaves this helper before the loop can index past the shorter vector; the
  // calling test still goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (Eigen::Index i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tol) << what << ", component " << i;
  }
}

struct PlaneThroughPointsCase {
  std::string name;
  Eigen::Vector4d pt1, pt2, pt3, pt4;
  Eigen::Vector4d expected;  // Hesse 4-vector (n, d)
};

// The normal follows (p2 − p1) × (p3 − p1). In the first row that is (1, 0, 0) × (0, 1, 0) = (0,
// 0, 1), with d = n·p1 = 1; swapping the first two points turns it into (0, 0, −1) with d = −1,
// the same plane seen from the other side.
std::vector<PlaneThroughPointsCase> PlaneThroughPointsCases() {
  // For x + y + z = 3 the normal is (1, 1, 1)/√3 and the distance 3/√3 = √3.
  const double r3 = std::sqrt(3.0);
  return {
      {"plane z = 1, normal +z", {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {5, 5, 5, 1}, {0, 0, 1, 1}},
      {"first two points swapped", {1, 0, 1, 1}, {0, 0, 1, 1}, {0, 1, 1, 1}, {5, 5, 5, 1}, {0, 0, -1, -1}},
      {"fourth components ignored", {0, 0, 1, 5}, {1, 0, 1, -3}, {0, 1, 1, 0}, {0, 0, 1, 1}, {0, 0, 1, 1}},
      {"fourth point far off the plane", {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {100, -7, 3, 1},
       {0, 0, 1, 1}},
      {"fourth point not finite", {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {kNaN, kNaN, kNaN, kNaN},
       {0, 0, 1, 1}},
      {"through the origin", {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 1}, {7, 7, 0, 1}, {0, 0, 1, 0}},
      {"square in x = -1", {-1, 6, 2, 1}, {-1, 2, 2, 1}, {-1, 2, 6, 1}, {-1, 6, 6, 1}, {-1, 0, 0, 1}},
      {"oblique x + y + z = 3", {3, 0, 0, 1}, {0, 3, 0, 1}, {0, 0, 3, 1}, {1, 1, 1, 1},
       {1 / r3, 1 / r3, 1 / r3, r3}},
      {"oblique, reversed order", {0, 0, 3, 1}, {0, 3, 0, 1}, {3, 0, 0, 1}, {1, 1, 1, 1},
       {-1 / r3, -1 / r3, -1 / r3, -r3}},
  };
}

TEST(CreatePlanebyPoints, TableOfPointSets) {
  for (const auto& c : PlaneThroughPointsCases()) {
    const Eigen::Vector4d plane = CreatePlanebyPoints(c.pt1, c.pt2, c.pt3, c.pt4);
    ExpectVectorNear(plane, c.expected, 1e-14, c.name);
  }
}

// For any three non-collinear points: a unit normal, all three points on the plane, and the normal on the
// side from which p1 → p2 → p3 runs counter-clockwise.
TEST(CreatePlanebyPoints, RandomPointsLieOnTheirPlane) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-10.0, 10.0);
  for (int trial = 0; trial < 50; ++trial) {
    const Eigen::Vector3d p1(coord(rng), coord(rng), coord(rng));
    const Eigen::Vector3d p2(coord(rng), coord(rng), coord(rng));
    const Eigen::Vector3d p3(coord(rng), coord(rng), coord(rng));
    const Eigen::Vector4d plane =
        CreatePlanebyPoints(p1.homogeneous(), p2.homogeneous(), p3.homogeneous(), Eigen::Vector4d::Zero());
    const Eigen::Vector3d n = plane.head<3>();
    EXPECT_NEAR(n.norm(), 1.0, 1e-14) << "trial " << trial;
    for (const Eigen::Vector3d& p : {p1, p2, p3}) {
      // Looser than the norm check: coordinates reach 10, and a nearly collinear triple, which
      // nothing here filters out, magnifies the rounding in the normal.
      EXPECT_NEAR(n.dot(p), plane[3], 1e-11) << "trial " << trial;
    }
    // Fixes the sign, which the two checks above leave open, since (−n, −d) would pass them as
    // well.
    EXPECT_GT(n.dot((p2 - p1).cross(p3 - p1)), 0.0) << "trial " << trial;
  }
}

TEST(HesseToHomogenous, NegatesDistanceAndKeepsNormalAsGiven) {
  struct Case {
    Eigen::Vector3d normal;
    double dis;
    Eigen::Vector4d expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1}, 2.0, {0, 0, 1, -2}},
      {{0, 0, 2}, 1.0, {0, 0, 2, -1}},  // not renormalised
      {{0.6, 0, -0.8}, -3.5, {0.6, 0, -0.8, 3.5}},
      {{0, 0, 0}, 0.0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Eigen::Vector4d homo_para = Eigen::Vector4d::Constant(kNaN);
    HesseToHomogenous(c.normal, c.dis, homo_para);
    // Exact comparison works because the values are only copied or negated; in the last row −0.0
    // equals 0.0.
    EXPECT_EQ(homo_para, c.expected) << "normal " << c.normal.transpose() << ", distance " << c.dis;
  }
}

TEST(HomogeneousToHesse, AnyMultipleGivesTheHesseForm) {
  struct Case {
    Eigen::Vector4d homo_para;
    Eigen::Vector3d normal;
    double dis;
  };
  // The vector is divided by the length of its first three components and the fourth changes sign:
  // (3, 0, 4, −10) has length 5, giving n = (0.6, 0, 0.8) and d = 10/5 = 2. The normal part must
  // not be zero.
  const std::vector<Case> cases = {
      {{0, 0, 2, -4}, {0, 0, 1}, 2.0},
      {{0, 0, -1, 2}, {0, 0, -1}, -2.0},  // a negative multiple flips normal and distance
      {{3, 0, 4, -10}, {0.6, 0, 0.8}, 2.0},
      {{-3, 0, -4, 10}, {-0.6, 0, -0.8}, -2.0},
      {{0, 1e-3, 0, 0}, {0, 1, 0}, 0.0},  // through the origin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "homo_para " << c.homo_para.transpose());
    Eigen::Vector3d normal = Eigen::Vector3d::Constant(kNaN);
    double dis = kNaN;
    HomogeneousToHesse(c.homo_para, normal, dis);
    ExpectVectorNear(normal, c.normal, 1e-15, "normal");
    EXPECT_NEAR(dis, c.dis, 1e-15);
  }
}

TEST(HomogeneousToQuat, UnitQuaternionOfThePlaneVector) {
  // The length of (0, 0, 1, −2), over all four components and not just the normal.
  const double r5 = std::sqrt(5.0);
  // Positive scales only: a negative one would negate the whole quaternion.
  for (const double scale : {1.0, 3.0, 0.01}) {
    Eigen::Quaterniond res(kNaN, kNaN, kNaN, kNaN);
    HomogeneousToQuat(scale * Eigen::Vector4d(0, 0, 1, -2), res);
    EXPECT_NEAR(res.x(), 0.0, 1e-16) << "scale " << scale;
    EXPECT_NEAR(res.y(), 0.0, 1e-16) << "scale " << scale;
    EXPECT_NEAR(res.z(), 1.0 / r5, 1e-15) << "scale " << scale;
    EXPECT_NEAR(res.w(), -2.0 / r5, 1e-15) << "scale " << scale;
    EXPECT_NEAR(res.norm(), 1.0, 1e-15) << "scale " << scale;
  }
}

TEST(HesseToQuat, PlusDistanceAndShrunkNorm) {
  const double r5 = std::sqrt(5.0);
  Eigen::Quaterniond q(kNaN, kNaN, kNaN, kNaN);
  HesseToQuat(Eigen::Vector3d(0, 0, 1), 2.0, q);
  EXPECT_EQ(q.x(), 0.0);
  EXPECT_EQ(q.y(), 0.0);
  // The divisor is the length plus 1e-5, so the norm comes out near 0.9999955 instead of 1.
  EXPECT_DOUBLE_EQ(q.z(), 1.0 / (r5 + 1e-5));
  EXPECT_DOUBLE_EQ(q.w(), 2.0 / (r5 + 1e-5));
  EXPECT_DOUBLE_EQ(q.norm(), r5 / (r5 + 1e-5));
  EXPECT_LT(q.norm(), 1.0);  // not normalised afterwards

  Eigen::Quaterniond zero(kNaN, kNaN, kNaN, kNaN);
  // With all inputs zero the added 1e-5 keeps the division at 0/1e-5 = 0, where a plain
  // normalisation would be 0/0.
  HesseToQuat(Eigen::Vector3d::Zero(), 0.0, zero);
  EXPECT_EQ(zero.coeffs(), Eigen::Vector4d::Zero());
}

// Round trips over random Hesse forms, and how the two plane quaternions of one plane relate.
TEST(PlaneConversions, RoundTripsAndTheTwoPlaneQuaternions) {
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> distance(-20.0, 20.0);
  for (int trial = 0; trial < 50; ++trial) {
    const Eigen::Vector3d n = Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized();
    const double d = distance(rng);
    const std::string what = "trial " + std::to_string(trial);

    Eigen::Vector4d homo_para;
    HesseToHomogenous(n, d, homo_para);
    Eigen::Vector3d n_back;
    double d_back = 0.0;
    HomogeneousToHesse(homo_para, n_back, d_back);
    ExpectVectorNear(n_back, n, 1e-15, what);
    EXPECT_NEAR(d_back, d, 1e-13) << what;

    // Both outputs are reused, so this must follow the checks of the positive multiple.
    HomogeneousToHesse(-2.5 * homo_para, n_back, d_back);
    ExpectVectorNear(n_back, -n, 1e-15, what + ", negative multiple");
    EXPECT_NEAR(d_back, -d, 1e-13) << what << ", negative multiple";

    Eigen::Quaterniond from_homogeneous;
    HomogeneousToQuat(homo_para, from_homogeneous);
    Eigen::Quaterniond from_hesse;
    HesseToQuat(n, d, from_hesse);
    // The length of (n, −d), since n is a unit vector.
    const double root = std::sqrt(1.0 + d * d);
    // coeffs() is ordered x, y, z, w, so the normal fills the vector part and −d the scalar part.
    ExpectVectorNear(from_homogeneous.coeffs(), Eigen::Vector4d(n[0], n[1], n[2], -d) / root, 1e-15,
                     what + ", HomogeneousToQuat");
    const double shrink = root / (root + 1e-5);
    ExpectVectorNear(from_hesse.vec(), shrink * from_homogeneous.vec(), 1e-15, what + ", vector parts");
    // The scalar parts have opposite signs, so the two quaternions of one plane cannot be
    // exchanged unless d = 0.
    EXPECT_NEAR(from_hesse.w(), -shrink * from_homogeneous.w(), 1e-15) << what << ", scalar parts";
  }
}

// The vector's length is the angle and its direction the axis; the callers here pass non-zero
// vectors.
Eigen::Matrix4d RigidPose(const Eigen::Vector3d& rotation_vector, const Eigen::Vector3d& t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(rotation_vector.norm(), rotation_vector.normalized()).toRotationMatrix();
  T.topRightCorner<3, 1>() = t;
  return T;
}

// π_c·(Tcw x) = π_w·x for every point: the signed point–plane relation survives the frame change, also
// for a pose whose rotation block is not orthonormal (the general inverse handles it).
TEST(PlaneCameraFromWorld, KeepsTheSignedPointPlaneRelation) {
  // Cosine and sine cut to six digits: the squared column length is about 1 + 3e-7, so using the
  // transpose as the inverse would miss the 1e-12 tolerance below.
  Eigen::Matrix4d rounded_rotation;
  rounded_rotation << 0.965926, -0.258819, 0, -5,
                      0.258819, 0.965926, 0, -4,
                      0, 0, 1, -3,
                      0, 0, 0, 1;
  Eigen::Matrix4d affine;
  affine << 1.5, 0.2, -0.3, 1,
            0.1, 0.8, 0.4, -2,
            -0.2, 0.3, 2.0, 0.5,
            0, 0, 0, 1;
  const std::vector<Eigen::Matrix4d> poses = {
      Eigen::Matrix4d::Identity(),
      RigidPose({0.3, -1.2, 0.7}, {1, -2, 3}),
      RigidPose({0, 0, 3.1}, {-5, -4, -3}),
      rounded_rotation,
      affine,
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coord(-5.0, 5.0);
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const Eigen::Matrix4d& Tcw = poses[k];
    for (int trial = 0; trial < 10; ++trial) {
      const Eigen::Vector4d homo_para_w(coord(rng), coord(rng), coord(rng), coord(rng));
      const Eigen::Vector4d x_w(coord(rng), coord(rng), coord(rng), 1.0);
      const Eigen::Vector4d homo_para_c = PlaneCameraFromWorld(Tcw, homo_para_w);
      // Holds because π_c = Tcw⁻ᵀ·π_w, which cancels Tcw in the product. It also requires the
      // result to keep its scale: a renormalised π_c would change the left side.
      EXPECT_NEAR(homo_para_c.dot(Tcw * x_w), homo_para_w.dot(x_w), 1e-12)
          << "pose " << k << ", trial " << trial;
    }
  }
}

// The plane rule agrees with building the plane from the moved points.
TEST(PlaneCameraFromWorld, AgreesWithThePlaneOfTheMovedPoints) {
  const Eigen::Matrix4d Tcw = RigidPose({-0.4, 0.9, 0.2}, {0.5, 2, -1});
  const Eigen::Vector4d pt1(-1, 6, 2, 1), pt2(-1, 2, 2, 1), pt3(-1, 2, 6, 1);
  Eigen::Vector4d homo_para_w;
  // The repeated pt1 only fills the fourth argument, which has no effect on the plane.
  const Eigen::Vector4d hesse_w = CreatePlanebyPoints(pt1, pt2, pt3, pt1);
  HesseToHomogenous(hesse_w.head<3>(), hesse_w[3], homo_para_w);
  Eigen::Vector3d n_c;
  double d_c = 0.0;
  HomogeneousToHesse(PlaneCameraFromWorld(Tcw, homo_para_w), n_c, d_c);
  // A rigid motion keeps the turning sense of the three points, so both routes give the same sign
  // of the normal and can be compared directly.
  const Eigen::Vector4d hesse_c = CreatePlanebyPoints(Tcw * pt1, Tcw * pt2, Tcw * pt3, Tcw * pt1);
  ExpectVectorNear(n_c, hesse_c.head<3>(), 1e-14, "normal");
  EXPECT_NEAR(d_c, hesse_c[3], 1e-13);
}

// The first-order covariance of v = n·d against a Monte Carlo of the Hesse form: n turned by small
// rotations about axes in its tangent plane (so that it stays unit, its covariance of rank 2), d perturbed,
// the two correlated. At these magnitudes (1e-3 rad, 1e-3 m) the second-order terms are about 1e-3 of the
// first, below the Monte Carlo's own error (sampled covariance: about 1/√N relative).
TEST(ClosestPointCovarianceFromHesse, MatchesAMonteCarloOfTheHesseForm) {
  struct Case {
    std::string name;
    Eigen::Vector3d n;
    double d;
  };
  const std::vector<Case> cases = {{"along_z", Eigen::Vector3d::UnitZ(), 2.0},
                                   {"oblique", Eigen::Vector3d(1.0, -2.0, 0.5).normalized(), 0.7},
                                   {"negative_distance", Eigen::Vector3d(0.3, 0.4, -0.866).normalized(), -3.0}};
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  constexpr int kSamples = 200000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3d u = c.n.unitOrthogonal();
    const Eigen::Vector3d w = c.n.cross(u);
    // (α, β, δd): rotations about u and w, and the distance; correlated through the mixing L.
    Eigen::Matrix3d L;
    L << 1.0e-3, 0.0, 0.0,  //
        0.4e-3, 2.0e-3, 0.0,  //
        -0.5e-3, 0.3e-3, 1.5e-3;
    const Eigen::Matrix3d tangent_covariance = L * L.transpose();
    // δn = α·(u × n) + β·(w × n) to first order: the Hesse covariance through that map.
    Eigen::Matrix<double, 4, 3> hesse_H_tangent = Eigen::Matrix<double, 4, 3>::Zero();
    hesse_H_tangent.block<3, 1>(0, 0) = u.cross(c.n);
    hesse_H_tangent.block<3, 1>(0, 1) = w.cross(c.n);
    hesse_H_tangent(3, 2) = 1.0;
    const Eigen::Matrix4d hesse_covariance = hesse_H_tangent * tangent_covariance * hesse_H_tangent.transpose();
    const Eigen::Matrix3d predicted = ClosestPointCovarianceFromHesse(c.n, c.d, hesse_covariance);

    const Eigen::Vector3d v = c.n * c.d;
    Eigen::Matrix3d sampled = Eigen::Matrix3d::Zero();
    for (int i = 0; i < kSamples; ++i) {
      const Eigen::Vector3d draw = L * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng));
      const Eigen::Vector3d axis = draw[0] * u + draw[1] * w;
      const Eigen::Vector3d n = Eigen::AngleAxisd(axis.norm(), axis.normalized()) * c.n;
      const Eigen::Vector3d dv = n * (c.d + draw[2]) - v;
      sampled += dv * dv.transpose();
    }
    sampled /= kSamples;
    // Entrywise against the scale of the whole matrix: off-diagonal entries may be near zero.
    EXPECT_LT((sampled - predicted).norm(), 0.02 * predicted.norm()) << "sampled\n"
                                                                       << sampled << "\npredicted\n"
                                                                       << predicted;
    // The same plane written (−n, −d) has the same covariance.
    EXPECT_TRUE(ClosestPointCovarianceFromHesse(-c.n, -c.d, hesse_covariance).isApprox(predicted, 1e-14));
  }
}

}  // namespace
}  // namespace geometry
