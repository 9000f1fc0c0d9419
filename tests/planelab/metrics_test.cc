#include "planarkit/lab/evaluation/metrics.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace planarkit::lab {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

SE3Pose PoseAt(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& c_w) {
  return SE3Pose::FromCameraToWorld(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), c_w);
}

// Four cameras not on one line, turned differently.
PoseList TruePoses() {
  return {PoseAt({0, 0, 1}, 0.0, {0, 0, 0}), PoseAt({0, 1, 0}, 0.4, {1, 0, 0}),
          PoseAt({1, 1, 0}, -0.7, {0, 2, 0.5}), PoseAt({1, 0, 1}, 2.0, {-1, 1, 3})};
}

// Each camera turned about its own centre by `angle` (about a different axis per camera).
PoseList TurnedAboutCentres(const PoseList& poses, double angle) {
  const Eigen::Vector3d axes[] = {{1, 0, 0}, {0, 1, 0}, {1, 2, 3}, {-1, 0, 1}};
  PoseList turned = poses;
  for (std::size_t j = 0; j < turned.size(); ++j) {
    const Eigen::Vector3d c_w = poses[j].Centre();
    const Eigen::Quaterniond q_cw =
        Eigen::Quaterniond(Eigen::AngleAxisd(angle, axes[j % 4].normalized())) * poses[j].rotation();
    turned[j] = SE3Pose(q_cw, -(q_cw * c_w));
  }
  return turned;
}

TEST(LabCameraErrors, ARotationOffsetAboutEachCentreGivesThatAngleAndNoTranslation) {
  const PoseList truth = TruePoses();
  for (const double angle_deg : {0.5, 1.0, 30.0, 179.0}) {
    SCOPED_TRACE(angle_deg);
    const PoseList turned = TurnedAboutCentres(truth, angle_deg * kDeg);
    EXPECT_NEAR(CameraRotationRmseDeg(turned, truth, kNoFixedPose), angle_deg, 1e-9);
    EXPECT_NEAR(CameraTranslationRmse(turned, truth, kNoFixedPose), 0.0, 1e-12);
    EXPECT_NEAR(AbsoluteTrajectoryError(turned, truth), 0.0, 1e-12);
  }
}

TEST(LabCameraErrors, RmseCombinesPosesAndCountsEveryPose) {
  PoseList truth = TruePoses();
  PoseList estimate = truth;
  // Pose 1 turned by 3°, pose 2 by 4°, poses 0 and 3 exact: RMSE √((9 + 16) / 4) = 2.5°.
  estimate[1] = TurnedAboutCentres(truth, 3.0 * kDeg)[1];
  estimate[2] = TurnedAboutCentres(truth, 4.0 * kDeg)[2];
  EXPECT_NEAR(CameraRotationRmseDeg(estimate, truth, kNoFixedPose), 2.5, 1e-9);

  // Centres moved by 0.3 m and 0.4 m, rotations kept: RMSE √((0.09 + 0.16) / 4) = 0.25 m.
  estimate = truth;
  estimate[1] = SE3Pose::FromCameraToWorld(truth[1].rotation().conjugate(),
                                              truth[1].Centre() + Eigen::Vector3d(0.3, 0, 0));
  estimate[3] = SE3Pose::FromCameraToWorld(truth[3].rotation().conjugate(),
                                              truth[3].Centre() + Eigen::Vector3d(0, 0, -0.4));
  EXPECT_NEAR(CameraTranslationRmse(estimate, truth, kNoFixedPose), 0.25, 1e-12);
  EXPECT_NEAR(CameraRotationRmseDeg(estimate, truth, kNoFixedPose), 0.0, 1e-6);
}

TEST(LabCameraErrors, TheFixedPoseIsLeftOutOfTheCameraFiguresOnly) {
  // Three poses, the first exact; pose 1 turned by 3° about its centre and moved 0.3 m, pose 2 turned by
  // 4° and moved 0.4 m.
  const PoseList truth = {TruePoses()[0], TruePoses()[1], TruePoses()[2]};
  PoseList estimate = truth;
  for (const int j : {1, 2}) {
    const double angle_deg = j == 1 ? 3.0 : 4.0;
    const SE3Pose turned = TurnedAboutCentres(truth, angle_deg * kDeg)[static_cast<std::size_t>(j)];
    estimate[j] = SE3Pose::FromCameraToWorld(turned.rotation().conjugate(),
                                             truth[j].Centre() + Eigen::Vector3d(0, 0.1 * (j + 2), 0));
  }
  // Pose 0 fixed: √((9 + 16) / 2) degrees and √((0.09 + 0.16) / 2) metres; every pose counted: the same
  // sums over 3; the middle pose fixed: pose 0's zero and pose 2's error.
  struct Case {
    int fixed_pose;
    double rotation_deg;
    double translation_m;
  };
  const Case cases[] = {{0, std::sqrt(25.0 / 2.0), std::sqrt(0.25 / 2.0)},
                        {kNoFixedPose, std::sqrt(25.0 / 3.0), std::sqrt(0.25 / 3.0)},
                        {1, std::sqrt(16.0 / 2.0), std::sqrt(0.16 / 2.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed_pose);
    EXPECT_NEAR(CameraRotationRmseDeg(estimate, truth, c.fixed_pose), c.rotation_deg, 1e-9);
    EXPECT_NEAR(CameraTranslationRmse(estimate, truth, c.fixed_pose), c.translation_m, 1e-12);
  }

  // CompareWithTruth applies it to the camera figures alone: the trajectory error aligns all three
  // centres, and the relative pose error keeps the pairs with the fixed pose.
  SceneEstimate solved;
  solved.poses = estimate;
  solved.planes = {Eigen::Vector3d(0, 0, 2)};
  SceneEstimate exact = solved;
  exact.poses = truth;
  const ErrorFigures figures = CompareWithTruth(solved, exact, {Eigen::Vector3d(0, 0, 2)}, 1, /*fixed_pose=*/0);
  EXPECT_NEAR(figures.rotation_deg, std::sqrt(25.0 / 2.0), 1e-9);
  EXPECT_NEAR(figures.translation_m, std::sqrt(0.25 / 2.0), 1e-12);
  EXPECT_DOUBLE_EQ(figures.ate_m, AbsoluteTrajectoryError(estimate, truth));
  EXPECT_GT(figures.ate_m, 0.0);
  EXPECT_DOUBLE_EQ(figures.rpe_translation_m, RelativePoseErrorAt(estimate, truth, 1).translation_m);
  EXPECT_DOUBLE_EQ(figures.rpe_rotation_deg, RelativePoseErrorAt(estimate, truth, 1).rotation_deg);
}

TEST(LabCameraErrors, TrajectoryErrorIgnoresARigidMotionOfTheWholeTrajectory) {
  const PoseList truth = TruePoses();
  const Eigen::Quaterniond q_motion(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()));
  const Eigen::Vector3d shift(2.0, -1.0, 0.5);
  PoseList moved;
  for (const SE3Pose& pose : truth) {
    // World points move by x' = q_motion·x + shift, the cameras with them.
    moved.push_back(SE3Pose::FromCameraToWorld(q_motion * pose.rotation().conjugate(),
                                                  q_motion * pose.Centre() + shift));
  }
  EXPECT_NEAR(AbsoluteTrajectoryError(moved, truth), 0.0, 1e-12);
  EXPECT_GT(CameraTranslationRmse(moved, truth, kNoFixedPose), 1.0);
  EXPECT_NEAR(CameraRotationRmseDeg(moved, truth, kNoFixedPose), 0.8 / kDeg, 1e-9);
}

TEST(LabCameraErrors, TrajectoryErrorOfTwoCamerasPulledApartSymmetrically) {
  // True centres at x = ±1, estimated at x = ±1.5: the best rigid alignment cannot scale, so each centre
  // stays 0.5 m off and the error is 0.5 m.
  const Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  const PoseList truth = {SE3Pose::FromCameraToWorld(q, {-1, 0, 0}), SE3Pose::FromCameraToWorld(q, {1, 0, 0})};
  const PoseList estimate = {SE3Pose::FromCameraToWorld(q, {-1.5, 0, 0}),
                             SE3Pose::FromCameraToWorld(q, {1.5, 0, 0})};
  EXPECT_NEAR(AbsoluteTrajectoryError(estimate, truth), 0.5, 1e-12);
}

// Every pose moved with the world by x' = q·x + shift: the camera-to-world P becomes A·P.
PoseList MovedRigidly(const PoseList& poses, const Eigen::Quaterniond& q, const Eigen::Vector3d& shift) {
  PoseList moved;
  for (const SE3Pose& pose : poses) {
    moved.push_back(SE3Pose::FromCameraToWorld(q * pose.rotation().conjugate(), q * pose.Centre() + shift));
  }
  return moved;
}

struct RigidMotionCase {
  const char* name;
  double angle_deg;
  Eigen::Vector3d axis;
  Eigen::Vector3d shift;
};

const RigidMotionCase kRigidMotions[] = {
    {"shift only", 0.0, {0, 0, 1}, {3.0, -2.0, 0.5}},
    {"small turn", 0.5, {1, 2, 3}, {0.0, 0.0, 0.0}},
    {"generic", 40.0, {1, -2, 0.5}, {2.0, -1.0, 0.5}},
    {"near half turn", 170.0, {0, 1, 1}, {-10.0, 4.0, 100.0}},
};

TEST(LabAlignedCameraErrors, ARigidMotionOfTheWholeEstimateLeavesNoCameraError) {
  const PoseList truth = TruePoses();
  for (const RigidMotionCase& c : kRigidMotions) {
    SCOPED_TRACE(c.name);
    const Eigen::Quaterniond q(Eigen::AngleAxisd(c.angle_deg * kDeg, c.axis.normalized()));
    const PoseList moved = MovedRigidly(truth, q, c.shift);
    // Unaligned, the rotation error is the motion's angle: the alignment is what removes it.
    EXPECT_NEAR(CameraRotationRmseDeg(moved, truth, kNoFixedPose), c.angle_deg, 1e-9);
    const ErrorFigures figures = CompareCamerasAfterAlignment(moved, truth, 1);
    EXPECT_NEAR(figures.rotation_deg, 0.0, 1e-6);
    EXPECT_NEAR(figures.translation_m, 0.0, 1e-9);
    EXPECT_NEAR(figures.ate_m, 0.0, 1e-9);
    EXPECT_NEAR(figures.rpe_translation_m, 0.0, 1e-9);
    EXPECT_NEAR(figures.rpe_rotation_deg, 0.0, 1e-6);
  }
}

TEST(LabAlignedCameraErrors, TurnsAboutTheCentresRemainAfterTheAlignment) {
  // The centres are the truth's moved rigidly, so the alignment undoes the motion exactly; what remains is
  // each camera's turn of 2° about its own centre, and no translation.
  const PoseList truth = TruePoses();
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()));
  const PoseList estimate = MovedRigidly(TurnedAboutCentres(truth, 2.0 * kDeg), q, {2.0, -1.0, 0.5});
  const ErrorFigures figures = CompareCamerasAfterAlignment(estimate, truth, 1);
  EXPECT_NEAR(figures.rotation_deg, 2.0, 1e-9);
  EXPECT_NEAR(figures.translation_m, 0.0, 1e-9);
  EXPECT_NEAR(figures.ate_m, 0.0, 1e-9);
  EXPECT_EQ(figures.plane_normal_deg, 0.0);
  EXPECT_EQ(figures.structure, 0.0);
}

TEST(LabAlignedCameraErrors, OnlyTheCameraFiguresAreCameraFigures) {
  std::vector<std::string> camera;
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    if (IsCameraFigure(figure)) camera.push_back(figure.key);
  }
  EXPECT_EQ(camera, (std::vector<std::string>{"rotation_deg", "translation_m", "ate_m", "rpe_translation_m",
                                              "rpe_rotation_deg"}));
}

// The camera-to-world 4×4 matrix [R_wc c_w; 0 1] of a pose, built from its centre and orientation.
Eigen::Matrix4d CameraToWorldMatrix(const SE3Pose& pose) {
  Eigen::Matrix4d P = Eigen::Matrix4d::Identity();
  P.topLeftCorner<3, 3>() = pose.rotationMatrix().transpose();
  P.topRightCorner<3, 1>() = pose.Centre();
  return P;
}

// The relative pose error the long way: 4×4 camera-to-world matrices, general inverses, and the rotation
// angle from the trace, acos((tr R − 1)/2).
RelativePoseError RelativePoseErrorByMatrices(const PoseList& estimate, const PoseList& truth, int delta) {
  double translation_sum = 0.0;
  double rotation_sum = 0.0;
  int pairs = 0;
  for (std::size_t i = 0; i + static_cast<std::size_t>(delta) < truth.size(); ++i) {
    const Eigen::Matrix4d P_i = CameraToWorldMatrix(estimate[i]);
    const Eigen::Matrix4d P_j = CameraToWorldMatrix(estimate[i + delta]);
    const Eigen::Matrix4d Q_i = CameraToWorldMatrix(truth[i]);
    const Eigen::Matrix4d Q_j = CameraToWorldMatrix(truth[i + delta]);
    const Eigen::Matrix4d E = (Q_i.inverse() * Q_j).inverse() * (P_i.inverse() * P_j);
    const double cosine = std::clamp((E.topLeftCorner<3, 3>().trace() - 1.0) / 2.0, -1.0, 1.0);
    const double angle_deg = std::acos(cosine) / kDeg;
    translation_sum += E.topRightCorner<3, 1>().squaredNorm();
    rotation_sum += angle_deg * angle_deg;
    ++pairs;
  }
  return {std::sqrt(translation_sum / pairs), std::sqrt(rotation_sum / pairs)};
}

// Five cameras along a curve, and an estimate of them with a different small error on every pose (a
// turn about an own axis and a shift of the centre), so that every pair's motion is off.
PoseList FiveTruePoses() {
  PoseList poses = TruePoses();
  poses.push_back(PoseAt({0, -1, 2}, 1.1, {2, 2, 1}));
  return poses;
}

PoseList PerturbedPoses(const PoseList& truth) {
  PoseList perturbed;
  for (std::size_t j = 0; j < truth.size(); ++j) {
    const double s = static_cast<double>(j) + 1.0;
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.02 * s, Eigen::Vector3d(1, s, -2).normalized()));
    const Eigen::Vector3d shift(0.01 * s, -0.03, 0.02 * (s - 2.0));
    perturbed.push_back(SE3Pose::FromCameraToWorld(turn * truth[j].rotation().conjugate(), truth[j].Centre() + shift));
  }
  return perturbed;
}

TEST(LabRelativePoseError, AgreesWithTheMatrixComputationAtEveryFrameDistance) {
  const PoseList truth = FiveTruePoses();
  const PoseList estimate = PerturbedPoses(truth);
  for (const int delta : {1, 2, 4}) {  // 4, 3, and a single pair
    SCOPED_TRACE(delta);
    const RelativePoseError expected = RelativePoseErrorByMatrices(estimate, truth, delta);
    const RelativePoseError rpe = RelativePoseErrorAt(estimate, truth, delta);
    EXPECT_GT(expected.translation_m, 1e-3);
    EXPECT_GT(expected.rotation_deg, 0.1);
    EXPECT_NEAR(rpe.translation_m, expected.translation_m, 1e-12);
    EXPECT_NEAR(rpe.rotation_deg, expected.rotation_deg, 1e-9);
  }
}

TEST(LabRelativePoseError, OneShiftedCentreSpoilsTheTwoMotionsThroughIt) {
  // Unrotated cameras at x = 0 … 4; the estimate moves camera 2 by 0.1 m along y. With Δ = 1 the motions
  // 1→2 and 2→3 are 0.1 m off and the other two exact: √(2·0.01 / 4). With Δ = 2 the motions 0→2 and 2→4
  // are off, 1→3 is exact: √(2·0.01 / 3). No rotation error either way.
  const Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  PoseList truth;
  for (int j = 0; j < 5; ++j) truth.push_back(SE3Pose::FromCameraToWorld(q, {static_cast<double>(j), 0, 0}));
  PoseList estimate = truth;
  estimate[2] = SE3Pose::FromCameraToWorld(q, {2.0, 0.1, 0});
  EXPECT_NEAR(RelativePoseErrorAt(estimate, truth, 1).translation_m, std::sqrt(0.02 / 4.0), 1e-15);
  EXPECT_NEAR(RelativePoseErrorAt(estimate, truth, 2).translation_m, std::sqrt(0.02 / 3.0), 1e-15);
  EXPECT_EQ(RelativePoseErrorAt(estimate, truth, 1).rotation_deg, 0.0);
  // A camera turned by 3° about its own centre: Δ = 1 sees it in two of four motions, √(2·9 / 4)°; its
  // own rotation also swings the neighbours' centres seen from it, so the translation is off too.
  estimate = truth;
  estimate[2] = SE3Pose::FromCameraToWorld(Eigen::Quaterniond(Eigen::AngleAxisd(3.0 * kDeg, Eigen::Vector3d::UnitZ())),
                                          truth[2].Centre());
  EXPECT_NEAR(RelativePoseErrorAt(estimate, truth, 1).rotation_deg, std::sqrt(18.0 / 4.0), 1e-9);
}

TEST(LabRelativePoseError, IgnoresARigidMotionOfTheWholeEstimateAndNeedsAPair) {
  const PoseList truth = FiveTruePoses();
  const Eigen::Quaterniond q_motion(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()));
  const Eigen::Vector3d shift(2.0, -1.0, 0.5);
  PoseList moved;
  for (const SE3Pose& pose : truth) {
    moved.push_back(SE3Pose::FromCameraToWorld(q_motion * pose.rotation().conjugate(),
                                               q_motion * pose.Centre() + shift));
  }
  for (const int delta : {1, 3}) {
    const RelativePoseError rpe = RelativePoseErrorAt(moved, truth, delta);
    EXPECT_NEAR(rpe.translation_m, 0.0, 1e-12) << delta;
    EXPECT_NEAR(rpe.rotation_deg, 0.0, 1e-6) << delta;
  }
  // Δ as large as the number of poses leaves no pair: zeros, not NaN.
  const RelativePoseError none = RelativePoseErrorAt(PerturbedPoses(truth), truth, 5);
  EXPECT_EQ(none.translation_m, 0.0);
  EXPECT_EQ(none.rotation_deg, 0.0);
}

TEST(LabPlaneErrors, AOneDegreeTiltGivesOneDegreeAndNoDistanceError) {
  const VecVector3d truth = {Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(3, 0, 0)};
  VecVector3d tilted = truth;
  tilted[0] = Eigen::AngleAxisd(1.0 * kDeg, Eigen::Vector3d::UnitX()) * truth[0];
  tilted[1] = Eigen::AngleAxisd(1.0 * kDeg, Eigen::Vector3d(0, 1, 1).normalized()) * truth[1];
  EXPECT_NEAR(PlaneNormalRmseDeg(tilted, truth), 1.0, 1e-12);
  EXPECT_NEAR(PlaneDistanceRmse(tilted, truth), 0.0, 1e-12);
}

TEST(LabPlaneErrors, AShiftAlongTheNormalIsADistanceErrorOnly) {
  const VecVector3d truth = {Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, -1, 0)};
  const VecVector3d shifted = {Eigen::Vector3d(0, 0, 2.3), Eigen::Vector3d(0, -1.4, 0)};
  // √((0.09 + 0.16) / 2)
  EXPECT_NEAR(PlaneDistanceRmse(shifted, truth), std::sqrt(0.125), 1e-12);
  EXPECT_NEAR(PlaneNormalRmseDeg(shifted, truth), 0.0, 1e-12);
}

TEST(LabPlaneErrors, PlanesAreComparedAsPointSetsWhateverTheSignOfTheirForm) {
  // (n, d) and (−n, −d) are one plane: an estimate 0.1 mm past the origin is 0.3 mm from a truth 0.2 mm
  // before it, not 180° off; a mirror image across the origin is 2d away, with a parallel normal.
  const Eigen::Vector3d n = Eigen::Vector3d(0.6, 0.0, 0.8);
  const VecVector3d truth = {2e-4 * n, 3.0 * n};
  const VecVector3d estimate = {-1e-4 * n, -3.0 * n};
  EXPECT_NEAR(PlaneNormalRmseDeg(estimate, truth), 0.0, 1e-12);
  // √((0.0003² + 6²) / 2)
  EXPECT_NEAR(PlaneDistanceRmse(estimate, truth), std::sqrt((9e-8 + 36.0) / 2.0), 1e-12);
  // A tilt beyond 90° reads as the smaller angle between the two planes.
  const VecVector3d tilted = {Eigen::AngleAxisd(150.0 * kDeg, Eigen::Vector3d::UnitY()) * truth[1]};
  EXPECT_NEAR(PlaneNormalRmseDeg(tilted, {truth[1]}), 30.0, 1e-9);
}

TEST(LabPlaneErrors, TheErrorAtThePatchIsTheDistanceOfItsCentreFromTheEstimatedPlane) {
  // The plane z = 2 with its patch centred at (3, 0, 2); the estimate turned by θ about the y axis through
  // the origin, n = (sin θ, 0, cos θ) and d = 2, leaves the centre n·(3, 0, 2) − 2 from it.
  const double theta = 1.0 * kDeg;
  const VecVector3d estimate = {Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitY()) * Eigen::Vector3d(0, 0, 2)};
  const VecVector3d centres = {Eigen::Vector3d(3, 0, 2)};
  EXPECT_NEAR(PlanePointDistanceRmse(estimate, centres), 3.0 * std::sin(theta) + 2.0 * std::cos(theta) - 2.0, 1e-12);
  // Far from the origin the same tilt about the patch's own centre costs nothing there, though the
  // distance from the origin changes by a lot.
  const Eigen::Vector3d centre(1000, 0, 2);
  const Eigen::Vector3d n_tilted = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitY()) * Eigen::Vector3d::UnitZ();
  const VecVector3d tilted_about_centre = {n_tilted * n_tilted.dot(centre)};
  EXPECT_NEAR(PlanePointDistanceRmse(tilted_about_centre, {centre}), 0.0, 1e-12);
  EXPECT_GT(PlaneDistanceRmse(tilted_about_centre, {Eigen::Vector3d(0, 0, 2)}), 10.0);
}

TEST(LabPlaneErrors, StructureErrorIsTheMeanRotationAngleBetweenThePlaneQuaternions) {
  // Exp of a closest-point vector is the rotation by |v| about v/|v|; two vectors along one axis differ
  // by the rotation |δ| about it. One plane 0.2 off, the other exact: (0.2 + 0) / 2 planes.
  const VecVector3d truth = {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0.5, 0, 0)};
  const VecVector3d estimate = {Eigen::Vector3d(0, 0, 1.2), Eigen::Vector3d(0.5, 0, 0)};
  EXPECT_NEAR(StructureError(estimate, truth), 0.1, 1e-12);
  EXPECT_NEAR(StructureError(truth, truth), 0.0, 1e-15);
}

TEST(LabSpread, MeanMedianAndNinetiethPercentileInterpolateBetweenRanks) {
  // Sorted 1 2 3 4: median at rank 1.5 → 2.5; p90 at rank 2.7 → 3 + 0.7·(4 − 3) = 3.7.
  const Spread spread = SpreadOf({4.0, 1.0, 3.0, 2.0});
  EXPECT_DOUBLE_EQ(spread.mean, 2.5);
  EXPECT_DOUBLE_EQ(spread.median, 2.5);
  EXPECT_NEAR(spread.p90, 3.7, 1e-12);

  const Spread single = SpreadOf({7.0});
  EXPECT_EQ(single.mean, 7.0);
  EXPECT_EQ(single.median, 7.0);
  EXPECT_EQ(single.p90, 7.0);

  const Spread none = SpreadOf({});
  EXPECT_EQ(none.mean, 0.0);
  EXPECT_EQ(none.p90, 0.0);

  // A diverged trial's NaN sorts last: the median of 1, 2 and NaN is 2, the mean NaN.
  const Spread diverged = SpreadOf({std::nan(""), 2.0, 1.0});
  EXPECT_EQ(diverged.median, 2.0);
  EXPECT_TRUE(std::isnan(diverged.mean));
  EXPECT_TRUE(std::isnan(diverged.p90));

  EXPECT_EQ(Percentile({5.0, 1.0, 3.0}, 0.0), 1.0);
  EXPECT_EQ(Percentile({5.0, 1.0, 3.0}, 1.0), 5.0);
}

TEST(LabSpread, StandardDeviationAndTheStudentIntervalOfTheMean) {
  // 1 2 3 4: mean 2.5, squared deviations 2.25 0.25 0.25 2.25, sample variance 5/3; the interval is
  // 2.5 ± t(3)·√(5/3)/√4.
  const Spread spread = SpreadOf({4.0, 1.0, 3.0, 2.0});
  EXPECT_NEAR(spread.sd, std::sqrt(5.0 / 3.0), 1e-15);
  const double half_width = 3.182446305284263 * std::sqrt(5.0 / 3.0) / 2.0;
  EXPECT_NEAR(spread.ci95_low, 2.5 - half_width, 1e-9);
  EXPECT_NEAR(spread.ci95_high, 2.5 + half_width, 1e-9);

  // Equal values: no spread, an interval of width zero.
  const Spread equal = SpreadOf({0.5, 0.5, 0.5});
  EXPECT_EQ(equal.sd, 0.0);
  EXPECT_EQ(equal.ci95_low, 0.5);
  EXPECT_EQ(equal.ci95_high, 0.5);

  // One value has no spread to estimate; a diverged trial spoils it, as it spoils the mean.
  const Spread single = SpreadOf({7.0});
  EXPECT_TRUE(std::isnan(single.sd));
  EXPECT_TRUE(std::isnan(single.ci95_low));
  EXPECT_TRUE(std::isnan(single.ci95_high));
  EXPECT_TRUE(std::isnan(SpreadOf({1.0, std::nan(""), 2.0}).sd));
  EXPECT_EQ(SpreadOf({}).sd, 0.0);
}

// P(0 ≤ T ≤ t) for Student's t with ν degrees of freedom, by Simpson's rule on the density
// Γ((ν+1)/2) / (√(νπ) Γ(ν/2)) · (1 + x²/ν)^(−(ν+1)/2).
double StudentTHalfProbabilityByQuadrature(double t, double dof) {
  const double scale = std::exp(std::lgamma((dof + 1.0) / 2.0) - std::lgamma(dof / 2.0)) / std::sqrt(dof * kPi);
  auto density = [&](double x) { return scale * std::pow(1.0 + x * x / dof, -(dof + 1.0) / 2.0); };
  constexpr int kIntervals = 4000;  // even
  const double h = t / kIntervals;
  double sum = density(0.0) + density(t);
  for (int i = 1; i < kIntervals; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * density(i * h);
  return sum * h / 3.0;
}

TEST(LabSpread, TheStudentQuantileMatchesClosedFormsTablesAndTheDensity) {
  // ν = 1 is the Cauchy distribution, t = tan(π·(0.975 − 1/2)); ν = 2 has t = (2p − 1)/√(2p(1 − p)).
  EXPECT_NEAR(StudentT95(1), std::tan(0.475 * kPi), 1e-11);
  EXPECT_NEAR(StudentT95(2), 0.95 / std::sqrt(2.0 * 0.975 * 0.025), 1e-13);
  // Printed tables of the 0.975 quantile, six decimals.
  const std::pair<std::int64_t, double> table[] = {{3, 3.182446}, {5, 2.570582},  {10, 2.228139},
                                                   {30, 2.042272}, {100, 1.983972}, {1000, 1.962339}};
  for (const auto& [dof, t] : table) EXPECT_NEAR(StudentT95(dof), t, 5e-7) << dof;
  // Each side of the switch from the exact distribution to the expansion, and far beyond: the density
  // integrates to 0.475 up to the quantile.
  for (const std::int64_t dof : {7, 64, 999, 1000, 1001, 1002, 50000}) {
    EXPECT_NEAR(StudentTHalfProbabilityByQuadrature(StudentT95(dof), static_cast<double>(dof)), 0.475, 1e-11)
        << dof;
  }
  EXPECT_GT(StudentT95(1000), StudentT95(1001));
  EXPECT_NEAR(StudentT95(100000000), 1.959963984540054, 1e-7);
}

}  // namespace
}  // namespace planarkit::lab
