// The camera-frame closest-point vector of a plane and its two Jacobians.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "geometry/plane_representations.h"
#include "support/numeric_jacobian.h"
#include "support/plane_oracle.h"

namespace geometry {
namespace {

// Checks ClosestPointCameraFromWorld, which maps a world plane, stored as the vector v_w = n·d,
// through a pose (R_cw, t_cw) to the same kind of vector in the camera frame. The value is tested
// first against hand-worked cases, then against a second route through the plane rule on random
// poses. The two Jacobians are compared with central differences, and finally each is requested
// without the other. The random tests draw their inputs from one generator with fixed seeds, so a
// failing case comes back on the next run.
struct ClosestPointCase {
  std::string name;
  Eigen::Vector3d v_w;
  Eigen::Matrix3d R_cw;
  Eigen::Vector3d t_cw;
  Eigen::Vector3d expected;
};

// Hand-derived: n_c = R n, d_c = d + n_c·t, predicted = n_c·d_c.
TEST(ClosestPointCameraFromWorld, KnownAnswers) {
  const Eigen::Matrix3d flip_yz = Eigen::Vector3d(1, -1, -1).asDiagonal();
  Eigen::Matrix3d quarter_turn_z;  // x_c = (−y_w, x_w, z_w)
  quarter_turn_z << 0, -1, 0,
                    1, 0, 0,
                    0, 0, 1;
  // Negative distances are kept: with n = (0, 0, 1), d = 2 and t = (0, 0, -3), d_c = 2 - 3 = -1,
  // so the vector is (0, 0, -1). In the last case n = (1, 0, 0) turns into n_c = (0, 1, 0), n_c·t
  // = 2 and d_c = 3 + 2 = 5, giving (0, 5, 0).
  const std::vector<ClosestPointCase> cases = {
      {"identity", {0, 0, 2}, Eigen::Matrix3d::Identity(), {0, 0, 0}, {0, 0, 2}},
      {"translation along the normal", {0, 0, 2}, Eigen::Matrix3d::Identity(), {0, 0, 1}, {0, 0, 3}},
      {"translation along the plane", {0, 0, 2}, Eigen::Matrix3d::Identity(), {4, -7, 0}, {0, 0, 2}},
      {"translation through the plane", {0, 0, 2}, Eigen::Matrix3d::Identity(), {0, 0, -3}, {0, 0, -1}},
      {"rotation diag(1, -1, -1)", {0, 0, 2}, flip_yz, {0, 0, 0}, {0, 0, -2}},
      {"quarter turn and translation", {3, 0, 0}, quarter_turn_z, {0, 2, 5}, {0, 5, 0}},
  };
  for (const auto& c : cases) {
    const Eigen::Vector3d predicted = ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw);
    EXPECT_NEAR((predicted - c.expected).norm(), 0.0, 1e-15)
        << c.name << ": got " << predicted.transpose();
  }
}

// One evaluation point: a pose taking world points to the camera by x_c = R_cw·x_w + t_cw, and a
// world plane as its closest point to the origin.
struct PosePlane {
  Eigen::Matrix3d R_cw;
  Eigen::Vector3d t_cw;
  Eigen::Vector3d v_w;
};

std::vector<PosePlane> RandomPosesAndPlanes(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> angle(0.1, 3.0);
  // The distance stays at 0.5 or more because v_w carries the normal only as its direction, and a
  // zero vector has none.
  std::uniform_real_distribution<double> distance(0.5, 6.0);
  std::uniform_real_distribution<double> coord(-3.0, 3.0);
  std::vector<PosePlane> out;
  for (int k = 0; k < count; ++k) {
    const Eigen::Vector3d axis = Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized();
    PosePlane c;
    c.R_cw = Eigen::AngleAxisd(angle(rng), axis).toRotationMatrix();
    c.t_cw = Eigen::Vector3d(coord(rng), coord(rng), coord(rng));
    c.v_w = Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized() * distance(rng);
    out.push_back(c);
  }
  return out;
}

// The same closest point as the plane rule followed by the Hesse form.
TEST(ClosestPointCameraFromWorld, AgreesWithThePlaneRule) {
  for (const auto& c : RandomPosesAndPlanes(5, 10)) {
    const Eigen::Vector3d by_plane_rule =
        test_support::ClosestPointByPlaneRule(c.v_w, test_support::RigidMatrix(c.R_cw, c.t_cw));
    EXPECT_LT((ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw) - by_plane_rule).norm(), 1e-12);
  }
}

// Central differences: the plane additively, the pose by the left update T ← Exp(δ)·T with δ = (ω, υ).
// To first order Exp(δ)·T has rotation AngleAxis(ω)·R and translation AngleAxis(ω)·t + υ; along one
// coordinate at a time, as the differences step, that is Exp(δ)·T exactly.
TEST(ClosestPointCameraFromWorld, JacobiansMatchCentralDifferences) {
  constexpr double h = 1e-6;
  // With h = 1e-6 the truncation error is of order h² = 1e-12 and the rounding error near 1e-16 /
  // h = 1e-10 per unit of value, so 1e-7 leaves room for both.
  constexpr double tol = 1e-7;
  const auto closest_point = [](const PosePlane& p) { return ClosestPointCameraFromWorld(p.v_w, p.R_cw, p.t_cw); };
  // The steps take their argument by value, so the base point c stays unchanged between
  // differences.
  const auto plane_plus = [](PosePlane p, const Eigen::VectorXd& delta) {
    p.v_w += delta;
    return p;
  };
  const auto pose_plus = [](PosePlane p, const Eigen::VectorXd& delta) {
    const Eigen::Vector3d omega = delta.head<3>();
    const double angle = omega.norm();
    const Eigen::Matrix3d turn =
        angle > 0.0 ? Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix() : Eigen::Matrix3d::Identity();
    p.R_cw = turn * p.R_cw;
    // The left update moves the old translation too, so the same turn multiplies t_cw before υ is
    // added.
    p.t_cw = turn * p.t_cw + delta.tail<3>();
    return p;
  };
  for (const auto& c : RandomPosesAndPlanes(17, 8)) {
    Eigen::Matrix3d predicted_H_plane;
    Eigen::Matrix<double, 3, 6> predicted_H_pose;
    const Eigen::Vector3d predicted =
        ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, &predicted_H_plane, &predicted_H_pose);
    // Exact equality: asking for the Jacobians must not change a single bit of the value.
    EXPECT_EQ(predicted, ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw));

    const Eigen::MatrixXd numeric_H_plane = test_support::NumericJacobian(closest_point, c, plane_plus, 3, h);
    const Eigen::MatrixXd numeric_H_pose = test_support::NumericJacobian(closest_point, c, pose_plus, 6, h);
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT((numeric_H_plane.col(k) - predicted_H_plane.col(k)).norm(), tol) << "plane column " << k;
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT((numeric_H_pose.col(k) - predicted_H_pose.col(k)).norm(), tol) << "rotation column " << k;
    }
    // The translation columns come after the three rotation columns, in the order of δ = (ω, υ).
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT((numeric_H_pose.col(3 + k) - predicted_H_pose.col(3 + k)).norm(), tol) << "translation column " << k;
    }
  }
}

// Each Jacobian may be asked for alone.
TEST(ClosestPointCameraFromWorld, EitherJacobianAlone) {
  const PosePlane c = RandomPosesAndPlanes(23, 1).front();
  Eigen::Matrix3d both_plane;
  Eigen::Matrix<double, 3, 6> both_pose;
  ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, &both_plane, &both_pose);

  // Prefilled with 99 so that an entry left unwritten shows up in the exact comparison.
  Eigen::Matrix3d only_plane = Eigen::Matrix3d::Constant(99.0);
  ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, &only_plane, nullptr);
  EXPECT_EQ(only_plane, both_plane);

  Eigen::Matrix<double, 3, 6> only_pose = Eigen::Matrix<double, 3, 6>::Constant(99.0);
  ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, nullptr, &only_pose);
  EXPECT_EQ(only_pose, both_pose);
}

}  // namespace
}  // namespace geometry
