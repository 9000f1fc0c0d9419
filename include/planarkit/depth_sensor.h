// Depth sensors that cast rays against plane patches, and the plane each camera fits to the points it
// sees of a patch, with the covariance of that fit.
//
// Conventions:
//  * Poses are world-to-camera, T_cw (se3_pose.h). A sensor sits at the camera centre and its rays are
//    given in the camera frame: the camera looks along +z, x points right and y down.
//  * A ray is the half line { t·u_c : t > 0 } from the camera centre, u_c a unit vector, t in metres.
//  * Each hit point moves along its ray only: p_c = (t + ε)·u_c with ε ~ N(0, σ²) and σ the sensor's
//    deviation along that ray at the true range t (DepthSensor::RaySigma). Its covariance is therefore the
//    rank-one matrix σ²·u_c·u_cᵀ. The deviation a point CARRIES (RayPoint::sigma_m, what the fit and the
//    point moments weigh with) is the sensor's deviation at the measured range t + ε by default, as a
//    front end that knows only its measurement computes it; PlaneFitOptions::sigma_at can make it the
//    true one, an oracle for studies.
//  * A fitted plane is n·x = d in the camera frame, n a unit normal; its measurement is the closest-point
//    vector v_c = n·d (metres), which does not depend on the sign chosen for n.
#pragma once

#include <Eigen/Core>
#include <array>
#include <functional>
#include <vector>

#include "planarkit/export.h"
#include "planarkit/planar.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

// A planar patch: four world corners in order around a convex quadrilateral. Its plane is the plane
// through the first three corners; the fourth is taken as projected onto it.
struct PlanarPatch {
  std::array<Eigen::Vector3d, 4> corners_w;
};

// A pinhole depth camera. Pixel (i, j) (column i, row j) has its centre at (i + ½, j + ½); the principal
// point is the image centre and the focal length f = (width / 2) / tan(horizontal_fov / 2) pixels, the
// same for both axes, so the height sets the vertical field of view. Only every pixel_stride-th column
// and row, starting at 0, casts a ray.
//
// Depth noise: the depth z (the hit's coordinate along the optical axis) has deviation
//   σ_z(z) = depth_noise_a_m + depth_noise_b_per_m·z²,
// which moves the point along its ray by δz / cos α, α the ray's angle to the optical axis. The
// defaults are the Kinect v1 axial-noise coefficients of Nguyen, Izadi and Lovell, "Modeling Kinect
// Sensor Noise for Improved 3D Reconstruction and Tracking" (3DIMPVT 2012), σ_z = 0.0012 + 0.0019·(z −
// 0.4)² m, taken here without the 0.4 m offset: beyond 0.2 m that errs on the noisy side, by
// 0.0019·(0.8·z − 0.16) m (under 6 mm at 4 m).
struct PLANARKIT_EXPORT DepthCameraModel {
  int width_px = 320;
  int height_px = 240;
  double horizontal_fov_deg = 80.0;
  int pixel_stride = 4;
  double depth_noise_a_m = 0.0012;
  double depth_noise_b_per_m = 0.0019;
  double min_depth_m = 0.05;  // hits nearer than this along the optical axis return nothing
  double max_depth_m = 10.0;  // and so do hits farther than this

  // Whether every field is in its domain: positive sizes and stride, a field of view in (0, 180)
  // degrees, non-negative noise, 0 ≤ min_depth < max_depth.
  bool Valid() const;
};

// A spinning multi-beam range sensor, its spin axis the camera's y axis. Ring k of n has elevation
//   e_k = −vfov/2 + k·vfov/(n − 1)  (e = 0 for a single ring), positive towards −y (up),
// and fires at azimuths a_j = j·horizontal_step, j = 0 … floor(360° / step) − 1, measured from +z
// towards +x, along u_c = (cos e·sin a, −sin e, cos e·cos a). The range along the beam has deviation
// range_noise_m.
struct PLANARKIT_EXPORT LidarModel {
  int rings = 16;
  double vertical_fov_deg = 30.0;
  double horizontal_step_deg = 0.4;
  double range_noise_m = 0.02;
  double min_range_m = 0.05;
  double max_range_m = 10.0;

  // Positive rings, a vertical field of view in [0, 180] degrees, a step in (0, 360], non-negative noise
  // and 0 ≤ min_range < max_range.
  bool Valid() const;
};

// One sensor: its rays in the camera frame, in a fixed order, and how a hit on each is measured.
class PLANARKIT_EXPORT DepthSensor {
 public:
  // Rows top to bottom, each row left to right. A model that is not Valid() gives a sensor without rays.
  static DepthSensor PinholeDepthCamera(const DepthCameraModel& model);
  // Azimuth after azimuth, each azimuth ring after ring from the lowest beam up. A model that is not
  // Valid() gives a sensor without rays.
  static DepthSensor SpinningLidar(const LidarModel& model);

  const VecVector3d& rays_c() const { return rays_c_; }

  // Whether a hit at ray parameter t (metres) along the unit ray u_c lies within the sensor's range.
  bool InRange(const Eigen::Vector3d& u_c, double t) const;

  // The deviation (metres) of a hit at ray parameter t along the unit ray u_c, along that ray.
  double RaySigma(const Eigen::Vector3d& u_c, double t) const;

 private:
  enum class Kind { kDepthCamera, kLidar };
  DepthSensor(Kind kind, VecVector3d rays_c, double noise_a_m, double noise_b_per_m, double min_m, double max_m);

  Kind kind_;
  VecVector3d rays_c_;
  double noise_a_m_;      // σ_z's constant term, or the lidar's range deviation
  double noise_b_per_m_;  // σ_z's quadratic coefficient (0 for the lidar)
  double min_m_;          // depth for the camera, range for the lidar
  double max_m_;
};

// The nearest hit of one ray on a set of patches given in the camera frame.
struct RayHit {
  int patch = -1;  // −1: the ray hits no patch
  double t = 0.0;  // metres along the unit ray
};

// The first patch along the ray t·u_c, t > 0: patches occlude one another, and on a tie (a ray through
// a shared edge) the patch listed first wins. Rays in the plane of a patch, and degenerate patches, miss.
PLANARKIT_EXPORT RayHit NearestHit(const Eigen::Vector3d& u_c, const std::vector<PlanarPatch>& patches_c);

// One measured point: where it was observed, its unit ray, and its deviation along that ray.
struct RayPoint {
  Eigen::Vector3d p_c = Eigen::Vector3d::Zero();
  Eigen::Vector3d u_c = Eigen::Vector3d::UnitZ();
  double sigma_m = 0.0;
};

// Where ObservePlanes evaluates the deviation each point carries: at the range it measured (what a front
// end can compute) or at the true range its noise was drawn with (an oracle). Both agree for a sensor
// whose deviation does not depend on the range (the lidar).
enum class RaySigmaRange { kMeasured, kTrue };

struct PlaneFitOptions {
  int min_points = 30;          // a patch with fewer hits is not observed
  RaySigmaRange sigma_at = RaySigmaRange::kMeasured;  // ObservePlanes only; FitPlane takes each sigma_m
  int reweightings = 3;         // weighted refits after the first, unweighted one
  double min_incidence = 1e-3;  // |n·u_i| is clamped to at least this in the weights, keeping them finite
  // The fit is refused when the points' weighted spread across the plane, in its narrowest direction, is
  // below this many times the deviation of the points along the normal (√λ₁ < k·√(Σ w_i σ_i²(n·u_i)²)
  // in the notation below): points on or near a line, such as one lidar ring across a wall, fix the
  // plane's tilt about that line so weakly that its first-order covariance no longer holds (and the fit
  // is biased far beyond it). 0 accepts every fit with a single smallest direction.
  double min_spread_sigmas = 5.0;
};

// A weighted total-least-squares plane fit. Weights w_i = 1 / (σ_i²·(n·u_i)²), the inverse variance of
// point i along the normal, with n from the previous fit (all 1 for the first); each fit takes the
// weighted centroid c and, for n, the eigenvector of the smallest eigenvalue of the centred scatter
// S = Σ w_i (p_i − c)(p_i − c)ᵀ; d = n·c.
//
// The covariance of v = n·d is propagated to first order from the points' covariances σ_i²·u_i·u_iᵀ,
// the weights held fixed (their change moves the fit only at second order, since it multiplies the
// residuals). With r_i = n·(p_i − c), λ ≤ λ₁ ≤ λ₂ the eigenvalues of S and e₁, e₂ the other eigenvectors,
//   ∂n/∂p_i = −w_i·M·(r_i·I + (p_i − c)·nᵀ),   M = Σ_k e_k·e_kᵀ / (λ_k − λ),
//   ∂v/∂p_i = (d·I + n·cᵀ)·∂n/∂p_i + (w_i / Σw)·n·nᵀ,
//   Cov(v)  = Σ_i σ_i²·(∂v/∂p_i·u_i)(∂v/∂p_i·u_i)ᵀ.
struct PLANARKIT_EXPORT FittedPlane {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  int patch = -1;  // the patch's index in the list cast against
  int num_points = 0;
  Eigen::Vector3d normal_c = Eigen::Vector3d::UnitZ();
  double distance_m = 0.0;
  Eigen::Vector3d closest_point_c = Eigen::Vector3d::Zero();  // normal_c·distance_m
  Eigen::Matrix3d covariance_c = Eigen::Matrix3d::Zero();     // of closest_point_c, m²
};

// The fit above. Needs at least three points not on one line; returns false (and leaves *fit alone)
// when the points are fewer, the scatter has no single smallest direction, or the points fail the
// spread test of options.min_spread_sigmas.
PLANARKIT_EXPORT bool FitPlane(const std::vector<RayPoint>& points, const PlaneFitOptions& options, FittedPlane* fit);

// What one camera sees of the patches.
struct CameraPlaneFits {
  std::vector<FittedPlane, Eigen::aligned_allocator<FittedPlane>> planes;  // in patch order
  std::vector<int> hits_per_patch;  // rays whose nearest hit in range is on each patch
};

// A standard normal draw; called once per ray, in the sensor's ray order, whether or not the ray hits,
// so the draws of a camera depend on its sensor alone.
using StandardNormal = std::function<double()>;

// What a caller may do with the hits of one patch (its index in the list cast against) before they are
// dropped, e.g. reduce them to a few moments.
using PatchPointsHandler = std::function<void(int patch, const std::vector<RayPoint>& points)>;

// Casts every ray of the sensor from the camera T_cw against the world patches, draws each hit's noise
// along its ray (its deviation at the true range), gives each point the deviation at options.sigma_at's
// range, and fits a plane to the hits of each patch with at least options.min_points of them;
// the patches whose fit FitPlane refuses are left out of planes (but counted in hits_per_patch).
// Only one camera's points are held, and only while its planes are fitted. With on_patch_points, the
// hits of every patch that has enough of them for a fit are handed to it first, whether or not the fit
// succeeds.
PLANARKIT_EXPORT CameraPlaneFits ObservePlanes(const DepthSensor& sensor, const SE3Pose& T_cw,
                                               const std::vector<PlanarPatch>& patches_w,
                                               const PlaneFitOptions& options, const StandardNormal& standard_normal,
                                               const PatchPointsHandler& on_patch_points = {});

}  // namespace planarkit
