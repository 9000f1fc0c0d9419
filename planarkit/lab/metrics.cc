/*
 * Scores estimated planes and camera poses against the true ones and summarises series of such
 * scores. Items are paired by index and the loops run over the reference list, so an estimate must
 * hold at least as many entries, in the same order. Squared errors are summed and go through
 * RootMean, except in StructureError, which takes a plain mean. CompareWithTruth gathers the
 * results in one ErrorFigures, whose members ErrorFigureTable describes for display. Percentile
 * and SpreadOf work on plain lists of numbers and know nothing of planes or poses.
 */
#include "planarkit/lab/metrics.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "geometry/structure_error.h"

namespace planarkit::lab {
namespace {

constexpr double kDegPerRad = 180.0 / 3.14159265358979323846;

// The angle between two vectors, well conditioned at 0 and π.
double AngleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Both arguments scale with |a|·|b|, so neither vector has to be of unit length;
  // PlaneNormalRmseDeg passes the true closest-point vector as it is.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

double RootMean(double sum_of_squares, std::size_t count) {
  // An empty set scores 0 instead of dividing zero by zero.
  return count == 0 ? 0.0 : std::sqrt(sum_of_squares / static_cast<double>(count));
}

// One camera centre per column, the layout Eigen::umeyama expects.
Eigen::Matrix3Xd Centres(const PoseList& poses) {
  Eigen::Matrix3Xd centres(3, static_cast<Eigen::Index>(poses.size()));
  for (std::size_t j = 0; j < poses.size(); ++j) centres.col(static_cast<Eigen::Index>(j)) = poses[j].Centre();
  return centres;
}

// The angle of a rotation, in [0, π]: 2·atan2(|vec|, |w|), well conditioned at both ends.
double RotationAngle(const Eigen::Quaterniond& q) { return 2.0 * std::atan2(q.vec().norm(), std::abs(q.w())); }

// The Hesse form (v/|v|, |v|) of an estimated closest-point vector, turned to the side of `toward`.
struct AlignedHesse {
  Eigen::Vector3d n;
  // Negative when the normal was turned, so that n·x = d still describes the same plane.
  double d;
};
AlignedHesse AlignedTo(const Eigen::Vector3d& v_est, const Eigen::Vector3d& toward) {
  // For v_est = (0, 0, -2) and toward = (0, 0, 3) the dot product is -6, so the result is n = (0,
  // 0, 1), d = -2. A dot product of exactly 0 leaves the side unchanged.
  const double sign = v_est.dot(toward) < 0.0 ? -1.0 : 1.0;
  return {sign * v_est.normalized(), sign * v_est.norm()};
}

}  // namespace

double PlaneNormalRmseDeg(const VecVector3d& planes_est, const VecVector3d& planes_true) {
  double sum = 0.0;
  for (std::size_t k = 0; k < planes_true.size(); ++k) {
    // After the turn the two normals are at most 90 degrees apart, so an estimate on the far side
    // of the origin is not charged here for its opposite normal; its negative d shows up in
    // PlaneDistanceRmse instead.
    const double angle_deg = AngleBetween(AlignedTo(planes_est[k], planes_true[k]).n, planes_true[k]) * kDegPerRad;
    sum += angle_deg * angle_deg;
  }
  return RootMean(sum, planes_true.size());
}

double PlaneDistanceRmse(const VecVector3d& planes_est, const VecVector3d& planes_true) {
  double sum = 0.0;
  for (std::size_t k = 0; k < planes_true.size(); ++k) {
    // Since d keeps its sign, an estimate at (0, 0, -2) against a true (0, 0, 3) differs by -2 - 3
    // = -5, not by 1.
    const double difference = AlignedTo(planes_est[k], planes_true[k]).d - planes_true[k].norm();
    sum += difference * difference;
  }
  return RootMean(sum, planes_true.size());
}

double PlanePointDistanceRmse(const VecVector3d& planes_est, const VecVector3d& points_w) {
  double sum = 0.0;
  for (std::size_t k = 0; k < points_w.size(); ++k) {
    // The signed distance of the point from the plane; turning (n, d) would flip just the sign,
    // which squaring removes, so AlignedTo is not needed. A plane through its patch at (10, 0, 2)
    // but tilted by 0.01 rad from z = 2 scores 0 here, while its distance to the origin is off by
    // about 0.1.
    const double distance = planes_est[k].normalized().dot(points_w[k]) - planes_est[k].norm();
    sum += distance * distance;
  }
  return RootMean(sum, points_w.size());
}

double CameraRotationRmseDeg(const PoseList& poses_est, const PoseList& poses_true) {
  double sum = 0.0;
  for (std::size_t j = 0; j < poses_true.size(); ++j) {
    // angularDistance is 2·atan2(|vec|, |w|) of q_est·q_true⁻¹: the angle of R_est·R_trueᵀ, in [0, π].
    const double angle_deg = poses_est[j].rotation().angularDistance(poses_true[j].rotation()) * kDegPerRad;
    sum += angle_deg * angle_deg;
  }
  return RootMean(sum, poses_true.size());
}

double CameraTranslationRmse(const PoseList& poses_est, const PoseList& poses_true) {
  double sum = 0.0;
  for (std::size_t j = 0; j < poses_true.size(); ++j) {
    // Centres are compared as they stand in the world frame, so an offset shared by the whole
    // trajectory counts here, while AbsoluteTrajectoryError removes it.
    sum += (poses_est[j].Centre() - poses_true[j].Centre()).squaredNorm();
  }
  return RootMean(sum, poses_true.size());
}

double AbsoluteTrajectoryError(const PoseList& poses_est, const PoseList& poses_true) {
  // Umeyama's method averages the columns, so an empty list has to leave before it.
  if (poses_true.empty()) return 0.0;
  const Eigen::Matrix3Xd centres_est = Centres(poses_est);
  const Eigen::Matrix3Xd centres_true = Centres(poses_true);
  // The rigid motion that takes the estimated centres onto the true ones; the argument order sets
  // this direction, and the result is applied to centres_est below.
  const Eigen::Matrix4d true_T_est = Eigen::umeyama(centres_est, centres_true, /*with_scaling=*/false);
  const Eigen::Matrix3Xd aligned =
      (true_T_est.topLeftCorner<3, 3>() * centres_est).colwise() + true_T_est.topRightCorner<3, 1>();
  return RootMean((aligned - centres_true).colwise().squaredNorm().sum(), poses_true.size());
}

RelativePoseError RelativePoseErrorAt(const PoseList& poses_est, const PoseList& poses_true, int delta) {
  const std::size_t n = poses_true.size();
  // A delta of 0 or less is treated as 1, which also keeps the conversion to an unsigned type from
  // wrapping.
  const std::size_t step = static_cast<std::size_t>(std::max(delta, 1));
  double translation_sum = 0.0;
  double rotation_sum = 0.0;
  std::size_t pairs = 0;
  // Five poses with a step of 2 give the pairs (0, 2), (1, 3) and (2, 4). Writing i + step < n
  // avoids the unsigned wrap of n - step on a short trajectory, which yields no pairs and so
  // scores 0.
  for (std::size_t i = 0; i + step < n; ++i) {
    // With world-to-camera T = P⁻¹, the motion P_i⁻¹·P_{i+Δ} is T_i·T_{i+Δ}⁻¹.
    const SE3Pose motion_est = poses_est[i] * poses_est[i + step].inverse();
    const SE3Pose motion_true = poses_true[i] * poses_true[i + step].inverse();
    // A rigid change of either world frame cancels within its motion, so no alignment is needed
    // first. If both motions run along one axis without rotation, 1.1 m estimated and 1.0 m true,
    // the error's translation is 0.1 m.
    const SE3Pose error = motion_true.inverse() * motion_est;
    const double angle_deg = RotationAngle(error.rotation()) * kDegPerRad;
    translation_sum += error.translation().squaredNorm();
    rotation_sum += angle_deg * angle_deg;
    ++pairs;
  }
  return {RootMean(translation_sum, pairs), RootMean(rotation_sum, pairs)};
}

double StructureError(const VecVector3d& planes_est, const VecVector3d& planes_true) {
  double sum = 0.0;
  for (std::size_t k = 0; k < planes_true.size(); ++k) {
    // Errors are added unsquared, so one bad plane weighs less than it would in the RMSE figures.
    sum += geometry::PlaneStructureError(planes_est[k], planes_true[k]);
  }
  return planes_true.empty() ? 0.0 : sum / static_cast<double>(planes_true.size());
}

ErrorFigures CompareWithTruth(const SceneEstimate& estimate, const SceneEstimate& truth,
                              const VecVector3d& plane_points_w, int rpe_delta) {
  ErrorFigures figures;
  figures.plane_normal_deg = PlaneNormalRmseDeg(estimate.planes, truth.planes);
  figures.plane_distance_m = PlaneDistanceRmse(estimate.planes, truth.planes);
  figures.plane_at_patch_m = PlanePointDistanceRmse(estimate.planes, plane_points_w);
  figures.rotation_deg = CameraRotationRmseDeg(estimate.poses, truth.poses);
  figures.translation_m = CameraTranslationRmse(estimate.poses, truth.poses);
  figures.ate_m = AbsoluteTrajectoryError(estimate.poses, truth.poses);
  const RelativePoseError rpe = RelativePoseErrorAt(estimate.poses, truth.poses, rpe_delta);
  figures.rpe_translation_m = rpe.translation_m;
  figures.rpe_rotation_deg = rpe.rotation_deg;
  figures.structure = StructureError(estimate.planes, truth.planes);
  return figures;
}

const std::vector<ErrorFigureInfo>& ErrorFigureTable() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Rows are filled by position, and the member pointer at the end ties the texts to a
  // value in any ErrorFigures; a new figure needs a row here and an assignment in
  // CompareWithTruth.
  static const std::vector<ErrorFigureInfo> table = {
      {"plane_normal_deg", "plane normal angle (deg)", "Plane normal", "normal angle error, RMSE", "deg",
       "RMSE over planes of the angle between estimated and true normal, degrees, the estimate's (n, d) first "
       "turned to (-n, -d) when its normal points away from the true one",
       &ErrorFigures::plane_normal_deg},
      {"plane_distance_m", "plane distance (m)", "Plane distance", "distance error, RMSE", "m",
       "RMSE over planes of the difference of the (so aligned) distances to the world origin, metres",
       &ErrorFigures::plane_distance_m},
      {"plane_at_patch_m", "plane distance at patch (m)", "Plane at its patch", "patch centre off the plane, RMSE",
       "m", "RMSE over planes of the distance of the true patch's centre from the estimated plane, metres",
       &ErrorFigures::plane_at_patch_m},
      {"rotation_deg", "camera rotation (deg)", "Camera rotation", "rotation error, RMSE", "deg",
       "RMSE over poses of the angle of R_est R_true^T, degrees", &ErrorFigures::rotation_deg},
      {"translation_m", "camera translation (m)", "Camera translation", "centre error, RMSE", "m",
       "RMSE over poses of the distance between estimated and true camera centres, metres",
       &ErrorFigures::translation_m},
      {"ate_m", "abs. trajectory error (m)", "Absolute trajectory error", "ATE after rigid alignment", "m",
       "RMSE of camera centres after the best rigid alignment (Umeyama, no scale), metres", &ErrorFigures::ate_m},
      {"rpe_translation_m", "rel. pose error transl. (m)", "Relative pose error, translation",
       "RPE translation, RMSE", "m",
       "relative pose error at the frame distance D of the configuration's rpe-delta: with P_i, Q_i the "
       "estimated and true camera-to-world poses, E_i = (Q_i^-1 Q_i+D)^-1 (P_i^-1 P_i+D) for every i with a "
       "pose i+D; RMSE of the translations of E_i, metres",
       &ErrorFigures::rpe_translation_m},
      {"rpe_rotation_deg", "rel. pose error rot. (deg)", "Relative pose error, rotation", "RPE rotation, RMSE",
       "deg", "the same E_i as rpe_translation_m; RMSE of the rotation angles of E_i, degrees",
       &ErrorFigures::rpe_rotation_deg},
      // The summary table names this figure without its unit.
      {"structure", "structure error", "Structure", "mean rotation-vector error", "rad",
       "sum over planes of |logQuat(Exp(v_est) Exp(v_true)^-1)|, divided by the number of planes",
       &ErrorFigures::structure},
  };
  return table;
}

// Interpolates linearly between the two nearest ranks. For {10, 20, 30, 40} and p = 0.9 the rank
// is 2.7, giving 30 + 0.7·10 = 37. The list is taken by value because it is sorted here.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  // NaNs (a diverged trial) sort after every number, so that the ordering stays strict and weak.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const double rank = std::clamp(p, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(rank));
  // With p = 1 the lower index is already the last one, so the upper is held there.
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = rank - static_cast<double>(below);
  if (fraction == 0.0) return values[below];  // exactly on a rank: no neighbour (perhaps NaN) enters
  return values[below] + fraction * (values[above] - values[below]);
}

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  // One NaN makes the mean NaN, yet the median may stay finite: {1, 2, NaN} has median 2, while
  // its p90, at rank 1.8, is NaN.
  spread.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  spread.median = Percentile(values, 0.5);
  // The list is given away here, so this must remain its last use, after the mean and the median.
  spread.p90 = Percentile(std::move(values), 0.9);
  return spread;
}

}  // namespace planarkit::lab
