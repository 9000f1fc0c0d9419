// Accuracy figures of an estimate against the truth, and their spread over trials.
//
// The gauge is fixed by one pose, which the solver holds at its true value, so the figures compare
// estimate and truth directly, without alignment; only the absolute trajectory error aligns. The plane
// RMSEs run over all planes of the problem. The camera rotation and translation RMSEs run over the free
// poses only: the fixed pose's error is zero by construction and carries no information, and counted in
// it would shrink the figures by √((N − 1)/N) against what an estimator of the N − 1 free poses reaches.
// The absolute trajectory error and the relative pose error keep every pose: the first aligns the whole
// trajectory, the fixed pose's centre with the others (after alignment its error is not zero), and the
// second compares motions between poses, which the fixed pose takes part in like any other.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "planarkit/lab/scenes/scene.h"

namespace planarkit::lab {

// Planes are compared as point sets { x : n·x = d }, which (n, d) and (−n, −d) name alike: the estimate's
// Hesse form (v/|v|, |v|) is first turned to the side of the true normal, (n, d) ← (−n, −d) when
// n_est·n_true < 0. A plane near the world origin whose estimate passes the origin is so compared with
// its truth, not with its mirror image.
// RMSE over planes of the angle between the aligned normals, degrees (at most 90).
double PlaneNormalRmseDeg(const VecVector3d& planes_est, const VecVector3d& planes_true);
// RMSE over planes of the difference of the aligned distances from the world origin, metres. It grows
// with the distance of the scene from the origin: a normal error θ shifts a plane by about θ·|x| at x.
double PlaneDistanceRmse(const VecVector3d& planes_est, const VecVector3d& planes_true);
// RMSE over planes of the distance of a point of the true plane (its patch's centre) from the estimated
// plane, metres: the plane's error where it is seen, whatever the distance from the world origin.
double PlanePointDistanceRmse(const VecVector3d& planes_est, const VecVector3d& points_w);
// The fixed_pose of the camera figures when every pose counts.
constexpr int kNoFixedPose = -1;
// RMSE over the poses but fixed_pose of the angle of R_cw,est·R_cw,trueᵀ, degrees.
double CameraRotationRmseDeg(const PoseList& poses_est, const PoseList& poses_true, int fixed_pose);
// RMSE over the poses but fixed_pose of |c_est − c_true|, the distance between camera centres, metres.
double CameraTranslationRmse(const PoseList& poses_est, const PoseList& poses_true, int fixed_pose);
// How an estimate is aligned onto the truth before its absolute trajectory error (and, for an estimate that
// keeps no gauge of the truth's, before its camera figures: CompareCamerasAfterAlignment): the similarity
// A, c ↦ s·R_a·c + t_a on camera centres, that
//   se3     best maps the estimated centres onto the true ones in least squares, s = 1 (Eigen::umeyama);
//   sim3    the same with the best scale s;
//   origin  takes the first estimated pose onto the first true one (A = Q_0·P_0⁻¹ for camera-to-world
//           P, Q; s = 1);
//   none    the identity.
enum class TrajectoryAlignment { kSe3, kSim3, kOrigin, kNone };
// A as a 4×4 matrix [s·R_a, t_a; 0, 1]; the identity for empty lists.
Eigen::Matrix4d TrajectoryAlignmentOf(const PoseList& poses_est, const PoseList& poses_true,
                                      TrajectoryAlignment alignment);
// RMSE of the camera centres after the alignment, metres: with se3, the absolute trajectory error as
// trajectory-evaluation tools compute it.
double AbsoluteTrajectoryError(const PoseList& poses_est, const PoseList& poses_true,
                               TrajectoryAlignment alignment = TrajectoryAlignment::kSe3);

// The relative pose error at frame distance Δ, as trajectory-evaluation tools compute it: with P_i and
// Q_i the estimated and true camera-to-world poses, E_i = (Q_i⁻¹·Q_{i+Δ})⁻¹·(P_i⁻¹·P_{i+Δ}) for
// i = 0 … n − 1 − Δ, the RMSE of the translations of E_i (metres) and of the rotation angles of E_i
// (degrees, in [0, 180]). It compares motions over Δ frames, so a rigid motion of the whole estimate
// leaves it unchanged. No pair (n ≤ Δ) gives zeros.
struct RelativePoseError {
  double translation_m = 0.0;
  double rotation_deg = 0.0;
};
RelativePoseError RelativePoseErrorAt(const PoseList& poses_est, const PoseList& poses_true, int delta);

// The pairs (i, j) of poses the relative pose error compares, E over each pair as above with j for i + Δ.
struct PosePair {
  std::size_t first = 0;
  std::size_t second = 0;
};
// The distance Δ between the poses of a pair: frames (j = i + Δ), metres (j the first pose after i at which
// the true camera centres' path from i has covered Δ: the sum of the steps |c_k+1 − c_k| over k = i … j − 1
// reaches Δ) or seconds (j the first pose whose stamp is at least Δ after i's), each up to rounding (a
// path short of Δ by 10⁻⁹·Δ, a time by 1 µs, reaches it). Every i with such a j gives a pair.
enum class RpeDeltaUnit { kFrames, kMetres, kSeconds };
// The pairs for `delta` in `unit`; `stamps_s` (seconds, one per pose) is read for kSeconds only.
std::vector<PosePair> RpePairs(const PoseList& poses_true, const std::vector<double>& stamps_s, RpeDeltaUnit unit,
                               double delta);
// The relative pose error over `pairs`; zeros without a pair.
RelativePoseError RelativePoseErrorOver(const PoseList& poses_est, const PoseList& poses_true,
                                        const std::vector<PosePair>& pairs);
// Σ over planes of geometry::PlaneStructureError(v_est, v_true) (geometry/structure_error.h), divided by the
// number of planes; planesim divides the same sum by its constant nMapplanes instead.
double StructureError(const VecVector3d& planes_est, const VecVector3d& planes_true);

struct ErrorFigures {
  double plane_normal_deg = 0.0;
  double plane_distance_m = 0.0;
  double plane_at_patch_m = 0.0;
  double rotation_deg = 0.0;
  double translation_m = 0.0;
  double ate_m = 0.0;
  double rpe_translation_m = 0.0;
  double rpe_rotation_deg = 0.0;
  double structure = 0.0;
};

// plane_points_w: one point of each true plane, where plane_at_patch_m measures; rpe_delta: the frame
// distance Δ of the relative pose error (1 or more); fixed_pose: the pose that fixes the gauge, left out
// of rotation_deg and translation_m.
ErrorFigures CompareWithTruth(const SceneEstimate& estimate, const SceneEstimate& truth,
                              const VecVector3d& plane_points_w, int rpe_delta, int fixed_pose,
                              TrajectoryAlignment alignment = TrajectoryAlignment::kSe3);

// The camera figures of an estimate that keeps no gauge of the truth's (a front end's trajectory and what
// its adjustment makes of it): the estimate first moved by the rigid motion A (no scale) that best maps its
// camera centres onto the true ones, the alignment of AbsoluteTrajectoryError (Eigen::umeyama). Each
// camera-to-world pose P becomes A·P, so rotation_deg and translation_m compare the moved poses (and
// translation_m equals ate_m); the relative pose error, unchanged by a rigid motion, is taken as it is.
// The plane figures are left at zero: the caller has no plane truth to compare with.
// With another `alignment` the estimate is moved by that one instead (with sim3, centres scaled by s and
// rotations turned by R_a).
ErrorFigures CompareCamerasAfterAlignment(const PoseList& poses_est, const PoseList& poses_true, int rpe_delta,
                                          TrajectoryAlignment alignment = TrajectoryAlignment::kSe3);

// That rigid motion A, mapping the estimate's world into the truth's: x_true = A·x_est. Precondition: the
// lists match pose for pose and are not empty.
SE3Pose TrueFromEstimatedWorld(const PoseList& poses_est, const PoseList& poses_true);

// The one list of the error figures, in the order every output shows them: one row per figure with all its
// names. The report writes the key, the description and the plot's title, axis label and unit into the
// JSON (figures, figure_labels), and the plotting script reads them from there.
struct ErrorFigureInfo {
  const char* key;          // JSON and CSV
  const char* label;        // the row of the summary table, with the unit as the table shows it
  const char* title;        // a plot panel's title
  const char* axis_label;   // a plot's value axis, without the unit
  const char* unit;         // of the value: deg, m or rad
  const char* description;  // what the figure measures, for the JSON's legend
  double ErrorFigures::*member;
};
const std::vector<ErrorFigureInfo>& ErrorFigureTable();
// Whether a figure is of the cameras (rotation, translation, ATE, RPE) rather than of the planes.
bool IsCameraFigure(const ErrorFigureInfo& figure);

// Mean, median and 90th percentile; the sample standard deviation (n − 1 in the denominator) and the 95%
// confidence interval of the mean, mean ± t·sd/√n, with t the 0.975 quantile of Student's t distribution
// with n − 1 degrees of freedom (the interval for normally distributed values; it tends to the normal
// interval, t → 1.96, as the trials grow, and is wider for few of them). Percentiles interpolate linearly
// between the sorted values at the fractional rank p·(n − 1); NaNs count as larger than every number (and
// make the mean, the standard deviation and the interval NaN). A single value has no spread: its
// standard deviation and interval are NaN. An empty list gives zeros.
struct Spread {
  double mean = 0.0;
  double median = 0.0;
  double p90 = 0.0;
  double sd = 0.0;
  double ci95_low = 0.0;
  double ci95_high = 0.0;
};
Spread SpreadOf(std::vector<double> values);
// The pooled root mean square of K per-trial figures x_t (each an RMSE itself): rms = sqrt(m), m the mean
// of x_t², the quantity a first-order bound predicts. Its standard error, by the delta method on the mean
// of squares, se = s/(2·sqrt(m)·sqrt(K)), s the sample standard deviation of the x_t² (K − 1 in the
// denominator): NaN for one value, 0 when every x_t is 0. An empty list gives zeros.
struct PooledRms {
  double rms = 0.0;
  double se = 0.0;
};
PooledRms PooledRmsOf(const std::vector<double>& values);
double Percentile(std::vector<double> values, double p);  // p in [0, 1]
// The t with P(|T| ≤ t) = 0.95 for Student's t distribution with `dof` ≥ 1 degrees of freedom: the
// 0.975 quantile.
double StudentT95(std::int64_t dof);

}  // namespace planarkit::lab
