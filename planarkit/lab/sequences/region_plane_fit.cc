#include "planarkit/lab/sequences/region_plane_fit.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

namespace planarkit::lab::extraction_detail {

DepthTable::DepthTable(const DepthImage& image, const PlaneExtractionOptions& options) {
  int low = std::numeric_limits<std::uint16_t>::max();
  int high = 0;
  for (const std::uint16_t value : image.values) {
    if (value == 0) continue;
    low = std::min<int>(low, value);
    high = std::max<int>(high, value);
  }
  if (high == 0) return;
  first_ = low;
  entries_.resize(static_cast<std::size_t>(high - low + 1));
  const double step = 1.0 / options.depth_scale;
  const double quantisation_variance = step * step / 12.0;
  for (int value = low; value <= high; ++value) {
    DepthValue& entry = entries_[value - low];
    const double z = value * step;
    const double axial = options.depth_noise_a_m + options.depth_noise_b_per_m * z * z;
    const double variance = axial * axial + quantisation_variance;
    const double variance_slope = 4.0 * options.depth_noise_b_per_m * z * axial;  // (σ_z²)'
    const double inverse = 1.0 / z;
    const double inverse_variance = 1.0 / variance;
    entry.z = z;
    entry.sigma_z = std::sqrt(variance);
    entry.inverse = inverse;
    entry.bias = (variance_slope - 3.0 * variance * inverse) * inverse * inverse;
    entry.omega = z * z * z * z * inverse_variance;
    entry.inverse_variance = inverse_variance;
    entry.quantisation_share = quantisation_variance * inverse_variance;
  }
}

PixelRays RaysOf(const DepthImage& image, const PinholeIntrinsics& K) {
  PixelRays rays;
  rays.x_per_z.resize(image.width);
  rays.y_per_z.resize(image.height);
  for (int u = 0; u < image.width; ++u) rays.x_per_z[u] = (u - K.cx) / K.fx;
  for (int v = 0; v < image.height; ++v) rays.y_per_z[v] = (v - K.cy) / K.fy;
  return rays;
}

CurvatureSums CurvatureSums::Moved(const Eigen::Vector2d& from_ray, const Eigen::Vector3d& from_theta,
                                   const Eigen::Vector2d& to_ray, const Eigen::Vector3d& to_theta) const {
  // b_to = M·b_from with Δ = c_from − c_to: a_to = a_from + Δ, and each quadratic term of a_to expands
  // into those of a_from, its linear terms and 1.
  const double dx = from_ray.x() - to_ray.x();
  const double dy = from_ray.y() - to_ray.y();
  Matrix6d M = Matrix6d::Identity();
  M(0, 2) = dx;
  M(1, 2) = dy;
  M(3, 0) = 2.0 * dx;
  M(3, 2) = dx * dx;
  M(4, 0) = dy;
  M(4, 1) = dx;
  M(4, 2) = dx * dy;
  M(5, 1) = 2.0 * dy;
  M(5, 2) = dy * dy;
  // r_to = r_from + gᵀ·b_from: θ·a = (Tᵀθ)·b_from[0:3] with a = T·b_from[0:3] = (b_x + c_x, b_y + c_y, 1).
  const Eigen::Vector3d difference = from_theta - to_theta;
  Vector6d g = Vector6d::Zero();
  g << difference.x(), difference.y(), difference.dot(Eigen::Vector3d(from_ray.x(), from_ray.y(), 1.0)), 0.0, 0.0, 0.0;
  CurvatureSums moved;
  const Vector6d bb_g = bb * g;
  moved.bb.noalias() = M * bb * M.transpose();
  moved.br.noalias() = M * (br + bb_g);
  moved.rr = rr + 2.0 * g.dot(br) + g.dot(bb_g);
  moved.quantisation = quantisation;
  moved.count = count;
  return moved;
}

void CurvatureSums::Subtract(const CurvatureSums& part) {
  bb -= part.bb;
  br -= part.br;
  rr -= part.rr;
  quantisation -= part.quantisation;
  count -= part.count;
}

void CurvatureSums::Add(const CurvatureSums& other) {
  bb += other.bb;
  br += other.br;
  rr += other.rr;
  quantisation += other.quantisation;
  count += other.count;
}

void CellCurvature::Add(double x_per_z, double y_per_z, const DepthValue& depth) {
  const double x = x_per_z - reference_ray_.x();
  const double y = y_per_z - reference_ray_.y();
  const double w = depth.omega;
  const double r = depth.inverse - depth.bias;
  const double wx = w * x, wy = w * y;
  const double wxx = wx * x, wxy = wx * y, wyy = wy * y;
  m00_ += w;
  m10_ += wx;
  m01_ += wy;
  m20_ += wxx;
  m11_ += wxy;
  m02_ += wyy;
  m30_ += wxx * x;
  m21_ += wxx * y;
  m12_ += wxy * y;
  m03_ += wyy * y;
  m40_ += wxx * x * x;
  m31_ += wxx * x * y;
  m22_ += wxx * y * y;
  m13_ += wxy * y * y;
  m04_ += wyy * y * y;
  r00_ += w * r;
  r10_ += wx * r;
  r01_ += wy * r;
  r20_ += wxx * r;
  r11_ += wxy * r;
  r02_ += wyy * r;
  rr_ += w * r * r;
  quantisation_ += depth.quantisation_share;
  ++count_;
}

CurvatureSums CellCurvature::Sums() const {
  CurvatureSums sums;
  // b = (x, y, 1, x², xy, y²): each entry of Σ ω·b·bᵀ is one of the moments.
  sums.bb << m20_, m11_, m10_, m30_, m21_, m12_,  //
      m11_, m02_, m01_, m21_, m12_, m03_,          //
      m10_, m01_, m00_, m20_, m11_, m02_,          //
      m30_, m21_, m20_, m40_, m31_, m22_,          //
      m21_, m12_, m11_, m31_, m22_, m13_,          //
      m12_, m03_, m02_, m22_, m13_, m04_;
  sums.br << r10_, r01_, r00_, r20_, r11_, r02_;
  sums.rr = rr_;
  sums.quantisation = quantisation_;
  sums.count = count_;
  return sums;
}

RegionAccumulator::RegionAccumulator(const Eigen::Vector2d& reference_ray, const Eigen::Vector3d& theta_ref,
                                     const Eigen::Vector3d& reference_point)
    : reference_ray_(reference_ray), theta_ref_(theta_ref), reference_point_(reference_point) {
  // θ·a with a = (c_x + a'_x, c_y + a'_y, 1) is θ'·(a'_x, a'_y, 1) for θ' below.
  theta_ref_centred_ << theta_ref.x(), theta_ref.y(),
      theta_ref.dot(Eigen::Vector3d(reference_ray.x(), reference_ray.y(), 1.0));
}

void RegionAccumulator::AddRun(int v, int u_begin, int u_end, const PixelRays& rays, const DepthTable& table,
                               const std::uint16_t* values_row, const char* shared_row) {
  // Along the run the ray's y is fixed: the sums take their terms in x alone, and the products with y
  // and with the reference terms are formed once per run. The fit's residual r = t − θ'·b, t = 1/z − c(z),
  // is linear in b, so that Σ ω·b·r follows from Σ ω·b·t and Σ ω·b·bᵀ.
  const double y = rays.y_per_z[v];
  const double by = y - reference_ray_.y();
  const double cx = reference_ray_.x();
  double w0 = 0, w1 = 0, w2 = 0, t0 = 0, t1 = 0;                  // Σ ω·bxᵏ, Σ ω·t·bxᵏ
  double p0 = 0, pz = 0, pxz = 0, pzz = 0, pxzz = 0, pxxzz = 0;  // Σ w·1, z, x·z, z², x·z², x²·z²
  int fitted = 0;
  const double y_squared_plus_one = y * y + 1.0;
  for (int u = u_begin; u < u_end; ++u) {
    const DepthValue& depth = table[values_row[u]];
    const double x = rays.x_per_z[u];
    if (!shared_row[u]) {
      const double bx = x - cx;
      const double w = depth.omega;
      const double t = depth.inverse - depth.bias;
      const double wbx = w * bx;
      w0 += w;
      w1 += wbx;
      w2 += wbx * bx;
      t0 += w * t;
      t1 += wbx * t;
      ++fitted;
    }
    const double wp = depth.inverse_variance / (x * x + y_squared_plus_one);  // cos²α/σ_z²
    const double z = depth.z;
    const double wz = wp * z;
    const double wxz = wz * x;
    p0 += wp;
    pz += wz;
    pxz += wxz;
    pzz += wz * z;
    pxzz += wxz * z;
    pxxzz += wxz * x * z;
  }
  // The fit's sums: b = (bx, by, 1), r = t − (θ'_x·bx + θ'_y·by + θ'_1).
  const double kx = theta_ref_centred_.x(), ky = theta_ref_centred_.y();
  const double k1 = theta_ref_centred_.z() + ky * by;  // the part of θ'·b fixed along the run
  aa_xx_ += w2;
  aa_xy_ += w1 * by;
  aa_x1_ += w1;
  aa_yy_ += w0 * by * by;
  aa_y1_ += w0 * by;
  aa_11_ += w0;
  const double r0 = t0 - kx * w1 - k1 * w0;  // Σ ω·r
  const double r1 = t1 - kx * w2 - k1 * w1;  // Σ ω·r·bx
  ay_x_ += r1;
  ay_y_ += r0 * by;
  ay_1_ += r0;
  fit_count_ += fitted;
  // The moments about p_ref: o = (x·z − p_x, y·z − p_y, z − p_z).
  const double px = reference_point_.x(), py = reference_point_.y(), pzr = reference_point_.z();
  weight_ += p0;
  first_ += Eigen::Vector3d(pxz - px * p0, y * pz - py * p0, pz - pzr * p0);
  s_xx_ += pxxzz - 2.0 * px * pxz + px * px * p0;
  s_xy_ += y * pxzz - py * pxz - px * y * pz + px * py * p0;
  s_xz_ += pxzz - pzr * pxz - px * pz + px * pzr * p0;
  s_yy_ += y * y * pzz - 2.0 * py * y * pz + py * py * p0;
  s_yz_ += y * pzz - pzr * y * pz - py * pz + py * pzr * p0;
  s_zz_ += pzz - 2.0 * pzr * pz + pzr * pzr * p0;

  if (count_ == 0) {
    min_u_ = u_begin;
    max_u_ = u_end - 1;
    min_v_ = max_v_ = v;
  }
  count_ += u_end - u_begin;
  min_u_ = std::min(min_u_, u_begin);
  max_u_ = std::max(max_u_, u_end - 1);
  min_v_ = std::min(min_v_, v);
  max_v_ = std::max(max_v_, v);
  run_ends_.emplace_back(u_begin, v);
  run_ends_.emplace_back(u_end - 1, v);
}

namespace {

// The rectangle in the plane n·x = d, spanned by the moments' two largest in-plane directions, that
// holds the plane's points of the given pixels (their rays met with the plane: a region's extreme
// pixels along its rows give the extremes of any linear function over its points, up to the noise).
PlaneExtent ExtentOf(const ExtractedPlane& plane, const Eigen::Vector3d& theta, const PixelRays& rays,
                     const std::vector<Eigen::Vector2i>& pixels) {
  PlaneExtent extent;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(plane.moments.scatter_c);
  const Eigen::Vector3d n = plane.fit.normal_c;
  Eigen::Vector3d first = eigen.eigenvectors().col(2);
  first = (first - n * n.dot(first)).normalized();
  extent.axis_c[0] = first;
  extent.axis_c[1] = n.cross(first);
  const Eigen::Vector3d origin = plane.moments.centroid_c;
  Eigen::Vector2d low = Eigen::Vector2d::Zero();
  Eigen::Vector2d high = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2i& pixel : pixels) {
    const Eigen::Vector3d ray(rays.x_per_z[pixel.x()], rays.y_per_z[pixel.y()], 1.0);
    const double inverse_depth = theta.dot(ray);
    if (!(inverse_depth > 0.0)) continue;
    const Eigen::Vector3d offset = ray / inverse_depth - origin;
    const Eigen::Vector2d xy(extent.axis_c[0].dot(offset), extent.axis_c[1].dot(offset));
    low = low.cwiseMin(xy);
    high = high.cwiseMax(xy);
  }
  const Eigen::Vector2d middle = 0.5 * (low + high);
  const Eigen::Vector3d centre = origin + extent.axis_c[0] * middle[0] + extent.axis_c[1] * middle[1];
  extent.centre_c = centre - n * (n.dot(centre) - plane.fit.distance_m);
  extent.half_size_m = 0.5 * (high - low);
  return extent;
}

bool Solvable(const Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
  return ldlt.info() == Eigen::Success && ldlt.vectorD().minCoeff() > 1e-12 * ldlt.vectorD().maxCoeff();
}

}  // namespace

namespace {

// The smallest departure (metres) taken for a bend at depth z: min_bend_m, or the second-order bias
// σ_z²/z that the fit removes from each pixel's inverse depth, carried back to depth, when that is
// larger. The bias removed varies with the depth across a plane, not linearly in the ray, so that a
// plane whose pixels carry less noise than the assumed one (a noiseless rendering: none but the
// quantisation) departs from its quadric by a share of it: 0.50 mm on a floor seen out to 7.9 m, where
// σ_z²/z = 1.8 mm (σ_z = 119 mm). Near, where the curved surfaces are told apart, it is far below
// min_bend_m (0.04 mm at 2 m).
double SmallestBend(const PlaneExtractionOptions& options, double z_m) {
  const double sigma = DepthSigma(options, z_m);
  return std::max(options.min_bend_m, sigma * sigma / z_m);
}

// The largest ratio, over the outline's pixels, of the depth by which the quadric departs from the plane
// to the smallest bend at the plane's depth there (SmallestBend); both fits are steps from the plane θ'
// (centred basis) about the reference ray.
double BendOverSmallest(const PixelRays& rays, const Eigen::Vector2d& reference_ray,
                        const Eigen::Vector3d& theta_centred, const Vector6d& quadric_step,
                        const Eigen::Vector3d& plane_step,
                        const std::vector<const std::vector<Eigen::Vector2i>*>& outline,
                        const PlaneExtractionOptions& options) {
  Vector6d difference = quadric_step;
  difference.head<3>() -= plane_step;
  const Eigen::Vector3d plane = theta_centred + plane_step;
  double largest = 0.0;
  for (const std::vector<Eigen::Vector2i>* pixels : outline) {
    for (const Eigen::Vector2i& pixel : *pixels) {
      const double ax = rays.x_per_z[pixel.x()] - reference_ray.x();
      const double ay = rays.y_per_z[pixel.y()] - reference_ray.y();
      Vector6d b;
      b << ax, ay, 1.0, ax * ax, ax * ay, ay * ay;
      const double inverse_depth = plane.dot(b.head<3>());
      if (!(inverse_depth > 0.0)) continue;
      const double departure = std::abs(difference.dot(b)) / (inverse_depth * inverse_depth);
      largest = std::max(largest, departure / SmallestBend(options, 1.0 / inverse_depth));
    }
  }
  return largest;
}

}  // namespace

bool ShowsBend(const CurvatureSums& sums, const Eigen::Vector2d& reference_ray, const Eigen::Vector3d& theta,
               const PixelRays& rays, const std::vector<const std::vector<Eigen::Vector2i>*>& outline,
               double max_drop, const PlaneExtractionOptions& options) {
  if (sums.count < 7) return true;
  const Eigen::LDLT<Eigen::MatrixXd> plane_ldlt(sums.bb.topLeftCorner<3, 3>());
  const Eigen::LDLT<Eigen::MatrixXd> quadric_ldlt(sums.bb);
  if (!Solvable(plane_ldlt) || !Solvable(quadric_ldlt)) return true;
  const Eigen::Vector3d plane_step = plane_ldlt.solve(sums.br.head<3>());
  const Vector6d quadric_step = quadric_ldlt.solve(sums.br);
  const double plane_residual = sums.rr - sums.br.head<3>().dot(plane_step);
  const double quadric_residual = std::max(0.0, sums.rr - sums.br.dot(quadric_step));
  const double noise = std::max(quadric_residual / (sums.count - 6), sums.quantisation / sums.count);
  const Eigen::Vector3d theta_centred(theta.x(), theta.y(),
                                      theta.dot(Eigen::Vector3d(reference_ray.x(), reference_ray.y(), 1.0)));
  return (plane_residual - quadric_residual) > max_drop * noise &&
         BendOverSmallest(rays, reference_ray, theta_centred, quadric_step, plane_step, outline, options) > 1.0;
}

bool RegionAccumulator::SolvePlane(Eigen::LDLT<Eigen::MatrixXd>* plane_ldlt, Eigen::Vector3d* theta) const {
  if (fit_count_ < 3) return false;
  Eigen::Matrix3d normal_matrix;
  normal_matrix << aa_xx_, aa_xy_, aa_x1_, aa_xy_, aa_yy_, aa_y1_, aa_x1_, aa_y1_, aa_11_;
  plane_ldlt->compute(normal_matrix);
  if (!Solvable(*plane_ldlt)) return false;
  const Eigen::Vector3d step = plane_ldlt->solve(Eigen::Vector3d(ay_x_, ay_y_, ay_1_));
  *theta = FromCentred() * (theta_ref_centred_ + step);
  const double norm = theta->norm();
  return norm > 0.0 && std::isfinite(norm);
}

Eigen::Matrix3d RegionAccumulator::FromCentred() const {
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(2, 0) = -reference_ray_.x();
  T(2, 1) = -reference_ray_.y();
  return T;
}

bool RegionAccumulator::FitTheta(Eigen::Vector3d* theta) const {
  Eigen::LDLT<Eigen::MatrixXd> plane_ldlt;
  return SolvePlane(&plane_ldlt, theta);
}

bool RegionAccumulator::Fit(const PixelRays& rays, ExtractedPlane* plane) const {
  Eigen::LDLT<Eigen::MatrixXd> plane_ldlt;
  Eigen::Vector3d theta;
  if (!SolvePlane(&plane_ldlt, &theta)) return false;
  const double norm = theta.norm();
  const Eigen::Matrix3d T = FromCentred();
  const Eigen::Matrix3d theta_covariance =
      T * plane_ldlt.solve(Eigen::Matrix3d::Identity().eval()) * T.transpose();

  FittedPlane& fit = plane->fit;
  fit.num_points = count_;
  fit.distance_m = 1.0 / norm;
  fit.normal_c = theta * fit.distance_m;
  fit.closest_point_c = fit.normal_c * fit.distance_m;
  const Eigen::Matrix3d v_H_theta =
      fit.distance_m * fit.distance_m * (Eigen::Matrix3d::Identity() - 2.0 * fit.normal_c * fit.normal_c.transpose());
  fit.covariance_c = v_H_theta * theta_covariance * v_H_theta.transpose();

  PointMoments& moments = plane->moments;
  moments.num_points = count_;
  moments.weight_sum = weight_;
  const Eigen::Vector3d mean_offset = first_ / weight_;
  moments.centroid_c = reference_point_ + mean_offset;
  Eigen::Matrix3d second;
  second << s_xx_, s_xy_, s_xz_, s_xy_, s_yy_, s_yz_, s_xz_, s_yz_, s_zz_;
  moments.scatter_c = second - weight_ * mean_offset * mean_offset.transpose();

  plane->num_pixels = count_;
  plane->min_u = min_u_;
  plane->min_v = min_v_;
  plane->max_u = max_u_;
  plane->max_v = max_v_;
  plane->extent = ExtentOf(*plane, theta, rays, run_ends_);
  return true;
}

}  // namespace planarkit::lab::extraction_detail
