// Accuracy figures of an estimate against the truth, and their spread over trials.
//
// The gauge is fixed by the first pose, which the solver holds at its true value, so the figures compare
// estimate and truth directly, without alignment; only the absolute trajectory error aligns. Every RMSE
// runs over all planes of the problem or all poses, the fixed one included.
#pragma once

#include <vector>

#include "planarkit/lab/scene.h"

namespace planarkit::lab {

// RMSE over planes of the angle between the normals v/|v|, degrees.
double PlaneNormalRmseDeg(const VecVector3d& planes_est, const VecVector3d& planes_true);
// RMSE over planes of | |v_est| − |v_true| |, metres.
double PlaneDistanceRmse(const VecVector3d& planes_est, const VecVector3d& planes_true);
// RMSE over poses of the angle of R_cw,est·R_cw,trueᵀ, degrees.
double CameraRotationRmseDeg(const PoseList& poses_est, const PoseList& poses_true);
// RMSE over poses of |c_est − c_true|, the distance between camera centres, metres.
double CameraTranslationRmse(const PoseList& poses_est, const PoseList& poses_true);
// RMSE of the camera centres after the rigid motion (no scale) that best maps the estimated centres onto
// the true ones (Eigen::umeyama), metres: the absolute trajectory error as trajectory-evaluation tools
// compute it.
double AbsoluteTrajectoryError(const PoseList& poses_est, const PoseList& poses_true);
// Σ over planes of |sim::logQuat(ExpUpDateQuat(v_est, 1)·ExpUpDateQuat(v_true, 1)⁻¹)|, divided by the
// number of planes (not by a constant); the closest-point vectors are read as rotation vectors.
double StructureError(const VecVector3d& planes_est, const VecVector3d& planes_true);

struct ErrorFigures {
  double plane_normal_deg = 0.0;
  double plane_distance_m = 0.0;
  double rotation_deg = 0.0;
  double translation_m = 0.0;
  double ate_m = 0.0;
  double structure = 0.0;
};

ErrorFigures CompareWithTruth(const SceneEstimate& estimate, const SceneEstimate& truth);

// One row of the figures table: its key (JSON, CSV), its label (table) and where it is held.
struct ErrorFigureInfo {
  const char* key;
  const char* label;
  double ErrorFigures::*member;
};
const std::vector<ErrorFigureInfo>& ErrorFigureTable();

// Mean, median and 90th percentile. Percentiles interpolate linearly between the sorted values at the
// fractional rank p·(n − 1); NaNs count as larger than every number (and make the mean NaN). An empty list
// gives zeros.
struct Spread {
  double mean = 0.0;
  double median = 0.0;
  double p90 = 0.0;
};
Spread SpreadOf(std::vector<double> values);
double Percentile(std::vector<double> values, double p);  // p in [0, 1]

}  // namespace planarkit::lab
