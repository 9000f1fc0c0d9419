// The Cramér–Rao bound: the Fisher information against one built from central-difference Jacobians, the
// structured inverse and its figure predictions against a dense inverse and the figures' own first-order
// maps written out directly, and the unidentifiable scenes named by their parameters.
#include "planarkit/cramer_rao.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/plane_observation.h"
#include "support/numeric_jacobian.h"

namespace planarkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegPerRad = 180.0 / kPi;
constexpr double kSigma = 0.01;  // metres, the isotropic measurement noise of the fixture

SE3Pose PoseAt(double yaw, double pitch, const Eigen::Vector3d& centre_w) {
  const Eigen::Quaterniond q_wc(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()));
  return SE3Pose::FromCameraToWorld(q_wc, centre_w);
}

// Four cameras in a corner of a room, each seeing the floor, two walls and a slanted plane (every plane
// by every camera unless a case removes observations).
CramerRaoProblem CornerScene(int fixed_pose = 0) {
  CramerRaoProblem problem;
  problem.poses = {PoseAt(0.0, 0.1, {0, 0, 0}), PoseAt(0.3, -0.2, {0.4, 0.2, 0.1}),
                   PoseAt(-0.4, 0.25, {0.8, -0.3, -0.1}), PoseAt(0.9, 0.0, {0.2, 0.6, 0.3})};
  problem.planes_w = {{0, 0, -1.5}, {3, 0, 0}, {0, 2, 0}, Eigen::Vector3d(1, 1, 1).normalized() * 2.5};
  problem.plane_points_w = {{0.5, 0.2, -1.5}, {3, 0.4, -0.2}, {-0.3, 2, 0.1}, {1.6, 0.4, 0.33}};
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) {
      CramerRaoObservation observation;
      observation.camera = j;
      observation.plane = k;
      observation.information = Eigen::Matrix3d::Identity() / (kSigma * kSigma);
      problem.observations.push_back(observation);
    }
  }
  // One observation with an anisotropic information, as a fitted plane has.
  Eigen::Matrix3d a;
  a << 2, 0.3, 0.1, 0.3, 1, 0.2, 0.1, 0.2, 0.5;
  problem.observations[5].information = a * a.transpose() * 1e4;
  problem.fixed_pose = fixed_pose;
  return problem;
}

// F from central-difference Jacobians of the prediction, in DenseFisherInformation's parameter order.
Eigen::MatrixXd NumericFisher(const CramerRaoProblem& problem) {
  const int poses = static_cast<int>(problem.poses.size());
  const int size = 6 * (poses - 1) + 3 * static_cast<int>(problem.planes_w.size());
  Eigen::MatrixXd fisher = Eigen::MatrixXd::Zero(size, size);
  for (const CramerRaoObservation& observation : problem.observations) {
    const SE3Pose& pose = problem.poses[observation.camera];
    const Eigen::Vector3d& v_w = problem.planes_w[observation.plane];
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(3, size);
    const auto predicted = [](const SE3Pose& T, const Eigen::Vector3d& v) {
      return Eigen::VectorXd(geometry::ClosestPointCameraFromWorld(v, T.rotationMatrix(), T.translation()));
    };
    jacobian.middleCols(6 * (poses - 1) + 3 * observation.plane, 3) =
        test_support::NumericJacobian([&](const Eigen::VectorXd& delta) { return predicted(pose, v_w + delta); }, 3);
    if (observation.camera != problem.fixed_pose) {
      const int slot = observation.camera - (observation.camera > problem.fixed_pose ? 1 : 0);
      jacobian.middleCols(6 * slot, 6) = test_support::NumericJacobian(
          [&](const Eigen::VectorXd& delta) { return predicted(pose.LeftPlus(Vector6d(delta)), v_w); }, 6);
    }
    fisher += jacobian.transpose() * observation.information * jacobian;
  }
  return fisher;
}

double RelativeDifference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return (a - b).norm() / std::max(b.norm(), 1e-300);
}

TEST(CramerRaoTest, FisherInformationMatchesCentralDifferences) {
  for (const int fixed_pose : {0, 2}) {
    const CramerRaoProblem problem = CornerScene(fixed_pose);
    const Eigen::MatrixXd fisher = DenseFisherInformation(problem);
    ASSERT_EQ(fisher.rows(), 6 * 3 + 3 * 4);
    EXPECT_LT(RelativeDifference(fisher, NumericFisher(problem)), 1e-7) << "fixed pose " << fixed_pose;
  }
}

// The first-order figures written out from the dense covariance of all parameters (free poses, then
// planes), the ATE with the rigid motions projected out by least squares on six explicit columns.
PredictedFigureRms FiguresFromDenseCovariance(const CramerRaoProblem& problem, const Eigen::MatrixXd& sigma) {
  const int poses = static_cast<int>(problem.poses.size());
  const int planes = static_cast<int>(problem.planes_w.size());
  const auto slot = [&](int j) { return j - (j > problem.fixed_pose ? 1 : 0); };
  PredictedFigureRms rms;
  for (int k = 0; k < planes; ++k) {
    const Eigen::Matrix3d s = sigma.block<3, 3>(6 * (poses - 1) + 3 * k, 6 * (poses - 1) + 3 * k);
    const Eigen::Vector3d v = problem.planes_w[k];
    const Eigen::Vector3d n = v.normalized();
    // The normal's first-order change is (I − n nᵀ)/|v| · δv; its angle is that change's length.
    const Eigen::Matrix3d dn = (Eigen::Matrix3d::Identity() - n * n.transpose()) / v.norm();
    const Eigen::RowVector3d dpatch = problem.plane_points_w[k].transpose() * dn - n.transpose();
    rms.plane_normal_deg += (dn * s * dn.transpose()).trace();
    rms.plane_distance_m += n.dot(s * n);
    rms.plane_at_patch_m += (dpatch * s * dpatch.transpose())(0, 0);
  }
  // The centres' covariance: δc_j = −R_jᵀ·υ_j.
  Eigen::MatrixXd g = Eigen::MatrixXd::Zero(3 * poses, 6 * (poses - 1));
  for (int j = 0; j < poses; ++j) {
    if (j == problem.fixed_pose) continue;
    g.block<3, 3>(3 * j, 6 * slot(j) + 3) = -problem.poses[j].rotationMatrix().transpose();
    const Eigen::Matrix3d pose_s = sigma.block<3, 3>(6 * slot(j), 6 * slot(j));
    rms.rotation_deg += pose_s.trace();
  }
  const Eigen::MatrixXd centres = g * sigma.topLeftCorner(6 * (poses - 1), 6 * (poses - 1)) * g.transpose();
  rms.translation_m = centres.trace();
  Eigen::MatrixXd a(3 * poses, 6);
  for (int j = 0; j < poses; ++j) {
    const Eigen::Vector3d c = problem.poses[j].Centre();
    Eigen::Matrix3d c_hat;
    c_hat << 0, -c.z(), c.y(), c.z(), 0, -c.x(), -c.y(), c.x(), 0;
    a.block<3, 3>(3 * j, 0) = Eigen::Matrix3d::Identity();
    a.block<3, 3>(3 * j, 3) = c_hat;  // rotations about the origin: with the translations, the same span
  }
  const Eigen::MatrixXd projector =
      Eigen::MatrixXd::Identity(3 * poses, 3 * poses) - a * (a.transpose() * a).ldlt().solve(a.transpose());
  rms.ate_m = std::sqrt((projector * centres * projector).trace() / poses);
  rms.plane_normal_deg = kDegPerRad * std::sqrt(rms.plane_normal_deg / planes);
  rms.plane_distance_m = std::sqrt(rms.plane_distance_m / planes);
  rms.plane_at_patch_m = std::sqrt(rms.plane_at_patch_m / planes);
  // Rotation and translation over the free poses, as the metrics compute them.
  rms.rotation_deg = kDegPerRad * std::sqrt(rms.rotation_deg / (poses - 1));
  rms.translation_m = std::sqrt(rms.translation_m / (poses - 1));
  return rms;
}

TEST(CramerRaoTest, StructuredInverseMatchesTheDenseOne) {
  for (const int fixed_pose : {0, 3}) {
    const CramerRaoProblem problem = CornerScene(fixed_pose);
    CramerRaoBound bound;
    std::string error;
    ASSERT_TRUE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error)) << error;
    ASSERT_TRUE(bound.identifiable) << bound.unidentifiable_reason;
    const Eigen::MatrixXd fisher = NumericFisher(problem);
    const Eigen::MatrixXd sigma = fisher.ldlt().solve(Eigen::MatrixXd::Identity(fisher.rows(), fisher.cols()));
    const int offset = 6 * 3;
    for (int k = 0; k < 4; ++k) {
      EXPECT_LT(RelativeDifference(bound.plane_covariances[k], sigma.block<3, 3>(offset + 3 * k, offset + 3 * k)), 1e-6)
          << "plane " << k;
    }
    for (int j = 0; j < 4; ++j) {
      if (j == fixed_pose) {
        EXPECT_EQ(bound.pose_covariances[j], Matrix6d::Zero());
        continue;
      }
      const int slot = j - (j > fixed_pose ? 1 : 0);
      EXPECT_LT(RelativeDifference(bound.pose_covariances[j], sigma.block<6, 6>(6 * slot, 6 * slot)), 1e-6)
          << "pose " << j;
    }
    const PredictedFigureRms expected = FiguresFromDenseCovariance(problem, sigma);
    const std::pair<double, double> figures[] = {{bound.rms.plane_normal_deg, expected.plane_normal_deg},
                                                 {bound.rms.plane_distance_m, expected.plane_distance_m},
                                                 {bound.rms.plane_at_patch_m, expected.plane_at_patch_m},
                                                 {bound.rms.rotation_deg, expected.rotation_deg},
                                                 {bound.rms.translation_m, expected.translation_m},
                                                 {bound.rms.ate_m, expected.ate_m}};
    for (std::size_t f = 0; f < std::size(figures); ++f) {
      EXPECT_GT(figures[f].second, 0.0) << "figure " << f;
      EXPECT_NEAR(figures[f].first, figures[f].second, 1e-6 * figures[f].second) << "figure " << f;
    }
  }
}

// Planes seen by the fixed camera alone: each is fixed by its one measurement, and its bound is
// σ²·(JᵀJ)⁻¹ with J its prediction's Jacobian; a second camera that sees nothing is named.
TEST(CramerRaoTest, PlanesSeenByTheFixedCameraAloneHaveTheirMeasurementsCovariance) {
  CramerRaoProblem problem;
  problem.poses = {PoseAt(0.2, 0.1, {0.1, 0.2, 0.3}), PoseAt(-0.5, 0.3, {1, 0, 0})};
  problem.planes_w = {{0, 0, 2}, {0, 1.5, 0}, {-2, 0, 0}};
  for (int k = 0; k < 3; ++k) {
    CramerRaoObservation observation;
    observation.camera = 0;
    observation.plane = k;
    observation.information = Eigen::Matrix3d::Identity() / (kSigma * kSigma);
    problem.observations.push_back(observation);
  }
  CramerRaoBound bound;
  ASSERT_TRUE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound));
  // Pose 1 sees nothing: it is named, not bounded.
  EXPECT_FALSE(bound.identifiable);
  EXPECT_EQ(bound.unidentifiable_poses, std::vector<int>{1});
  problem.poses.pop_back();
  ASSERT_TRUE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound));
  ASSERT_TRUE(bound.identifiable);
  for (int k = 0; k < 3; ++k) {
    Eigen::Matrix3d predicted_H_plane;
    geometry::ClosestPointCameraFromWorld(problem.planes_w[k], problem.poses[0].rotationMatrix(),
                                          problem.poses[0].translation(), &predicted_H_plane);
    const Eigen::Matrix3d expected = kSigma * kSigma * (predicted_H_plane.transpose() * predicted_H_plane).inverse();
    EXPECT_LT(RelativeDifference(bound.plane_covariances[k], expected), 1e-9) << "plane " << k;
  }
  EXPECT_EQ(bound.rms.rotation_deg, 0.0);
  EXPECT_EQ(bound.rms.ate_m, 0.0);
}

struct UnidentifiableCase {
  const char* name;
  std::vector<std::pair<int, int>> removed;  // (camera, plane) observations taken out of the corner scene
  std::vector<int> poses;                    // named
  std::vector<int> planes;
};

TEST(CramerRaoTest, UnidentifiableScenesNameTheirParameters) {
  const UnidentifiableCase cases[] = {
      // Camera 2 sees the floor and one wall only: it slides along their intersection.
      {"camera with two normals", {{2, 1}, {2, 3}}, {2}, {}},
      // Plane 2 is seen by camera 1 alone, which then sees only planes 0 and 1 with anyone else: camera 1
      // and plane 2 move together along the line the other two planes share.
      {"plane seen by one camera", {{0, 2}, {2, 2}, {3, 2}, {1, 3}}, {1}, {2}},
      // Plane 3 seen by no camera.
      {"plane seen by no camera", {{0, 3}, {1, 3}, {2, 3}, {3, 3}}, {}, {3}},
  };
  for (const UnidentifiableCase& c : cases) {
    CramerRaoProblem problem = CornerScene();
    std::vector<CramerRaoObservation, Eigen::aligned_allocator<CramerRaoObservation>> kept;
    for (const CramerRaoObservation& observation : problem.observations) {
      bool removed = false;
      for (const auto& [camera, plane] : c.removed)
        removed |= observation.camera == camera && observation.plane == plane;
      if (!removed) kept.push_back(observation);
    }
    problem.observations = kept;
    CramerRaoBound bound;
    std::string error;
    ASSERT_TRUE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error)) << c.name << ": " << error;
    EXPECT_FALSE(bound.identifiable) << c.name;
    EXPECT_EQ(bound.unidentifiable_poses, c.poses) << c.name << ": " << bound.unidentifiable_reason;
    EXPECT_EQ(bound.unidentifiable_planes, c.planes) << c.name << ": " << bound.unidentifiable_reason;
    EXPECT_FALSE(bound.unidentifiable_reason.empty()) << c.name;
    EXPECT_TRUE(bound.plane_covariances.empty()) << c.name;
  }
}

TEST(CramerRaoTest, MalformedAndOversizedProblemsAreRefused) {
  CramerRaoBound bound;
  std::string error;
  CramerRaoProblem problem = CornerScene();
  CramerRaoOptions small;
  small.max_reduced_parameters = 11;  // four planes need 12
  EXPECT_FALSE(ComputeCramerRaoBound(problem, small, &bound, &error));
  EXPECT_NE(error.find("12"), std::string::npos) << error;
  problem.observations[0].plane = 4;
  EXPECT_FALSE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error));
  EXPECT_EQ(DenseFisherInformation(problem).size(), 0);
  problem = CornerScene();
  problem.planes_w[1] = Eigen::Vector3d::Zero();
  EXPECT_FALSE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error));
  problem = CornerScene();
  problem.plane_points_w.pop_back();
  EXPECT_FALSE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error));
  problem = CornerScene();
  problem.fixed_pose = 4;
  EXPECT_FALSE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error));
}

}  // namespace
}  // namespace planarkit
