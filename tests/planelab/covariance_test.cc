// Marginal covariances at a solution and the NEES built on them: the fast path's Schur-structured covariances
// against ceres::Covariance on the same problem (the library's graph, and Ceres problems of the Hesse and
// quaternion forms), their refusals, and a Monte Carlo on a tiny scene whose NEES averages and variance
// factor land in their χ² bands.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <array>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "planarkit/ceres_driver.h"
#include "planarkit/lab/evaluation/chi_squared.h"
#include "planarkit/lab/evaluation/consistency.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/methods/plane_forms.h"
#include "planarkit/lab/methods/whitened_cost.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit::lab {
namespace {

// A small room: the first pose fixed at the origin, three more turned and moved, five planes of different
// normals (the floor and the ceiling among them, where the Hesse form's sphere chart is most delicate), every
// plane seen by every camera, measurements with 1 cm of noise. Every third measurement carries a square-root
// information of its own, so that the weighting enters both paths.
struct SmallRoom {
  SceneEstimate truth;
  PlaneBAProblem problem;
};

double Uniform(std::mt19937& engine) { return static_cast<double>(engine()) / 4294967296.0 - 0.5; }

SmallRoom MakeSmallRoom() {
  SmallRoom room;
  const Eigen::Vector3d axes[] = {{0.0, 1.0, 0.0}, {0.3, 1.0, 0.1}, {-0.2, 1.0, 0.3}, {0.1, 0.9, -0.4}};
  const double angles[] = {0.0, 0.3, -0.25, 0.45};
  const Eigen::Vector3d translations[] = {{0, 0, 0}, {0.4, -0.1, 0.2}, {-0.3, 0.2, 0.5}, {0.2, 0.3, -0.4}};
  for (int j = 0; j < 4; ++j) {
    room.truth.poses.push_back(
        SE3Pose(Eigen::Quaterniond(Eigen::AngleAxisd(angles[j], axes[j].normalized())), translations[j]));
  }
  room.truth.planes = {{0, 0, -1.5}, {0, 0, 1.1}, {3.0, 0, 0}, {0, -2.0, 0}, {1.2, 1.5, 0.4}};
  std::mt19937 engine(7);
  room.problem.num_poses = 4;
  room.problem.num_planes = 5;
  room.problem.fixed_pose = 0;
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 5; ++k) {
      const Eigen::Vector3d v = room.truth.planes[k];
      const Eigen::Vector4d pi_c =
          room.truth.poses[j].TransformPlane({v.x() / v.norm(), v.y() / v.norm(), v.z() / v.norm(), -v.norm()});
      PlaneMeasurement m;
      m.camera = j;
      m.plane = k;
      m.m_c = -pi_c[3] * pi_c.head<3>() + 0.02 * Eigen::Vector3d(Uniform(engine), Uniform(engine), Uniform(engine));
      if ((j * 5 + k) % 3 == 0) {
        m.whitened = true;
        // Of the order of the identity the others weigh with, so that the weighting does not dominate the
        // conditioning of JᵀJ (whose inverse the fast path forms, where Ceres factors J itself).
        m.sqrt_information << 1.0 + 0.4 * Uniform(engine), 0.2 * Uniform(engine), 0.2 * Uniform(engine), 0,
            0.7 + 0.4 * Uniform(engine), 0.2 * Uniform(engine), 0, 0, 1.3 + 0.4 * Uniform(engine);
      }
      room.problem.measurements.push_back(m);
    }
  }
  return room;
}

// The room solved on the fast path in a form, from the truth (the measurements' noise moves it).
SceneEstimate Solved(PlaneParametrisation form, const SmallRoom& room) {
  SolveOptions options;
  options.max_iterations = 50;
  return MakeSolver("auto", form)->Solve(room.problem, room.truth, options).estimate;
}

double RelativeDifference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return (a - b).norm() / b.norm(); }

// The room as a Ceres problem of the form, blocks and costs as planelab's Ceres solvers build them.
struct CeresRoom {
  std::vector<std::array<double, 7>> poses;
  std::vector<std::vector<double>> planes;
  SE3LeftManifold pose_manifold;
  std::unique_ptr<ceres::Manifold> plane_manifold;
  ceres::Problem problem{CeresProblemOptions()};
};

void BuildCeresRoom(PlaneParametrisation form, const SmallRoom& room, const SceneEstimate& at, CeresRoom& ceres_room) {
  ceres_room.plane_manifold = MakePlaneManifold(form);
  for (const SE3Pose& pose : at.poses) {
    std::array<double, 7> block;
    pose.ToBlock(block.data());
    ceres_room.poses.push_back(block);
  }
  for (const Eigen::Vector3d& v : at.planes)
    ceres_room.planes.push_back(PlaneBlockFromClosestPoint(form, v, SE3Pose()));
  for (auto& pose : ceres_room.poses) ceres_room.problem.AddParameterBlock(pose.data(), 7, &ceres_room.pose_manifold);
  ceres_room.problem.SetParameterBlockConstant(ceres_room.poses[0].data());
  for (auto& plane : ceres_room.planes) {
    ceres_room.problem.AddParameterBlock(
        plane.data(), static_cast<int>(plane.size()),
        form == PlaneParametrisation::kClosestPoint ? nullptr : ceres_room.plane_manifold.get());
  }
  for (const PlaneMeasurement& m : room.problem.measurements) {
    ceres::CostFunction* cost = nullptr;
    if (form == PlaneParametrisation::kHesse) {
      cost = CreateHessePlaneCost(m.m_c);
    } else if (form == PlaneParametrisation::kQuaternion) {
      cost = CreateQuaternionPlaneCost(m.m_c);
    } else {
      EdgeSE3ProjectPlane edge;
      edge.setMeasurement(m.m_c);
      cost = edge.createCostFunction();
    }
    if (m.whitened) cost = CreateWhitenedCost(cost, m.sqrt_information);
    ceres_room.problem.AddResidualBlock(cost, nullptr, ceres_room.planes[m.plane].data(),
                                        ceres_room.poses[m.camera].data());
  }
}

class FastCovarianceTest : public testing::TestWithParam<PlaneParametrisation> {};

// Both paths invert the same Gauss–Newton matrix in the same tangent coordinates: the fast path by its
// reduced plane system and back-substitution, Ceres by a sparse QR of the Jacobian.
TEST_P(FastCovarianceTest, AgreesWithCeresCovariance) {
  const PlaneParametrisation form = GetParam();
  const SmallRoom room = MakeSmallRoom();
  const SceneEstimate solution = Solved(form, room);

  SchurPlaneSolver solver;
  PosePlaneCovariances fast;
  std::string error;
  ASSERT_TRUE(solver.MarginalCovariances(FastPosePlaneProblem(form, room.problem, solution), &fast, &error)) << error;
  ASSERT_EQ(fast.free_poses, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(fast.free_planes, (std::vector<int>{0, 1, 2, 3, 4}));

  CeresRoom ceres_room;
  BuildCeresRoom(form, room, solution, ceres_room);
  std::vector<const double*> blocks;
  for (int j = 1; j < 4; ++j) blocks.push_back(ceres_room.poses[j].data());
  for (const auto& plane : ceres_room.planes) blocks.push_back(plane.data());
  std::vector<Eigen::MatrixXd> reference;
  ASSERT_TRUE(TangentCovarianceBlocks(&ceres_room.problem, blocks, &reference, &error)) << error;

  for (int i = 0; i < 3; ++i) EXPECT_LT(RelativeDifference(fast.poses[i], reference[i]), 1e-9) << "pose " << i + 1;
  for (int k = 0; k < 5; ++k) EXPECT_LT(RelativeDifference(fast.planes[k], reference[3 + k]), 1e-9) << "plane " << k;
}

INSTANTIATE_TEST_SUITE_P(Forms, FastCovarianceTest,
                         testing::Values(PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse,
                                         PlaneParametrisation::kQuaternion),
                         [](const testing::TestParamInfo<PlaneParametrisation>& info) {
                           return PlaneParametrisationKey(info.param);
                         });

// The library's graph, with its edges' information matrices, gives what the fast path gives.
TEST(GraphCovariance, AgreesWithTheFastPath) {
  const SmallRoom room = MakeSmallRoom();
  const SceneEstimate solution = Solved(PlaneParametrisation::kClosestPoint, room);
  PlaneBAGraph graph;
  for (int j = 0; j < 4; ++j) {
    auto pose = std::make_unique<VertexSE3Pose>();
    pose->setId(j);
    pose->setFixed(j == 0);
    pose->setEstimate(solution.poses[j]);
    ASSERT_TRUE(graph.addVertex(std::move(pose)));
  }
  for (int k = 0; k < 5; ++k) {
    auto plane = std::make_unique<VertexSBAPlaneomg>();
    plane->setId(10 + k);
    plane->setEstimate(solution.planes[k]);
    ASSERT_TRUE(graph.addVertex(std::move(plane)));
  }
  for (const PlaneMeasurement& m : room.problem.measurements) {
    auto edge = std::make_unique<EdgeSE3ProjectPlane>();
    edge->setVertices(10 + m.plane, m.camera);
    edge->setMeasurement(m.m_c);
    if (m.whitened) {
      ASSERT_TRUE(edge->setInformation(m.sqrt_information.transpose() * m.sqrt_information));
    }
    ASSERT_TRUE(graph.addEdge(std::move(edge)));
  }
  GraphCovariances from_graph;
  std::string error;
  ASSERT_TRUE(graph.marginalCovariances(&from_graph, &error)) << error;
  ASSERT_EQ(from_graph.pose_ids, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(from_graph.plane_ids, (std::vector<int>{10, 11, 12, 13, 14}));

  SchurPlaneSolver solver;
  PosePlaneCovariances fast;
  ASSERT_TRUE(solver.MarginalCovariances(
      FastPosePlaneProblem(PlaneParametrisation::kClosestPoint, room.problem, solution), &fast, &error));
  for (int i = 0; i < 3; ++i) EXPECT_LT(RelativeDifference(fast.poses[i], from_graph.poses[i]), 1e-9) << i;
  for (int k = 0; k < 5; ++k) EXPECT_LT(RelativeDifference(fast.planes[k], from_graph.planes[k]), 1e-9) << k;
}

// A camera that sees one plane is not located by it: both paths refuse, and the fast one names the pose.
TEST(FastCovariance, AnUndeterminedPoseIsRefusedByName) {
  PosePlaneProblem problem;
  problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero(), true);
  problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0, 0));
  problem.AddPlane(Eigen::Vector3d(2, 0, 0));
  problem.AddPlane(Eigen::Vector3d(0, 2, 0));
  problem.AddPlane(Eigen::Vector3d(0, 0, 2));
  for (int k = 0; k < 3; ++k) problem.AddObservation(0, k, problem.planes[static_cast<std::size_t>(k)].v_w);
  problem.AddObservation(1, 0, Eigen::Vector3d(2.1, 0, 0));
  SchurPlaneSolver solver;
  PosePlaneCovariances covariances;
  std::string error;
  EXPECT_FALSE(solver.MarginalCovariances(problem, &covariances, &error));
  EXPECT_NE(error.find("pose 1"), std::string::npos) << error;
  EXPECT_TRUE(covariances.poses.empty());
}

// More free planes than the dense inverse is for: refused before anything is inverted.
TEST(FastCovariance, TooManyPlanesAreRefused) {
  PosePlaneProblem problem;
  problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero(), true);
  for (int k = 0; k <= kMaxCovariancePlanes; ++k) {
    const Eigen::Vector3d v(2.0 + 0.001 * k, 0.5, 0.0);
    problem.AddPlane(v);
    problem.AddObservation(0, k, v);
  }
  SchurPlaneSolver solver;
  PosePlaneCovariances covariances;
  std::string error;
  EXPECT_FALSE(solver.MarginalCovariances(problem, &covariances, &error));
  EXPECT_NE(error.find("more than the limit of " + std::to_string(kMaxCovariancePlanes)), std::string::npos) << error;
}

// The NEES of a few hundred trials of a tiny scene. For a consistent estimator each block's average over K
// trials is χ²(K·d)/K; the test asks for the 99.9% band (a consistent estimator leaves it once in a thousand
// runs), and the first-order covariance is exact to O(σ²/d²) ≈ 1e-5 here (1 cm on planes metres away), far
// inside the band's half-width of about 3.3·√(2/(K·d)).
TEST(NeesMonteCarlo, AveragesLandInTheirBands) {
  ExperimentConfig config;
  config.cameras = 5;
  config.planes = 5;
  config.visibility = Visibility::kAll;
  config.noise = {0.02, 0.01, 0.02, 0.01};
  config.trials = 300;
  config.threads = 2;
  config.covariance = true;
  config.plane_params = {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse,
                         PlaneParametrisation::kQuaternion};
  const Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  // Every one of the 300 trials, whatever its termination: the bands below are for 300.
  const Aggregate aggregate =
      AggregateTrials(RunTrials(prepared.value(), MakeMethods(config), config), TrialSelection::kAll);
  auto band = [&](int dof) {
    return std::make_pair(ChiSquaredQuantile(0.0005, 300.0 * dof) / 300.0,
                          ChiSquaredQuantile(0.9995, 300.0 * dof) / 300.0);
  };
  for (const char* key : {"cp", "hesse", "quat"}) {
    SCOPED_TRACE(key);
    const MethodAggregate& method = aggregate.methods.at(key);
    ASSERT_TRUE(method.nees.has_value());
    EXPECT_EQ(method.nees->pose.trials, 300);
    EXPECT_EQ(method.nees->pose.block_means.size(), 4u);
    EXPECT_EQ(method.nees->plane.block_means.size(), 5u);
    for (const double mean : method.nees->pose.block_means) {
      EXPECT_GT(mean, band(6).first);
      EXPECT_LT(mean, band(6).second);
    }
    for (const double mean : method.nees->plane.block_means) {
      EXPECT_GT(mean, band(3).first);
      EXPECT_LT(mean, band(3).second);
    }
    ASSERT_TRUE(method.nees->joint.has_value());
    EXPECT_EQ(method.nees->joint->dof, 6 * 4 + 3 * 5);
    EXPECT_GT(method.nees->joint->mean, band(39).first);
    EXPECT_LT(method.nees->joint->mean, band(39).second);
  }
}

// The pooled mean's band at its two known extremes. Blocks that are uncorrelated make the pooled mean of
// B blocks an average of K·B independent χ²(d) values: v = 2d/B and the band [χ²₀.₀₂₅(KBd), χ²₀.₉₇₅(KBd)]/(KB).
// Blocks that are copies of one another (C = [A A; A A]) make it one block's average: DC = [I I; I I],
// tr((DC)²) = 4d, v = 2d and the band one block's, NeesBand(K, d).
TEST(PooledNeesBand, MatchesTheIndependentAndTheCopiedBlocks) {
  const int trials = 50;
  Eigen::Matrix3d a;
  a << 2.0, 0.3, -0.1, 0.3, 1.0, 0.2, -0.1, 0.2, 0.5;
  Eigen::MatrixXd independent = Eigen::MatrixXd::Zero(9, 9);
  for (int b = 0; b < 3; ++b) independent.block<3, 3>(3 * b, 3 * b) = (b + 1.0) * a;
  EXPECT_NEAR(PooledNeesVariance(independent, 0, 3, 3), 2.0 * 3 / 3, 1e-12);
  const auto pooled = PooledNeesBand(trials, 3, 2.0 * 3 / 3);
  EXPECT_NEAR(pooled.first, ChiSquaredQuantile(0.025, trials * 3.0 * 3) / (trials * 3.0), 1e-12);
  EXPECT_NEAR(pooled.second, ChiSquaredQuantile(0.975, trials * 3.0 * 3) / (trials * 3.0), 1e-12);

  Eigen::MatrixXd copied(6, 6);
  copied << a, a, a, a;
  EXPECT_NEAR(PooledNeesVariance(copied, 0, 2, 3), 2.0 * 3, 1e-12);
  const auto one_block = NeesBand(trials, 3);
  const auto same = PooledNeesBand(trials, 3, 2.0 * 3);
  EXPECT_NEAR(same.first, one_block.first, 1e-12);
  EXPECT_NEAR(same.second, one_block.second, 1e-12);
}

// The bands of an aggregate over K = 4 trials against printed χ² quantiles (to the tables' three decimals):
// χ²(12) 4.404 and 23.337, χ²(24) 12.401 and 39.364, χ²(48) 30.755 and 69.023. One pose (d = 6) and two
// planes (d = 3) a trial: one block's band is [χ²₀.₀₂₅(K·d), χ²₀.₉₇₅(K·d)]/K, the joint's (d = 12) too;
// the pooled band of the two planes, uncorrelated (v = 2d/B = 3), is s·χ²(ν) with s = v/(2dK) = 1/8 and
// ν = 2d²K/v = 24, the average of K·B·d = 24 χ² degrees over K·B = 8; the single pose's pooled band is its
// block band. A band of one trial, or of the sum rather than the average, is far off every one.
TEST(NeesBands, AreTheTablesQuantilesOfTheAverageOverTheTrials) {
  std::vector<TrialNees> draws(4);
  for (std::size_t k = 0; k < draws.size(); ++k) {
    draws[k].poses = {5.0 + static_cast<double>(k)};
    draws[k].planes = {2.0, 4.0 - static_cast<double>(k)};
    draws[k].joint = 11.0 + static_cast<double>(k);
  }
  std::vector<const TrialNees*> trials;
  for (const TrialNees& draw : draws) trials.push_back(&draw);
  std::optional<NeesAggregate> nees = AggregateNees(trials);
  ASSERT_TRUE(nees.has_value());
  NeesBandVariances variances;
  variances.poses = 1;
  variances.planes = 2;
  variances.pose = 2.0 * 6;
  variances.plane = 2.0 * 3 / 2;
  ApplyPooledNeesBands(variances, *nees);
  ASSERT_TRUE(nees->joint.has_value());
  constexpr double kTable = 6e-4;  // half the tables' last digit
  struct Band {
    const char* name;
    double low, high;           // as computed
    double table_low, table_high, divisor;  // the table's quantiles and what they are divided by
  };
  const Band bands[] = {
      {"pose block", nees->pose.block_band_low, nees->pose.block_band_high, 12.401, 39.364, 4},
      {"pose pooled", nees->pose.band_low, nees->pose.band_high, 12.401, 39.364, 4},
      {"plane block", nees->plane.block_band_low, nees->plane.block_band_high, 4.404, 23.337, 4},
      {"plane pooled", nees->plane.band_low, nees->plane.band_high, 12.401, 39.364, 8},
      {"joint", nees->joint->band_low, nees->joint->band_high, 30.755, 69.023, 4},
  };
  for (const Band& band : bands) {
    SCOPED_TRACE(band.name);
    EXPECT_NEAR(band.low * band.divisor, band.table_low, kTable);
    EXPECT_NEAR(band.high * band.divisor, band.table_high, kTable);
  }
  EXPECT_EQ(nees->joint->dof, 12);
  EXPECT_DOUBLE_EQ(nees->plane.mean, (2.0 + (4.0 + 3.0 + 2.0 + 1.0) / 4) / 2);
}

// v = 2·tr((DC)²)/B² is the variance of one draw's block average eᵀDe/B for e ~ N(0, C) with correlated
// blocks: sampled 40000 times, the sample variance agrees to its own standard error (about 1.5% here, the
// test allows 5%). The layout of NeesBandVariancesOf: the poses' 6-row blocks, then the planes' 3-row ones.
TEST(PooledNeesBand, VarianceIsThatOfTheSampledBlockAverage) {
  std::mt19937_64 engine(11);
  std::normal_distribution<double> normal;
  const int poses = 2;
  const int planes = 3;
  const int n = 6 * poses + 3 * planes;
  Eigen::MatrixXd root(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) root(i, j) = normal(engine);
  }
  const Eigen::MatrixXd covariance = root * root.transpose() + 0.5 * Eigen::MatrixXd::Identity(n, n);
  const NeesBandVariances variances = NeesBandVariancesOf(covariance, poses, planes);
  ASSERT_TRUE(variances.pose && variances.plane);
  const Eigen::LLT<Eigen::MatrixXd> factor(covariance);
  const int draws = 40000;
  double pose_sum = 0.0, pose_squares = 0.0, plane_sum = 0.0, plane_squares = 0.0;
  for (int t = 0; t < draws; ++t) {
    Eigen::VectorXd z(n);
    for (int i = 0; i < n; ++i) z[i] = normal(engine);
    const Eigen::VectorXd e = factor.matrixL() * z;
    auto block_average = [&](int first, int blocks, int dof) {
      double sum = 0.0;
      for (int b = 0; b < blocks; ++b) {
        const int row = first + b * dof;
        const Eigen::VectorXd eb = e.segment(row, dof);
        sum += eb.dot(covariance.block(row, row, dof, dof).ldlt().solve(eb));
      }
      return sum / blocks;
    };
    const double pose = block_average(0, poses, 6);
    const double plane = block_average(6 * poses, planes, 3);
    pose_sum += pose;
    pose_squares += pose * pose;
    plane_sum += plane;
    plane_squares += plane * plane;
  }
  const double pose_mean = pose_sum / draws;
  const double plane_mean = plane_sum / draws;
  EXPECT_NEAR(pose_mean, 6.0, 0.1);
  EXPECT_NEAR(plane_mean, 3.0, 0.05);
  EXPECT_NEAR((pose_squares / draws - pose_mean * pose_mean) / *variances.pose, 1.0, 0.05);
  EXPECT_NEAR((plane_squares / draws - plane_mean * plane_mean) / *variances.plane, 1.0, 0.05);
}

// With the identity weighting and σ unknown, s² = 2·cost/(m − n) estimates σ²: (m − n)·s²/σ² is χ²(m − n) to
// first order, so the average of s²/σ² over K trials lies in χ²(K(m − n))/(K(m − n)) (99.9% band).
TEST(NeesMonteCarlo, VarianceFactorEstimatesTheMeasurementVariance) {
  ExperimentConfig config;
  config.cameras = 5;
  config.planes = 5;
  config.visibility = Visibility::kAll;
  config.noise = {0.02, 0.01, 0.02, 0.01};
  const Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const Method method = MakeMethods(config).front();
  const int trials = 200;
  double ratio_mean = 0.0;
  int redundancy = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const TrialProblem drawn = MakeTrialProblem(prepared.value(), config, trial);
    SolveOptions options;
    const SolveResult solved = method.solver->Solve(drawn.problem, drawn.initial, options);
    NeesInputs inputs;
    inputs.problem = &drawn.problem;
    inputs.estimate = &solved.estimate;
    inputs.truth = &prepared.value().truth;
    inputs.scaling = NeesScaling::kVarianceFactor;
    inputs.final_cost = solved.report.final_cost;
    const Expected<TrialNees> nees = TrialNeesOf(inputs);
    ASSERT_TRUE(nees) << nees.error().Text();
    ASSERT_TRUE(nees.value().variance_factor.has_value());
    ratio_mean += *nees.value().variance_factor / (0.01 * 0.01) / trials;
    redundancy = 3 * static_cast<int>(drawn.problem.measurements.size()) - (6 * 4 + 3 * 5);
  }
  const double dof = static_cast<double>(trials) * redundancy;
  EXPECT_GT(ratio_mean, ChiSquaredQuantile(0.0005, dof) / dof);
  EXPECT_LT(ratio_mean, ChiSquaredQuantile(0.9995, dof) / dof);
}

// The anchored form has no covariance on the fast path, and zero measurement noise no NEES: each an error,
// not a number.
TEST(TrialNees, WithoutACovarianceIsAnError) {
  const SmallRoom room = MakeSmallRoom();
  NeesInputs inputs;
  inputs.problem = &room.problem;
  inputs.estimate = &room.truth;
  inputs.truth = &room.truth;
  inputs.form = PlaneParametrisation::kAnchored;
  EXPECT_FALSE(TrialNeesOf(inputs));
  inputs.form = PlaneParametrisation::kClosestPoint;
  inputs.scaling = NeesScaling::kMeasurementVariance;
  inputs.measurement_sigma_m = 0.0;
  EXPECT_FALSE(TrialNeesOf(inputs));
  inputs.scaling = NeesScaling::kWeighted;
  const Expected<TrialNees> at_truth = TrialNeesOf(inputs);
  ASSERT_TRUE(at_truth);
  EXPECT_EQ(at_truth.value().joint,
            0.0);  // the estimate at the truth has no error
}

}  // namespace
}  // namespace planarkit::lab
