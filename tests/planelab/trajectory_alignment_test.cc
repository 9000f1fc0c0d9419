// The alignments of the absolute trajectory error: se3, sim3, origin and none on estimates whose
// distance from the truth is known by hand.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "planarkit/lab/evaluation/metrics.h"

namespace planarkit::lab {
namespace {

SE3Pose PoseAt(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& c_w) {
  return SE3Pose::FromCameraToWorld(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), c_w);
}

PoseList TruePoses() {
  return {PoseAt({0, 0, 1}, 0.0, {0, 0, 0}), PoseAt({0, 1, 0}, 0.4, {1, 0, 0}),
          PoseAt({1, 1, 0}, -0.7, {0, 2, 0.5}), PoseAt({1, 0, 1}, 2.0, {-1, 1, 3})};
}

// Every camera-to-world pose (R, c) of `poses` as (R_a·R, s·R_a·c + t): the whole trajectory moved by a
// similarity.
PoseList Moved(const PoseList& poses, double s, const Eigen::Quaterniond& r_a, const Eigen::Vector3d& t) {
  PoseList moved;
  for (const SE3Pose& pose : poses) {
    const Eigen::Quaterniond r_wc = r_a * pose.rotation().inverse();
    moved.push_back(SE3Pose::FromCameraToWorld(r_wc, s * (r_a * pose.Centre()) + t));
  }
  return moved;
}

TEST(LabTrajectoryAlignment, EachAlignmentUndoesWhatItModelsAndNoMore) {
  const PoseList truth = TruePoses();
  const Eigen::Quaterniond r_a(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()));
  const Eigen::Vector3d t(0.3, -1.0, 2.0);
  const PoseList rigid = Moved(truth, 1.0, r_a, t);
  const PoseList scaled = Moved(truth, 2.5, r_a, t);
  // A rigid motion: se3, sim3 and origin all undo it.
  for (const TrajectoryAlignment alignment :
       {TrajectoryAlignment::kSe3, TrajectoryAlignment::kSim3, TrajectoryAlignment::kOrigin}) {
    EXPECT_NEAR(AbsoluteTrajectoryError(rigid, truth, alignment), 0.0, 1e-12);
  }
  EXPECT_GT(AbsoluteTrajectoryError(rigid, truth, TrajectoryAlignment::kNone), 0.1);
  // A similarity: sim3 alone undoes it.
  EXPECT_NEAR(AbsoluteTrajectoryError(scaled, truth, TrajectoryAlignment::kSim3), 0.0, 1e-12);
  EXPECT_GT(AbsoluteTrajectoryError(scaled, truth, TrajectoryAlignment::kSe3), 0.1);
  // The alignment's matrix is the similarity's inverse: scale 1/2.5.
  const Eigen::Matrix4d a = TrajectoryAlignmentOf(scaled, truth, TrajectoryAlignment::kSim3);
  const double scale = a.block(0, 0, 3, 1).norm();
  EXPECT_NEAR(scale, 1.0 / 2.5, 1e-12);
  // The camera figures after a sim3 alignment see nothing left of it, the rotations included.
  const ErrorFigures figures = CompareCamerasAfterAlignment(scaled, truth, 1, TrajectoryAlignment::kSim3);
  EXPECT_NEAR(figures.rotation_deg, 0.0, 1e-9);
  EXPECT_NEAR(figures.translation_m, 0.0, 1e-12);
  EXPECT_NEAR(figures.ate_m, 0.0, 1e-12);
}

TEST(LabTrajectoryAlignment, TwoCentresOneMovedGiveTheHandDerivedErrors) {
  // True centres (0,0,0) and (1,0,0); the estimate's second is at (1,1,0), the first pose exact.
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
  const PoseList truth = {SE3Pose::FromCameraToWorld(identity, {0, 0, 0}),
                          SE3Pose::FromCameraToWorld(identity, {1, 0, 0})};
  const PoseList estimate = {SE3Pose::FromCameraToWorld(identity, {0, 0, 0}),
                             SE3Pose::FromCameraToWorld(identity, {1, 1, 0})};
  // none and origin (the first poses agree): sqrt((0 + 1)/2).
  EXPECT_NEAR(AbsoluteTrajectoryError(estimate, truth, TrajectoryAlignment::kNone), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(AbsoluteTrajectoryError(estimate, truth, TrajectoryAlignment::kOrigin), std::sqrt(0.5), 1e-12);
  // se3 lays the segment of length √2 over the one of length 1, centroids together: each end (√2 − 1)/2
  // off. sim3 also scales it by 1/√2: no error.
  EXPECT_NEAR(AbsoluteTrajectoryError(estimate, truth, TrajectoryAlignment::kSe3), (std::sqrt(2.0) - 1.0) / 2.0,
              1e-12);
  EXPECT_NEAR(AbsoluteTrajectoryError(estimate, truth, TrajectoryAlignment::kSim3), 0.0, 1e-12);
  // The default is se3.
  EXPECT_EQ(AbsoluteTrajectoryError(estimate, truth),
            AbsoluteTrajectoryError(estimate, truth, TrajectoryAlignment::kSe3));
}

}  // namespace
}  // namespace planarkit::lab
