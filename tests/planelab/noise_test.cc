#include "planarkit/lab/noise.h"

#include <gtest/gtest.h>

#include <cmath>

namespace planarkit::lab {
namespace {

SceneEstimate SmallTruth() {
  SceneEstimate truth;
  truth.poses.push_back(CameraPose());
  truth.poses.push_back(CameraPose::FromCameraToWorld(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(0, 1, 0))), {1, 0, -1}));
  truth.poses.push_back(CameraPose::FromCameraToWorld(
      Eigen::Quaterniond(Eigen::AngleAxisd(-1.0, Eigen::Vector3d(1, 1, 0).normalized())), {0, 2, 0}));
  truth.planes = {Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(-3, 0, 0)};
  return truth;
}

TEST(LabNoiseSource, DrawsDependOnSeedAndTrialAlone) {
  NoiseSource a(5, 3);
  NoiseSource b(5, 3);
  NoiseSource other_trial(5, 4);
  NoiseSource other_seed(6, 3);
  bool differs_trial = false;
  bool differs_seed = false;
  for (int i = 0; i < 100; ++i) {
    const double x = a.Normal();
    EXPECT_EQ(x, b.Normal());
    differs_trial |= x != other_trial.Normal();
    differs_seed |= x != other_seed.Normal();
  }
  EXPECT_TRUE(differs_trial);
  EXPECT_TRUE(differs_seed);
}

TEST(LabNoiseSource, NormalDrawsHaveZeroMeanAndUnitVariance) {
  NoiseSource noise(1, 0);
  constexpr int kDraws = 200000;
  double sum = 0.0;
  double sum_of_squares = 0.0;
  int beyond_two_sigma = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double x = noise.Normal();
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum_of_squares += x * x;
    beyond_two_sigma += std::abs(x) > 2.0 ? 1 : 0;
  }
  // Standard errors: mean 1/√n ≈ 0.0022, variance √(2/n) ≈ 0.0032.
  EXPECT_NEAR(sum / kDraws, 0.0, 0.01);
  EXPECT_NEAR(sum_of_squares / kDraws, 1.0, 0.015);
  EXPECT_NEAR(static_cast<double>(beyond_two_sigma) / kDraws, 0.0455, 0.003);

  NoiseSource uniform(2, 0);
  for (int i = 0; i < 1000; ++i) {
    const double u = uniform.Uniform();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(LabPerturbInitialGuess, EachLevelMovesOnlyWhatItNames) {
  const SceneEstimate truth = SmallTruth();
  struct Case {
    const char* what;
    NoiseLevels levels;
    bool planes_move;
    bool rotations_move;
    bool centres_move;
  };
  const Case cases[] = {
      {"none", {0.0, 0.0, 0.0, 0.0}, false, false, false},
      {"planes", {0.1, 0.0, 0.0, 0.0}, true, false, false},
      {"rotations", {0.0, 0.1, 0.0, 0.0}, false, true, false},
      {"centres", {0.0, 0.0, 0.1, 0.0}, false, false, true},
      {"measurements only", {0.0, 0.0, 0.0, 0.1}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoiseSource noise(9, 0);
    const SceneEstimate guess = PerturbInitialGuess(truth, 0, c.levels, noise);
    ASSERT_EQ(guess.poses.size(), truth.poses.size());
    // The fixed pose never moves.
    EXPECT_EQ(guess.poses[0].q_cw.coeffs(), truth.poses[0].q_cw.coeffs());
    EXPECT_EQ(guess.poses[0].t_cw, truth.poses[0].t_cw);
    for (std::size_t k = 0; k < truth.planes.size(); ++k) {
      EXPECT_EQ((guess.planes[k] - truth.planes[k]).norm() > 1e-6, c.planes_move);
    }
    for (std::size_t j = 1; j < truth.poses.size(); ++j) {
      EXPECT_EQ(guess.poses[j].q_cw.angularDistance(truth.poses[j].q_cw) > 1e-6, c.rotations_move);
      EXPECT_EQ((guess.poses[j].CentreInWorld() - truth.poses[j].CentreInWorld()).norm() > 1e-6, c.centres_move);
    }
  }
}

TEST(LabPerturbInitialGuess, ChangingOneLevelLeavesTheOtherDrawsAlone) {
  const SceneEstimate truth = SmallTruth();
  NoiseSource first(4, 2);
  NoiseSource second(4, 2);
  const SceneEstimate with_planes = PerturbInitialGuess(truth, 0, {0.2, 0.0, 0.05, 0.0}, first);
  const SceneEstimate without = PerturbInitialGuess(truth, 0, {0.0, 0.0, 0.05, 0.0}, second);
  for (std::size_t j = 0; j < truth.poses.size(); ++j) EXPECT_EQ(with_planes.poses[j].t_cw, without.poses[j].t_cw);
}

TEST(LabSimulateMeasurements, ExactMeasurementsAreTheCameraFrameClosestPoints) {
  // The plane z = 2 seen from identity is (0, 0, 2); from a camera whose centre sits at z = −1 it is
  // (0, 0, 3); turned by diag(1, −1, −1) at the origin it is (0, 0, −2).
  SceneEstimate truth;
  truth.poses.push_back(CameraPose());
  truth.poses.push_back(CameraPose::FromCameraToWorld(Eigen::Quaterniond::Identity(), {0, 0, -1}));
  truth.poses.push_back(CameraPose::FromCameraToWorld(Eigen::Quaterniond(0, 1, 0, 0), {0, 0, 0}));
  truth.planes = {Eigen::Vector3d(0, 0, 2)};
  NoiseSource noise(1, 0);
  const PlaneBAProblem problem = SimulateMeasurements(truth, {{0, 0}, {0, 1}, {0, 2}}, 0.0, noise);
  EXPECT_EQ(problem.num_poses, 3);
  EXPECT_EQ(problem.num_planes, 1);
  ASSERT_EQ(problem.measurements.size(), 3u);
  EXPECT_TRUE(problem.measurements[0].m_c.isApprox(Eigen::Vector3d(0, 0, 2)));
  EXPECT_TRUE(problem.measurements[1].m_c.isApprox(Eigen::Vector3d(0, 0, 3)));
  EXPECT_TRUE(problem.measurements[2].m_c.isApprox(Eigen::Vector3d(0, 0, -2)));
  EXPECT_EQ(problem.measurements[2].camera, 2);

  NoiseSource noisy(1, 0);
  const PlaneBAProblem perturbed = SimulateMeasurements(truth, {{0, 0}}, 0.01, noisy);
  const double offset = (perturbed.measurements[0].m_c - problem.measurements[0].m_c).norm();
  EXPECT_GT(offset, 0.0);
  EXPECT_LT(offset, 0.1);  // 10 σ
}

}  // namespace
}  // namespace planarkit::lab
