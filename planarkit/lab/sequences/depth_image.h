// One depth image of a sequence and the pinhole camera it was taken with.
//
// Conventions:
//  * Pixel (u, v) is column u, row v, counted from the top-left corner; its centre is at the pixel
//    coordinates (u, v) themselves (the convention of the RGB-D benchmarks' calibrations, whose cx, cy
//    are close to (width − 1) / 2, (height − 1) / 2).
//  * The camera frame looks along +z, x to the right and y down the image, as everywhere in planarkit.
//    Pixel (u, v) at depth z (metres along the optical axis, not the range along the ray) is the point
//      p_c = ((u − cx)·z / fx, (v − cy)·z / fy, z),
//    with fx, fy > 0. A calibration that writes fy < 0 for an image whose rows run upwards (ICL-NUIM's)
//    is used here with |fy|, the rows running down as the PNG stores them.
//  * Lens distortion is ignored: the benchmarks' depth images are used undistorted by convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace planarkit::lab {

struct PinholeIntrinsics {
  double fx = 0.0;
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;
};

// A depth image as the sequences store it: one 16-bit value per pixel, row after row, the depth in
// metres being value / depth_scale; 0 is no measurement.
struct DepthImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> values;  // width·height, row-major

  std::uint16_t at(int u, int v) const { return values[static_cast<std::size_t>(v) * width + u]; }
};

// One pixel's point of a depth sequence as ml reads it (planarkit/point_ranges.h), kept in single
// precision: 16 bytes where a RangePoint takes 32. Float's relative step of 6·10⁻⁸ puts a 10 m range within
// 0.6 µm and a ray's direction within 10⁻⁷ rad, below the depth images' own quantisation (1/depth_scale m,
// 0.2 mm at 5000) by more than two orders; the points widen to doubles when a trial's problem is built.
struct StoredRangePoint {
  Eigen::Vector3f u_c = Eigen::Vector3f::UnitZ();  // unit ray, camera frame
  float range_m = 0.0f;                            // |p_c| of the measured depth
};

// The camera-frame point of pixel (u, v) at depth z_m (metres along the optical axis).
inline Eigen::Vector3d BackProject(const PinholeIntrinsics& K, double u, double v, double z_m) {
  return {(u - K.cx) * z_m / K.fx, (v - K.cy) * z_m / K.fy, z_m};
}

}  // namespace planarkit::lab
