// The grid that the plane extraction's steps share: the depth image with its per-value quantities and
// rays, the cells with their fits, the regions grown over them and each pixel's assignment. Internal to
// plane_extraction.cc, curvature_test.cc and their tests; conventions as plane_extraction.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "planarkit/lab/sequences/region_plane_fit.h"

namespace planarkit::lab::extraction_detail {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The image with what the steps read of it: per stored value its depth quantities, per column and row
// its rays.
struct DepthGrid {
  int width = 0;
  int height = 0;
  const std::vector<std::uint16_t>* values = nullptr;  // row-major
  DepthTable table;
  PixelRays rays;

  bool Valid(std::size_t pixel) const { return (*values)[pixel] != 0; }
  const DepthValue& Depth(std::size_t pixel) const { return table[(*values)[pixel]]; }
  Eigen::Vector3d Ray(int u, int v) const { return {rays.x_per_z[u], rays.y_per_z[v], 1.0}; }
};

// A plane n·x = d (d > 0) seen by the camera is linear in inverse depth: the pixel whose ray is
// a = (x/z, y/z, 1) meets it at 1/z = θ·a with θ = n/d. Fitting θ by least squares on 1/z puts the noise
// where the sensor has it, in the depth alone (δ(1/z) = −δz/z²), so that even a cell whose depth noise
// rivals its width gives an unbiased plane, where a fit of the 3D points' scatter would tilt towards
// the rays. The sums below are those normal equations, each set weighted by ω = 1/σ_{1/z}² =
// z̄⁴/σ_z(z̄)² at its mean depth z̄ (a cell's depths are close enough to share one weight).
struct InverseDepthSums {
  int count = 0;
  double depth_sum = 0.0;                               // Σ z, unweighted
  Eigen::Matrix3d aa = Eigen::Matrix3d::Zero();         // Σ ω·a·aᵀ
  Eigen::Vector3d aw = Eigen::Vector3d::Zero();         // Σ ω·a·(1/z)
  Eigen::Vector3d a_sum = Eigen::Vector3d::Zero();      // Σ a, unweighted
  double w_sum = 0.0;                                   // Σ 1/z, unweighted
  double ww = 0.0;                                      // Σ ω·(1/z)²

  // The sums of pixels whose rays are (x, y, 1), from their unweighted moments: Σ 1, Σ z, Σ x, Σ y,
  // Σ x², Σ x·y, Σ y², Σ x/z, Σ y/z, Σ 1/z, Σ 1/z² (a·aᵀ and a/z hold nothing else: a_z = 1).
  static InverseDepthSums FromMoments(int count, double z, double x, double y, double xx, double xy, double yy,
                                      double x_w, double y_w, double w, double w_w) {
    InverseDepthSums sums;
    sums.count = count;
    sums.depth_sum = z;
    sums.aa << xx, xy, x, xy, yy, y, x, y, count;
    sums.aw << x_w, y_w, w;
    sums.a_sum << x, y, count;
    sums.w_sum = w;
    sums.ww = w_w;
    return sums;
  }
  // Scales the weighted sums by ω (they are accumulated with ω = 1).
  void Weigh(double omega) {
    aa *= omega;
    aw *= omega;
    ww *= omega;
  }
  void Add(const InverseDepthSums& other) {
    count += other.count;
    depth_sum += other.depth_sum;
    aa += other.aa;
    aw += other.aw;
    a_sum += other.a_sum;
    w_sum += other.w_sum;
    ww += other.ww;
  }
  double MeanDepth() const { return depth_sum / count; }
  // Σ ω·(1/z − θ·a)², the weighted squared residual of the plane θ.
  double SquaredResidual(const Eigen::Vector3d& theta) const {
    return std::max(0.0, ww - 2.0 * theta.dot(aw) + theta.dot(aa * theta));
  }
  // The mean depth offset (metres, sign: the points behind the plane positive) from the plane θ.
  double MeanDepthOffset(const Eigen::Vector3d& theta) const {
    const double z = MeanDepth();
    return -(w_sum - theta.dot(a_sum)) / count * z * z;
  }
};

struct LocalPlane {
  Eigen::Vector3d theta = Eigen::Vector3d::Zero();  // n/d
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
  double distance = 0.0;
  bool valid = false;
};

// The grid of cells: cell (i, j) covers columns [i·s, (i + 1)·s) and rows [j·s, (j + 1)·s), the last
// column and row of cells reaching to the image's edge.
struct CellGrid {
  int size = 1;
  int columns = 0;
  int rows = 0;
  int width = 0;   // the image's, pixels
  int height = 0;

  int Count() const { return columns * rows; }
  int U0(int i) const { return i * size; }
  int U1(int i) const { return i + 1 == columns ? width : (i + 1) * size; }
  int V0(int j) const { return j * size; }
  int V1(int j) const { return j + 1 == rows ? height : (j + 1) * size; }
  int CellOf(int u, int v) const { return std::min(v / size, rows - 1) * columns + std::min(u / size, columns - 1); }
};

struct Cell {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  bool planar = false;
  InverseDepthSums sums;  // weighted by the cell's ω
  Eigen::Vector2d centre_ray = Eigen::Vector2d::Zero();
  CurvatureSums curvature;  // about centre_ray, θ = 0
  LocalPlane plane;
  double sigma_z = 0.0;     // at the cell's mean depth
  double fit_score = 0.0;   // RMS depth residual / sigma_z, lower is better
};

// Whether two neighbouring depths differ by more than a plane seen at max_incidence_deg, or its noise,
// would make them.
inline bool IsDepthJump(double z_a, double z_b, double sigma_z, double step_per_metre, double jump_sigmas) {
  const double z = std::min(z_a, z_b);
  return std::abs(z_a - z_b) > jump_sigmas * std::sqrt(2.0) * sigma_z + step_per_metre * z;
}

using CellList = std::vector<Cell, Eigen::aligned_allocator<Cell>>;

struct Region {
  InverseDepthSums sums;
  LocalPlane plane;
  std::vector<int> cells;
};

// Each pixel's region (or −1), and whether its ray meets another candidate plane within the two planes'
// bands (a pixel by a crease, which the plane's final fit leaves out).
struct PixelAssignment {
  std::vector<int> label;
  std::vector<char> shared;
};

}  // namespace planarkit::lab::extraction_detail
