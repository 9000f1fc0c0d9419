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
    match.poses.push_back(static_cast<int>(j));
    match.poses_cw.push_back(groundtruth.poses[static_cast<std::size_t>(*record)]);
  }
  return match;
}

std::vector<std::string> UnusedPoseStamps(const Trajectory &trajectory, const ObservedProblem &problem) {
  std::vector<bool> used(trajectory.stamps.size(), false);
  for (const int record : problem.trajectory_index) used[static_cast<std::size_t>(record)] = true;
  std::vector<std::string> unused;
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) unused.push_back(trajectory.stamps[i]);
  }
  return unused;
}

ErrorFigures CompareWithGroundTruth(const ObservedScene &observed, const PoseList &poses_est, int rpe_delta,
                                    TrajectoryAlignment alignment) {
  if (!observed.groundtruth) return ErrorFigures{};
  const GroundTruthMatch &match = *observed.groundtruth;
  PoseList matched;
  matched.reserve(match.poses.size());
  for (const int pose : match.poses) matched.push_back(poses_est[static_cast<std::size_t>(pose)]);
  return CompareCamerasAfterAlignment(matched, match.poses_cw, rpe_delta, alignment);
}

bool ReportsFigure(const ObservedScene *observed, const ErrorFigureInfo &figure) {
  if (observed == nullptr) return true;
  return observed->groundtruth.has_value() && IsCameraFigure(figure);
}

}  // namespace planarkit::lab
