/*
 * Turns plane detections into an adjustment problem that starts from the trajectory. A FrameIndex
 * resolves each observation's frame to a trajectory record. The association then makes two passes:
 * the first collects the distinct records that see each plane, and the second needs those finished
 * sets to drop planes and hand out dense pose and plane numbers. PlaneToWorld gives a plane its
 * starting vector when it is numbered.
 */
#include "planarkit/lab/scenes/observed_problem.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

// A world-frame plane nearer the origin than this has no usable closest-point vector.
constexpr double kMinWorldPlaneDistance_m = 1e-9;

// An observation keyed to its trajectory record.
struct Keyed {
  int record;  // trajectory index
  const PlaneObservationRecord* observation;
};

}  // namespace

// Fills one of the two containers, by format. Each stamp is paired with its record index, so
// sorting by time keeps the way back to the trajectory.
FrameIndex::FrameIndex(const Trajectory& trajectory) : tum_(trajectory.format == TrajectoryFormat::kTum) {
  for (std::size_t i = 0; i < trajectory.stamps.size(); ++i) {
    if (tum_) {
      stamps_.emplace_back(ParseDouble(trajectory.stamps[i]).value(), static_cast<int>(i));
    } else {
      ids_.emplace(ParseInteger(trajectory.stamps[i]).value(), static_cast<int>(i));
    }
  }
  std::sort(stamps_.begin(), stamps_.end());
}

std::optional<int> FrameIndex::Find(const std::string& frame, double max_time_diff_s) const {
  if (!tum_) {
    const Expected<std::int64_t> id = ParseInteger(frame);
    if (!id) return std::nullopt;
    const auto found = ids_.find(id.value());
    return found == ids_.end() ? std::nullopt : std::optional<int>(found->second);
  }
  const double t = ParseDouble(frame).value();
  // Record indices start at 0, so the -1 sorts before any pair of equal stamp and `after` is the
  // first stamp not below t. The nearest is that one or its predecessor, and a tie goes to the
  // earlier: with stamps 1 and 2, t = 1.5 gives 1 and t = 1.75 gives 2.
  const auto after = std::lower_bound(stamps_.begin(), stamps_.end(), std::make_pair(t, -1));
  std::optional<std::pair<double, int>> best;
  if (after != stamps_.end()) best = *after;
  if (after != stamps_.begin() && (!best || t - std::prev(after)->first <= best->first - t)) best = *std::prev(after);
  // A difference equal to the limit is accepted; the negated comparison also turns a NaN into no
  // match.
  if (!best || !(std::abs(best->first - t) <= max_time_diff_s)) return std::nullopt;
  return best->second;
}

Eigen::Vector3d PlaneToWorld(const SE3Pose& pose_cw, const Eigen::Vector3d& m_c) {
  const double d_c = m_c.norm();
  const Eigen::Vector3d n_c = m_c / d_c;
  const Eigen::Vector3d n_w = pose_cw.rotation().conjugate() * n_c;
  // With no rotation, m_c = (0, 0, 2) and t = (0, 0, -1), the distance is 2 + 1 = 3 and the result
  // (0, 0, 3). A negative distance still gives the closest point, with the normal reversed.
  return n_w * (d_c - n_c.dot(pose_cw.translation()));
}

Expected<ObservedProblem> AssociateObservations(const Trajectory& trajectory,
                                                const std::vector<PlaneObservationRecord>& records,
                                                double max_time_diff_s, const std::string& source) {
  ObservedProblem result;
  const FrameIndex index(trajectory);
  std::vector<Keyed> keyed;
  std::map<int, std::set<int>> frames_of_plane;
  std::map<std::pair<int, int>, int> line_of_observation;  // by plane id and trajectory record
  for (const PlaneObservationRecord& record : records) {
    const std::optional<int> found = index.Find(record.frame, max_time_diff_s);
    if (!found) {
      result.unknown_frame_lines.push_back(record.line);
      continue;
    }
    // Refused rather than merged: two detections of one plane in one frame are rarely independent (one
    // surface split in two, or an association error), and adding their information would hide that.
    const auto [first, unique] = line_of_observation.emplace(std::make_pair(record.plane_id, *found), record.line);
    // The key is the matched record, not the frame text, so two different TUM frames that share a
    // nearest stamp also clash here.
    if (!unique) {
      return InputError{source, record.line,
                        "plane " + std::to_string(record.plane_id) + " is observed twice in frame " + record.frame +
                            ", on lines " + std::to_string(first->second) + " and " + std::to_string(record.line) +
                            "; keep one observation of a plane per frame"};
    }
    frames_of_plane[record.plane_id].insert(*found);
    keyed.push_back({*found, &record});
  }
  for (const auto& [id, frames] : frames_of_plane) {
    if (frames.size() < 2) result.single_frame_planes.push_back(id);
  }
  // Trajectory order, then file order within a frame.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.record < b.record; });

  std::map<int, int> pose_of_record;
  std::map<int, int> plane_of_id;
  for (const Keyed& entry : keyed) {
    const int id = entry.observation->plane_id;
    // Skipping before any number is given keeps poses that see only dropped planes out of the
    // problem.
    if (frames_of_plane[id].size() < 2) continue;
    const SE3Pose& pose_cw = trajectory.poses[static_cast<std::size_t>(entry.record)];
    // The next number is the current size and emplace inserts only on first sight, so the three
    // per-pose vectors grow in step: records 3, 3, 7 become poses 0, 0, 1.
    if (pose_of_record.emplace(entry.record, static_cast<int>(result.initial.poses.size())).second) {
      result.initial.poses.push_back(pose_cw);
      result.stamps.push_back(trajectory.stamps[static_cast<std::size_t>(entry.record)]);
      result.trajectory_index.push_back(entry.record);
    }
    if (plane_of_id.emplace(id, static_cast<int>(result.initial.planes.size())).second) {
      const Eigen::Vector3d v_w = PlaneToWorld(pose_cw, entry.observation->m_c);
      // Only the observation that sets the start is tested; the negated comparison refuses a NaN
      // norm too.
      if (!(v_w.norm() >= kMinWorldPlaneDistance_m) || !v_w.allFinite()) {
        return InputError{source, entry.observation->line,
                          "plane " + std::to_string(id) +
                              " passes through the world origin as this frame "
                              "places it: its closest-point "
                              "vector has no normal"};
      }
      result.initial.planes.push_back(v_w);
      result.plane_ids.push_back(id);
    }
    PlaneMeasurement measurement;
    measurement.plane = plane_of_id.at(id);
    measurement.camera = pose_of_record.at(entry.record);
    measurement.m_c = entry.observation->m_c;
    if (entry.observation->has_covariance) {
      measurement.whitened = true;
      measurement.sqrt_information = SqrtInformationOf(entry.observation->covariance);
    }
    result.problem.measurements.push_back(measurement);
    result.measurement_lines.push_back(entry.observation->line);
  }
  result.problem.num_poses = static_cast<int>(result.initial.poses.size());
  result.problem.num_planes = static_cast<int>(result.initial.planes.size());
  result.problem.fixed_pose = 0;
  // A kept plane has at least two distinct records, each kept as a pose, so both counts fall short
  // together, at zero.
  if (result.problem.num_poses < 2 || result.problem.num_planes < 1) {
    return InputError{source, 0,
                      "nothing to adjust: " + std::to_string(result.problem.num_poses) + " poses and " +
                          std::to_string(result.problem.num_planes) +
                          " planes remain once unknown frames and planes seen from one frame "
                          "are dropped"};
  }
  return result;
}

}  // namespace planarkit::lab
