// planelab's ml back-end: range-space maximum likelihood on the depth points meets the point model's
// bound on the default room, its own covariance makes a consistent NEES, and it runs only where each
// point's ray and range are known.
#include <gtest/gtest.h>

#include <cmath>

#include "planarkit/lab/config/command_line.h"
#include "planarkit/lab/evaluation/figure_bounds.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {
namespace {

// The default room seen by the default depth camera, ml alone.
ExperimentConfig DefaultRoomMl(int trials) {
  ExperimentConfig config;
  config.sensor.kind = SensorKind::kRgbd;
  config.backends = {Backend::kMl};
  config.trials = trials;
  config.threads = 3;
  config.bounds = true;
  config.covariance = true;
  return config;
}

// An efficient estimator's pooled RMS tends to the bound. Over K trials it carries a sampling error, se
// (the delta method's, √(1/K) of the per-trial spread): the test allows 3% (the target) plus three of it.
// 400 trials keep se within 3% of the bound (the plane distance's: 2.9%); 2000 trials (doc/planelab.md) give 0.998–1.002.
TEST(PointMl, MonteCarloMeetsThePointModelsBound) {
  const ExperimentConfig config = DefaultRoomMl(400);
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const FigureBounds bounds = ScenePointBounds(prepared.value(), config);
  ASSERT_EQ(bounds.status, FigureBounds::Status::kBounded) << bounds.reason;
  const Aggregate aggregate =
      AggregateTrials(RunTrials(prepared.value(), MakeMethods(config), config), TrialSelection::kConverged);
  const MethodAggregate& ml = aggregate.methods.at("ml");
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  int bounded = 0;
  for (std::size_t f = 0; f < table.size(); ++f) {
    if (!bounds.rms[f]) continue;
    ++bounded;
    const PooledRms& pooled = ml.after_pooled[f];
    EXPECT_LT(pooled.se, 0.035 * *bounds.rms[f]) << table[f].key;
    EXPECT_NEAR(pooled.rms, *bounds.rms[f], 0.03 * *bounds.rms[f] + 3.0 * pooled.se)
        << table[f].key << ": ratio " << McOverBound(pooled.rms, bounds.rms[f]) << ", se " << pooled.se;
  }
  EXPECT_EQ(bounded, 6);
  // Its own covariance: each pose's NEES averages 6 and each plane's 3, within one block's 95% band
  // (400 trials: [5.67, 6.35] and [2.77, 3.25]; the pooled mean's band is narrower still).
  ASSERT_TRUE(ml.nees.has_value());
  EXPECT_GT(ml.nees->pose.mean, ml.nees->pose.block_band_low);
  EXPECT_LT(ml.nees->pose.mean, ml.nees->pose.block_band_high);
  EXPECT_GT(ml.nees->plane.mean, ml.nees->plane.block_band_low);
  EXPECT_LT(ml.nees->plane.mean, ml.nees->plane.block_band_high);
}

TEST(PointMl, NeedsEachPointsRayAndRange) {
  ExperimentConfig all = DefaultRoomMl(1);
  all.backends = {Backend::kFit, Backend::kPa, Backend::kPaElim, Backend::kMl};
  std::vector<std::string> keys;
  for (const Method& method : MakeMethods(all)) keys.push_back(method.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fit/fitted", "pa", "pa-elim", "ml"}));
  EXPECT_TRUE(NeedsPoints(all));
  EXPECT_TRUE(NeedsRanges(all));
  all.backends = {Backend::kPa};
  EXPECT_FALSE(NeedsRanges(all));

  // Observed points come as moments: ml is left out of all, and refused alone.
  all.backends = {Backend::kFit, Backend::kPa, Backend::kPaElim, Backend::kMl};
  all.observations_file = "observations.txt";
  all.points_file = "points.txt";
  keys.clear();
  for (const Method& method : MakeMethods(all)) keys.push_back(method.key);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ml"), 0);
}

}  // namespace
}  // namespace planarkit::lab
