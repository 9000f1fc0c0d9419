// The pieces of the plane extraction that work per stored depth value and per region of pixels: the
// depth quantities of each value, and the final fit of a region's pixels (plane, covariance, curvature
// test, moments, extent). Internal to plane_extraction.cc and its tests.
//
// The fit. A plane n·x = d (d > 0) meets the ray a = (x/z, y/z, 1) of a pixel at inverse depth
// 1/z = θ·a, θ = n/d: linear in θ, with the noise where the sensor has it, in the depth alone. The
// fit is weighted least squares on 1/z with ω = z⁴/σ_z(z)², the inverse variance of 1/z to first order,
// all at the measured z. Its estimating equation Σ ω·(y − θ·a)·a = 0 is unbiased to second order when
// each pixel's y is its inverse depth less the bias that the noise δ (variance σ_z²) puts into
// ω(z + δ)·(1/(z + δ) − 1/z):
//   E[…] ≈ ω·(σ_z²/z³ − (ln ω)'·σ_z²/z²),  (ln ω)' = 4/z − (σ_z²)'/σ_z²,
//   so y = 1/z − c(z),  c(z) = (σ_z²)'(z)/z² − 3·σ_z²/z³.
// (A fit of the 3D points' scatter is biased instead at first order in σ²: the noise along the rays
// tilts its smallest direction, by many of its own deviations once the plane has 10⁴ points.)
// Cov(θ) = (Σ ω·a·aᵀ)⁻¹, and v = n·d = θ/|θ|² has Cov(v) = J·Cov(θ)·Jᵀ, J = d²·(I − 2·n·nᵀ).
//
// The curvature test: the pixels of the region's cells that border no other region (all of them,
// whichever plane the refinement gave them), their second-order bias removed as above, fitted with the
// quadratic terms (a_x², a_x·a_y, a_y²) added: a plane's weighted residual drops by a χ²₃ draw, a curved
// surface's by much more. (Without the bias removed, a plane seen from 1.5 to 6 m drops by tens: the
// bias varies with z, which is not linear in a.) The drop is scaled by
// the residual variance left by the quadratic fit (the noise the pixels show, at least their
// quantisation's), so that a surface whose curvature hides under the assumed noise but not under the
// noise it has is still found curved.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "planarkit/lab/sequences/depth_image.h"
#include "planarkit/lab/sequences/plane_extraction.h"

namespace planarkit::lab::extraction_detail {

// What a pixel of one stored value contributes. σ_z as DepthSigma.
struct DepthValue {
  double z = 0.0;                   // metres
  double sigma_z = 0.0;             // metres
  double inverse = 0.0;             // 1/z, 1/m
  double bias = 0.0;                // c(z), 1/m
  double omega = 0.0;               // z⁴/σ_z², m²
  double inverse_variance = 0.0;    // 1/σ_z², 1/m²
  double quantisation_share = 0.0;  // ((1/depth_scale)²/12) / σ_z²
};

// The DepthValue of every stored value between the image's smallest and largest non-zero one.
class DepthTable {
 public:
  DepthTable(const DepthImage& image, const PlaneExtractionOptions& options);
  const DepthValue& operator[](std::uint16_t value) const { return entries_[value - first_]; }

 private:
  int first_ = 1;
  std::vector<DepthValue> entries_;
};

// The rays of the image's columns and rows: pixel (u, v)'s ray is (x_per_z[u], y_per_z[v], 1).
struct PixelRays {
  std::vector<double> x_per_z;
  std::vector<double> y_per_z;
};

PixelRays RaysOf(const DepthImage& image, const PinholeIntrinsics& K);

// One region's pixels, summed in one pass. The inverse-depth sums use the basis
// b = (a_x − c_x, a_y − c_y, 1, (a_x − c_x)², (a_x − c_x)(a_y − c_y), (a_y − c_y)²) about the region's
// reference ray c and the residual r = y − θ_ref·a from its reference plane θ_ref (the cells' fit), so
// that they stay well conditioned; the point moments are taken about the reference point p_ref.
class RegionAccumulator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  RegionAccumulator(const Eigen::Vector2d& reference_ray, const Eigen::Vector3d& theta_ref,
                    const Eigen::Vector3d& reference_point);

  void Add(int u, int v, double x_per_z, double y_per_z, const DepthValue& depth);
  // A pixel of the region's own cells, for the curvature test: all of their pixels, whichever plane the
  // refinement gave them, so that the test sees the surface and not the refinement's cut through it.
  void AddCellPixel(double x_per_z, double y_per_z, const DepthValue& depth);
  // The first or last pixel of a run of the region's pixels along a row: the candidates for its extent.
  void AddRunEnd(int u, int v) { run_ends_.emplace_back(u, v); }
  int count() const { return count_; }

  // The plane, its covariance and moments, its extent and box; false when the pixels fix no plane or
  // their curvature statistic exceeds max_bend_chi2.
  bool Fit(const PixelRays& rays, double max_bend_chi2, double min_bend_m, ExtractedPlane* plane) const;

 private:
  using Vector6d = Eigen::Matrix<double, 6, 1>;
  using Matrix6d = Eigen::Matrix<double, 6, 6>;

  // The largest depth (metres) by which the quadric fit departs from the plane fit at the run ends.
  double BendDepth(const PixelRays& rays, const Vector6d& quadric_step, const Eigen::Vector3d& plane_step) const;

  Eigen::Vector2d reference_ray_;
  Eigen::Vector3d theta_ref_centred_;  // θ_ref in the centred basis's first three terms
  Eigen::Vector3d reference_point_;
  int count_ = 0;
  int min_u_ = 0, min_v_ = 0, max_u_ = -1, max_v_ = -1;
  Eigen::Matrix3d aa_ = Eigen::Matrix3d::Zero();  // Σ ω·b·bᵀ over the plane's terms
  Eigen::Vector3d ay_ = Eigen::Vector3d::Zero();  // Σ ω·b·(r − c(z)) over the plane's terms
  // The curvature test's sums over the cells' pixels, r from the measured inverse depth 1/z.
  int cell_count_ = 0;
  Matrix6d bb_ = Matrix6d::Zero();  // Σ ω·b·bᵀ
  Vector6d br_ = Vector6d::Zero();  // Σ ω·b·r
  double rr_ = 0.0;                 // Σ ω·r²
  double quantisation_ = 0.0;       // Σ quantisation_share
  double weight_ = 0.0;             // Σ w, w = cos²α/σ_z² (the ray's inverse variance)
  Eigen::Vector3d first_ = Eigen::Vector3d::Zero();   // Σ w·(p − p_ref)
  Eigen::Matrix3d second_ = Eigen::Matrix3d::Zero();  // Σ w·(p − p_ref)(p − p_ref)ᵀ
  std::vector<Eigen::Vector2i> run_ends_;
};

}  // namespace planarkit::lab::extraction_detail
