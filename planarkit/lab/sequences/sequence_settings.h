// The settings of a run on a depth sequence (--sequence, planelab extract): where it is, how its images
// are read, and the thresholds of the plane extraction and association.
#pragma once

#include <string>

#include "planarkit/lab/sequences/intrinsics.h"
#include "planarkit/lab/sequences/plane_association.h"
#include "planarkit/lab/sequences/plane_extraction.h"

namespace planarkit::lab {

struct SequenceSettings {
  std::string directory;                     // --sequence; empty: no sequence
  std::string intrinsics_text = kDefaultIntrinsics;  // --intrinsics as given
  PinholeIntrinsics intrinsics = IntrinsicsPresets().front().intrinsics;
  // depth_scale, min_points, merge_angle_deg and merge_dist_m are options; the depth noise is the rgbd
  // sensor's (--depth-noise), set when the run starts.
  PlaneExtractionOptions extraction;
  PlaneAssociationOptions association;
};

}  // namespace planarkit::lab

namespace planarkit::lab {

// What a run on a sequence extracted and kept, for its report. The scene's counts (frames used,
// observations kept, landmarks) are those of the association through the trajectory named; with
// perturbed_per_trial every trial associates through its own perturbation of it, and the association's
// scores pool the pairs of all those associations.
struct SequenceReport {
  std::string directory;
  std::string associated_through;  // the trajectory file the planes were associated through
  bool perturbed_per_trial = false;  // ... and each trial through its own perturbation of it
  int frames = 0;                  // listed in depth.txt
  int frames_with_pose = 0;        // of those, matched in that trajectory
  int frames_used = 0;             // of those, the poses of the problem solved (observing a kept plane)
  int planes_extracted = 0;        // over all frames
  int observations_kept = 0;       // in the problem solved
  int landmarks = 0;
  int planes_per_frame_min = 0;
  double planes_per_frame_median = 0.0;
  int planes_per_frame_max = 0;
  double ms_per_frame = 0.0;  // the extraction's time, one core
  // With labels (a rendered sequence).
  bool scored = false;
  double extraction_recall = 0.0;
  double extraction_precision = 0.0;
  int associations = 1;                   // pooled in the scores below: one, or one per trial
  double landmarks_per_association = 0.0;  // their mean number of landmarks
  int association_true_planes = 0;
  double association_precision = 0.0;
  double association_recall = 0.0;
  // With DIR/planes.txt too: the scene's landmarks matched to a true plane (the plane figures' planes).
  int landmarks_matched = 0;
};

}  // namespace planarkit::lab
