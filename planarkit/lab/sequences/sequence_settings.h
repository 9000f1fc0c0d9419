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
