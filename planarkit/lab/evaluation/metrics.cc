/*
 * Measures how far estimated planes and camera poses lie from the true ones, and summarises such
 * errors over many trials. Estimates and truths are paired by index, and most figures are a root
 * mean square built through RootMean. Poses are stored world-to-camera, so centres and relative
 * motions are derived from them before they are compared. CompareWithTruth takes both sides in a
 * common world frame, while CompareCamerasAfterAlignment first maps the estimated cameras onto the
 * true ones. ErrorFigureTable ties each figure to its key and texts, and the statistics at the end
 * turn per-trial values into pooled errors, percentiles and confidence intervals.
 */
#include "planarkit/lab/evaluation/metrics.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "geometry/structure_error.h"

namespace planarkit::lab {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegPerRad = 180.0 / kPi;
constexpr double kCentralProbability = 0.95;  // of the confidence interval
constexpr double kNormalQuantile975 = 1.959963984540054;  // Φ⁻¹(0.975)
// Up to this many degrees of freedom the quantile is found from the exact distribution function; above
// it the Cornish–Fisher expansion in 1/ν is exact to rounding.
constexpr std::int64_t kMaxExactDof = 1000;
constexpr int kMaxBisectionSteps = 200;  // each halves the bracket; some 60 reach the doubles' resolution

// The angle between two vectors, well conditioned at 0 and π.
double AngleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // For (1, 0, 0) and (1, 1e-9, 0) an arccosine of the normalised dot product would round to 0,
  // while this form keeps 1e-9. Neither vector needs unit length, since both arguments scale
  // alike.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// An empty set gives 0 instead of 0/0, as when the fixed pose is the only one.
double RootMean(double sum_of_squares, std::size_t count) {
  return count == 0 ? 0.0 : std::sqrt(sum_of_squares / static_cast<double>(count));
}

bool IsFixed(std::size_t pose, int fixed_pose) {
  // The sentinel is tested before the cast, so it is not mistaken for a pose index.
  return fixed_pose != kNoFixedPose && pose == static_cast<std::size_t>(fixed_pose);
}

// Column j belongs to pose j; the alignment relies on this to pair estimated and true centres.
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
  double d;
};
// Normal and distance change sign together, so (n, d) still describes the same plane and d can be
// negative. For v_est = (0, 0, −2) and toward = (0, 0, 2) the result is n = (0, 0, 1) and d = −2:
// the angle error is 0 but the distance error is 4. A dot product of exactly zero keeps the
// estimate's own side.
AlignedHesse AlignedTo(const Eigen::Vector3d& v_est, const Eigen::Vector3d& toward) {
  const double sign = v_est.dot(toward) < 0.0 ? -1.0 : 1.0;
  return {sign * v_est.normalized(), sign * v_est.norm()};
}

// P(|T| ≤ t) for Student's t with ν degrees of freedom, from the finite series in cos θ, θ = atan(t/√ν)
// (Abramowitz and Stegun 26.7.3 and 26.7.4):
//   ν odd:  (2/π)·(θ + sin θ·(cos θ + (2/3)·cos³θ + … + (2·4⋯(ν−3))/(3·5⋯(ν−2))·cos^(ν−2) θ)), 2θ/π for ν = 1;
//   ν even: sin θ·(1 + (1/2)·cos²θ + (1·3)/(2·4)·cos⁴θ + … + (1·3⋯(ν−3))/(2·4⋯(ν−2))·cos^(ν−2) θ).
double StudentTCentralProbability(double t, std::int64_t dof) {
  const double theta = std::atan(t / std::sqrt(static_cast<double>(dof)));
  const double cosine = std::cos(theta);
  const double cos_sq = cosine * cosine;
  const bool odd = dof % 2 == 1;
  double term = odd ? cosine : 1.0;
  // The odd series opens with cos θ from ν = 3 onwards; for ν = 1 it has no terms and the result
  // is 2θ/π.
  double sum = dof == 1 ? 0.0 : term;
  // The term of cos^k θ, k = 1 or 0, up to k = ν − 2 in steps of two.
  for (std::int64_t k = odd ? 1 : 0; k + 2 <= dof - 2; k += 2) {
    // Each term follows from the one before it, which avoids computing the long products. For ν =
    // 4 the loop runs once, with k = 0, and the sum becomes 1 + cos²θ/2.
    term *= static_cast<double>(k + 1) / static_cast<double>(k + 2) * cos_sq;
    sum += term;
  }
  return odd ? 2.0 / kPi * (theta + std::sin(theta) * sum) : std::sin(theta) * sum;
}

// The Cornish–Fisher expansion of the quantile about the normal one x (Abramowitz and Stegun 26.7.5).
double StudentTQuantileExpansion(double x, double dof) {
  // The four corrections are polynomials in x, nested in powers of 1/ν. With x ≈ 1.95996 and ν =
  // 1001, g1 ≈ 2.372 adds about 0.00237, and the quantile is about 1.9623.
  const double x2 = x * x;
  const double g1 = (x2 + 1.0) * x / 4.0;
  const double g2 = ((5.0 * x2 + 16.0) * x2 + 3.0) * x / 96.0;
  const double g3 = (((3.0 * x2 + 19.0) * x2 + 17.0) * x2 - 15.0) * x / 384.0;
  const double g4 = ((((79.0 * x2 + 776.0) * x2 + 1482.0) * x2 - 1920.0) * x2 - 945.0) * x / 92160.0;
  return x + (g1 + (g2 + (g3 + g4 / dof) / dof) / dof) / dof;
}

}  // namespace

double PlaneNormalRmseDeg(const VecVector3d& planes_est, const VecVector3d& planes_true) {
  double sum = 0.0;
  for (std::size_t k = 0; k < planes_true.size(); ++k) {
    // The estimate is turned to the true normal's side first; otherwise a plane close to the
    // origin but estimated just beyond it would count as nearly 180° off.
    const double angle_deg = AngleBetween(AlignedTo(planes_est[k], planes_true[k]).n, planes_true[k]) * kDegPerRad;
    sum += angle_deg * angle_deg;
  }
  return RootMean(sum, planes_true.size());
}

double PlaneDistanceRmse(const VecVector3d& planes_est, const VecVector3d& planes_true) {
  double sum = 0.0;
  for (std::size_t k = 0; k < planes_true.size(); ++k) {
    // The aligned distance is signed, so an estimate on the far side of the origin counts with the
    // full gap between the planes, not with the difference of the two lengths.
    const double difference = AlignedTo(planes_est[k], planes_true[k]).d - planes_true[k].norm();
    sum += difference * difference;
  }
  return RootMean(sum, planes_true.size());
}

double PlanePointDistanceRmse(const VecVector3d& planes_est, const VecVector3d& points_w) {
  double sum = 0.0;
  for (std::size_t k = 0; k < points_w.size(); ++k) {
    // Normal and offset come from the same vector, so no alignment is needed, and the sign
    // vanishes in the square. For v = (0, 0, 2) and the point (1, 0, 2.1) the distance is 0.1.
    const double distance = planes_est[k].normalized().dot(points_w[k]) - planes_est[k].norm();
    sum += distance * distance;
  }
  return RootMean(sum, points_w.size());
}

double CameraRotationRmseDeg(const PoseList& poses_est, const PoseList& poses_true, int fixed_pose) {
  double sum = 0.0;
  std::size_t counted = 0;
  for (std::size_t j = 0; j < poses_true.size(); ++j) {
    // The fixed pose has no error and would pull the mean down. Errors of 0°, 3° and 4° with the
    // first pose fixed give √(25/2) ≈ 3.54°, not √(25/3) ≈ 2.89°.
    if (IsFixed(j, fixed_pose)) continue;
    // angularDistance is 2·atan2(|vec|, |w|) of q_est·q_true⁻¹: the angle of R_est·R_trueᵀ, in [0, π].
    const double angle_deg = poses_est[j].rotation().angularDistance(poses_true[j].rotation()) * kDegPerRad;
    sum += angle_deg * angle_deg;
    ++counted;
  }
  return RootMean(sum, counted);
}

double CameraTranslationRmse(const PoseList& poses_est, const PoseList& poses_true, int fixed_pose) {
  double sum = 0.0;
  std::size_t counted = 0;
  for (std::size_t j = 0; j < poses_true.size(); ++j) {
    if (IsFixed(j, fixed_pose)) continue;
    // Camera centres are compared rather than the stored translations: since t = −R·c, a rotation
    // error alone would change t even with the camera in the right place.
    sum += (poses_est[j].Centre() - poses_true[j].Centre()).squaredNorm();
    ++counted;
  }
  return RootMean(sum, counted);
}

// Returns the 4×4 matrix that takes estimated world points to true ones. With no alignment asked
// for, or no poses on one side, it is the identity.
Eigen::Matrix4d TrajectoryAlignmentOf(const PoseList& poses_est, const PoseList& poses_true,
                                      TrajectoryAlignment alignment) {
  if (poses_true.empty() || poses_est.empty() || alignment == TrajectoryAlignment::kNone) {
    return Eigen::Matrix4d::Identity();
  }
  // This choice uses the first pair of poses alone, so the first cameras coincide afterwards and
  // an error in that estimated pose carries over to the rest of the trajectory.
  if (alignment == TrajectoryAlignment::kOrigin) {
    // A = Q_0·P_0⁻¹ with camera-to-world P = T⁻¹: A = T_true,0⁻¹·T_est,0.
    const SE3Pose a = poses_true.front().inverse() * poses_est.front();
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    matrix.topLeftCorner<3, 3>() = a.rotation().toRotationMatrix();
    matrix.topRightCorner<3, 1>() = a.translation();
    return matrix;
  }
  // A least-squares fit over the centres, paired by column, so both lists must have the same
  // length. Scale is estimated for kSim3 alone; otherwise the map is rigid. Orientations play no
  // part.
  return Eigen::umeyama(Centres(poses_est), Centres(poses_true), alignment == TrajectoryAlignment::kSim3);
}

double AbsoluteTrajectoryError(const PoseList& poses_est, const PoseList& poses_true, TrajectoryAlignment alignment) {
  if (poses_true.empty()) return 0.0;
  const Eigen::Matrix3Xd centres_est = Centres(poses_est);
  const Eigen::Matrix3Xd centres_true = Centres(poses_true);
  const Eigen::Matrix4d true_T_est = TrajectoryAlignmentOf(poses_est, poses_true, alignment);
  // The upper-left block holds the rotation times any scale, so the product applies both before
  // the shift is added to each column.
  const Eigen::Matrix3Xd aligned =
      (true_T_est.topLeftCorner<3, 3>() * centres_est).colwise() + true_T_est.topRightCorner<3, 1>();
  return RootMean((aligned - centres_true).colwise().squaredNorm().sum(), poses_true.size());
}

RelativePoseError RelativePoseErrorAt(const PoseList& poses_est, const PoseList& poses_true, int delta) {
  // A distance below one frame would pair a pose with itself, so it is raised to 1. Pairs by
  // frames do not read the stamps, which is why an empty list is passed.
  const double frames = static_cast<double>(std::max(delta, 1));
  return RelativePoseErrorOver(poses_est, poses_true, RpePairs(poses_true, {}, RpeDeltaUnit::kFrames, frames));
}

constexpr double kStampTolerance_s = 1e-6;
constexpr double kPathRelativeTolerance = 1e-9;

// Pairs each pose with the first later pose at least `delta` away, in frames, seconds or metres
// along the true path. Poses too close to the end to have such a partner are left out, and pairs
// may overlap. For seconds, stamps_s needs one ascending stamp per pose.
std::vector<PosePair> RpePairs(const PoseList& poses_true, const std::vector<double>& stamps_s, RpeDeltaUnit unit,
                               double delta) {
  const std::size_t n = poses_true.size();
  std::vector<PosePair> pairs;
  if (unit == RpeDeltaUnit::kFrames) {
    // The cast drops the fraction, so a distance of 2.7 frames pairs poses two apart.
    const std::size_t step = static_cast<std::size_t>(std::max(delta, 1.0));
    // Comparing i + step with n avoids the unsigned subtraction n − step, which would wrap when
    // the step exceeds the number of poses. Five poses at step 2 give (0, 2), (1, 3) and (2, 4).
    for (std::size_t i = 0; i + step < n; ++i) pairs.push_back({i, i + step});
    return pairs;
  }
  // Where each pose lies along the distance: its stamp, or the path length from pose 0 to it.
  std::vector<double> position = unit == RpeDeltaUnit::kSeconds ? stamps_s : std::vector<double>(n, 0.0);
  if (unit == RpeDeltaUnit::kMetres) {
    for (std::size_t k = 1; k < n; ++k) {
      position[k] = position[k - 1] + (poses_true[k].Centre() - poses_true[k - 1].Centre()).norm();
    }
  }
  // Reached up to rounding: 0.3 − 0.1 falls short of 0.2 by an ulp. Stamps of ten digits of seconds
  // hold about 0.2 µs; paths are sums of their steps.
  const double tolerance = unit == RpeDeltaUnit::kSeconds ? kStampTolerance_s : kPathRelativeTolerance * delta;
  // j is kept from one i to the next: positions do not decrease, so the partner of a later pose
  // cannot come earlier, and the whole search takes linear time.
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    j = std::max(j, i + 1);
    while (j < n && position[j] - position[i] < delta - tolerance) ++j;
    // With positions 0, 0.4, 1.1, 1.5 and a distance of 1, pose 0 pairs with 2 and pose 1 with 3.
    // Then j reaches n and stays there, so no further pairs arise.
    if (j < n) pairs.push_back({i, j});
  }
  return pairs;
}

RelativePoseError RelativePoseErrorOver(const PoseList& poses_est, const PoseList& poses_true,
                                        const std::vector<PosePair>& pairs) {
  double translation_sum = 0.0;
  double rotation_sum = 0.0;
  for (const PosePair& pair : pairs) {
    // With world-to-camera T = P⁻¹, the motion P_i⁻¹·P_j is T_i·T_j⁻¹.
    const SE3Pose motion_est = poses_est[pair.first] * poses_est[pair.second].inverse();
    const SE3Pose motion_true = poses_true[pair.first] * poses_true[pair.second].inverse();
    // What is left of the estimated motion once the true one is undone; it is the identity for a
    // perfect estimate. A rigid change of the estimate's world cancels inside motion_est, so no
    // alignment is needed here.
    const SE3Pose error = motion_true.inverse() * motion_est;
    const double angle_deg = RotationAngle(error.rotation()) * kDegPerRad;
    translation_sum += error.translation().squaredNorm();
    rotation_sum += angle_deg * angle_deg;
  }
  // Both parts are 0 when there are no pairs, for example when the distance is longer than the
  // trajectory.
  return {RootMean(translation_sum, pairs.size()), RootMean(rotation_sum, pairs.size())};
}

// A plain mean over the planes, unlike the root mean squares above.
double StructureError(const VecVector3d& planes_est, const VecVector3d& planes_true) {
  double sum = 0.0;
  for (std::size_t k = 0; k < planes_true.size(); ++k) {
    sum += geometry::PlaneStructureError(planes_est[k], planes_true[k]);
  }
  return planes_true.empty() ? 0.0 : sum / static_cast<double>(planes_true.size());
}

// Apart from ate_m, the figures are taken without any alignment, so the estimate must already be
// in the true world frame; holding fixed_pose at its truth gives it that frame. plane_points_w[k]
// must belong to plane k.
ErrorFigures CompareWithTruth(const SceneEstimate& estimate, const SceneEstimate& truth,
                              const VecVector3d& plane_points_w, int rpe_delta, int fixed_pose,
                              TrajectoryAlignment alignment) {
  ErrorFigures figures;
  figures.plane_normal_deg = PlaneNormalRmseDeg(estimate.planes, truth.planes);
  figures.plane_distance_m = PlaneDistanceRmse(estimate.planes, truth.planes);
  figures.plane_at_patch_m = PlanePointDistanceRmse(estimate.planes, plane_points_w);
  figures.rotation_deg = CameraRotationRmseDeg(estimate.poses, truth.poses, fixed_pose);
  figures.translation_m = CameraTranslationRmse(estimate.poses, truth.poses, fixed_pose);
  figures.ate_m = AbsoluteTrajectoryError(estimate.poses, truth.poses, alignment);
  const RelativePoseError rpe = RelativePoseErrorAt(estimate.poses, truth.poses, rpe_delta);
  figures.rpe_translation_m = rpe.translation_m;
  figures.rpe_rotation_deg = rpe.rotation_deg;
  figures.structure = StructureError(estimate.planes, truth.planes);
  return figures;
}

SE3Pose TrueFromEstimatedWorld(const PoseList& poses_est, const PoseList& poses_true) {
  const Eigen::Matrix4d true_T_est = TrajectoryAlignmentOf(poses_est, poses_true, TrajectoryAlignment::kSe3);
  // Converting a rotation matrix with rounding errors gives a quaternion slightly off unit length,
  // so it is normalised before the pose is built from it.
  const Eigen::Quaterniond rotation_a(Eigen::Matrix3d(true_T_est.topLeftCorner<3, 3>()));
  return SE3Pose::FromUnitRotation(rotation_a.normalized(), true_T_est.topRightCorner<3, 1>());
}

// For estimates whose world frame is their own. There are no planes to compare, so the plane and
// structure figures keep their default values.
ErrorFigures CompareCamerasAfterAlignment(const PoseList& poses_est, const PoseList& poses_true, int rpe_delta,
                                          TrajectoryAlignment alignment) {
  ErrorFigures figures;
  if (poses_true.empty()) return figures;
  const Eigen::Matrix4d true_T_est = TrajectoryAlignmentOf(poses_est, poses_true, alignment);
  // A = (s·R_a, t_a) maps estimated centres onto true ones: a camera-to-world pose (R, c) becomes
  // (R_a·R, s·R_a·c + t_a), so that the world-to-camera rotation R_cw becomes R_cw·R_aᵀ.
  const double scale = true_T_est.topLeftCorner<3, 3>().col(0).norm();
  const Eigen::Matrix3d rotation_a = true_T_est.topLeftCorner<3, 3>() / scale;
  const Eigen::Quaterniond turn_a = Eigen::Quaterniond(rotation_a).normalized();
  PoseList aligned;
  aligned.reserve(poses_est.size());
  for (const SE3Pose& pose_cw : poses_est) {
    const Eigen::Quaterniond rotation_cw = pose_cw.rotation() * turn_a.inverse();
    const Eigen::Vector3d centre = scale * (rotation_a * pose_cw.Centre()) + true_T_est.topRightCorner<3, 1>();
    // The pose is rebuilt from its moved centre through t = −R_cw·c, so that Centre() returns that
    // centre again.
    aligned.push_back(SE3Pose(rotation_cw, -(rotation_cw * centre)));
  }
  // After the alignment no pose is held at its truth: every one counts.
  figures.rotation_deg = CameraRotationRmseDeg(aligned, poses_true, kNoFixedPose);
  figures.translation_m = CameraTranslationRmse(aligned, poses_true, kNoFixedPose);
  // This takes the original poses because AbsoluteTrajectoryError does the alignment itself.
  figures.ate_m = AbsoluteTrajectoryError(poses_est, poses_true, alignment);
  // The relative errors also use the poses as estimated. A rigid alignment would not alter them,
  // but a kSim3 scale would, and it is not applied here.
  const RelativePoseError rpe = RelativePoseErrorAt(poses_est, poses_true, rpe_delta);
  figures.rpe_translation_m = rpe.translation_m;
  figures.rpe_rotation_deg = rpe.rotation_deg;
  return figures;
}

// A new camera figure has to be added to this list by hand, since the table does not mark which
// entries concern cameras.
bool IsCameraFigure(const ErrorFigureInfo& figure) {
  return figure.member == &ErrorFigures::rotation_deg || figure.member == &ErrorFigures::translation_m ||
         figure.member == &ErrorFigures::ate_m || figure.member == &ErrorFigures::rpe_translation_m ||
         figure.member == &ErrorFigures::rpe_rotation_deg;
}

// Built once, on the first call, and returned by reference. The order matters to callers that keep
// values per entry, such as FigureBounds::rms, and the keys name the figures in JSON.
const std::vector<ErrorFigureInfo>& ErrorFigureTable() {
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
       "RMSE over the free poses (the fixed first pose, whose error is zero by construction, left out) of "
       "the angle of R_est R_true^T, degrees",
       &ErrorFigures::rotation_deg},
      {"translation_m", "camera translation (m)", "Camera translation", "centre error, RMSE", "m",
       "RMSE over the free poses (the fixed first pose left out) of the distance between estimated and true "
       "camera centres, metres",
       &ErrorFigures::translation_m},
      {"ate_m", "abs. trajectory error (m)", "Absolute trajectory error", "ATE after rigid alignment", "m",
       "RMSE over all poses, the fixed one included, of camera centres after the best rigid alignment "
       "(Umeyama, no scale) of all of them, metres",
       &ErrorFigures::ate_m},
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

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  // NaNs (a diverged trial) sort after every number, so that the ordering stays strict and weak.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  // Interpolates linearly between the two nearest sorted values. For {1, 2, 3, 10} and p = 0.9 the
  // rank is 0.9·3 = 2.7, which gives 3 + 0.7·(10 − 3) = 7.9.
  const double rank = std::clamp(p, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(rank));
  // At p = 1 the rank is the last index, and the cap keeps the upper neighbour inside the list.
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = rank - static_cast<double>(below);
  if (fraction == 0.0) return values[below];  // exactly on a rank: no neighbour (perhaps NaN) enters
  return values[below] + fraction * (values[above] - values[below]);
}

// Returns the half-width factor of a two-sided 95 % interval: the t for which P(|T| ≤ t) = 0.95.
double StudentT95(std::int64_t dof) {
  if (dof > kMaxExactDof) return StudentTQuantileExpansion(kNormalQuantile975, static_cast<double>(dof));
  // Values below 1 are treated as 1, since the distribution needs at least one degree of freedom.
  dof = std::max<std::int64_t>(dof, 1);
  // Bisection on the increasing distribution function, to the resolution of the doubles.
  double low = 0.0;
  // The upper end is doubled until it encloses the quantile. For one degree of freedom, where the
  // quantile is about 12.71, it goes from 3.92 through 7.84 to 15.68.
  double high = 2.0 * kNormalQuantile975;
  while (StudentTCentralProbability(high, dof) < kCentralProbability) high *= 2.0;
  for (int step = 0; step < kMaxBisectionSteps; ++step) {
    const double middle = 0.5 * (low + high);
    // Once the midpoint rounds to one of the ends, no double lies between them and further steps
    // would change nothing.
    if (middle <= low || middle >= high) break;
    (StudentTCentralProbability(middle, dof) < kCentralProbability ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

// The standard error is carried from the mean square to its root by the derivative 1/(2·rms). For
// {3, 4} the squares 9 and 16 have mean 12.5 and deviation 4.95, so rms ≈ 3.54 and se ≈ 0.495.
PooledRms PooledRmsOf(const std::vector<double>& values) {
  PooledRms pooled;
  if (values.empty()) return pooled;
  const double n = static_cast<double>(values.size());
  double mean_square = 0.0;
  for (const double value : values) mean_square += value * value;
  mean_square /= n;
  pooled.rms = std::sqrt(mean_square);
  if (values.size() < 2) {
    // One value says nothing about the scatter, so the error is NaN rather than a misleading 0.
    pooled.se = std::numeric_limits<double>::quiet_NaN();
    return pooled;
  }
  double spread = 0.0;
  for (const double value : values) spread += (value * value - mean_square) * (value * value - mean_square);
  const double sd_of_squares = std::sqrt(spread / (n - 1.0));
  // If all values are zero the quotient would be 0/0, so the error is set to 0.
  pooled.se = mean_square > 0.0 ? sd_of_squares / (2.0 * pooled.rms * std::sqrt(n)) : 0.0;
  return pooled;
}

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  const double n = static_cast<double>(values.size());
  spread.mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
  if (values.size() < 2) {
    // A single value has no deviation and no interval, but its mean, median and 90th percentile
    // are still filled in.
    spread.sd = spread.ci95_low = spread.ci95_high = std::numeric_limits<double>::quiet_NaN();
  } else {
    double squares = 0.0;
    for (const double value : values) squares += (value - spread.mean) * (value - spread.mean);
    spread.sd = std::sqrt(squares / (n - 1.0));
    // For {1, 2, 3} the mean is 2, the deviation 1 and the factor for two degrees of freedom about
    // 4.303, so the half-width is 4.303/√3 ≈ 2.48.
    const double half_width = StudentT95(static_cast<std::int64_t>(values.size()) - 1) * spread.sd / std::sqrt(n);
    spread.ci95_low = spread.mean - half_width;
    spread.ci95_high = spread.mean + half_width;
  }
  spread.median = Percentile(values, 0.5);
  // Percentile sorts its own copy, so the median call leaves `values` intact. The list is moved
  // here because this is its last use; anything that reads it must come before.
  spread.p90 = Percentile(std::move(values), 0.9);
  return spread;
}

}  // namespace planarkit::lab
