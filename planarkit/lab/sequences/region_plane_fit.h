// The pieces of the plane extraction that work per stored depth value and per region of pixels: the
// depth quantities of each value, and the final fit of a region's pixels (plane, covariance, curvature
// test, moments, extent). Internal to plane_extraction.cc, curvature_test.cc and their tests.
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
// The curvature test: pixels fitted with the quadratic terms (a_x², a_x·a_y, a_y²) added, their second-
// order bias removed as above: a plane's weighted residual drops by a χ²₃ draw, a curved surface's by
// much more. (Without the bias removed, a plane seen from 1.5 to 6 m drops by tens: the bias varies with
// z, which is not linear in a.) The drop is scaled by the residual variance left by the quadratic fit
// (the noise the pixels show, at least their quantisation's), so that a surface whose curvature hides
// under the assumed noise but not under the noise it has is still found curved. Which pixels are
// tested is plane_extraction.cc's choice.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Cholesky>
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

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

// The curvature test's sums over a set of pixels, in the basis
// b = (a_x − c_x, a_y − c_y, 1, (a_x − c_x)², (a_x − c_x)(a_y − c_y), (a_y − c_y)²) about a reference ray c,
// with the residual r = y − θ·a from a reference plane θ, y = 1/z − c(z) the pixel's inverse depth with
// its bias removed: Σ ω·b·bᵀ, Σ ω·b·r, Σ ω·r². A cell's sums (CellCurvature, about its own centre, θ = 0)
// are moved to a region's reference and added there: the change of reference is exact, the quadratic
// terms about one ray being a linear map of those about another.
struct CurvatureSums {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Matrix6d bb = Matrix6d::Zero();
  Vector6d br = Vector6d::Zero();
  double rr = 0.0;
  double quantisation = 0.0;  // Σ quantisation_share
  int count = 0;

  // The same pixels' sums about ray to_ray and plane to_theta, these being about from_ray and from_theta.
  CurvatureSums Moved(const Eigen::Vector2d& from_ray, const Eigen::Vector3d& from_theta,
                      const Eigen::Vector2d& to_ray, const Eigen::Vector3d& to_theta) const;
  void Add(const CurvatureSums& other);
  // Takes out a part of the same pixels' sums, about the same reference.
  void Subtract(const CurvatureSums& part);
};

// A cell's pixels' CurvatureSums, about the cell's reference ray (θ = 0), accumulated pixel by pixel.
class CellCurvature {
 public:
  explicit CellCurvature(const Eigen::Vector2d& reference_ray) : reference_ray_(reference_ray) {}
  void Add(double x_per_z, double y_per_z, const DepthValue& depth);
  const Eigen::Vector2d& reference_ray() const { return reference_ray_; }
  CurvatureSums Sums() const;

 private:
  Eigen::Vector2d reference_ray_;
  // Σ ω·x^i·y^j for i + j ≤ 4 (x, y the centred ray), Σ ω·y_inv·x^i·y^j for i + j ≤ 2, Σ ω·y_inv².
  double m00_ = 0, m10_ = 0, m01_ = 0, m20_ = 0, m11_ = 0, m02_ = 0, m30_ = 0, m21_ = 0, m12_ = 0, m03_ = 0;
  double m40_ = 0, m31_ = 0, m22_ = 0, m13_ = 0, m04_ = 0;
  double r00_ = 0, r10_ = 0, r01_ = 0, r20_ = 0, r11_ = 0, r02_ = 0;
  double rr_ = 0, quantisation_ = 0;
  int count_ = 0;
};

// Whether sums (about reference_ray and the plane theta) show a bend: the quadratic terms lower the
// weighted residual by more than max_drop times the noise the pixels show (their residual variance
// after the quadric, at least their quantisation's) and the quadric departs from their plane, at one of
// the outline's pixels, by more than options.min_bend_m or, when larger, the second-order depth bias
// σ_z²/z the fit removes there (region_plane_fit.cc); true too when too few pixels fix the quadric.
bool ShowsBend(const CurvatureSums& sums, const Eigen::Vector2d& reference_ray, const Eigen::Vector3d& theta,
               const PixelRays& rays, const std::vector<const std::vector<Eigen::Vector2i>*>& outline,
               double max_drop, const PlaneExtractionOptions& options);

// One region's pixels, summed in one pass. The inverse-depth sums use the basis b = (a_x − c_x,
// a_y − c_y, 1) about the region's reference ray c and the residual r = y − θ_ref·a from its reference
// plane θ_ref (the cells' fit), so that they stay well conditioned; the point moments are taken about
// the reference point p_ref.
class RegionAccumulator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  RegionAccumulator(const Eigen::Vector2d& reference_ray, const Eigen::Vector3d& theta_ref,
                    const Eigen::Vector3d& reference_point);

  // A run of the region's pixels along row v, columns [u_begin, u_end): each in its moments, count, box
  // and extent (the run's ends), and, unless shared_row marks it, in its plane's fit. values_row and
  // shared_row are the row's stored values and marks, from column 0.
  void AddRun(int v, int u_begin, int u_end, const PixelRays& rays, const DepthTable& table,
              const std::uint16_t* values_row, const char* shared_row);
  int count() const { return count_; }
  const Eigen::Vector2d& reference_ray() const { return reference_ray_; }
  const Eigen::Vector3d& theta_ref() const { return theta_ref_; }
  const std::vector<Eigen::Vector2i>& run_ends() const { return run_ends_; }

  // The plane, its covariance and moments, its extent and box; false when the pixels fix no plane.
  bool Fit(const PixelRays& rays, ExtractedPlane* plane) const;
  // The plane θ = n/d of that fit alone.
  bool FitTheta(Eigen::Vector3d* theta) const;

 private:
  Eigen::Vector2d reference_ray_;
  Eigen::Vector3d theta_ref_;
  Eigen::Vector3d theta_ref_centred_;  // θ_ref in the centred basis
  Eigen::Vector3d reference_point_;
  // The fit's normal matrix factored into plane_ldlt and its plane θ; false when the pixels fix none.
  bool SolvePlane(Eigen::LDLT<Eigen::MatrixXd>* plane_ldlt, Eigen::Vector3d* theta) const;
  // θ = T·θ' from the centred basis: T = [1 0 0; 0 1 0; −c_x −c_y 1].
  Eigen::Matrix3d FromCentred() const;
  void AddToFit(double x_per_z, double y_per_z, const DepthValue& depth);
  void AddToMoments(int u, int v, double x_per_z, double y_per_z, const DepthValue& depth);

  int count_ = 0;
  int fit_count_ = 0;
  int min_u_ = 0, min_v_ = 0, max_u_ = -1, max_v_ = -1;
  // Σ ω·b·bᵀ (its six entries xx, xy, x1, yy, y1, 11) and Σ ω·b·(r − c(z)).
  double aa_xx_ = 0, aa_xy_ = 0, aa_x1_ = 0, aa_yy_ = 0, aa_y1_ = 0, aa_11_ = 0;
  double ay_x_ = 0, ay_y_ = 0, ay_1_ = 0;
  double weight_ = 0.0;  // Σ w, w = cos²α/σ_z² (the ray's inverse variance)
  Eigen::Vector3d first_ = Eigen::Vector3d::Zero();  // Σ w·(p − p_ref)
  // Σ w·(p − p_ref)(p − p_ref)ᵀ: xx, xy, xz, yy, yz, zz.
  double s_xx_ = 0, s_xy_ = 0, s_xz_ = 0, s_yy_ = 0, s_yz_ = 0, s_zz_ = 0;
  std::vector<Eigen::Vector2i> run_ends_;
};

}  // namespace planarkit::lab::extraction_detail
