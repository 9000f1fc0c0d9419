// The plane observation model: the camera-frame closest-point vector of a plane in each form the kernel
// takes it, and its Jacobians by central differences.
#include "geometry/plane_observation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "geometry/plane_representations.h"
#include "planarkit/se3_pose.h"
#include "support/numeric_jacobian.h"
#include "support/observation_cases.h"
#include "support/plane_oracle.h"

namespace geometry {
namespace {

// Checks the camera-frame closest-point prediction of a plane, first with the plane given as a
// world vector, then as a Hesse pair, a homogeneous vector and a vector held in an anchor frame.
// Predicted values are compared with hand-worked answers and with a separate route through the
// homogeneous plane rule; analytic Jacobians are compared with numeric ones. The world-vector
// tests use a small table and seeded random samples, while the later tests share the cases of
// ObservationCases. Pose steps are left updates ordered rotation then translation, and the columns
// of the pose Jacobians must keep that order.
struct ClosestPointCase {
  std::string name;
  // Normal times distance, so (0, 0, 2) is the plane z = 2. A zero vector would carry no normal.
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
  // The last row, traced: v_w = (3, 0, 0) means n = (1, 0, 0) and d = 3; the turn gives n_c = (0,
  // 1, 0) and n_c·t = 2, so d_c = 5 and the result is (0, 5, 0). In the row through the plane d_c
  // = 2 − 3 = −1, so the vector points against n_c.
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

// One sample, and also the point at which the derivatives are taken: the step functions below
// receive it by value, so a step leaves the original as it was.
struct PosePlane {
  Eigen::Matrix3d R_cw;
  Eigen::Vector3d t_cw;
  Eigen::Vector3d v_w;
};

// The generator is seeded by the caller, so a failing sample can be produced again by the same
// build.
std::vector<PosePlane> RandomPosesAndPlanes(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> angle(0.1, 3.0);
  // The lower bound keeps v_w away from zero, where its direction, and with it the normal, is
  // undefined.
  std::uniform_real_distribution<double> distance(0.5, 6.0);
  std::uniform_real_distribution<double> coord(-3.0, 3.0);
  std::vector<PosePlane> out;
  for (int k = 0; k < count; ++k) {
    // Normalising three independent Gaussian draws gives an axis with no preferred direction; the
    // plane normal below is drawn the same way.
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
  // With h = 1e-6 and vectors of length up to about 11, rounding alone puts an error near 1e-9
  // into a central difference, so the tolerance leaves some room above that.
  constexpr double tol = 1e-7;
  const auto closest_point = [](const PosePlane& p) { return ClosestPointCameraFromWorld(p.v_w, p.R_cw, p.t_cw); };
  const auto plane_plus = [](PosePlane p, const Eigen::VectorXd& delta) {
    p.v_w += delta;
    return p;
  };
  const auto pose_plus = [](PosePlane p, const Eigen::VectorXd& delta) {
    const Eigen::Vector3d omega = delta.head<3>();
    const double angle = omega.norm();
    // A step along a translation coordinate has ω = 0, and dividing by its norm would give NaN,
    // hence the identity for that case.
    const Eigen::Matrix3d turn =
        angle > 0.0 ? Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix() : Eigen::Matrix3d::Identity();
    p.R_cw = turn * p.R_cw;
    // The turn must act on t as well as on R. Then n_c·t keeps its value under a pure rotation, so
    // d_c stays fixed and the predicted vector simply turns with the frame.
    p.t_cw = turn * p.t_cw + delta.tail<3>();
    return p;
  };
  for (const auto& c : RandomPosesAndPlanes(17, 8)) {
    Eigen::Matrix3d predicted_H_plane;
    Eigen::Matrix<double, 3, 6> predicted_H_pose;
    const Eigen::Vector3d predicted =
        ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, &predicted_H_plane, &predicted_H_pose);
    // Exact equality: asking for the Jacobians must not change the predicted value by even one
    // rounding.
    EXPECT_EQ(predicted, ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw));

    // The last two arguments are the number of step coordinates, hence of columns, and the step
    // size.
    const Eigen::MatrixXd numeric_H_plane = test_support::NumericJacobian(closest_point, c, plane_plus, 3, h);
    const Eigen::MatrixXd numeric_H_pose = test_support::NumericJacobian(closest_point, c, pose_plus, 6, h);
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT((numeric_H_plane.col(k) - predicted_H_plane.col(k)).norm(), tol) << "plane column " << k;
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT((numeric_H_pose.col(k) - predicted_H_pose.col(k)).norm(), tol) << "rotation column " << k;
    }
    // A shift υ changes d_c by n_c·υ and leaves n_c alone, so column k is n_c times its own
    // component k.
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT((numeric_H_pose.col(3 + k) - predicted_H_pose.col(3 + k)).norm(), tol) << "translation column " << k;
    }
  }
}

// Each Jacobian may be asked for alone.
TEST(ClosestPointCameraFromWorld, EitherJacobianAlone) {
  // Copied out, because front() refers into a temporary vector that is gone after this statement.
  const PosePlane c = RandomPosesAndPlanes(23, 1).front();
  Eigen::Matrix3d both_plane;
  Eigen::Matrix<double, 3, 6> both_pose;
  ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, &both_plane, &both_pose);

  // The filler makes an entry that the kernel leaves unwritten show up as a mismatch; the same is
  // done for the pose below.
  Eigen::Matrix3d only_plane = Eigen::Matrix3d::Constant(99.0);
  ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, &only_plane, nullptr);
  EXPECT_EQ(only_plane, both_plane);

  Eigen::Matrix<double, 3, 6> only_pose = Eigen::Matrix<double, 3, 6>::Constant(99.0);
  ClosestPointCameraFromWorld(c.v_w, c.R_cw, c.t_cw, nullptr, &only_pose);
  EXPECT_EQ(only_pose, both_pose);
}

// Every form ---------------------------------------------------------------------------------------------

using planarkit::SE3Pose;
using test_support::ObservationCase;
using test_support::ObservationCases;
using test_support::PoseAt;

TEST(PlaneObservation, EveryFormPredictsWhatTheHomogeneousFrameChangeGives) {
  for (const ObservationCase& c : ObservationCases()) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix3d R = c.observer.rotationMatrix();
    const Eigen::Vector3d& t = c.observer.translation();
    Eigen::Vector4d homo_para_w;
    // Stores (n, −d), so this vector and the Hesse pair hold the distance with opposite signs.
    geometry::HesseToHomogenous(c.n_w, c.d_w, homo_para_w);
    const Eigen::Vector3d expected =
        test_support::ClosestPointByPlaneRule(homo_para_w, test_support::RigidMatrix(R, t));

    // isApprox is relative to the smaller of the two norms, so the permitted error shrinks with
    // the predicted vector.
    EXPECT_TRUE(geometry::ClosestPointCameraFromHesse(c.n_w, c.d_w, R, t).isApprox(expected, 1e-12));
    // Any multiple of π, of either sign, names the plane.
    for (const double scale : {1.0, 3.7, -0.02}) {
      // A negative scale flips both n and d, and their product, the closest point, is unchanged.
      EXPECT_TRUE(geometry::ClosestPointCameraFromHomogeneous(scale * homo_para_w, R, t).isApprox(expected, 1e-12))
          << scale;
    }
    // For a plane through the world origin n·d is the zero vector and the normal is lost, so this
    // form cannot state the plane.
    if (c.d_w != 0.0) {
      EXPECT_TRUE(geometry::ClosestPointCameraFromWorld(c.n_w * c.d_w, R, t).isApprox(expected, 1e-9));
    }
    // Held in the anchor's frame, the plane predicts the same in the observer.
    const Eigen::Matrix3d R_a = c.anchor.rotationMatrix();
    // Using the anchor's pose as the camera pose expresses the plane in the anchor's frame. A
    // plane through the anchor's own origin would give v_a = 0, which has no direction to carry
    // on.
    const Eigen::Vector3d v_a = geometry::ClosestPointCameraFromHesse(c.n_w, c.d_w, R_a, c.anchor.translation());
    EXPECT_TRUE(
        geometry::ClosestPointCameraFromAnchor(v_a, R, t, R_a, c.anchor.translation()).isApprox(expected, 1e-9));
  }
}

// The planes additively, the poses by the left update Exp(δ)·T.
TEST(PlaneObservation, EveryFormsJacobiansMatchCentralDifferences) {
  for (const ObservationCase& c : ObservationCases()) {
    SCOPED_TRACE(c.name);
    const SE3Pose& pose = c.observer;
    const Eigen::Matrix3d R = pose.rotationMatrix();
    const Eigen::Vector3d& t = pose.translation();

    // Hesse form: ambient (n, d), n used as given, and the pose's left update.
    Eigen::Matrix3d predicted_H_normal;
    Eigen::Vector3d predicted_H_distance;
    Eigen::Matrix<double, 3, 6> predicted_H_pose;
    geometry::ClosestPointCameraFromHesse(c.n_w, c.d_w, R, t, &predicted_H_normal, &predicted_H_distance,
                                          &predicted_H_pose);
    Eigen::Matrix<double, 3, 4> predicted_H_hesse;
    // The normal's three columns come first and the distance last, matching the order in which e
    // is split below.
    predicted_H_hesse << predicted_H_normal, predicted_H_distance;
    test_support::ExpectJacobianNear(predicted_H_hesse, test_support::NumericJacobian([&](const Eigen::VectorXd& e) {
                 // The step is added to n without renormalising, so the columns also cover changes
                 // of the normal's length.
                 return geometry::ClosestPointCameraFromHesse(c.n_w + e.head<3>(), c.d_w + e[3], R, t);
               }, 4), "Hesse, plane");
    test_support::ExpectJacobianNear(predicted_H_pose, test_support::NumericJacobian([&](const Eigen::VectorXd& e) {
                 const SE3Pose moved = pose.LeftPlus(e);
                 return geometry::ClosestPointCameraFromHesse(c.n_w, c.d_w, moved.rotationMatrix(),
                                                              moved.translation());
               }, 6), "Hesse, pose");

    // Homogeneous vector: all four components, and the pose.
    Eigen::Vector4d homo_para_w;
    geometry::HesseToHomogenous(c.n_w, c.d_w, homo_para_w);
    // The Jacobian depends on the multiple although the prediction does not: at 0.6·π it is 1/0.6
    // times that at π. The analytic and numeric sides must therefore use the same scaled vector.
    homo_para_w *= 0.6;  // any multiple
    Eigen::Matrix<double, 3, 4> predicted_H_homogeneous;
    // Overwrites predicted_H_pose from the Hesse block, so that comparison has to come before this
    // call.
    geometry::ClosestPointCameraFromHomogeneous(homo_para_w, R, t, &predicted_H_homogeneous, &predicted_H_pose);
    test_support::ExpectJacobianNear(predicted_H_homogeneous, test_support::NumericJacobian([&](const Eigen::VectorXd& e) {
                 return geometry::ClosestPointCameraFromHomogeneous(homo_para_w + e, R, t);
               }, 4), "homogeneous, plane");
    test_support::ExpectJacobianNear(predicted_H_pose, test_support::NumericJacobian([&](const Eigen::VectorXd& e) {
                 const SE3Pose moved = pose.LeftPlus(e);
                 return geometry::ClosestPointCameraFromHomogeneous(homo_para_w, moved.rotationMatrix(),
                                                                    moved.translation());
               }, 6), "homogeneous, pose");

    // Anchored: the anchor-frame vector, the observer and the anchor.
    const Eigen::Matrix3d R_a = c.anchor.rotationMatrix();
    const Eigen::Vector3d& t_a = c.anchor.translation();
    // Computed once and then held fixed. If it were recomputed for each moved anchor, the plane
    // would stay put in the world and the anchor's numeric Jacobian would come out as zero.
    const Eigen::Vector3d v_a = geometry::ClosestPointCameraFromHesse(c.n_w, c.d_w, R_a, t_a);
    Eigen::Matrix3d predicted_H_plane;
    Eigen::Matrix<double, 3, 6> predicted_H_observer;
    Eigen::Matrix<double, 3, 6> predicted_H_anchor;
    geometry::ClosestPointCameraFromAnchor(v_a, R, t, R_a, t_a, &predicted_H_plane, &predicted_H_observer,
                                           &predicted_H_anchor);
    test_support::ExpectJacobianNear(predicted_H_plane, test_support::NumericJacobian([&](const Eigen::VectorXd& e) {
                 return geometry::ClosestPointCameraFromAnchor(v_a + e, R, t, R_a, t_a);
               }, 3), "anchored, plane");
    test_support::ExpectJacobianNear(predicted_H_observer, test_support::NumericJacobian([&](const Eigen::VectorXd& e) {
                 const SE3Pose moved = pose.LeftPlus(e);
                 return geometry::ClosestPointCameraFromAnchor(v_a, moved.rotationMatrix(), moved.translation(), R_a,
                                                               t_a);
               }, 6), "anchored, observer");
    test_support::ExpectJacobianNear(predicted_H_anchor, test_support::NumericJacobian([&](const Eigen::VectorXd& e) {
                 // With v_a fixed, moving the anchor carries the plane along in the world, and the
                 // observer sees that motion.
                 const SE3Pose moved = c.anchor.LeftPlus(e);
                 return geometry::ClosestPointCameraFromAnchor(v_a, R, t, moved.rotationMatrix(),
                                                               moved.translation());
               }, 6), "anchored, anchor");
  }
}

}  // namespace
}  // namespace geometry
