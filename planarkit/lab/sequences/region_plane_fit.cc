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
    entry.z = z;
    entry.sigma_z = std::sqrt(variance);
    entry.inverse = 1.0 / z;
    entry.bias = variance_slope / (z * z) - 3.0 * variance / (z * z * z);
    entry.omega = z * z * z * z / variance;
    entry.inverse_variance = 1.0 / variance;
    entry.quantisation_share = quantisation_variance / variance;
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

RegionAccumulator::RegionAccumulator(const Eigen::Vector2d& reference_ray, const Eigen::Vector3d& theta_ref,
                                     const Eigen::Vector3d& reference_point)
    : reference_ray_(reference_ray), reference_point_(reference_point) {
  // θ·a with a = (c_x + a'_x, c_y + a'_y, 1) is θ'·(a'_x, a'_y, 1) for θ' below.
  theta_ref_centred_ << theta_ref.x(), theta_ref.y(), theta_ref.dot(Eigen::Vector3d(reference_ray.x(), reference_ray.y(), 1.0));
}

void RegionAccumulator::AddCellPixel(double x_per_z, double y_per_z, const DepthValue& depth) {
  const double ax = x_per_z - reference_ray_.x();
  const double ay = y_per_z - reference_ray_.y();
  Vector6d b;
  b << ax, ay, 1.0, ax * ax, ax * ay, ay * ay;
  const double r = depth.inverse - depth.bias - theta_ref_centred_.dot(b.head<3>());
  bb_.selfadjointView<Eigen::Lower>().rankUpdate(b, depth.omega);
  br_ += (depth.omega * r) * b;
  rr_ += depth.omega * r * r;
  quantisation_ += depth.quantisation_share;
  ++cell_count_;
}

void RegionAccumulator::Add(int u, int v, double x_per_z, double y_per_z, const DepthValue& depth) {
  const Eigen::Vector3d b(x_per_z - reference_ray_.x(), y_per_z - reference_ray_.y(), 1.0);
  const double r = depth.inverse - depth.bias - theta_ref_centred_.dot(b);
  aa_.selfadjointView<Eigen::Lower>().rankUpdate(b, depth.omega);
  ay_ += (depth.omega * r) * b;

  const Eigen::Vector3d offset = Eigen::Vector3d(x_per_z * depth.z, y_per_z * depth.z, depth.z) - reference_point_;
  const double w = depth.inverse_variance / (x_per_z * x_per_z + y_per_z * y_per_z + 1.0);  // cos²α/σ_z²
  weight_ += w;
  first_ += w * offset;
  second_.selfadjointView<Eigen::Lower>().rankUpdate(offset, w);

  if (count_ == 0) {
    min_u_ = max_u_ = u;
    min_v_ = max_v_ = v;
  }
  ++count_;
  min_u_ = std::min(min_u_, u);
  max_u_ = std::max(max_u_, u);
  min_v_ = std::min(min_v_, v);
  max_v_ = std::max(max_v_, v);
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

double RegionAccumulator::BendDepth(const PixelRays& rays, const Vector6d& quadric_step,
                                     const Eigen::Vector3d& plane_step) const {
  Vector6d difference = quadric_step;
  difference.head<3>() -= plane_step;
  const Eigen::Vector3d theta_centred = theta_ref_centred_ + plane_step;
  double largest = 0.0;
  for (const Eigen::Vector2i& pixel : run_ends_) {
    const double ax = rays.x_per_z[pixel.x()] - reference_ray_.x();
    const double ay = rays.y_per_z[pixel.y()] - reference_ray_.y();
    Vector6d b;
    b << ax, ay, 1.0, ax * ax, ax * ay, ay * ay;
    const double inverse_depth = theta_centred.dot(b.head<3>());
    if (!(inverse_depth > 0.0)) continue;
    largest = std::max(largest, std::abs(difference.dot(b)) / (inverse_depth * inverse_depth));
  }
  return largest;
}

bool RegionAccumulator::Fit(const PixelRays& rays, double max_bend_chi2, double min_bend_m,
                            ExtractedPlane* plane) const {
  if (count_ < 3 || cell_count_ < 7) return false;
  const Eigen::Matrix3d normal_matrix = aa_.selfadjointView<Eigen::Lower>();
  const Eigen::LDLT<Eigen::MatrixXd> plane_ldlt(normal_matrix);
  if (!Solvable(plane_ldlt)) return false;
  const Eigen::Vector3d step = plane_ldlt.solve(ay_);

  // The curvature test on the cells' measured inverse depths (a plane's are linear in a, whatever
  // c(z) does).
  const Matrix6d full = bb_.selfadjointView<Eigen::Lower>();
  const Eigen::LDLT<Eigen::MatrixXd> cell_plane_ldlt(full.topLeftCorner<3, 3>());
  const Eigen::LDLT<Eigen::MatrixXd> quadric_ldlt(full);
  if (!Solvable(cell_plane_ldlt) || !Solvable(quadric_ldlt)) return false;
  const Eigen::Vector3d cell_step = cell_plane_ldlt.solve(br_.head<3>());
  const Vector6d quadric_step = quadric_ldlt.solve(br_);
  const double plane_residual = rr_ - br_.head<3>().dot(cell_step);
  const double quadric_residual = std::max(0.0, rr_ - br_.dot(quadric_step));
  const double noise = std::max(quadric_residual / (cell_count_ - 6), quantisation_ / cell_count_);
  const double bend = BendDepth(rays, quadric_step, cell_step);
  if ((plane_residual - quadric_residual) > max_bend_chi2 * noise && bend > min_bend_m) return false;

  // Back from the centred basis: θ = T·θ', T = [1 0 0; 0 1 0; −c_x −c_y 1].
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(2, 0) = -reference_ray_.x();
  T(2, 1) = -reference_ray_.y();
  const Eigen::Vector3d theta = T * (theta_ref_centred_ + step);
  const double norm = theta.norm();
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;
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
  const Eigen::Matrix3d second = second_.selfadjointView<Eigen::Lower>();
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
