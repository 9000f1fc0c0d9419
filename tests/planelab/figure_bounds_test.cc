// The bound on planelab's figures: the pooled RMS and its standard error by hand, the bound against a
// Monte Carlo of the closest-point solver on a tiny scene, and the bound's JSON read back.
#include "planarkit/lab/evaluation/figure_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/evaluation/metrics.h"

namespace planarkit::lab {
namespace {

struct PooledCase {
  const char* name;
  std::vector<double> values;
  double rms;
  double se;  // NaN: none
};

TEST(PooledRmsTest, RootMeanSquareAndDeltaMethodStandardError) {
  const double nan = std::nan("");
  const PooledCase cases[] = {
      // Squares 9 and 16: mean 12.5, their sample sd √24.5; se = √24.5 / (2·√12.5·√2) = √24.5 / 10.
      {"two values", {3.0, 4.0}, std::sqrt(12.5), std::sqrt(24.5) / 10.0},
      // Equal values: the squares do not spread.
      {"equal values", {2.0, 2.0, 2.0}, 2.0, 0.0},
      {"all zero", {0.0, 0.0}, 0.0, 0.0},
      {"one value", {5.0}, 5.0, nan},
      {"none", {}, 0.0, 0.0},
  };
  for (const PooledCase& c : cases) {
    const PooledRms pooled = PooledRmsOf(c.values);
    EXPECT_DOUBLE_EQ(pooled.rms, c.rms) << c.name;
    if (std::isnan(c.se)) {
      EXPECT_TRUE(std::isnan(pooled.se)) << c.name;
    } else {
      EXPECT_NEAR(pooled.se, c.se, 1e-15) << c.name;
    }
  }
}

// Three cameras that all see the room's six planes, small noise everywhere so that the first order holds.
ExperimentConfig TinyRoom(int trials) {
  ExperimentConfig config;
  config.cameras = 3;
  config.planes = 6;
  config.seed = 5;
  config.visibility = Visibility::kAll;
  config.noise.measurement_m = 0.002;
  config.noise.plane_m = 0.005;
  config.noise.rotation_rad = 0.002;
  config.noise.translation_m = 0.005;
  config.trials = trials;
  config.threads = 2;
  config.bounds = true;
  return config;
}

// The closest-point solver is the maximum-likelihood estimator of this model: its pooled RMS over 600
// trials meets the bound within four of its standard errors and 2% for the second order. With only three
// cameras, averaging the camera figures over all three poses instead of the two free ones would be 22% off.
TEST(FigureBoundsTest, MonteCarloOfTheClosestPointSolverMeetsTheBound) {
  const ExperimentConfig config = TinyRoom(600);
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const FigureBounds bounds = SceneBounds(prepared.value(), config);
  ASSERT_EQ(bounds.status, FigureBounds::Status::kBounded) << bounds.reason;
  const Aggregate aggregate = AggregateTrials(RunTrials(prepared.value(), MakeMethods(config), config), TrialSelection::kConverged);
  const MethodAggregate& cp = aggregate.methods.at("cp");
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  int bounded = 0;
  for (std::size_t f = 0; f < table.size(); ++f) {
    if (!bounds.rms[f]) continue;
    ++bounded;
    const PooledRms& pooled = cp.after_pooled[f];
    EXPECT_GT(*bounds.rms[f], 0.0) << table[f].key;
    EXPECT_NEAR(pooled.rms, *bounds.rms[f], 4.0 * pooled.se + 0.02 * *bounds.rms[f])
        << table[f].key << ": ratio " << McOverBound(pooled.rms, bounds.rms[f]) << ", se " << pooled.se;
  }
  EXPECT_EQ(bounded, 6);
}

TEST(FigureBoundsTest, NoMeasurementNoiseGivesAZeroBoundAndNoRatio) {
  ExperimentConfig config = TinyRoom(1);
  config.noise.measurement_m = 0.0;
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const FigureBounds bounds = SceneBounds(prepared.value(), config);
  ASSERT_EQ(bounds.status, FigureBounds::Status::kBounded);
  for (const std::optional<double>& rms : bounds.rms) {
    if (rms) {
      EXPECT_EQ(*rms, 0.0);
    }
  }
  EXPECT_TRUE(std::isnan(McOverBound(1e-3, 0.0)));
  EXPECT_TRUE(std::isnan(McOverBound(1e-3, std::nullopt)));
  EXPECT_DOUBLE_EQ(McOverBound(3.0, 2.0), 1.5);
}

TEST(FigureBoundsTest, JsonReadsBackToTheSameBounds) {
  FigureBounds bounded;
  bounded.status = FigureBounds::Status::kBounded;
  bounded.rms.assign(ErrorFigureTable().size(), std::nullopt);
  bounded.rms[0] = 0.1234567890123456789;
  bounded.rms[5] = 3e-7;
  bounded.pa_predicted.assign(ErrorFigureTable().size(), std::nullopt);
  bounded.pa_predicted[1] = 0.25;
  bounded.pa_bias_predicted = bounded.pa_predicted;
  bounded.pa_bias_predicted[1] = 0.125;
  FigureBounds unidentifiable;
  unidentifiable.status = FigureBounds::Status::kUnidentifiable;
  unidentifiable.reason = "the planes of pose(s) 2 fix fewer than its six degrees of freedom";
  unidentifiable.unidentifiable_poses = {2};
  unidentifiable.unidentifiable_planes = {0, 4};
  unidentifiable.rms.assign(ErrorFigureTable().size(), std::nullopt);
  for (const FigureBounds& bounds : {bounded, unidentifiable}) {
    const FigureBounds back = FigureBoundsFromJson(nlohmann::json::parse(FigureBoundsJson(bounds).dump()));
    EXPECT_EQ(back.status, bounds.status);
    EXPECT_EQ(back.reason, bounds.reason);
    EXPECT_EQ(back.unidentifiable_poses, bounds.unidentifiable_poses);
    EXPECT_EQ(back.unidentifiable_planes, bounds.unidentifiable_planes);
    EXPECT_EQ(back.rms, bounds.rms);
    EXPECT_EQ(back.pa_predicted, bounds.pa_predicted);
    EXPECT_EQ(back.pa_bias_predicted, bounds.pa_bias_predicted);
  }
}

}  // namespace
}  // namespace planarkit::lab
