/*
 * Takes an experiment from its configuration to its summary: a config becomes a prepared scene,
 * trials run on that scene with a map of named methods, and the trials are reduced to statistics
 * per error figure. Some tests go the whole way through the solver. Those on aggregation fill the
 * trial results by hand, so that each mean, quantile and count can be worked out on paper, and
 * others stop at the prepared scene, generated or read from files. The aggregated vectors are
 * indexed in the order of the error figure table, so a figure's position there is also its
 * position in the statistics.
 */
#include "planarkit/lab/studies/experiment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "geometry/plane_observation.h"
#include "lab_test_support.h"

namespace planarkit::lab {
namespace {

// The noise values are set by position, so they must follow the member order of the noise struct.
// Only the last one varies between tests; the errors of the starting guess and the seed stay the
// same.
ExperimentConfig NoisyStart(double measurement_noise) {
  ExperimentConfig config;
  config.cameras = 20;
  config.planes = 8;
  config.seed = 3;
  config.noise = {0.05, 0.01, 0.05, measurement_noise};
  return config;
}

// The single method is keyed "cp" whatever solver is behind it, so a test can swap solvers and
// still look its results up under the same name.
std::vector<Method> Methods(const std::string& solver = "sparse-schur") {
  return {{"cp", std::shared_ptr<const PlaneBASolver>(MakeSolver(solver))}};
}

// A fatal gtest assertion needs a void function, so this helper records a failed preparation, with
// its error text, through ADD_FAILURE.
PreparedScene Prepare(const ExperimentConfig& config) {
  Expected<PreparedScene> prepared = PrepareScene(config);
  if (!prepared) ADD_FAILURE() << prepared.error().Text();
  return std::move(prepared.value());
}

// With zero measurement noise the truth fits the measurements exactly, so the remaining error is
// numerical alone and the limits can be as tight as 1e-6 m.
TEST(LabExperiment, ExactMeasurementsBringEveryNoisyStartBackToTheTruth) {
  ExperimentConfig config = NoisyStart(0.0);
  config.iterations = 50;
  const PreparedScene prepared = Prepare(config);
  for (const std::string& solver : SolverNames()) {
    SCOPED_TRACE(solver);
    for (int trial = 0; trial < 3; ++trial) {
      const TrialResult result = RunTrial(prepared, Methods(solver), config, trial);
      // The start has to be clearly off the truth; otherwise the small errors checked below could
      // come from a solver that did nothing.
      EXPECT_GT(result.before.translation_m, 0.01);
      EXPECT_GT(result.before.plane_normal_deg, 0.1);
      const MethodTrial& cp = result.methods.at("cp");
      EXPECT_TRUE(cp.report.usable);
      EXPECT_LT(cp.after.plane_normal_deg, 1e-5);
      EXPECT_LT(cp.after.plane_distance_m, 1e-6);
      EXPECT_LT(cp.after.rotation_deg, 1e-5);
      EXPECT_LT(cp.after.translation_m, 1e-6);
      EXPECT_LT(cp.after.ate_m, 1e-6);
      EXPECT_LT(cp.after.structure, 1e-6);
      EXPECT_LT(cp.report.final_cost, 1e-10);
      // Of the three trials only trial 0 keeps its estimate; the others must come back with their
      // figures alone.
      ASSERT_TRUE(cp.estimate.has_value() == (trial == 0));
    }
  }
}

TEST(LabExperiment, WithMeasurementNoiseTheAdjustmentHalvesEveryError) {
  ExperimentConfig config = NoisyStart(0.01);
  config.trials = 4;
  const PreparedScene prepared = Prepare(config);
  const Aggregate aggregate = AggregateTrials(RunTrials(prepared, Methods(), config), TrialSelection::kConverged);
  const MethodAggregate& cp = aggregate.methods.at("cp");
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  // One index f serves the table, the errors before and the errors after, since all three share
  // the table's order.
  for (std::size_t f = 0; f < figures.size(); ++f) {
    SCOPED_TRACE(figures[f].key);
    EXPECT_LT(cp.after[f].mean, 0.5 * aggregate.before[f].mean);
    EXPECT_LT(cp.after[f].p90, 0.5 * aggregate.before[f].p90);
  }
  // The final cost is taken over converged trials, the initial cost over every trial.
  EXPECT_LT(cp.final_cost.mean, 0.5 * cp.initial_cost.mean);
}

TEST(LabExperiment, ResultsDoNotDependOnTheThreadCount) {
  ExperimentConfig config = NoisyStart(0.01);
  // Nine trials do not divide evenly among four threads, so the threads cannot all get equal
  // shares.
  config.trials = 9;
  const PreparedScene prepared = Prepare(config);
  // The scene is prepared once, before the thread count is set, so the two runs differ in nothing
  // but the threads.
  config.threads = 1;
  const std::vector<TrialResult> serial = RunTrials(prepared, Methods(), config);
  config.threads = 4;
  const std::vector<TrialResult> parallel = RunTrials(prepared, Methods(), config);
  ASSERT_EQ(serial.size(), parallel.size());
  for (std::size_t t = 0; t < serial.size(); ++t) {
    // A result's place in the vector is its trial number, whichever thread finishes first.
    EXPECT_EQ(serial[t].trial, static_cast<int>(t));
    EXPECT_EQ(parallel[t].trial, static_cast<int>(t));
    const MethodTrial& a = serial[t].methods.at("cp");
    const MethodTrial& b = parallel[t].methods.at("cp");
    for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
      // Equality is exact, with no tolerance: a sum taken in another order or a random stream
      // shared between trials could already show here.
      EXPECT_EQ(serial[t].before.*figure.member, parallel[t].before.*figure.member);
      EXPECT_EQ(a.after.*figure.member, b.after.*figure.member);
    }
    EXPECT_EQ(a.report.cost_per_iteration, b.report.cost_per_iteration);
    EXPECT_EQ(a.report.termination, b.report.termination);
  }
}

TEST(LabExperiment, AggregateSpreadsEachFigureAndCountsTerminations) {
  std::vector<TrialResult> trials(3);
  // Terminations are counted by the text before the colon, so "CONVERGENCE: x" and "CONVERGENCE:
  // z" fall under one key.
  const char* const terminations[] = {"CONVERGENCE: x", "NO_CONVERGENCE: y", "CONVERGENCE: z"};
  for (int t = 0; t < 3; ++t) {
    trials[t].trial = t;
    trials[t].before.rotation_deg = 1.0 + t;  // 1 2 3
    MethodTrial& cp = trials[t].methods["cp"];
    cp.after.rotation_deg = 0.1 * (3 - t);    // 0.3 0.2 0.1
    cp.report.steps_taken = 2 * t;           // 0 2 4
    cp.report.termination = terminations[t];
    cp.report.usable = t != 2;               // trial 2 failed in the solver ...
  }
  trials[0].methods["cp"].after.translation_m = std::nan("");  // ... and trial 0's estimate is not finite
  const Aggregate aggregate = AggregateTrials(trials, TrialSelection::kAll);
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  // If no figure had this key, find_if would return the end and the index would equal the table's
  // size, which the assertion below stops before anything is indexed with it.
  const std::size_t rotation = static_cast<std::size_t>(
      std::find_if(figures.begin(), figures.end(),
                   [](const ErrorFigureInfo& info) { return std::string(info.key) == "rotation_deg"; }) -
      figures.begin());
  ASSERT_LT(rotation, figures.size());
  EXPECT_DOUBLE_EQ(aggregate.before[rotation].mean, 2.0);
  EXPECT_DOUBLE_EQ(aggregate.before[rotation].median, 2.0);
  // The quantile interpolates between sorted values: position 0.9·(3 − 1) = 1.8 in 1, 2, 3 gives 2
  // + 0.8·(3 − 2) = 2.8.
  EXPECT_DOUBLE_EQ(aggregate.before[rotation].p90, 2.8);
  const MethodAggregate& cp = aggregate.methods.at("cp");
  // Under kAll the failed trials 0 and 2 still contribute their finite rotation errors, so the
  // median is that of 0.1, 0.2, 0.3.
  EXPECT_DOUBLE_EQ(cp.after[rotation].median, 0.2);
  EXPECT_DOUBLE_EQ(cp.iterations.mean, 2.0);
  EXPECT_EQ(cp.terminations, (std::map<std::string, int>{{"CONVERGENCE", 2}, {"NO_CONVERGENCE", 1}}));
  // Failure outranks the message: trials 0 and 2 both say CONVERGENCE, yet one has a NaN figure
  // and the other is not usable. They still count under CONVERGENCE in the terminations above.
  EXPECT_EQ(cp.failed, 2);
  EXPECT_EQ(cp.not_converged, 1);
}

// Each trial counted under the test that stopped it, read from the termination's message as both solvers
// word it; a failure under none.
TEST(LabExperiment, AggregateCountsTheTestThatStoppedEachTrial) {
  // The first five messages differ in the words after the colon, from which the stopping test is
  // read; the sixth names no such test.
  const char* const terminations[] = {"CONVERGENCE: Function tolerance reached.",
                                      "CONVERGENCE: Function tolerance reached.",
                                      "CONVERGENCE: Parameter tolerance reached.",
                                      "CONVERGENCE: Gradient tolerance reached.",
                                      "NO_CONVERGENCE: Maximum number of iterations reached.",
                                      "FAILURE: the point-pair model takes no loss"};
  std::vector<TrialResult> trials(6);
  for (int t = 0; t < 6; ++t) {
    trials[t].trial = t;
    trials[t].methods["pa"].report.termination = terminations[t];
    trials[t].methods["pa"].report.usable = t != 5;
  }
  const Aggregate aggregate = AggregateTrials(trials, TrialSelection::kAll);
  // The counts add up to five for six trials, because the failure appears under no key.
  EXPECT_EQ(aggregate.methods.at("pa").stopped_by,
            (std::map<std::string, int>{{"function", 2}, {"gradient", 1}, {"parameter", 1}, {"iterations", 1}}));
}

// Four trials of one method: two converged, one stopped at the iteration limit, one failed; the first
// also unidentifiable once its outliers are set aside.
class LabConvergedAggregate : public testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so a test may erase trials without affecting
  // the others.
  void SetUp() override {
    struct Row {
      const char* termination;
      bool usable;
      double after_rotation_deg;
      int steps;
    };
    // The unconverged and failed rows hold much larger errors than the converged ones, so letting
    // either into the converged statistics would shift them visibly: the mean is 1.5 without them
    // and 8.25 with them.
    const Row rows[] = {{"CONVERGENCE: a", true, 1.0, 3},
                        {"NO_CONVERGENCE: b", true, 10.0, 10},
                        {"CONVERGENCE: c", true, 2.0, 5},
                        {"FAILURE: d", false, 20.0, 2}};
    for (int t = 0; t < 4; ++t) {
      TrialResult trial;
      trial.trial = t;
      trial.before.rotation_deg = 4.0 * (t + 1);  // 4 8 12 16
      MethodTrial& cp = trial.methods["cp"];
      cp.after.rotation_deg = rows[t].after_rotation_deg;
      cp.report.termination = rows[t].termination;
      cp.report.usable = rows[t].usable;
      cp.report.steps_taken = rows[t].steps;
      cp.report.final_cost = rows[t].after_rotation_deg;  // any value that tells the trials apart
      cp.report.initial_cost = 100.0 * (t + 1);
      trials_.push_back(trial);
    }
    // A single unlocated camera is enough to make the whole trial count as unidentifiable.
    trials_[0].identifiability.unlocated_cameras = {3};
  }

  // The position of the rotation figure in the table, which is also its index in the before and
  // after statistics.
  static std::size_t Rotation() {
    const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
    return static_cast<std::size_t>(
        std::find_if(figures.begin(), figures.end(),
                     [](const ErrorFigureInfo& info) { return std::string(info.key) == "rotation_deg"; }) -
        figures.begin());
  }

  std::vector<TrialResult> trials_;
};

TEST_F(LabConvergedAggregate, MethodStatisticsRunOverTheConvergedTrialsWithTheOthersCounted) {
  const Aggregate aggregate = AggregateTrials(trials_, TrialSelection::kConverged);
  const MethodAggregate& cp = aggregate.methods.at("cp");
  EXPECT_EQ(cp.converged, 2);
  EXPECT_EQ(cp.not_converged, 1);
  EXPECT_EQ(cp.failed, 1);
  EXPECT_EQ(cp.aggregated, 2);
  EXPECT_DOUBLE_EQ(cp.after[Rotation()].mean, 1.5);  // (1 + 2) / 2
  EXPECT_DOUBLE_EQ(cp.after[Rotation()].p90, 1.9);   // 1 + 0.9·(2 − 1)
  EXPECT_DOUBLE_EQ(cp.iterations.mean, 4.0);         // (3 + 5) / 2
  EXPECT_DOUBLE_EQ(cp.final_cost.median, 1.5);
  // The initial guess is every method's, and so is its cost: over all four trials.
  EXPECT_DOUBLE_EQ(aggregate.before[Rotation()].mean, 10.0);
  EXPECT_DOUBLE_EQ(cp.initial_cost.mean, 250.0);  // (100 + 200 + 300 + 400) / 4
  EXPECT_EQ(aggregate.unidentifiable_trials, 1);
  EXPECT_EQ(aggregate.selection, TrialSelection::kConverged);
}

TEST_F(LabConvergedAggregate, IncludingTheUnconvergedAveragesEveryTrial) {
  const Aggregate aggregate = AggregateTrials(trials_, TrialSelection::kAll);
  const MethodAggregate& cp = aggregate.methods.at("cp");
  EXPECT_EQ(cp.aggregated, 4);
  // The selection decides which trials are averaged, not how they are classed, so this count is
  // the same as under kConverged.
  EXPECT_EQ(cp.converged, 2);
  EXPECT_DOUBLE_EQ(cp.after[Rotation()].mean, 8.25);  // (1 + 10 + 2 + 20) / 4
  EXPECT_DOUBLE_EQ(cp.iterations.mean, 5.0);          // (3 + 10 + 5 + 2) / 4
  EXPECT_DOUBLE_EQ(aggregate.before[Rotation()].mean, 10.0);
}

TEST_F(LabConvergedAggregate, NoConvergedTrialGivesNaNStatisticsNotZeros) {
  // The later element goes first, because erasing the front one would shift the index of the
  // other. Trials 1 and 3 remain, one unconverged and one failed.
  trials_.erase(trials_.begin() + 2);  // the second converged trial
  trials_.erase(trials_.begin());      // and the first
  const Aggregate aggregate = AggregateTrials(trials_, TrialSelection::kConverged);
  const MethodAggregate& cp = aggregate.methods.at("cp");
  EXPECT_EQ(cp.aggregated, 0);
  // A mean of 0 over no trials would read as a perfect estimate; NaN cannot be mistaken for one.
  EXPECT_TRUE(std::isnan(cp.after[Rotation()].mean));
  EXPECT_TRUE(std::isnan(cp.after[Rotation()].median));
  EXPECT_TRUE(std::isnan(cp.final_cost.mean));
  // The only trial with an unlocated camera was trial 0, which has been erased.
  EXPECT_EQ(aggregate.unidentifiable_trials, 0);
}

TEST(LabExperiment, ATrialCarriesTheIdentifiabilityOfItsKeptObservations) {
  ExperimentConfig config = NoisyStart(0.01);
  config.cameras = 8;
  config.trials = 1;
  const PreparedScene prepared = Prepare(config);
  // Without outliers the check is the scene's own: the scene's weak cameras but the fixed one.
  std::vector<int> weak = prepared.weak_cameras;
  // The fixed pose is held rather than estimated, so a trial does not report it as unlocated even
  // where the scene lists it as weak.
  weak.erase(std::remove(weak.begin(), weak.end(), kFixedPose), weak.end());
  EXPECT_EQ(RunTrial(prepared, Methods(), config, 0).identifiability.unlocated_cameras, weak);
  // Every measurement replaced: nothing is left, and every free camera and every plane is unfixed.
  config.outlier_fraction = 1.0;
  // The outlier fraction takes effect when a trial runs, so the scene prepared earlier can be used
  // again.
  const TrialResult all_replaced = RunTrial(prepared, Methods(), config, 0);
  // One less than the number of poses, for the fixed one: 7 of the 8 cameras.
  EXPECT_EQ(all_replaced.identifiability.unlocated_cameras.size(), prepared.truth.poses.size() - 1);
  EXPECT_EQ(all_replaced.identifiability.underobserved_planes.size(), prepared.truth.planes.size());
}

TEST(LabExperiment, AMovedSceneLooksTheSameFromEveryCamera) {
  ExperimentConfig config = NoisyStart(0.0);
  const PreparedScene at_origin = Prepare(config);
  config.offset_m = 1000.0;
  const PreparedScene moved = Prepare(config);
  // The offset runs along the unit diagonal, so 1000 m moves each coordinate by 1000 / √3, about
  // 577.35 m.
  const Eigen::Vector3d offset_w = 1000.0 * Eigen::Vector3d(1, 1, 1) / std::sqrt(3.0);
  EXPECT_TRUE(SceneOffsetDirection().isApprox(offset_w / 1000.0, 1e-15));
  // The loop over observations below indexes both scenes with one i, so their lengths must agree
  // first.
  ASSERT_EQ(moved.plan.observations.size(), at_origin.plan.observations.size());
  for (std::size_t j = 0; j < moved.truth.poses.size(); ++j) {
    // isApprox is relative to the vectors' norms: at about 1000 m from the origin, 1e-12 allows
    // roughly 1e-9 m.
    EXPECT_TRUE(
        moved.truth.poses[j].Centre().isApprox(at_origin.truth.poses[j].Centre() + offset_w, 1e-12));
    // Moving the scene is a pure translation, so the rotations must match bit for bit.
    EXPECT_EQ(moved.truth.poses[j].rotation().coeffs(), at_origin.truth.poses[j].rotation().coeffs());
  }
  for (std::size_t i = 0; i < moved.plan.observations.size(); ++i) {
    const Observation& o = moved.plan.observations[i];
    EXPECT_EQ(o.plane, at_origin.plan.observations[i].plane);
    EXPECT_EQ(o.camera, at_origin.plan.observations[i].camera);
    // What the camera measures does not change: the closest-point vector in its frame.
    auto observed = [&](const PreparedScene& p) {
      const SE3Pose& pose = p.truth.poses[o.camera];
      return geometry::ClosestPointCameraFromWorld(p.truth.planes[o.plane], pose.rotationMatrix(), pose.translation());
    };
    EXPECT_LT((observed(moved) - observed(at_origin)).norm(), 1e-9) << i;
  }
  for (std::size_t k = 0; k < moved.plane_centres_w.size(); ++k) {
    EXPECT_TRUE(moved.plane_centres_w[k].isApprox(at_origin.plane_centres_w[k] + offset_w, 1e-12));
    // The plane through the moved patch is the moved plane.
    const Eigen::Vector3d& v_w = moved.truth.planes[k];
    // A plane is stored as its point closest to the origin, so its direction is the normal and its
    // length the distance. A point c lies on it when n·c equals that length: for v = (0, 0, 5) and
    // c = (1, 2, 5) both are 5.
    EXPECT_NEAR(v_w.normalized().dot(moved.plane_centres_w[k]), v_w.norm(), 1e-9);
  }
}

class LabSceneFromFiles : public testing::Test {
 protected:
  // Zero cameras and zero planes set no limit, so everything in the files is used. Both paths lie
  // in the test's scratch directory and the files must be written before the scene is prepared.
  ExperimentConfig Config() const {
    ExperimentConfig config;
    config.trajectory_file = scratch_.File("traj.txt");
    config.plane_file = scratch_.File("planes.txt");
    config.cameras = 0;
    config.planes = 0;
    config.visibility = Visibility::kSide;
    return config;
  }
  // Three cameras at z = 0, 0.5 and 1 looking along +z.
  void WriteCameras(int count) const {
    std::string text;
    // The file holds world-to-camera poses, so with an identity rotation the translation is minus
    // the camera's centre: camera 2 is written with z = −1 and stands at z = 1.
    for (int j = 0; j < count; ++j) text += std::to_string(j) + " 0 0 " + std::to_string(-0.5 * j) + " 0 0 0 1\n";
    planelab_test::WriteText(scratch_.File("traj.txt"), text);
  }
  planelab_test::ScratchDir scratch_;
};

TEST_F(LabSceneFromFiles, BuildsTheProblemFromTheFiles) {
  WriteCameras(3);
  // z = 5 facing away from the cameras; z = −5 facing them (every side test fails); x = 3.
  planelab_test::WriteText(scratch_.File("planes.txt"),
                           "1 1 1 5 -1 1 5 -1 -1 5 1 -1 5\n"
                           "2 1 1 -5 -1 1 -5 -1 -1 -5 1 -1 -5\n"
                           "3 3 1 1 3 -1 1 3 -1 -1 3 1 -1\n");
  const Expected<PreparedScene> prepared = PrepareScene(Config());
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  EXPECT_EQ(prepared.value().truth.poses.size(), 3u);
  // The problem's planes map back to positions in the scene counted from 0: the second plane is
  // dropped, so problem plane 1 is scene plane 2.
  EXPECT_EQ(prepared.value().plan.scene_plane, (std::vector<int>{0, 2}));
  ASSERT_EQ(prepared.value().plan.dropped.size(), 1u);
  // A dropped plane is reported by the id in its file record, not by its position, which would be
  // 1 here.
  EXPECT_EQ(prepared.value().plan.dropped[0].id, 2);
  // Two planes give every camera only two normals.
  EXPECT_EQ(prepared.value().weak_cameras.size(), 3u);
}

TEST_F(LabSceneFromFiles, UnusableScenesAreInputErrors) {
  struct Case {
    const char* what;
    int cameras;
    const char* planes;
    // Passed on as the config's camera count, where 0 asks for every pose in the file.
    int max_cameras;
    const char* message;
  };
  const Case cases[] = {
      {"one pose", 1, "1 1 1 5 -1 1 5 -1 -1 5 1 -1 5\n", 0, "too few poses: 1"},
      {"more cameras asked for than held", 3, "1 1 1 5 -1 1 5 -1 -1 5 1 -1 5\n", 4, "fewer than the 4"},
      {"no plane records", 3, "# nothing\n", 0, "no plane records"},
      {"no plane seen twice", 3, "2 1 1 -5 -1 1 -5 -1 -1 -5 1 -1 -5\n", 0, "no plane is seen by two cameras"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites both files, so nothing carries over from the case before.
    WriteCameras(c.cameras);
    planelab_test::WriteText(scratch_.File("planes.txt"), c.planes);
    ExperimentConfig config = Config();
    config.cameras = c.max_cameras;
    const Expected<PreparedScene> prepared = PrepareScene(config);
    ASSERT_FALSE(prepared.ok());
    // Only a characteristic part of the message is compared, including the count where there is
    // one, so the wording around it is free to change.
    EXPECT_NE(prepared.error().message.find(c.message), std::string::npos) << prepared.error().Text();
  }
}

}  // namespace
}  // namespace planarkit::lab
