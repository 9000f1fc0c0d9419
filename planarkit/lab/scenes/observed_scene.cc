/*
 * Measures an estimate built from observations against a separate ground truth. MatchGroundTruth
 * pairs problem poses with true poses by index, and CompareWithGroundTruth uses those pairs to
 * pick the estimated cameras, align them and, given true planes, score the planes as well.
 * ReportsFigure tells which of the resulting figures have a truth behind them.
 */
#include "planarkit/lab/scenes/observed_scene.h"

#include <algorithm>

namespace planarkit::lab {

GroundTruthMatch MatchGroundTruth(const Trajectory &groundtruth, const std::vector<std::string> &stamps,
                                  double max_time_diff_s) {
  const FrameIndex index(groundtruth);
  GroundTruthMatch match;
  for (std::size_t j = 0; j < stamps.size(); ++j) {
    const std::optional<int> record = index.Find(stamps[j], max_time_diff_s);
    if (!record) {
      match.unmatched_stamps.push_back(stamps[j]);
      continue;
    }
    // Both lists grow together, so entry k of one belongs to entry k of the other; the comparison
    // relies on this.
    match.poses.push_back(static_cast<int>(j));
    match.poses_cw.push_back(groundtruth.poses[static_cast<std::size_t>(*record)]);
  }
  return match;
}

std::vector<std::string> UnusedPoseStamps(const Trajectory &trajectory, const ObservedProblem &problem) {
  std::vector<bool> used(trajectory.stamps.size(), false);
  // Marks the kept records, so with four records and indices 0 and 2 the stamps of records 1 and 3
  // remain.
  for (const int record : problem.trajectory_index) used[static_cast<std::size_t>(record)] = true;
  std::vector<std::string> unused;
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) unused.push_back(trajectory.stamps[i]);
  }
  return unused;
}

ErrorFigures CompareWithGroundTruth(const ObservedScene &observed, const SceneEstimate &estimate, int rpe_delta,
                                    TrajectoryAlignment alignment) {
  if (!observed.groundtruth) return ErrorFigures{};
  const GroundTruthMatch &match = *observed.groundtruth;
  PoseList matched;
  matched.reserve(match.poses.size());
  for (const int pose : match.poses) matched.push_back(estimate.poses[static_cast<std::size_t>(pose)]);
  ErrorFigures figures = CompareCamerasAfterAlignment(matched, match.poses_cw, rpe_delta, alignment);
  // Without matched cameras there is no alignment to carry the planes into the truth's world.
  if (!observed.plane_truth || matched.empty()) return figures;
  const PlaneTruthMatch &truth = *observed.plane_truth;
  // x_est = A⁻¹·x_true: the estimate's world is a camera frame of the truth's, A⁻¹ its world-to-camera pose.
  const SE3Pose est_from_true = TrueFromEstimatedWorld(matched, match.poses_cw).inverse();
  VecVector3d planes_w;
  for (const int plane : truth.planes) {
    // The estimate's world takes the camera's role here, so the result lies in the truth's world,
    // in the order of truth.planes_w and truth.points_w.
    planes_w.push_back(PlaneToWorld(est_from_true, estimate.planes[static_cast<std::size_t>(plane)]));
  }
  figures.plane_normal_deg = PlaneNormalRmseDeg(planes_w, truth.planes_w);
  figures.plane_distance_m = PlaneDistanceRmse(planes_w, truth.planes_w);
  figures.plane_at_patch_m = PlanePointDistanceRmse(planes_w, truth.points_w);
  figures.structure = StructureError(planes_w, truth.planes_w);
  return figures;
}

bool ReportsFigure(const ObservedScene *observed, const ErrorFigureInfo &figure) {
  if (observed == nullptr) return true;
  // Tested first because a plane truth alone is not enough: the comparison returns before any
  // figure is computed.
  if (!observed->groundtruth) return false;
  return observed->plane_truth.has_value() || IsCameraFigure(figure);
}

}  // namespace planarkit::lab
