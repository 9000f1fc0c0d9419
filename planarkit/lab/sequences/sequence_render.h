// A synthetic scene written as a depth sequence (sequence_layout.h): every pixel of a 640 × 480 pinhole
// image cast against the scene's patches (planarkit::NearestHit), the depth noise applied to z and the
// value quantised as a real sensor's is, with the true planes and per-pixel labels beside the images.
//
// Per pixel (u, v), in raster order, one standard normal draw ε from NoiseSource(seed, frame), hit or not:
//   the ray through the pixel centre, ((u − cx)/fx, (v − cy)/fy, 1), meets its nearest patch at depth z;
//   a z outside [min_depth_m, max_range_m] is no measurement (0);
//   z' = z + σ_z(z)·ε,  σ_z(z) = a + b·z²  (planarkit::DepthCameraModel's model, on z itself);
//   the stored value is round(z'·depth_scale), 0 when z' ≤ 0 or beyond 65535.
// A pixel with a stored depth is labelled with the id + 1 of the plane it hit; every other pixel 0.
// Frames are stamped at frame_rate_hz from 0 s; frame k's files are depth/S.png and labels/S.png, S its
// stamp with six decimals, as the benchmarks name theirs.
#pragma once

#include <string>
#include <vector>

#include "planarkit/depth_sensor.h"
#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/scenes/noise.h"
#include "planarkit/lab/sequences/depth_image.h"
#include "planarkit/lab/sequences/intrinsics.h"

namespace planarkit::lab {

struct SequenceRenderOptions {
  PinholeIntrinsics intrinsics = IntrinsicsPresets().front().intrinsics;  // fr1
  int width = kSequenceImageWidth;
  int height = kSequenceImageHeight;
  double depth_scale = kDefaultDepthScale;
  double depth_noise_a_m = 0.0012;  // 0 and 0 allowed: quantisation only
  double depth_noise_b_per_m = 0.0019;
  double min_depth_m = 0.05;
  double max_range_m = 10.0;
  double frame_rate_hz = 30.0;
  std::uint32_t seed = 1;
};

struct RenderedFrame {
  DepthImage depth;
  DepthImage labels;
};

// One camera's images, T_cw world-to-camera; plane_ids[k] is the id of patches_w[k].
RenderedFrame RenderFrame(const std::vector<PlanarPatch>& patches_w, const std::vector<int>& plane_ids,
                          const SE3Pose& T_cw, const SequenceRenderOptions& options, NoiseSource& noise);

// The stamp of frame k, "%.6f" of k / frame_rate_hz.
std::string RenderedStamp(int frame, double frame_rate_hz);

// Writes the scene's sequence into `directory` (created, with depth/ and labels/, when missing): depth.txt,
// the images, groundtruth.txt, planes.txt. Frames are rendered on `threads` workers (0: all cores); the
// files do not depend on their number. Errors name the file that could not be written.
Expected<bool> WriteRenderedSequence(const std::string& directory, const Scene& scene,
                                     const SequenceRenderOptions& options, int threads);

}  // namespace planarkit::lab
