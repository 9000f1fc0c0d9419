// The first-order error of the point-to-plane adjustment: the figures of a covariance against the bound's
// own, the bias on a plane seen by one fixed camera against its closed form, and against a Monte Carlo of
// the weighted plane fit that the point-to-plane cost reduces to there.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "planarkit/cramer_rao.h"
#include "planarkit/point_plane_bias.h"

namespace planarkit {
namespace {

// Three cameras about the origin, each seeing four planes with isotropic closest-point noise.
CramerRaoProblem SmallPlaneScene() {
  CramerRaoProblem problem;
  for (int j = 0; j < 3; ++j) {
    const Eigen::Quaterniond q_wc(Eigen::AngleAxisd(0.3 * j, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()));
    problem.poses.push_back(SE3Pose::FromCameraToWorld(q_wc, Eigen::Vector3d(0.4 * j, -0.2 * j, 0.1)));
  }
  problem.planes_w = {Eigen::Vector3d(3.0, 0.2, 0.1), Eigen::Vector3d(0.1, -2.5, 0.3),
                      Eigen::Vector3d(-0.2, 0.3, 4.0), Eigen::Vector3d(1.5, 1.5, -1.0)};
  problem.plane_points_w = {Eigen::Vector3d(3.0, 1.0, 0.5), Eigen::Vector3d(0.5, -2.5, 1.0),
                            Eigen::Vector3d(1.0, 0.0, 4.0), Eigen::Vector3d(1.0, 1.0, -1.0)};
  for (int j = 0; j < 3; ++j) {
    for (int k = 0; k < 4; ++k) {
      CramerRaoObservation observation;
      observation.camera = j;
      observation.plane = k;
      observation.information = (100.0 + 10.0 * j + k) * Eigen::Matrix3d::Identity();
      problem.observations.push_back(observation);
    }
  }
  return problem;
}

TEST(PredictFigureRms, OfTheInverseInformationIsTheBound) {
  for (const int fixed_pose : {0, 1}) {
    CramerRaoProblem problem = SmallPlaneScene();
    problem.fixed_pose = fixed_pose;
    CramerRaoBound bound;
    ASSERT_TRUE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound));
    ASSERT_TRUE(bound.identifiable);
    const Eigen::MatrixXd information = DenseFisherInformation(problem);
    const PredictedFigureRms rms = PredictFigureRms(problem, information.inverse());
    const double tolerance = 1e-9;
    EXPECT_NEAR(rms.plane_normal_deg, bound.rms.plane_normal_deg, tolerance * bound.rms.plane_normal_deg);
    EXPECT_NEAR(rms.plane_distance_m, bound.rms.plane_distance_m, tolerance * bound.rms.plane_distance_m);
    EXPECT_NEAR(rms.plane_at_patch_m, bound.rms.plane_at_patch_m, tolerance * bound.rms.plane_at_patch_m);
    EXPECT_NEAR(rms.rotation_deg, bound.rms.rotation_deg, tolerance * bound.rms.rotation_deg);
    EXPECT_NEAR(rms.translation_m, bound.rms.translation_m, tolerance * bound.rms.translation_m);
    EXPECT_NEAR(rms.ate_m, bound.rms.ate_m, tolerance * bound.rms.ate_m);
  }
}

// The deviation of a range t along a ray: σ(t) = a + b·t², slope 2·b·t.
struct RangeNoise {
  double a_m = 0.0;
  double b_per_m = 0.0;
  double Sigma(double t) const { return a_m + b_per_m * t * t; }
  double Slope(double t) const { return 2.0 * b_per_m * t; }
};

// One camera at the world origin, fixed, looking along +z at the plane z = d (n = e_z, v = (0, 0, d)); the
// points (X, Y, d) of a grid off the optical axis, X in [x0, x0 + 2], Y in [−1, 1].
constexpr double kDistance = 2.0;

PointBiasProblem OneCameraOnePlane(const RangeNoise& noise, bool measured, int side, double x0) {
  PointBiasProblem problem;
  problem.geometry.poses = {SE3Pose()};
  problem.geometry.planes_w = {Eigen::Vector3d(0.0, 0.0, kDistance)};
  problem.geometry.fixed_pose = 0;
  problem.weights_at_measured_range = measured;
  PointBiasObservation observation;
  for (int a = 0; a < side; ++a) {
    for (int b = 0; b < side; ++b) {
      const Eigen::Vector3d x_c(x0 + 2.0 * a / (side - 1), -1.0 + 2.0 * b / (side - 1), kDistance);
      PointBiasPoint point;
      point.range_m = x_c.norm();
      point.u_c = x_c / point.range_m;
      point.sigma_m = noise.Sigma(point.range_m);
      point.sigma_slope = noise.Slope(point.range_m);
      observation.points.push_back(point);
    }
  }
  problem.observations.push_back(observation);
  return problem;
}

// The closed form of the header's bias for this case, the plane's step δv alone. With x = (X, Y, d),
// |x| = r: c = d/r, a = (X/d, Y/d, −1), b = P·u/d = (X, Y, 0)/(d·r), κ = −2σ'/σ, w = 1/σ². So
//   E[∇] = Σ (X/r², Y/r², 0) + Σ κ·(X/r, Y/r, −d/r),   H = Σ w·a·aᵀ,   β = −H⁻¹·E[∇].
// The grid is symmetric in Y: the Y row of H decouples and E[∇]_Y = 0, leaving the (X, Z) block
//   H_xx = Σ w·X²/d², H_xz = −Σ w·X/d, H_zz = Σ w.
Eigen::Vector3d ClosedFormBias(const PointBiasProblem& problem) {
  double h_xx = 0.0, h_xz = 0.0, h_zz = 0.0, g_x = 0.0, g_z = 0.0;
  for (const PointBiasPoint& point : problem.observations[0].points) {
    const Eigen::Vector3d x = point.range_m * point.u_c;
    const double r = point.range_m;
    const double w = 1.0 / (point.sigma_m * point.sigma_m);
    const double kappa = problem.weights_at_measured_range ? -2.0 * point.sigma_slope / point.sigma_m : 0.0;
    h_xx += w * x.x() * x.x() / (kDistance * kDistance);
    h_xz += -w * x.x() / kDistance;
    h_zz += w;
    g_x += x.x() / (r * r) + kappa * x.x() / r;
    g_z += -kappa * kDistance / r;
  }
  const double det = h_xx * h_zz - h_xz * h_xz;
  return {-(h_zz * g_x - h_xz * g_z) / det, 0.0, -(-h_xz * g_x + h_xx * g_z) / det};
}

struct BiasCase {
  const char* name;
  RangeNoise noise;
  bool measured;
};

const BiasCase kBiasCases[] = {
    {"constant deviation", {0.02, 0.0}, true},
    {"quadratic deviation, oracle weights", {0.01, 0.005}, false},
    {"quadratic deviation, measured weights", {0.01, 0.005}, true},
};

TEST(PredictPointPlaneBias, OnePlaneOneFixedCameraHasTheClosedForm) {
  for (const BiasCase& test : kBiasCases) {
    const PointBiasProblem problem = OneCameraOnePlane(test.noise, test.measured, 7, 0.5);
    PointBiasPrediction prediction;
    std::string error;
    ASSERT_TRUE(PredictPointPlaneBias(problem, &prediction, &error)) << test.name << ": " << error;
    ASSERT_EQ(prediction.bias.size(), 3);
    const Eigen::Vector3d expected = ClosedFormBias(problem);
    EXPECT_LT((prediction.bias - expected).norm(), 1e-12 * expected.norm() + 1e-18) << test.name;
    EXPECT_GT(expected.norm(), 0.0) << test.name;
    // The figures of the bias alone: the distance moves by n·β = β_z, the normal tilts by |P·β|/d.
    EXPECT_NEAR(prediction.bias_rms.plane_distance_m, std::abs(expected.z()), 1e-15) << test.name;
    EXPECT_NEAR(prediction.bias_rms.plane_normal_deg, 180.0 / M_PI * std::abs(expected.x()) / kDistance, 1e-12)
        << test.name;
  }
  // Twice the noise, four times the bias: H scales as 1/σ², the expected gradient not at all.
  const PointBiasProblem once = OneCameraOnePlane({0.01, 0.005}, true, 7, 0.5);
  const PointBiasProblem twice = OneCameraOnePlane({0.02, 0.01}, true, 7, 0.5);
  PointBiasPrediction p1, p2;
  ASSERT_TRUE(PredictPointPlaneBias(once, &p1));
  ASSERT_TRUE(PredictPointPlaneBias(twice, &p2));
  EXPECT_LT((p2.bias - 4.0 * p1.bias).norm(), 1e-12 * p2.bias.norm());
}

TEST(PredictPointPlaneBias, RefusesWhatItCannotPredict) {
  PointBiasProblem problem = OneCameraOnePlane({0.01, 0.0}, true, 3, 0.5);
  PointBiasPrediction prediction;
  std::string error;
  problem.observations[0].points[0].sigma_m = 0.0;
  EXPECT_FALSE(PredictPointPlaneBias(problem, &prediction, &error));
  EXPECT_NE(error.find("observation 0"), std::string::npos) << error;
  problem = OneCameraOnePlane({0.01, 0.0}, true, 3, 0.5);
  problem.observations[0].plane = 1;
  EXPECT_FALSE(PredictPointPlaneBias(problem, &prediction, &error));
  EXPECT_NE(error.find("out of range"), std::string::npos) << error;
  problem = OneCameraOnePlane({0.01, 0.0}, true, 3, 0.5);
  problem.observations[0].points.resize(2);  // two points leave the plane's tilt about their line free
  EXPECT_FALSE(PredictPointPlaneBias(problem, &prediction, &error));
  EXPECT_NE(error.find("singular"), std::string::npos) << error;
}

// The point-to-plane cost with the camera fixed is a weighted plane fit: min Σ w_i·(n·p_i − d)² over unit n
// and d, solved by the weighted centroid and the least eigenvector of the weighted centred scatter. Each
// trial draws every range's noise at its true deviation and weighs the point at the deviation of its
// measured range. The mean error of v = n·d over the trials meets the predicted bias within four of its
// standard errors, and the trials' mean square error meets the predicted figures within 3% (their own
// error from 2000 trials: about 1.6% for a square).
TEST(PredictPointPlaneBias, MeetsAMonteCarloOfTheWeightedPlaneFit) {
  const RangeNoise noise{0.01, 0.005};
  const PointBiasProblem problem = OneCameraOnePlane(noise, true, 20, 0.5);
  PointBiasPrediction prediction;
  ASSERT_TRUE(PredictPointPlaneBias(problem, &prediction));
  const std::vector<PointBiasPoint>& points = problem.observations[0].points;
  const Eigen::Vector3d v_true(0.0, 0.0, kDistance);

  constexpr int kTrials = 2000;
  std::mt19937 generator(7);
  std::normal_distribution<double> standard(0.0, 1.0);
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  Eigen::Matrix3d sum_squares = Eigen::Matrix3d::Zero();
  double distance_squares = 0.0;
  for (int trial = 0; trial < kTrials; ++trial) {
    double weight = 0.0;
    Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> p(points.size());
    std::vector<double> w(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double measured = points[i].range_m + points[i].sigma_m * standard(generator);
      p[i] = measured * points[i].u_c;
      w[i] = 1.0 / std::pow(noise.Sigma(measured), 2);
      weight += w[i];
      weighted += w[i] * p[i];
    }
    const Eigen::Vector3d centroid = weighted / weight;
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < points.size(); ++i) {
      scatter += w[i] * (p[i] - centroid) * (p[i] - centroid).transpose();
    }
    Eigen::Vector3d n = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter).eigenvectors().col(0);
    if (n.z() < 0.0) n = -n;
    const Eigen::Vector3d error = n * n.dot(centroid) - v_true;
    sum += error;
    sum_squares += error * error.transpose();
    distance_squares += std::pow(n.dot(centroid) - kDistance, 2);
  }
  const Eigen::Vector3d mean = sum / kTrials;
  const Eigen::Matrix3d covariance = sum_squares / kTrials - mean * mean.transpose();
  for (int axis = 0; axis < 3; ++axis) {
    const double standard_error = std::sqrt(covariance(axis, axis) / kTrials);
    EXPECT_NEAR(mean[axis], prediction.bias[axis], 4.0 * standard_error) << "axis " << axis;
  }
  // The bias is well resolved: along x and z many standard errors from zero.
  EXPECT_GT(std::abs(prediction.bias.x()), 10.0 * std::sqrt(covariance(0, 0) / kTrials));
  EXPECT_GT(std::abs(prediction.bias.z()), 10.0 * std::sqrt(covariance(2, 2) / kTrials));
  // The distance's mean square error, spread and bias together.
  EXPECT_NEAR(std::sqrt(distance_squares / kTrials), prediction.rms.plane_distance_m,
              0.03 * prediction.rms.plane_distance_m);
}

}  // namespace
}  // namespace planarkit
