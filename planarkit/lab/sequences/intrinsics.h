// The pinhole intrinsics of a sequence's depth images, by preset name or as four numbers.
//
// The presets are for 640 × 480 images:
//   fr1  517.3, 516.5, 318.6, 255.3   the TUM RGB-D benchmark's published calibrations of its three
//   fr2  520.9, 521.0, 325.1, 249.7   Kinect sensors (freiburg1, 2, 3)
//   fr3  535.4, 539.2, 320.1, 247.6
//   icl  481.20, 480.00, 319.50, 239.50   ICL-NUIM's, published with fy = −480 for rows counted upwards;
//                                          here fy = +480, rows down as the PNG stores them (depth_image.h)
//   ros  525.0, 525.0, 319.5, 239.5   the default commonly taken for unrectified Kinect depth
// Lens distortion is ignored: these sequences' depth images are used undistorted by convention.
#pragma once

#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/sequences/depth_image.h"

namespace planarkit::lab {

constexpr const char* kDefaultIntrinsics = "fr1";
constexpr double kDefaultDepthScale = 5000.0;  // stored value / 5000 = metres
constexpr int kSequenceImageWidth = 640;
constexpr int kSequenceImageHeight = 480;

struct IntrinsicsPreset {
  const char* name;
  PinholeIntrinsics intrinsics;
};
const std::vector<IntrinsicsPreset>& IntrinsicsPresets();

// A preset's name, or "FX,FY,CX,CY" (four finite numbers, fx positive and fy non-zero; a negative fy, as ICL-NUIM
// writes it, is taken as |fy|). Errors name `source` (the option).
Expected<PinholeIntrinsics> ParseIntrinsics(const std::string& text, const std::string& source);

}  // namespace planarkit::lab
