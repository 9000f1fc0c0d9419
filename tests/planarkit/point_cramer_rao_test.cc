// The Cramér–Rao bound of the point model: its Fisher information against a sum over the points of central-difference
// Jacobians of the range each ray measures, the bound against that of the planes fitted to the same points (the fit is
// the efficient estimator of each camera's plane, so the two must agree), and a Monte Carlo of the point-to-plane
// adjustment, whose fixed per-point weights 1/σ² reach the bound when the rays meet the planes at normal incidence and
// not below it otherwise.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "planarkit/cramer_rao.h"
#include "planarkit/depth_sensor.h"
#include "planarkit/point_plane_pairs.h"
#include "support/numeric_jacobian.h"

namespace planarkit {
namespace {

SE3Pose PoseAt(double yaw, double pitch, const Eigen::Vector3d& centre_w) {
  const Eigen::Quaterniond q_wc(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()));
  return SE3Pose::FromCameraToWorld(q_wc, centre_w);
}

// The range t at which the ray t·u_c of camera T_cw meets the plane v_w (closest-point vector): the measurement of the
// point model, t = d_c/(n_c·u_c) with n_c = R_cw·n, d_c = d + n_c·t_cw.
double RangeOnPlane(const SE3Pose& T_cw, const Eigen::Vector3d& v_w, const Eigen::Vector3d& u_c) {
  const double d = v_w.norm();
  const Eigen::Vector3d n_c = T_cw.rotationMatrix() * (v_w / d);
  return (d + n_c.dot(T_cw.translation())) / n_c.dot(u_c);
}

// Points of one (camera, plane) pair: a square grid of half-width `half_width_m` on the true plane about `centre_w`,
// each with its ray from the camera centre and a deviation that changes from point to point.
std::vector<RayPoint> GridPoints(const SE3Pose& T_cw, const Eigen::Vector3d& v_w, const Eigen::Vector3d& centre_w,
                                 double half_width_m, double sigma_m) {
  const Eigen::Vector3d n_w = v_w.normalized();
  const Eigen::Vector3d e1 = n_w.unitOrthogonal();
  const Eigen::Vector3d e2 = n_w.cross(e1);
  std::vector<RayPoint> points;
  constexpr int kSide = 5;
  for (int a = 0; a < kSide; ++a) {
    for (int b = 0; b < kSide; ++b) {
      const double s = half_width_m * (2.0 * a / (kSide - 1) - 1.0);
      const double r = half_width_m * (2.0 * b / (kSide - 1) - 1.0);
      const Eigen::Vector3d x_c = T_cw * Eigen::Vector3d(centre_w + s * e1 + r * e2);
      RayPoint point;
      point.u_c = x_c.normalized();
      point.p_c = x_c;
      point.sigma_m = sigma_m * (1.0 + 0.5 * ((a + 2 * b) % 3));
      points.push_back(point);
    }
  }
  return points;
}

// A tiny scene of three cameras and three planes, every camera with a grid on every plane. Centred on the foot of the
// camera's perpendicular (`oblique` false), the rays are within a few degrees of each plane's normal; shifted 2 m along
// the plane (true), they meet it at roughly 40 to 65 degrees, differently for each pair.
struct PointScene {
  std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> poses;
  VecVector3d planes_w;
  std::vector<std::vector<std::vector<RayPoint>>> points;  // [camera][plane]
};

PointScene MakePointScene(bool oblique, double half_width_m, double sigma_m) {
  PointScene scene;
  scene.poses = {PoseAt(0.0, 0.1, {0, 0, 0}), PoseAt(0.3, -0.2, {0.4, 0.2, 0.1}),
                 PoseAt(-0.4, 0.25, {0.6, -0.3, -0.1})};
  scene.planes_w = {{0, 0, -1.5}, {2.5, 0, 0}, Eigen::Vector3d(-1, 2, 0.5).normalized() * 2.0};
  scene.points.resize(scene.poses.size());
  for (std::size_t j = 0; j < scene.poses.size(); ++j) {
    const Eigen::Vector3d c_w = scene.poses[j].Centre();
    for (std::size_t k = 0; k < scene.planes_w.size(); ++k) {
      const Eigen::Vector3d n_w = scene.planes_w[k].normalized();
      const Eigen::Vector3d foot_w = c_w - (n_w.dot(c_w) - scene.planes_w[k].norm()) * n_w;
      const double shift_m = oblique ? 2.0 + 0.3 * static_cast<double>(j + k) : 0.0;
      const Eigen::Vector3d shift_w = shift_m * n_w.unitOrthogonal();
      scene.points[j].push_back(GridPoints(scene.poses[j], scene.planes_w[k], foot_w + shift_w, half_width_m, sigma_m));
    }
  }
  return scene;
}

CramerRaoProblem PointModelProblem(const PointScene& scene) {
  CramerRaoProblem problem;
  problem.poses = scene.poses;
  problem.planes_w = scene.planes_w;
  for (std::size_t j = 0; j < scene.poses.size(); ++j) {
    const Eigen::Matrix3d R_cw = scene.poses[j].rotationMatrix();
    for (std::size_t k = 0; k < scene.planes_w.size(); ++k) {
      CramerRaoPointPair pair;
      pair.camera = static_cast<int>(j);
      pair.plane = static_cast<int>(k);
      pair.moments = PointInformationMoments(scene.points[j][k], R_cw * scene.planes_w[k].normalized());
      problem.point_pairs.push_back(pair);
    }
  }
  return problem;
}

// F = Σ_i (∂t_i/∂θ)ᵀ(∂t_i/∂θ)/σ_i² by central differences of each ray's range, in DenseFisherInformation's parameter
// order (free poses, then planes).
Eigen::MatrixXd NumericPointFisher(const PointScene& scene) {
  const int poses = static_cast<int>(scene.poses.size());
  const int size = 6 * (poses - 1) + 3 * static_cast<int>(scene.planes_w.size());
  Eigen::MatrixXd fisher = Eigen::MatrixXd::Zero(size, size);
  for (int j = 0; j < poses; ++j) {
    for (std::size_t k = 0; k < scene.planes_w.size(); ++k) {
      const SE3Pose& pose = scene.poses[static_cast<std::size_t>(j)];
      const Eigen::Vector3d& v_w = scene.planes_w[k];
      for (const RayPoint& point : scene.points[static_cast<std::size_t>(j)][k]) {
        const auto range = [&](const SE3Pose& T, const Eigen::Vector3d& v) {
          return Eigen::VectorXd::Constant(1, RangeOnPlane(T, v, point.u_c));
        };
        Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(1, size);
        jacobian.middleCols(6 * (poses - 1) + 3 * static_cast<int>(k), 3) =
            test_support::NumericJacobian([&](const Eigen::VectorXd& delta) { return range(pose, v_w + delta); }, 3);
        if (j != 0) {
          jacobian.middleCols(6 * (j - 1), 6) = test_support::NumericJacobian(
              [&](const Eigen::VectorXd& delta) { return range(pose.LeftPlus(Vector6d(delta)), v_w); }, 6);
        }
        fisher += jacobian.transpose() * jacobian / (point.sigma_m * point.sigma_m);
      }
    }
  }
  return fisher;
}

double RelativeDifference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return (a - b).norm() / std::max(b.norm(), 1e-300);
}

TEST(PointCramerRao, InformationIsTheSumOverThePointsOfTheirRangeJacobians) {
  for (const bool oblique : {false, true}) {
    const PointScene scene = MakePointScene(oblique, 0.4, 0.002);
    for (std::size_t j = 0; j < scene.points.size(); ++j) {
      ASSERT_DOUBLE_EQ(RangeOnPlane(scene.poses[j], scene.planes_w[1], scene.points[j][1][7].u_c),
                       scene.points[j][1][7].p_c.norm());  // the grid's points are the rays' hits
    }
    const Eigen::MatrixXd analytic = DenseFisherInformation(PointModelProblem(scene));
    const Eigen::MatrixXd numeric = NumericPointFisher(scene);
    ASSERT_EQ(analytic.rows(), numeric.rows());
    // Central differences of ranges of a few metres at h = 1e-6 are good to ~1e-9 relative.
    EXPECT_LT(RelativeDifference(analytic, numeric), 1e-6) << (oblique ? "oblique" : "near normal");
  }
}

// The bound of the planes each camera fits to the same noise-free points, information the inverse of the fit's
// propagated covariance: the fit weighs each point by 1/(σ²(n·u)²) as the point model does, so to first order it loses
// nothing, and the two bounds must coincide.
CramerRaoProblem FittedPlaneProblem(const PointScene& scene) {
  CramerRaoProblem problem;
  problem.poses = scene.poses;
  problem.planes_w = scene.planes_w;
  PlaneFitOptions options;
  options.min_points = 3;
  options.min_spread_sigmas = 0.0;
  for (std::size_t j = 0; j < scene.poses.size(); ++j) {
    for (std::size_t k = 0; k < scene.planes_w.size(); ++k) {
      FittedPlane fit;
      EXPECT_TRUE(FitPlane(scene.points[j][k], options, &fit));
      CramerRaoObservation observation;
      observation.camera = static_cast<int>(j);
      observation.plane = static_cast<int>(k);
      observation.information = fit.covariance_c.inverse();
      problem.observations.push_back(observation);
    }
  }
  return problem;
}

TEST(PointCramerRao, EqualsTheBoundOfThePlanesFittedToTheSamePoints) {
  for (const bool oblique : {false, true}) {
    const PointScene scene = MakePointScene(oblique, 0.4, 0.002);
    CramerRaoBound points;
    CramerRaoBound fitted;
    ASSERT_TRUE(ComputeCramerRaoBound(PointModelProblem(scene), CramerRaoOptions(), &points));
    ASSERT_TRUE(ComputeCramerRaoBound(FittedPlaneProblem(scene), CramerRaoOptions(), &fitted));
    ASSERT_TRUE(points.identifiable && fitted.identifiable);
    for (std::size_t j = 1; j < scene.poses.size(); ++j) {
      EXPECT_LT(RelativeDifference(points.pose_covariances[j], fitted.pose_covariances[j]), 1e-6) << j;
    }
    for (std::size_t k = 0; k < scene.planes_w.size(); ++k) {
      EXPECT_LT(RelativeDifference(points.plane_covariances[k], fitted.plane_covariances[k]), 1e-6) << k;
    }
    EXPECT_NEAR(points.rms.ate_m / fitted.rms.ate_m, 1.0, 1e-6);
  }
}

TEST(PointCramerRao, MalformedPointPairsAreRefused) {
  const PointScene scene = MakePointScene(false, 0.4, 0.002);
  struct Case {
    const char* what;
    void (*spoil)(CramerRaoPointPair&);
    const char* message;
  };
  const Case cases[] = {
      {"plane out of range", [](CramerRaoPointPair& p) { p.plane = 3; }, "not in the problem"},
      {"camera out of range", [](CramerRaoPointPair& p) { p.camera = -1; }, "not in the problem"},
      {"no weight", [](CramerRaoPointPair& p) { p.moments = PointMoments(); }, "no points of positive weight"},
      {"non-finite", [](CramerRaoPointPair& p) { p.moments.scatter_c(0, 0) = NAN; }, "not finite"},
  };
  for (const Case& c : cases) {
    CramerRaoProblem problem = PointModelProblem(scene);
    c.spoil(problem.point_pairs[4]);
    CramerRaoBound bound;
    std::string error;
    EXPECT_FALSE(ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(DenseFisherInformation(problem).size(), 0) << c.what;
  }
}

TEST(PointCramerRao, NoiselessPointsAreLeftOutOfTheMoments) {
  const PointScene scene = MakePointScene(true, 0.4, 0.002);
  std::vector<RayPoint> points = scene.points[1][2];
  const Eigen::Vector3d n_c = scene.poses[1].rotationMatrix() * scene.planes_w[2].normalized();
  const PointMoments all = PointInformationMoments(points, n_c);
  points.push_back(points.front());
  points.back().sigma_m = 0.0;
  const PointMoments with_noiseless = PointInformationMoments(points, n_c);
  EXPECT_EQ(with_noiseless.num_points, all.num_points);
  EXPECT_DOUBLE_EQ(with_noiseless.weight_sum, all.weight_sum);
}

// Monte Carlo of the point-to-plane adjustment (weights 1/σ² along the ray) started from the truth: the mean over
// trials of Σ_j |c_j,est − c_j|² over the free poses plus Σ_k |v_k,est − v_k|² over the planes, against the bound's Σ_j
// tr Σ_j,υυ + Σ_k tr Σ_k (the centre moves by −R_jᵀ·υ_j, the same length). Returns the ratio and its standard error
// from the trials' spread.
struct MonteCarloRatio {
  double ratio = 0.0;
  double se = 0.0;
};

MonteCarloRatio PaOverBound(const PointScene& scene, int trials) {
  CramerRaoBound bound;
  EXPECT_TRUE(ComputeCramerRaoBound(PointModelProblem(scene), CramerRaoOptions(), &bound));
  double predicted = 0.0;
  for (const Matrix6d& covariance : bound.pose_covariances) predicted += covariance.bottomRightCorner<3, 3>().trace();
  for (const Eigen::Matrix3d& covariance : bound.plane_covariances) predicted += covariance.trace();
  std::mt19937 random(20261222);
  std::normal_distribution<double> normal;
  double sum = 0.0;
  double sum_of_squares = 0.0;
  for (int trial = 0; trial < trials; ++trial) {
    PointPlaneProblem problem;
    for (std::size_t j = 0; j < scene.poses.size(); ++j) problem.AddPose(scene.poses[j], j == 0);
    for (const Eigen::Vector3d& v_w : scene.planes_w) problem.AddPlane(v_w, v_w.norm());
    for (std::size_t j = 0; j < scene.poses.size(); ++j) {
      for (std::size_t k = 0; k < scene.planes_w.size(); ++k) {
        std::vector<RayPoint> noisy = scene.points[j][k];
        for (RayPoint& point : noisy) point.p_c += point.sigma_m * normal(random) * point.u_c;
        problem.AddPair(static_cast<int>(j), static_cast<int>(k), CompactRayPoints(noisy));
      }
    }
    SchurSolverOptions options;
    options.max_iterations = 20;
    const SchurSolveSummary summary = SolvePointPlaneProblem(options, problem);
    EXPECT_TRUE(summary.usable) << summary.message;
    double squared = 0.0;
    for (std::size_t j = 1; j < scene.poses.size(); ++j) {
      squared += (problem.poses[j].T_cw.Centre() - scene.poses[j].Centre()).squaredNorm();
    }
    for (std::size_t k = 0; k < scene.planes_w.size(); ++k) {
      const Eigen::Vector4d& block = problem.planes[k].block;
      squared += (block.head<3>().normalized() * block[3] - scene.planes_w[k]).squaredNorm();
    }
    sum += squared;
    sum_of_squares += squared * squared;
  }
  const double mean = sum / trials;
  const double sd = std::sqrt(std::max(sum_of_squares / trials - mean * mean, 0.0) * trials / (trials - 1));
  return {mean / predicted, sd / std::sqrt(static_cast<double>(trials)) / predicted};
}

TEST(PointCramerRao, PointToPlaneAdjustmentReachesTheBoundAtNormalIncidenceAndStaysAboveIt) {
  // Millimetre noise on metre-sized grids: first-order errors, whose bias is far below the Monte Carlo's spread. 300
  // trials give a standard error of a few per cent; the tolerance is four of them.
  constexpr int kTrials = 300;
  const MonteCarloRatio normal = PaOverBound(MakePointScene(false, 0.5, 0.001), kTrials);
  EXPECT_NEAR(normal.ratio, 1.0, 4.0 * normal.se) << "se " << normal.se;
  const MonteCarloRatio oblique = PaOverBound(MakePointScene(true, 0.5, 0.001), kTrials);
  EXPECT_GT(oblique.ratio, 1.0 - 4.0 * oblique.se) << "se " << oblique.se;
}

}  // namespace
}  // namespace planarkit
