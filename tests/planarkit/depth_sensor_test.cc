// The depth sensors: ray–patch hits and occlusion, the noise along each ray, and the plane fit with its
// propagated covariance.
#include "planarkit/depth_sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using planarkit::CameraPlaneFits;
using planarkit::DepthCameraModel;
using planarkit::DepthSensor;
using planarkit::FitPlane;
using planarkit::FittedPlane;
using planarkit::LidarModel;
using planarkit::NearestHit;
using planarkit::ObservePlanes;
using planarkit::PlanarPatch;
using planarkit::PlaneFitOptions;
using planarkit::RayHit;
using planarkit::RayPoint;
using planarkit::RaySigmaRange;
using planarkit::SE3Pose;

constexpr double kPi = 3.14159265358979323846;

// The square of half-side h centred on `centre`, spanned by the unit vectors a and b, corners in order.
PlanarPatch Square(const Eigen::Vector3d& centre, const Eigen::Vector3d& a, const Eigen::Vector3d& b, double h) {
  return PlanarPatch{{centre - h * a - h * b, centre + h * a - h * b, centre + h * a + h * b, centre - h * a + h * b}};
}

PlanarPatch FrontoParallel(double z, double half_side) {
  return Square(Eigen::Vector3d(0.0, 0.0, z), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), half_side);
}

// Standard normal draws by Box–Muller on a fixed-seed engine, so a test's numbers are fixed.
class Gaussian {
 public:
  explicit Gaussian(std::uint64_t seed) : engine_(seed) {}
  double operator()() {
    const double u1 = 1.0 - Uniform();  // in (0, 1]
    const double u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
  }

 private:
  double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  std::mt19937_64 engine_;
};

double Zero() { return 0.0; }

struct HitCase {
  std::string name;
  std::vector<PlanarPatch> patches_c;
  Eigen::Vector3d direction;  // not necessarily unit
  int patch;                  // expected, −1 for a miss
  double t;                   // expected distance along the unit ray
};

TEST(DepthSensorTest, NearestHitOnHandMadeScenes) {
  const PlanarPatch near_square = FrontoParallel(2.0, 0.5);
  const PlanarPatch far_square = FrontoParallel(3.0, 2.0);
  // The plane x + z = 2 between x = 0 and x = 1, y in [−1, 1].
  const PlanarPatch tilted{
      {Eigen::Vector3d(0, -1, 2), Eigen::Vector3d(1, -1, 1), Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(0, 1, 2)}};
  PlanarPatch reversed = near_square;  // the same square, corners the other way round
  std::swap(reversed.corners_w[1], reversed.corners_w[3]);
  const PlanarPatch left = Square(Eigen::Vector3d(-0.5, 0, 2), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 0.5);
  const PlanarPatch right = Square(Eigen::Vector3d(0.5, 0, 2), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 0.5);
  const PlanarPatch degenerate{
      {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 1)}};
  const std::vector<HitCase> cases = {
      {"on the axis", {near_square}, {0, 0, 1}, 0, 2.0},
      {"off the axis", {near_square}, {0.25, 0.5, 2.0}, 0, std::sqrt(0.0625 + 0.25 + 4.0)},
      {"corner included", {near_square}, {0.5, 0.5, 2.0}, 0, std::sqrt(4.5)},
      {"beside the patch", {near_square}, {0.6, 0, 2}, -1, 0.0},
      {"behind the camera", {near_square}, {0, 0, -1}, -1, 0.0},
      {"along the plane", {near_square}, {1, 0, 0}, -1, 0.0},
      {"corners reversed", {reversed}, {0.25, 0.5, 2.0}, 0, std::sqrt(0.0625 + 0.25 + 4.0)},
      {"tilted plane", {tilted}, {0.5, 0.2, 1.5}, 0, std::sqrt(0.25 + 0.04 + 2.25)},
      {"beyond the tilted patch", {tilted}, {-0.2, 0, 2.2}, -1, 0.0},
      {"near one occludes, listed second", {far_square, near_square}, {0, 0, 1}, 1, 2.0},
      {"near one occludes, listed first", {near_square, far_square}, {0.3, 0, 2}, 0, std::sqrt(4.09)},
      {"far one seen past the near one", {far_square, near_square}, {1, 0, 3}, 0, std::sqrt(10.0)},
      {"shared edge: the first listed", {right, left}, {0, 0, 1}, 0, 2.0},
      {"degenerate patch misses", {degenerate, near_square}, {0, 0, 1}, 1, 2.0},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RayHit hit = NearestHit(c.direction.normalized(), c.patches_c);
    EXPECT_EQ(hit.patch, c.patch);
    if (c.patch >= 0) {
      EXPECT_NEAR(hit.t, c.t, 1e-12);
    }
  }
}

TEST(DepthSensorTest, PinholeRaysFollowThePixelGrid) {
  DepthCameraModel model;
  model.width_px = 10;
  model.height_px = 6;
  model.pixel_stride = 4;
  model.horizontal_fov_deg = 90.0;  // f = 5 pixels
  const DepthSensor sensor = DepthSensor::PinholeDepthCamera(model);
  // Columns 0, 4, 8 and rows 0, 4: six rays, row by row.
  ASSERT_EQ(sensor.rays_c().size(), 6u);
  const Eigen::Vector3d first = Eigen::Vector3d(-4.5 / 5.0, -2.5 / 5.0, 1.0).normalized();  // top left: x<0, y<0
  const Eigen::Vector3d second = Eigen::Vector3d(-0.5 / 5.0, -2.5 / 5.0, 1.0).normalized();
  const Eigen::Vector3d last = Eigen::Vector3d(3.5 / 5.0, 1.5 / 5.0, 1.0).normalized();
  EXPECT_TRUE(sensor.rays_c()[0].isApprox(first, 1e-15));
  EXPECT_TRUE(sensor.rays_c()[1].isApprox(second, 1e-15));
  EXPECT_TRUE(sensor.rays_c()[5].isApprox(last, 1e-15));
}

TEST(DepthSensorTest, LidarRaysSpinAboutTheVerticalAxis) {
  LidarModel model;
  model.rings = 3;
  model.vertical_fov_deg = 30.0;
  model.horizontal_step_deg = 90.0;
  const DepthSensor sensor = DepthSensor::SpinningLidar(model);
  ASSERT_EQ(sensor.rays_c().size(), 12u);
  const double c15 = std::cos(15.0 * kPi / 180.0);
  const double s15 = std::sin(15.0 * kPi / 180.0);
  EXPECT_TRUE(sensor.rays_c()[0].isApprox(Eigen::Vector3d(0, s15, c15), 1e-15));  // lowest beam looks down, +y
  EXPECT_TRUE(sensor.rays_c()[1].isApprox(Eigen::Vector3d(0, 0, 1), 1e-15));
  EXPECT_TRUE(sensor.rays_c()[2].isApprox(Eigen::Vector3d(0, -s15, c15), 1e-15));
  EXPECT_TRUE(sensor.rays_c()[4].isApprox(Eigen::Vector3d(1, 0, 0), 1e-15));  // azimuth 90°: +x
  EXPECT_NEAR(sensor.rays_c()[10].x(), -1.0, 1e-15);                          // azimuth 270°: −x
  for (const Eigen::Vector3d& u : sensor.rays_c()) {
    EXPECT_NEAR(u.norm(), 1.0, 1e-15);
  }
  model.horizontal_step_deg = 0.4;  // 900 azimuths exactly
  EXPECT_EQ(DepthSensor::SpinningLidar(model).rays_c().size(), 2700u);
}

TEST(DepthSensorTest, InvalidModelsGiveSensorsWithoutRays) {
  DepthCameraModel camera;
  camera.pixel_stride = 0;
  EXPECT_FALSE(camera.Valid());
  EXPECT_TRUE(DepthSensor::PinholeDepthCamera(camera).rays_c().empty());
  LidarModel lidar;
  lidar.horizontal_step_deg = 0.0;
  EXPECT_FALSE(lidar.Valid());
  EXPECT_TRUE(DepthSensor::SpinningLidar(lidar).rays_c().empty());
  lidar = LidarModel{};
  lidar.range_noise_m = -0.01;
  EXPECT_FALSE(lidar.Valid());
}

TEST(DepthSensorTest, NoiseSizeAlongTheRay) {
  DepthCameraModel camera;
  camera.depth_noise_a_m = 0.002;
  camera.depth_noise_b_per_m = 0.003;
  const DepthSensor rgbd = DepthSensor::PinholeDepthCamera(camera);
  // A ray 36.87° off the axis, hit 5 m away: depth 4 m, σ_z = 0.002 + 0.003·16, along the ray σ_z / 0.8.
  const Eigen::Vector3d u(0.6, 0.0, 0.8);
  EXPECT_NEAR(rgbd.RaySigma(u, 5.0), 0.05 / 0.8, 1e-15);
  EXPECT_TRUE(rgbd.InRange(u, 12.0));   // depth 9.6 m
  EXPECT_FALSE(rgbd.InRange(u, 12.6));  // depth 10.08 m
  LidarModel lidar_model;
  lidar_model.range_noise_m = 0.03;
  const DepthSensor lidar = DepthSensor::SpinningLidar(lidar_model);
  EXPECT_EQ(lidar.RaySigma(u, 5.0), 0.03);
  EXPECT_TRUE(lidar.InRange(u, 10.0));
  EXPECT_FALSE(lidar.InRange(u, 10.01));
}

// With every draw +1, each depth-camera point moves by exactly +σ_z(z) in depth: the points of a
// fronto-parallel plane at depth z all land on depth z + σ_z(z), so the fit finds that plane. Seen from a
// camera 2 m in front of the world plane z = 0 and facing it.
TEST(DepthSensorTest, DepthNoiseMovesPointsAlongTheirRaysByTheDepthDeviation) {
  DepthCameraModel model;
  model.width_px = 64;
  model.height_px = 48;
  const DepthSensor sensor = DepthSensor::PinholeDepthCamera(model);
  const SE3Pose T_cw(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 2));  // centre at z = −2
  const std::vector<PlanarPatch> patches_w = {FrontoParallel(0.0, 1.0)};
  const CameraPlaneFits fits = ObservePlanes(sensor, T_cw, patches_w, PlaneFitOptions{}, [] { return 1.0; });
  ASSERT_EQ(fits.planes.size(), 1u);
  const double sigma_z = model.depth_noise_a_m + model.depth_noise_b_per_m * 4.0;
  EXPECT_NEAR(fits.planes[0].closest_point_c.z(), 2.0 + sigma_z, 1e-12);
  EXPECT_NEAR(fits.planes[0].closest_point_c.head<2>().norm(), 0.0, 1e-12);
}

// The deviation each point carries, and so the fit's weights and covariance, at the measured or the
// true range. Same wall and +1 draws as above: every point has true depth 2, measured depth
// z' = 2 + a + 4b, and carries (a + b·z²)/u_z with z = z' or 2. All weights then scale by one factor,
// which leaves the fit where it is and scales its covariance by q² = ((a + b·z'²)/(a + 4b))². The lidar's
// deviation does not depend on the range: both options give the same fit, bit for bit.
TEST(DepthSensorTest, PointsCarryTheDeviationAtTheMeasuredOrTheTrueRange) {
  DepthCameraModel model;
  model.width_px = 64;
  model.height_px = 48;
  model.depth_noise_a_m = 0.001;
  model.depth_noise_b_per_m = 0.01;
  const SE3Pose T_cw(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 2));
  const std::vector<PlanarPatch> patches_w = {FrontoParallel(0.0, 1.0)};
  const double measured_z = 2.0 + 0.001 + 0.01 * 4.0;  // 2.041
  const double q = (0.001 + 0.01 * measured_z * measured_z) / (0.001 + 0.01 * 4.0);

  struct Case {
    const char* name;
    RaySigmaRange sigma_at;
    double depth_sigma;  // σ_z the points carry, before the 1/u_z along the ray
  };
  const Case cases[] = {{"measured", RaySigmaRange::kMeasured, 0.001 + 0.01 * measured_z * measured_z},
                        {"true", RaySigmaRange::kTrue, 0.001 + 0.01 * 4.0}};
  const DepthSensor rgbd = DepthSensor::PinholeDepthCamera(model);
  std::vector<FittedPlane> fits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaneFitOptions options;
    options.sigma_at = c.sigma_at;
    int checked = 0;
    const CameraPlaneFits observed = ObservePlanes(
        rgbd, T_cw, patches_w, options, [] { return 1.0; },
        [&](int, const std::vector<RayPoint>& points) {
          for (const RayPoint& point : points) {
            EXPECT_NEAR(point.p_c.z(), measured_z, 1e-12);
            EXPECT_NEAR(point.sigma_m, c.depth_sigma / point.u_c.z(), 1e-15);
            ++checked;
          }
        });
    EXPECT_GE(checked, 30);
    ASSERT_EQ(observed.planes.size(), 1u);
    fits.push_back(observed.planes[0]);
  }
  EXPECT_NEAR((fits[0].closest_point_c - fits[1].closest_point_c).norm(), 0.0, 1e-12);
  EXPECT_LT((fits[0].covariance_c - q * q * fits[1].covariance_c).norm(), 1e-9 * fits[0].covariance_c.norm());
  EXPECT_GT(q, 1.04);  // the two weightings do differ

  LidarModel lidar_model;
  lidar_model.range_noise_m = 0.02;
  const DepthSensor lidar = DepthSensor::SpinningLidar(lidar_model);
  std::vector<FittedPlane> lidar_fits;
  for (const RaySigmaRange sigma_at : {RaySigmaRange::kMeasured, RaySigmaRange::kTrue}) {
    PlaneFitOptions options;
    options.sigma_at = sigma_at;
    std::mt19937_64 engine(7);
    std::normal_distribution<double> normal;
    const CameraPlaneFits observed = ObservePlanes(lidar, T_cw, patches_w, options, [&] { return normal(engine); });
    ASSERT_EQ(observed.planes.size(), 1u);
    lidar_fits.push_back(observed.planes[0]);
  }
  EXPECT_EQ(lidar_fits[0].closest_point_c, lidar_fits[1].closest_point_c);
  EXPECT_EQ(lidar_fits[0].covariance_c, lidar_fits[1].covariance_c);
}

TEST(DepthSensorTest, OcclusionAndMinPointsDecideWhatACameraObserves) {
  DepthCameraModel model;
  model.width_px = 80;
  model.height_px = 60;
  model.pixel_stride = 2;
  model.horizontal_fov_deg = 90.0;  // f = 40 pixels
  const DepthSensor sensor = DepthSensor::PinholeDepthCamera(model);
  // Camera at the origin looking along +z. A wall at 4 m filling the view, a small square at 2 m in front
  // of it and a square behind the wall that no ray reaches.
  const std::vector<PlanarPatch> patches_c = {FrontoParallel(4.0, 10.0), FrontoParallel(2.0, 0.2),
                                              FrontoParallel(6.0, 1.0)};
  const CameraPlaneFits fits = ObservePlanes(sensor, SE3Pose(), patches_c, PlaneFitOptions{}, Zero);
  // The small square spans |x|, |y| ≤ 0.2 at depth 2, pixels with |u − 40| ≤ 4 and |v − 30| ≤ 4; the
  // sampled centres 36.5, 38.5, 40.5, 42.5 in each direction: 16 rays, under the 30 needed.
  ASSERT_EQ(fits.hits_per_patch.size(), 3u);
  EXPECT_EQ(fits.hits_per_patch[1], 16);
  EXPECT_EQ(fits.hits_per_patch[0], 40 * 30 - 16);
  EXPECT_EQ(fits.hits_per_patch[2], 0);
  ASSERT_EQ(fits.planes.size(), 1u);
  EXPECT_EQ(fits.planes[0].patch, 0);
  EXPECT_TRUE(fits.planes[0].closest_point_c.isApprox(Eigen::Vector3d(0, 0, 4), 1e-12));

  PlaneFitOptions fewer;
  fewer.min_points = 16;
  const CameraPlaneFits both = ObservePlanes(sensor, SE3Pose(), patches_c, fewer, Zero);
  ASSERT_EQ(both.planes.size(), 2u);
  EXPECT_EQ(both.planes[1].patch, 1);
  EXPECT_EQ(both.planes[1].num_points, 16);
  EXPECT_TRUE(both.planes[1].closest_point_c.isApprox(Eigen::Vector3d(0, 0, 2), 1e-12));
}

TEST(DepthSensorTest, FitIsExactOnNoiselessPoints) {
  const Eigen::Vector3d n = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
  const double d = 2.5;
  const Eigen::Vector3d a = n.unitOrthogonal();
  const Eigen::Vector3d b = n.cross(a);
  Gaussian gaussian(7);
  std::vector<RayPoint> points;
  for (int i = 0; i < 50; ++i) {
    RayPoint point;
    point.p_c = d * n + gaussian() * a + gaussian() * b;
    point.u_c = point.p_c.normalized();
    point.sigma_m = 0.01 * (1.0 + i % 5);  // uneven weights
    points.push_back(point);
  }
  FittedPlane fit;
  ASSERT_TRUE(FitPlane(points, PlaneFitOptions{}, &fit));
  EXPECT_EQ(fit.num_points, 50);
  EXPECT_TRUE(fit.closest_point_c.isApprox(d * n, 1e-12));
  EXPECT_NEAR(std::abs(fit.normal_c.dot(n)), 1.0, 1e-12);
  EXPECT_TRUE(fit.covariance_c.isApprox(fit.covariance_c.transpose(), 1e-12));
  EXPECT_GT(fit.covariance_c.ldlt().vectorD().minCoeff(), 0.0);
}

TEST(DepthSensorTest, FitRefusesPointsWithoutAPlane) {
  std::vector<RayPoint> points(2);
  FittedPlane fit;
  EXPECT_FALSE(FitPlane(points, PlaneFitOptions{}, &fit));
  points.clear();
  for (int i = 0; i < 10; ++i) {  // on one line
    RayPoint point;
    point.p_c = Eigen::Vector3d(0.1 * i, 0.0, 2.0);
    point.sigma_m = 0.01;
    points.push_back(point);
  }
  EXPECT_FALSE(FitPlane(points, PlaneFitOptions{}, &fit));
  EXPECT_EQ(fit.patch, -1);  // left alone
  EXPECT_EQ(fit.num_points, 0);
}

// Points on a shallow arc in the plane z = 3, as one lidar ring leaves across a wall: they fix the plane,
// but their spread across the arc, y = 0.02·x² for |x| ≤ 1 (standard deviation 0.02·√(1/5 − 1/9) ≈
// 0.006 m), is under one deviation along the normal (0.01 m), short of the five the default fit asks.
// Fifty times deeper (0.3 m) it passes.
TEST(DepthSensorTest, FitRefusesPointsTooCloseToALine) {
  std::vector<RayPoint> points;
  for (int i = -20; i <= 20; ++i) {
    const double x = 0.05 * i;
    RayPoint point;
    point.p_c = Eigen::Vector3d(x, 0.02 * x * x, 3.0);  // sagitta 0.02 m over ±1 m
    point.u_c = point.p_c.normalized();
    point.sigma_m = 0.01;
    points.push_back(point);
  }
  FittedPlane fit;
  EXPECT_FALSE(FitPlane(points, PlaneFitOptions{}, &fit));
  PlaneFitOptions any_spread;
  any_spread.min_spread_sigmas = 0.0;
  ASSERT_TRUE(FitPlane(points, any_spread, &fit));
  EXPECT_TRUE(fit.closest_point_c.isApprox(Eigen::Vector3d(0, 0, 3), 1e-12));
  for (RayPoint& point : points) {
    point.p_c.y() *= 50.0;
    point.u_c = point.p_c.normalized();
  }
  EXPECT_TRUE(FitPlane(points, PlaneFitOptions{}, &fit));
}

struct CovarianceCase {
  std::string name;
  bool lidar;
  PlanarPatch patch_c;
};

// The noiseless hits of the sensor's rays on the patches, each with its deviation along the ray.
std::vector<RayPoint> NoiselessHits(const DepthSensor& sensor, const std::vector<PlanarPatch>& patches_c) {
  std::vector<RayPoint> points;
  for (const Eigen::Vector3d& u_c : sensor.rays_c()) {
    const RayHit hit = NearestHit(u_c, patches_c);
    if (hit.patch >= 0 && sensor.InRange(u_c, hit.t)) {
      points.push_back(RayPoint{hit.t * u_c, u_c, sensor.RaySigma(u_c, hit.t)});
    }
  }
  return points;
}

// The sample covariance of the fitted closest-point vector over many noisy copies of one sensor's hits on
// one patch (each point moved along its ray by its deviation times a standard normal draw, as the
// sensors do) against the covariance propagated from the noiseless hits. Whitened by the propagated one,
// the sample covariance of N draws from the propagated distribution has diagonal entries of standard
// deviation √(2/N) about 1 and off-diagonal ones of √(1/N) about 0: 0.032 and 0.022 for N = 2000. The
// bounds are five of those, which a correct propagation passes with certainty for all practical purposes
// (its own first-order error is far smaller at these noise levels and patch sizes), while a variance off
// by a quarter in any direction fails.
TEST(DepthSensorTest, PropagatedCovarianceMatchesTheSampleCovariance) {
  constexpr int kDraws = 2000;
  const double grazing = 75.0 * kPi / 180.0;  // the normal's angle to the optical axis
  const Eigen::Vector3d grazing_n(std::sin(grazing), 0.0, -std::cos(grazing));
  const std::vector<CovarianceCase> cases = {
      {"short range", false, FrontoParallel(1.0, 0.5)},
      {"long range", false, FrontoParallel(4.0, 1.5)},
      {"grazing angle", false,
       Square(Eigen::Vector3d(0, 0, 2), grazing_n.cross(Eigen::Vector3d::UnitY()), Eigen::Vector3d::UnitY(), 1.0)},
      {"lidar, oblique", true,
       Square(Eigen::Vector3d(0.5, 0, 3), Eigen::Vector3d(1, 0, 1).normalized(), Eigen::Vector3d::UnitY(), 1.0)},
  };
  // Coarse sensors keep the draws cheap: some 50 to 200 points on each patch.
  DepthCameraModel camera;
  camera.width_px = 160;
  camera.height_px = 120;
  camera.pixel_stride = 8;
  LidarModel lidar;
  lidar.horizontal_step_deg = 2.0;
  for (const CovarianceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DepthSensor sensor = c.lidar ? DepthSensor::SpinningLidar(lidar) : DepthSensor::PinholeDepthCamera(camera);
    const std::vector<RayPoint> truth = NoiselessHits(sensor, {c.patch_c});
    ASSERT_GT(truth.size(), 40u);
    FittedPlane true_fit;
    ASSERT_TRUE(FitPlane(truth, PlaneFitOptions{}, &true_fit));
    Gaussian gaussian(20261222);
    std::vector<RayPoint> noisy = truth;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Matrix3d sum_sq = Eigen::Matrix3d::Zero();
    for (int draw = 0; draw < kDraws; ++draw) {
      for (std::size_t i = 0; i < truth.size(); ++i) {
        noisy[i].p_c = truth[i].p_c + truth[i].sigma_m * gaussian() * truth[i].u_c;
      }
      FittedPlane fit;
      ASSERT_TRUE(FitPlane(noisy, PlaneFitOptions{}, &fit));
      const Eigen::Vector3d e = fit.closest_point_c - true_fit.closest_point_c;
      sum += e;
      sum_sq += e * e.transpose();
    }
    const Eigen::Vector3d mean = sum / kDraws;
    const Eigen::Matrix3d sample = (sum_sq - kDraws * mean * mean.transpose()) / (kDraws - 1);
    const Eigen::Matrix3d L = true_fit.covariance_c.llt().matrixL();
    const Eigen::Matrix3d whitened =
        L.triangularView<Eigen::Lower>().solve(L.triangularView<Eigen::Lower>().solve(sample).transpose());
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const double bound = 5.0 * std::sqrt((i == j ? 2.0 : 1.0) / kDraws);
        EXPECT_NEAR(whitened(i, j), i == j ? 1.0 : 0.0, bound) << "entry " << i << ", " << j;
      }
    }
  }
}

}  // namespace
