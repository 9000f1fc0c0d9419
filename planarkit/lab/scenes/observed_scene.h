// A run on a front end's observations (observed_problem.h): what it dropped,
// and the ground truth its camera figures compare with.
//
// The ground truth is a trajectory file of its own (either format), its records
// associated with the problem's poses by the rule observations are keyed by
// (FrameIndex): a project-format ground truth by id, a TUM one by the nearest
// stamp within the same --max-time-diff. Only the poses so matched are
// compared, after the rigid alignment of CompareCamerasAfterAlignment (the
// estimate's gauge is the trajectory's first kept pose, not the ground
// truth's); the relative pose error pairs poses --rpe-delta apart in that list
// of matched poses. Without a plane truth the plane figures are not reported;
// with one (the landmarks of a rendered sequence matched to its true planes),
// the matched planes are compared after the same alignment, in the truth's
// world.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/evaluation/metrics.h"
#include "planarkit/lab/scenes/observed_problem.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/scenes/scene_files.h"

namespace planarkit::lab {

struct GroundTruthMatch {
  std::vector<int> poses;                     // the problem poses with a ground-truth pose, in problem order
  PoseList poses_cw;                          // each one's ground-truth pose, world-to-camera
  std::vector<std::string> unmatched_stamps;  // the stamps of the problem poses without one
};

// The true planes of the problem's planes that have one, in the ground truth's world.
struct PlaneTruthMatch {
  std::vector<int> planes;  // the problem planes matched to a true plane, in problem order
  VecVector3d planes_w;     // each one's true closest-point vector
  VecVector3d points_w;     // and its true patch's centre, where plane_at_patch_m measures
};

struct ObservedScene {
  std::vector<int> unknown_frame_lines;         // observation lines whose frame matched
                                                // no trajectory record
  std::vector<int> single_frame_planes;         // ids of the planes seen from one frame only
  std::vector<std::string> unused_pose_stamps;  // trajectory records observing
                                                // no kept plane, by stamp
  std::optional<GroundTruthMatch> groundtruth;  // none without --groundtruth: no error figure at all
  std::optional<PlaneTruthMatch> plane_truth;   // with the ground truth only
};

// The ground-truth pose of each of `stamps` (the problem's poses,
// ObservedProblem::stamps), as above. Precondition: the ground truth as
// ReadTrajectory returns it, every stamp a number.
GroundTruthMatch MatchGroundTruth(const Trajectory &groundtruth, const std::vector<std::string> &stamps,
                                  double max_time_diff_s);

// The stamps of the trajectory records that are not among the problem's poses,
// in trajectory order.
std::vector<std::string> UnusedPoseStamps(const Trajectory &trajectory, const ObservedProblem &problem);

// The camera figures of the estimate's poses against the matched ground
// truth after `alignment`, and with a plane truth the plane figures of its
// matched planes moved by the cameras' rigid alignment (TrueFromEstimatedWorld);
// all zeros (reported nowhere) without a ground truth.
ErrorFigures CompareWithGroundTruth(const ObservedScene &observed, const SceneEstimate &estimate, int rpe_delta,
                                    TrajectoryAlignment alignment = TrajectoryAlignment::kSe3);

// Whether the reports show a figure: every figure for a scene with its truth
// (observed null) or for observations with a ground truth and a plane truth,
// the camera figures for observations with a ground truth alone, none for
// observations alone.
bool ReportsFigure(const ObservedScene *observed, const ErrorFigureInfo &figure);

}  // namespace planarkit::lab
