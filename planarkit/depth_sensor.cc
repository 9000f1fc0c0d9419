/*
 * Simulates a range sensor looking at flat quadrilaterals and fits a plane, with covariance, to
 * the noisy points on each. A sensor is a list of unit rays plus noise and range limits, laid out
 * as a pixel grid or as rings swept in azimuth. ObservePlanes moves the patches into the camera
 * frame once, casts each ray to its nearest patch, drops hits out of range, perturbs the ray
 * length and groups the points by patch. FitPlane then reduces each large enough group to a normal
 * and distance by reweighted eigen-decomposition of its scatter. Rays start at the camera-frame
 * origin, so a hit is simply t·u.
 */
#include "planarkit/depth_sensor.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace planarkit {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// Rays closer than this to a patch's plane (|n·u|, both unit) count as lying in it.
constexpr double kParallelCosine = 1e-12;

// A patch in the form the ray test uses: its unit normal, n·x = d, and its corners on that plane.
struct PatchPlane {
  Eigen::Vector3d n = Eigen::Vector3d::UnitZ();
  double d = 0.0;
  std::array<Eigen::Vector3d, 4> corners;
  bool valid = false;
};

// The first three corners define the plane. With c[0] = (1,0,2), c[1] = (1,1,2), c[2] = (0,1,2)
// the cross product is (0,0,1), so n = (0,0,1) and d = 2. Collinear, coincident or non-finite
// corners return with valid still false, which HitParameter treats as a miss.
PatchPlane ToPatchPlane(const PlanarPatch& patch) {
  PatchPlane plane;
  const auto& c = patch.corners_w;
  const Eigen::Vector3d normal = (c[0] - c[2]).cross(c[1] - c[2]);
  const double length = normal.norm();
  if (!(length > 0.0) || !std::isfinite(length)) {
    return plane;
  }
  plane.n = normal / length;
  plane.d = plane.n.dot(c[0]);
  plane.corners = c;
  // The fourth corner need not lie on the plane of the other three, so it is shifted along n by
  // its signed distance: (0,0,2.1) on the plane z = 2 becomes (0,0,2). InsideQuadrilateral relies
  // on coplanar corners.
  plane.corners[3] -= (plane.n.dot(c[3]) - plane.d) * plane.n;
  plane.valid = true;
  return plane;
}

// Whether x, a point of the patch's plane, lies in its (convex) quadrilateral, boundary included: the
// signed areas of x against the four edges, about n, all share one sign.
bool InsideQuadrilateral(const PatchPlane& plane, const Eigen::Vector3d& x) {
  bool any_positive = false;
  bool any_negative = false;
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector3d& a = plane.corners[i];
    const Eigen::Vector3d& b = plane.corners[(i + 1) % 4];
    const double side = plane.n.dot((b - a).cross(x - a));
    any_positive = any_positive || side > 0.0;
    any_negative = any_negative || side < 0.0;
  }
  // Only mixed signs reject, so corners may wind either way, and a point on an edge line gives 0
  // there and sets neither flag.
  return !(any_positive && any_negative);
}

// The ray parameter of the hit on one patch, or +∞ for a miss.
double HitParameter(const Eigen::Vector3d& u_c, const PatchPlane& plane) {
  const double cosine = plane.n.dot(u_c);
  if (!plane.valid || std::abs(cosine) < kParallelCosine) {
    return std::numeric_limits<double>::infinity();
  }
  // The ray starts at the origin, so n·(t·u) = d gives t directly. For n = (0,0,1), d = 2 and u =
  // (0.6,0,0.8), t = 2.5 and the hit is (1.5,0,2).
  const double t = plane.d / cosine;
  // Written as a negation so that NaN misses too; t ≤ 0 is a plane behind the origin or through
  // it.
  if (!(t > 0.0) || !InsideQuadrilateral(plane, t * u_c)) {
    return std::numeric_limits<double>::infinity();
  }
  return t;
}

RayHit NearestOf(const Eigen::Vector3d& u_c, const std::vector<PatchPlane>& planes) {
  RayHit hit;
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < planes.size(); ++k) {
    const double t = HitParameter(u_c, planes[k]);
    // Strict comparison: at equal t the lower index wins, and a miss (+∞) never replaces the
    // initial hit.
    if (t < nearest) {
      nearest = t;
      hit.patch = static_cast<int>(k);
      hit.t = t;
    }
  }
  return hit;
}

// Keeps one entry per patch, degenerate ones included, so that an index into the result is also an
// index into patches_w. The temporary's corners_w holds camera-frame coordinates.
std::vector<PatchPlane> PatchPlanesInCamera(const SE3Pose& T_cw, const std::vector<PlanarPatch>& patches_w) {
  std::vector<PatchPlane> planes;
  planes.reserve(patches_w.size());
  for (const PlanarPatch& patch_w : patches_w) {
    PlanarPatch patch_c;
    for (int i = 0; i < 4; ++i) {
      patch_c.corners_w[i] = T_cw * patch_w.corners_w[i];
    }
    planes.push_back(ToPatchPlane(patch_c));
  }
  return planes;
}

// Weighted centroid and centred scatter of the points.
struct WeightedMoments {
  double total_weight = 0.0;
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
};

// The scatter is a weighted sum, not divided by the total weight, and ClosestPointCovariance and
// the spread test in FitPlane count on that scale. Weights 1 and 3 at x = 0 and x = 4 give
// centroid 3 and scatter 1·9 + 3·1 = 12. The weights must match the points in number and have a
// positive sum.
WeightedMoments MomentsOf(const std::vector<RayPoint>& points, const std::vector<double>& weights) {
  WeightedMoments moments;
  for (std::size_t i = 0; i < points.size(); ++i) {
    moments.total_weight += weights[i];
    moments.centroid += weights[i] * points[i].p_c;
  }
  moments.centroid /= moments.total_weight;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d centred = points[i].p_c - moments.centroid;
    moments.scatter.noalias() += weights[i] * centred * centred.transpose();
  }
  return moments;
}

// 1 / (σ_i²·(n·u_i)²), the incidence clamped from below; points without noise get the weight of the
// least noisy point that has some (or 1 when none has).
std::vector<double> NormalWeights(const std::vector<RayPoint>& points, const Eigen::Vector3d& n, double min_incidence) {
  std::vector<double> weights(points.size(), 0.0);
  double largest = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Without the clamp a ray grazing the plane would get an almost unbounded weight and dominate
    // the fit. With σ = 0.01 and incidence 0.5, sigma_n is 0.005 and the weight 40000.
    const double incidence = std::max(std::abs(n.dot(points[i].u_c)), min_incidence);
    const double sigma_n = points[i].sigma_m * incidence;
    // Zero marks a point without noise, avoiding the division; the loop below fills it in once the
    // largest weight is known.
    weights[i] = sigma_n > 0.0 ? 1.0 / (sigma_n * sigma_n) : 0.0;
    largest = std::max(largest, weights[i]);
  }
  for (double& weight : weights) {
    if (weight == 0.0) {
      weight = largest > 0.0 ? largest : 1.0;
    }
  }
  return weights;
}

// The covariance of v = n·d by the first-order propagation stated in the header.
Eigen::Matrix3d ClosestPointCovariance(const std::vector<RayPoint>& points, const std::vector<double>& weights,
                                       const WeightedMoments& moments,
                                       const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>& eigen) {
  const Eigen::Vector3d n = eigen.eigenvectors().col(0);
  const Eigen::Vector3d& c = moments.centroid;
  const double d = n.dot(c);
  const double lambda = eigen.eigenvalues()[0];
  Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
  // A unit normal can only turn towards the other two eigenvectors, so M sums over those. The
  // divisions need both eigenvalues to exceed the smallest one, which FitPlane checks before
  // calling.
  for (int k = 1; k < 3; ++k) {
    const Eigen::Vector3d e = eigen.eigenvectors().col(k);
    m.noalias() += e * e.transpose() / (eigen.eigenvalues()[k] - lambda);
  }
  // Derivatives of v = n·(n·c): the product rule on n gives (n·c)·I + n·cᵀ, and c enters only
  // through its component along n.
  const Eigen::Matrix3d v_H_n = d * Eigen::Matrix3d::Identity() + n * c.transpose();
  const Eigen::Matrix3d v_H_centroid = n * n.transpose();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d centred = points[i].p_c - c;
    const double r = n.dot(centred);
    const Eigen::Vector3d& u = points[i].u_c;
    // ∂n/∂p_i·u_i = −w_i·M·(r_i·u_i + (p_i − c)·(n·u_i)).
    const Eigen::Vector3d n_along_u = -weights[i] * (m * (r * u + centred * n.dot(u)));
    // A point acts twice: it turns the normal, and it pulls the centroid along by its share w_i /
    // Σw. The weights themselves are held constant.
    const Eigen::Vector3d v_along_u = v_H_n * n_along_u + (weights[i] / moments.total_weight) * (v_H_centroid * u);
    const double variance = points[i].sigma_m * points[i].sigma_m;
    // Each point contributes one scalar error along its ray, taken as independent of the others,
    // so the rank-one terms add without cross terms.
    covariance.noalias() += variance * v_along_u * v_along_u.transpose();
  }
  return covariance;
}

}  // namespace

// The field of view stays strictly below 180° because the focal length divides by the tangent of
// its half. NaN in a floating-point field fails its comparison and makes the model invalid.
bool DepthCameraModel::Valid() const {
  return width_px > 0 && height_px > 0 && pixel_stride > 0 && horizontal_fov_deg > 0.0 && horizontal_fov_deg < 180.0 &&
         depth_noise_a_m >= 0.0 && depth_noise_b_per_m >= 0.0 && min_depth_m >= 0.0 && min_depth_m < max_depth_m;
}

bool LidarModel::Valid() const {
  return rings > 0 && vertical_fov_deg >= 0.0 && vertical_fov_deg <= 180.0 && horizontal_step_deg > 0.0 &&
         horizontal_step_deg <= 360.0 && range_noise_m >= 0.0 && min_range_m >= 0.0 && min_range_m < max_range_m;
}

DepthSensor::DepthSensor(Kind kind, VecVector3d rays_c, double noise_a_m, double noise_b_per_m, double min_m,
                         double max_m)
    : kind_(kind),
      rays_c_(std::move(rays_c)),
      noise_a_m_(noise_a_m),
      noise_b_per_m_(noise_b_per_m),
      min_m_(min_m),
      max_m_(max_m) {}

DepthSensor DepthSensor::PinholeDepthCamera(const DepthCameraModel& model) {
  // An invalid model yields a sensor without rays, with which ObservePlanes finds no hits and
  // returns no planes.
  if (!model.Valid()) {
    return DepthSensor(Kind::kDepthCamera, {}, 0.0, 0.0, 0.0, 0.0);
  }
  // Half the width over the tangent of half the angle: 640 pixels at 90° give f = 320, so the
  // image's side edges lie at x/z = ±1. The same f serves the rows, so the vertical field of view
  // follows from the height.
  const double f = 0.5 * model.width_px / std::tan(0.5 * model.horizontal_fov_deg * kDegree);
  const double cx = 0.5 * model.width_px;
  const double cy = 0.5 * model.height_px;
  VecVector3d rays_c;
  for (int row = 0; row < model.height_px; row += model.pixel_stride) {
    for (int column = 0; column < model.width_px; column += model.pixel_stride) {
      // The 0.5 aims at the pixel's centre. Normalizing makes t a length along the ray, and z
      // stays positive, as the division in RaySigma needs.
      rays_c.push_back(Eigen::Vector3d((column + 0.5 - cx) / f, (row + 0.5 - cy) / f, 1.0).normalized());
    }
  }
  return DepthSensor(Kind::kDepthCamera, std::move(rays_c), model.depth_noise_a_m, model.depth_noise_b_per_m,
                     model.min_depth_m, model.max_depth_m);
}

DepthSensor DepthSensor::SpinningLidar(const LidarModel& model) {
  if (!model.Valid()) {
    return DepthSensor(Kind::kLidar, {}, 0.0, 0.0, 0.0, 0.0);
  }
  // The small allowance keeps a step that divides 360° exactly from losing its last azimuth to rounding.
  const int azimuths = std::max(1, static_cast<int>(std::floor(360.0 / model.horizontal_step_deg + 1e-9)));
  VecVector3d rays_c;
  for (int j = 0; j < azimuths; ++j) {
    const double azimuth = j * model.horizontal_step_deg * kDegree;
    for (int k = 0; k < model.rings; ++k) {
      // Rings are spaced evenly with both ends included: four over 30° lie at -15°, -5°, 5° and
      // 15°. A single ring looks level, which also avoids dividing by zero.
      const double elevation_deg =
          model.rings == 1 ? 0.0 : -0.5 * model.vertical_fov_deg + k * model.vertical_fov_deg / (model.rings - 1);
      const double elevation = elevation_deg * kDegree;
      // Azimuth 0 looks along +z and turns towards +x. The y axis points down, as image rows do,
      // hence the minus sign for upward elevation.
      rays_c.emplace_back(std::cos(elevation) * std::sin(azimuth), -std::sin(elevation),
                          std::cos(elevation) * std::cos(azimuth));
    }
  }
  return DepthSensor(Kind::kLidar, std::move(rays_c), model.range_noise_m, 0.0, model.min_range_m, model.max_range_m);
}

bool DepthSensor::InRange(const Eigen::Vector3d& u_c, double t) const {
  // A depth camera's limits apply to z, not to the ray length: t = 2.5 with u.z = 0.8 is tested as
  // 2.0. Both limits are inclusive.
  const double measured = kind_ == Kind::kDepthCamera ? t * u_c.z() : t;
  return measured >= min_m_ && measured <= max_m_;
}

double DepthSensor::RaySigma(const Eigen::Vector3d& u_c, double t) const {
  if (kind_ == Kind::kLidar) {
    return noise_a_m_;
  }
  // A depth error δz moves the point by δz / cos α along the ray, cos α = u_c.z for a unit ray.
  const double z = t * u_c.z();
  // With a = 0.001, b = 0.002, z = 2 and cos α = 0.8 this is 0.009 / 0.8 = 0.01125.
  return (noise_a_m_ + noise_b_per_m_ * z * z) / u_c.z();
}

// Rebuilds the patch planes on each call; ObservePlanes builds them once and calls NearestOf for
// each ray instead.
RayHit NearestHit(const Eigen::Vector3d& u_c, const std::vector<PlanarPatch>& patches_c) {
  std::vector<PatchPlane> planes;
  planes.reserve(patches_c.size());
  for (const PlanarPatch& patch : patches_c) {
    planes.push_back(ToPatchPlane(patch));
  }
  return NearestOf(u_c, planes);
}

bool FitPlane(const std::vector<RayPoint>& points, const PlaneFitOptions& options, FittedPlane* fit) {
  if (points.size() < 3) {
    return false;
  }
  std::vector<double> weights(points.size(), 1.0);
  WeightedMoments moments;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
  // Pass 0 uses unit weights to get a first normal; each later pass weights by the previous one,
  // so reweightings = 2 means three fits. The count must not be negative, since the code below
  // reads the results of the last pass. On failure fit is left untouched.
  for (int pass = 0; pass <= options.reweightings; ++pass) {
    if (pass > 0) {
      // Eigen sorts the eigenvalues in increasing order, so column 0 is the direction of least
      // spread, the normal.
      weights = NormalWeights(points, eigen.eigenvectors().col(0), options.min_incidence);
    }
    moments = MomentsOf(points, weights);
    eigen.compute(moments.scatter);
    const Eigen::Vector3d lambda = eigen.eigenvalues();
    // A line of points (or a single point) leaves two directions without spread: no plane.
    if (eigen.info() != Eigen::Success || !(lambda[1] - lambda[0] > 0.0) || !std::isfinite(lambda[2])) {
      return false;
    }
  }
  if (options.min_spread_sigmas > 0.0) {
    // Σ w_i σ_i²(n·u_i)²: the part of λ that the points' noise alone would give.
    double noise = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double sigma_n = points[i].sigma_m * points[i].u_c.dot(eigen.eigenvectors().col(0));
      noise += weights[i] * sigma_n * sigma_n;
    }
    // Eigenvalues are squared spreads, hence the squared factor: 3 sigmas demand nine times the
    // noise. The middle eigenvalue is the narrower extent within the plane; points without noise
    // pass.
    if (eigen.eigenvalues()[1] < options.min_spread_sigmas * options.min_spread_sigmas * noise) return false;
  }
  fit->num_points = static_cast<int>(points.size());
  // The eigenvector's sign is arbitrary. Flipping it flips distance_m as well, while
  // closest_point_c and covariance_c stay the same.
  fit->normal_c = eigen.eigenvectors().col(0);
  fit->distance_m = fit->normal_c.dot(moments.centroid);
  fit->closest_point_c = fit->normal_c * fit->distance_m;
  fit->covariance_c = ClosestPointCovariance(points, weights, moments, eigen);
  return true;
}

CameraPlaneFits ObservePlanes(const DepthSensor& sensor, const SE3Pose& T_cw, const std::vector<PlanarPatch>& patches_w,
                              const PlaneFitOptions& options, const StandardNormal& standard_normal,
                              const PatchPointsHandler& on_patch_points) {
  const std::vector<PatchPlane> planes_c = PatchPlanesInCamera(T_cw, patches_w);
  CameraPlaneFits fits;
  fits.hits_per_patch.assign(patches_w.size(), 0);
  std::vector<std::vector<RayPoint>> hits(patches_w.size());  // by patch
  for (const Eigen::Vector3d& u_c : sensor.rays_c()) {
    // Drawn before the hit test so that each ray uses exactly one draw, and its noise does not
    // depend on which other rays hit.
    const double epsilon = standard_normal();
    const RayHit hit = NearestOf(u_c, planes_c);
    // The range gate sees the true t, so a point near a limit can end up slightly outside it once
    // noise is added.
    if (hit.patch < 0 || !sensor.InRange(u_c, hit.t)) {
      continue;
    }
    const double true_sigma_m = sensor.RaySigma(u_c, hit.t);
    const double measured_t = hit.t + true_sigma_m * epsilon;
    RayPoint point;
    point.u_c = u_c;
    point.p_c = measured_t * u_c;
    // The two choices differ only for the depth camera, whose sigma varies with depth.
    point.sigma_m = options.sigma_at == RaySigmaRange::kTrue ? true_sigma_m : sensor.RaySigma(u_c, measured_t);
    hits[hit.patch].push_back(point);
    ++fits.hits_per_patch[hit.patch];
  }
  for (std::size_t k = 0; k < patches_w.size(); ++k) {
    // Three points are the least FitPlane accepts, even if min_points is lower. Skipped patches
    // keep their count in hits_per_patch.
    if (fits.hits_per_patch[k] < options.min_points || fits.hits_per_patch[k] < 3) {
      continue;
    }
    if (on_patch_points) on_patch_points(static_cast<int>(k), hits[k]);
    FittedPlane fit;
    fit.patch = static_cast<int>(k);
    // A rejected fit adds no entry, so planes can be shorter than patches_w and fit.patch is what
    // links back to it. The handler above has seen the points by then.
    if (FitPlane(hits[k], options, &fit)) {
      fits.planes.push_back(fit);
    }
  }
  return fits;
}

}  // namespace planarkit
