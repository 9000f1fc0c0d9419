// A front end's plane observations joined to its trajectory: the problem they make, with the trajectory as the initial
// guess.
//
// Frames are keyed to trajectory records by the format the trajectory was read in: project-format records by id (an
// observation's frame must be that integer), TUM records by timestamp, the nearest record within max_time_diff_s (as
// trajectory evaluation associates stamps). Observations of an unknown frame are dropped, and so are planes seen from
// one frame only; then the poses that observe no kept plane. Poses keep their trajectory order; planes are numbered in
// the order of their first observation in that order, and each starts at its closest-point vector as the first frame
// observing it measured, carried into the world by that frame's pose. A measurement with a covariance is weighed with
// its square-root information (whitened).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/methods/solver.h"

namespace planarkit::lab {

constexpr double kDefaultMaxTimeDiff_s = 0.02;

struct ObservedProblem {
  SceneEstimate initial;
  PlaneBAProblem problem;                // fixed_pose 0, the first kept pose
  std::vector<std::string> stamps;       // per pose, the trajectory's first field
  std::vector<int> trajectory_index;     // per pose, its record in the trajectory
  std::vector<int> plane_ids;            // per plane, its id in the observation file
  std::vector<int> measurement_lines;    // per measurement, its line in the observation file
  std::vector<int> unknown_frame_lines;  // observation lines whose frame matched no trajectory record
  std::vector<int> single_frame_planes;  // ids of the planes seen from one frame only
};

// A trajectory's records by the key of its format: project-format records by id, TUM records by timestamp,
// sorted for the nearest search. Precondition: the trajectory as ReadTrajectory returns it.
class FrameIndex {
 public:
  explicit FrameIndex(const Trajectory& trajectory);

  // The record a frame names: the record of that id (a frame that is not an integer names none), or the
  // record of the nearest stamp when it lies within max_time_diff_s. Precondition: `frame` is a number.
  std::optional<int> Find(const std::string& frame, double max_time_diff_s) const;

 private:
  bool tum_;
  std::map<std::int64_t, int> ids_;
  std::vector<std::pair<double, int>> stamps_;
};

// Preconditions: the trajectory and the records as ReadTrajectory and ReadObservations return them (every stamp and
// frame a number, every project-format stamp an integer). Errors (source: the observation file): a plane observed twice
// in one frame, a plane whose initial closest-point vector passes through the world origin, and nothing left to adjust
// (fewer than two poses or no plane).
Expected<ObservedProblem> AssociateObservations(const Trajectory& trajectory,
                                                const std::vector<PlaneObservationRecord>& records,
                                                double max_time_diff_s, const std::string& source);

// A camera-frame closest-point vector carried into the world by the world-to-camera pose: with x_c = R_cw·x_w + t_cw,
// the plane n_c·x_c = d_c is (R_cwᵀ·n_c)·x_w = d_c − n_c·t_cw.
Eigen::Vector3d PlaneToWorld(const SE3Pose& pose_cw, const Eigen::Vector3d& m_c);

}  // namespace planarkit::lab
