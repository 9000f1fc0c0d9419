/*
 * Checks the noise that turns a true scene into a solver's starting point and its plane
 * measurements. The tests run from the random source upward: repeatability and distribution of the
 * draws, then the perturbed initial guess, the simulated measurements and the outliers put in
 * their place. Most expectations compare runs that start from the same seed and trial but differ
 * in one noise level or outlier fraction, so the order and number of draws taken from a source are
 * part of what is tested. The seeds are fixed, which makes the statistical checks repeatable.
 */
#include "planarkit/lab/scenes/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "geometry/plane_observation.h"

namespace planarkit::lab {
namespace {

// Pose 0 is the one the perturbation tests hold fixed. Planes are closest-point vectors, so (-3,
// 0, 0) is the plane x = -3. The outlier tests need exactly two planes, because they reach the
// other one as 1 - plane.
SceneEstimate SmallTruth() {
  SceneEstimate truth;
  truth.poses.push_back(SE3Pose());
  truth.poses.push_back(SE3Pose::FromCameraToWorld(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(0, 1, 0))), {1, 0, -1}));
  truth.poses.push_back(SE3Pose::FromCameraToWorld(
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
    // Accumulated over 100 draws, so one coincidental match between two streams does not fail the
    // test.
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
    // Stops at the first bad draw, since one NaN or infinity would spoil both sums.
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum_of_squares += x * x;
    beyond_two_sigma += std::abs(x) > 2.0 ? 1 : 0;
  }
  // Standard errors: mean 1/√n ≈ 0.0022, variance √(2/n) ≈ 0.0032.
  EXPECT_NEAR(sum / kDraws, 0.0, 0.01);
  // Both this tolerance and the one on the mean are between 4 and 5 standard errors wide.
  EXPECT_NEAR(sum_of_squares / kDraws, 1.0, 0.015);
  // A normal variable lies beyond two sigma with probability 0.0455. The count tests the shape of
  // the distribution, which mean and variance alone would not; its standard error here is about
  // 0.0005.
  EXPECT_NEAR(static_cast<double>(beyond_two_sigma) / kDraws, 0.0455, 0.003);

  NoiseSource uniform(2, 0);
  for (int i = 0; i < 1000; ++i) {
    // The interval is half open: 0 may occur, 1 may not.
    const double u = uniform.Uniform();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(LabPerturbInitialGuess, EachLevelMovesOnlyWhatItNames) {
  const SceneEstimate truth = SmallTruth();
  struct Case {
    const char* what;
    // The values stand in the order planes, rotations, centres, measurements, as the rows below
    // show.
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
    // A fresh source per case gives all rows the same stream, so they differ in their levels
    // alone.
    NoiseSource noise(9, 0);
    const SceneEstimate guess = PerturbInitialGuess(truth, 0, c.levels, noise);
    ASSERT_EQ(guess.poses.size(), truth.poses.size());
    // The fixed pose never moves.
    EXPECT_EQ(guess.poses[0].rotation().coeffs(), truth.poses[0].rotation().coeffs());
    EXPECT_EQ(guess.poses[0].translation(), truth.poses[0].translation());
    for (std::size_t k = 0; k < truth.planes.size(); ++k) {
      // Comparing two booleans checks both directions: a named quantity must move and the others
      // must stay within rounding, which 1e-6 separates from noise of level 0.1.
      EXPECT_EQ((guess.planes[k] - truth.planes[k]).norm() > 1e-6, c.planes_move);
    }
    for (std::size_t j = 1; j < truth.poses.size(); ++j) {
      // The angle between the rotations is the same for q and -q, so a flipped quaternion sign
      // does not count as movement.
      EXPECT_EQ(guess.poses[j].rotation().angularDistance(truth.poses[j].rotation()) > 1e-6, c.rotations_move);
      EXPECT_EQ((guess.poses[j].Centre() - truth.poses[j].Centre()).norm() > 1e-6, c.centres_move);
    }
  }
}

// A level of zero must not change which draws the other quantities receive. If it skipped its
// draws, whatever is drawn later from the same source would shift, and the two guesses would get
// different centre noise.
TEST(LabPerturbInitialGuess, ChangingOneLevelLeavesTheOtherDrawsAlone) {
  const SceneEstimate truth = SmallTruth();
  NoiseSource first(4, 2);
  NoiseSource second(4, 2);
  const SceneEstimate with_planes = PerturbInitialGuess(truth, 0, {0.2, 0.0, 0.05, 0.0}, first);
  const SceneEstimate without = PerturbInitialGuess(truth, 0, {0.0, 0.0, 0.05, 0.0}, second);
  for (std::size_t j = 0; j < truth.poses.size(); ++j) {
    // With rotation noise zero in both runs, the translation depends on the centre noise alone, so
    // exact equality is expected.
    EXPECT_EQ(with_planes.poses[j].translation(), without.poses[j].translation());
  }
}

TEST(LabSimulateMeasurements, ExactMeasurementsAreTheCameraFrameClosestPoints) {
  // The plane z = 2 seen from identity is (0, 0, 2); from a camera whose centre sits at z = −1 it is
  // (0, 0, 3); turned by diag(1, −1, −1) at the origin it is (0, 0, −2).
  SceneEstimate truth;
  truth.poses.push_back(SE3Pose());
  truth.poses.push_back(SE3Pose::FromCameraToWorld(Eigen::Quaterniond::Identity(), {0, 0, -1}));
  // Eigen's constructor takes w first, so this is the half turn about x, diag(1, -1, -1). It is
  // its own inverse, so the direction of the conversion does not matter.
  truth.poses.push_back(SE3Pose::FromCameraToWorld(Eigen::Quaterniond(0, 1, 0, 0), {0, 0, 0}));
  truth.planes = {Eigen::Vector3d(0, 0, 2)};
  NoiseSource noise(1, 0);
  // Observations are {plane, camera} pairs: {0, 2} is plane 0 seen by camera 2.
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

// Every camera of SmallTruth sees both planes; the measurements carry noise, so that an outlier's kept
// noise shows.
class LabOutliers : public testing::Test {
 protected:
  // Restarts the same seed and trial on each call, so calls with different fractions share their
  // measurement noise and can be compared index by index. The optional next_draw takes the value
  // that follows the outlier step, which reveals whether that step consumed a different number of
  // draws.
  PlaneBAProblem Measurements(double fraction, std::vector<int>& replaced, double* next_draw = nullptr) const {
    NoiseSource noise(11, 1);
    PlaneBAProblem problem = SimulateMeasurements(truth_, observations_, 0.01, noise);
    replaced = ReplaceWithOutliers(truth_, fraction, noise, problem);
    if (next_draw != nullptr) *next_draw = noise.Uniform();
    return problem;
  }
  // The noise-free measurement, used to separate the noise from the plane observed.
  Eigen::Vector3d Observed(int plane, int camera) const {
    const SE3Pose& pose = truth_.poses[camera];
    return geometry::ClosestPointCameraFromWorld(truth_.planes[plane], pose.rotationMatrix(), pose.translation());
  }

  SceneEstimate truth_ = SmallTruth();
  // 100 repeats of 2 planes and 3 cameras give 600 measurements.
  std::vector<Observation> observations_ = [] {
    std::vector<Observation> list;
    for (int repeat = 0; repeat < 100; ++repeat) {  // many measurements, so that fractions show
      for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 3; ++j) list.push_back({k, j});
      }
    }
    return list;
  }();
};

TEST_F(LabOutliers, ALargerFractionReplacesASupersetAndLeavesEveryOtherDrawAlone) {
  std::vector<int> none;
  std::vector<int> some;
  std::vector<int> more;
  double after_none = 0.0;
  double after_some = 0.0;
  const PlaneBAProblem clean = Measurements(0.0, none, &after_none);
  const PlaneBAProblem dirty = Measurements(0.1, some, &after_some);
  const PlaneBAProblem dirtier = Measurements(0.3, more);
  EXPECT_TRUE(none.empty());
  // The draws that follow are the same whatever the fraction: six per measurement, always.
  EXPECT_EQ(after_none, after_some);
  // About the fraction asked for: 600 measurements, binomial standard deviations 7 and 11.
  EXPECT_NEAR(static_cast<double>(some.size()), 60.0, 35.0);
  EXPECT_NEAR(static_cast<double>(more.size()), 180.0, 55.0);
  // Both std::includes and the binary search below need sorted input, so the returned indices must
  // be in ascending order.
  EXPECT_TRUE(std::includes(more.begin(), more.end(), some.begin(), some.end()));
  for (std::size_t i = 0; i < clean.measurements.size(); ++i) {
    const bool replaced = std::binary_search(some.begin(), some.end(), static_cast<int>(i));
    // Untouched measurements must be bitwise the same values, noise included, and replaced ones
    // must differ.
    EXPECT_EQ(dirty.measurements[i].m_c == clean.measurements[i].m_c, !replaced) << i;
    EXPECT_EQ(dirty.measurements[i].plane, clean.measurements[i].plane);
    EXPECT_EQ(dirty.measurements[i].camera, clean.measurements[i].camera);
  }
  std::vector<int> all;
  Measurements(1.0, all);
  EXPECT_EQ(all.size(), observations_.size());
}

TEST_F(LabOutliers, AWrongMeasurementIsAnotherPlanesObservationOrARandomPlaneWithTheSameNoise) {
  std::vector<int> clean_list;
  std::vector<int> replaced;
  const PlaneBAProblem clean = Measurements(0.0, clean_list);
  const PlaneBAProblem dirty = Measurements(1.0, replaced);
  int swapped = 0;
  int random = 0;
  for (const int i : replaced) {
    const PlaneMeasurement& m = dirty.measurements[i];
    // The clean run has the same noise, so subtracting the true observation isolates it. Taking it
    // off the outlier then leaves the wrong plane itself, provided the outlier kept that noise.
    const Eigen::Vector3d noise = clean.measurements[i].m_c - Observed(m.plane, m.camera);
    const Eigen::Vector3d wrong = m.m_c - noise;
    if ((wrong - Observed(1 - m.plane, m.camera)).norm() < 1e-12) {
      ++swapped;
    } else {
      // The 1e-12 allows for rounding in removing the noise; the noise-free case at the end needs
      // no such slack.
      EXPECT_GE(wrong.norm(), kMinOutlierDistance_m - 1e-12) << i;
      EXPECT_LE(wrong.norm(), kMaxOutlierDistance_m + 1e-12) << i;
      ++random;
    }
  }
  // Half and half: 600 measurements, standard deviation 12.
  EXPECT_NEAR(swapped, 300, 60);
  EXPECT_NEAR(random, 300, 60);

  // A problem with one plane has no other plane's observation to take.
  SceneEstimate one_plane = truth_;
  // The observations below refer to plane 0 alone, so they stay valid after the shortening. Each
  // replacement must then fall back to a random plane, whose distance has to lie within the
  // limits.
  one_plane.planes.resize(1);
  NoiseSource noise(11, 1);
  PlaneBAProblem single = SimulateMeasurements(one_plane, {{0, 0}, {0, 1}, {0, 2}}, 0.0, noise);
  for (const int i : ReplaceWithOutliers(one_plane, 1.0, noise, single)) {
    const double distance = single.measurements[i].m_c.norm();
    EXPECT_GE(distance, kMinOutlierDistance_m);
    EXPECT_LE(distance, kMaxOutlierDistance_m);
  }
}

}  // namespace
}  // namespace planarkit::lab
