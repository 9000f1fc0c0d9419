// A run on a depth sequence across its trials: each trial associated through its own initial trajectory,
// the fit back-end keyed and weighed as a depth sensor's, and the landmarks matched to the true planes
// through the labels for the plane figures.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/scenes/observed_scene.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/sequences/sequence_extraction.h"
#include "planarkit/lab/sequences/sequence_render.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {
namespace {

using planelab_test::ScratchDir;

// One landmark's observations, each a plane's pixels by true id (−1: unlabelled), and the true plane
// the majority rule gives it.
struct LandmarkCase {
  const char* name;
  std::vector<std::map<int, int>> observations;
  int expected;
};

TEST(LandmarkTruePlanes, TheLabelHoldingTheMajorityOfTheObservationsPixels) {
  const LandmarkCase cases[] = {
      {"one plane, one label", {{{3, 100}}}, 3},
      {"a clear majority", {{{0, 60}, {1, 40}}}, 0},
      {"exactly half is no majority", {{{0, 50}, {1, 50}}}, -1},
      {"unlabelled pixels count in the total", {{{0, 45}, {-1, 10}, {1, 45}}}, -1},
      {"a plurality is not a majority", {{{0, 40}, {1, 30}, {2, 30}}}, -1},
      // 35 of 65 pixels are plane 1's over the two frames, though the first frame's plane is mostly 0.
      {"summed over the frames", {{{0, 20}, {1, 10}}, {{1, 25}, {0, 10}}}, 1},
      {"only unlabelled pixels", {{{-1, 80}}}, -1},
  };
  for (const LandmarkCase& test : cases) {
    // Frame k holds observation k as its only plane, all of one landmark, and a second plane of its own
    // landmark labelled 7 throughout.
    ExtractedSequence sequence;
    sequence.label_pixels.emplace();
    SequenceAssociation association;
    association.association.num_landmarks = 2;
    for (std::size_t k = 0; k < test.observations.size(); ++k) {
      sequence.frames.emplace_back();
      sequence.frames.back().planes.resize(2);
      sequence.label_pixels->push_back({test.observations[k], {{7, 500}}});
      association.frames.push_back(static_cast<int>(k));
      association.association.landmark.push_back({0, 1});
    }
    const std::vector<int> truths = LandmarkTruePlanes(sequence, association);
    ASSERT_EQ(truths.size(), 2u) << test.name;
    EXPECT_EQ(truths[0], test.expected) << test.name;
    EXPECT_EQ(truths[1], 7) << test.name;
  }
}

// The estimate's world is the truth's moved by a rigid motion: after the cameras' alignment its planes
// lie on the true ones, and a plane moved along its normal shows just that offset.
TEST(CompareWithGroundTruth, PlaneFiguresAfterTheCamerasAlignment) {
  PoseList truth_cw;
  for (int j = 0; j < 5; ++j) {
    const Eigen::Vector3d omega(0.1 * j, -0.05 * j, 0.2);
    truth_cw.push_back(SE3Pose::FromUnitRotation(Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm(), omega.normalized())),
                                                 Eigen::Vector3d(0.3 * j, -0.2, 0.1 * j * j)));
  }
  const VecVector3d planes_true = {Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(-3, 0, 0), Eigen::Vector3d(0, 1.5, 0)};
  // x_est = M·x_true for a world-to-"camera" M: poses T_cw,est = T_cw,true·M⁻¹, planes carried by M.
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -1).normalized();
  const SE3Pose est_from_true =
      SE3Pose::FromUnitRotation(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, axis)), Eigen::Vector3d(1.0, -2.0, 0.5));
  SceneEstimate estimate;
  for (const SE3Pose& pose_cw : truth_cw) estimate.poses.push_back(pose_cw * est_from_true.inverse());
  for (const Eigen::Vector3d& v_w : planes_true) estimate.planes.push_back(PlaneToWorld(est_from_true.inverse(), v_w));
  // A fourth estimated plane with no true plane: not compared.
  estimate.planes.push_back(Eigen::Vector3d(5, 5, 5));

  ObservedScene observed;
  GroundTruthMatch& match = observed.groundtruth.emplace();
  for (int j = 0; j < 5; ++j) match.poses.push_back(j);
  match.poses_cw = truth_cw;
  PlaneTruthMatch& planes = observed.plane_truth.emplace();
  planes.planes = {0, 1, 2};
  planes.planes_w = planes_true;
  planes.points_w = {Eigen::Vector3d(1, 1, 2), Eigen::Vector3d(-3, 1, 0), Eigen::Vector3d(0, 1.5, 1)};

  const ErrorFigures exact = CompareWithGroundTruth(observed, estimate, 1);
  EXPECT_LT(exact.ate_m, 1e-12);
  EXPECT_LT(exact.plane_normal_deg, 1e-9);
  EXPECT_LT(exact.plane_distance_m, 1e-12);
  EXPECT_LT(exact.plane_at_patch_m, 1e-12);
  EXPECT_LT(exact.structure, 1e-9);

  // The second plane moved 0.3 m along its normal (in the estimate's world): RMSE over three planes 0.3/√3.
  SceneEstimate moved = estimate;
  moved.planes[1] = PlaneToWorld(est_from_true.inverse(), Eigen::Vector3d(-3.3, 0, 0));
  const ErrorFigures offset = CompareWithGroundTruth(observed, moved, 1);
  EXPECT_NEAR(offset.plane_distance_m, 0.3 / std::sqrt(3.0), 1e-12);
  EXPECT_NEAR(offset.plane_at_patch_m, 0.3 / std::sqrt(3.0), 1e-12);
  EXPECT_LT(offset.plane_normal_deg, 1e-9);

  // Without a plane truth, only the camera figures.
  observed.plane_truth.reset();
  EXPECT_EQ(CompareWithGroundTruth(observed, moved, 1).plane_distance_m, 0.0);
}

// The default room rendered once at its default depth noise.
class SequenceTrials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    ASSERT_TRUE(WriteRenderedSequence(Directory(), MakeSyntheticScene(SyntheticSceneOptions{}), SequenceRenderOptions{}, 0));
  }
  static void TearDownTestSuite() { delete scratch_; }
  static std::string Directory() { return scratch_->File("room"); }

  static ExperimentConfig Config(double rotation_rad, double translation_m, int trials) {
    ExperimentConfig config;
    config.sequence.directory = Directory();
    config.noise.rotation_rad = rotation_rad;
    config.noise.translation_m = translation_m;
    config.trials = trials;
    return config;
  }

  static ScratchDir* scratch_;
};

ScratchDir* SequenceTrials::scratch_ = nullptr;

TEST_F(SequenceTrials, EachTrialStartsFromTheGroundTruthPerturbedByItsOwnDraws) {
  const ExperimentConfig config = Config(0.002, 0.01, 3);
  const Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  ASSERT_EQ(prepared.value().trial_scenes.size(), 3u);
  const Expected<Trajectory> groundtruth =
      ReadTrajectoryFile(Directory() + "/groundtruth.txt", TrajectoryFormat::kTum);
  ASSERT_TRUE(groundtruth);
  NoiseLevels levels;
  levels.rotation_rad = config.noise.rotation_rad;
  levels.translation_m = config.noise.translation_m;
  for (int trial = 0; trial < 3; ++trial) {
    const PreparedScene& scene = SceneOfTrial(prepared.value(), trial);
    ASSERT_EQ(scene.truth.poses.size(), groundtruth.value().poses.size()) << "every frame used";
    SceneEstimate poses;
    poses.poses = groundtruth.value().poses;
    NoiseSource noise(config.seed, static_cast<std::uint32_t>(trial));
    const SceneEstimate perturbed = PerturbInitialGuess(poses, 0, levels, noise);
    const SceneEstimate initial = MakeTrialProblem(scene, config, trial).initial;
    for (std::size_t j = 0; j < perturbed.poses.size(); ++j) {
      EXPECT_EQ(initial.poses[j].Centre(), perturbed.poses[j].Centre()) << "trial " << trial << ", pose " << j;
    }
  }
}

TEST_F(SequenceTrials, AssociationPoolsEveryTrialsPairs) {
  // Without noise every trial associates as the ground truth does: the pooled scores are its own.
  const Expected<PreparedScene> still = PrepareScene(Config(0.0, 0.0, 3));
  ASSERT_TRUE(still) << still.error().Text();
  const SequenceReport& exact = *still.value().sequence;
  ASSERT_TRUE(exact.perturbed_per_trial);
  EXPECT_EQ(exact.associations, 3);
  EXPECT_EQ(exact.landmarks_per_association, exact.landmarks);
  for (const PreparedScene& trial : still.value().trial_scenes) {
    EXPECT_EQ(trial.truth.planes.size(), still.value().truth.planes.size());
  }
  // A translation noise five times the association's distance limit splits landmarks in every trial:
  // more landmarks, fewer pairs found.
  const Expected<PreparedScene> shaken = PrepareScene(Config(0.0, 0.5, 3));
  ASSERT_TRUE(shaken) << shaken.error().Text();
  const SequenceReport& pooled = *shaken.value().sequence;
  EXPECT_EQ(pooled.landmarks, exact.landmarks) << "the scene's own association is the ground truth's";
  EXPECT_GT(pooled.landmarks_per_association, exact.landmarks);
  EXPECT_LT(pooled.association_recall, exact.association_recall);
  // Through a trajectory of its own, one association serves every trial.
  ExperimentConfig through = Config(0.0, 0.0, 3);
  through.trajectory_file = Directory() + "/groundtruth.txt";
  const Expected<PreparedScene> given = PrepareScene(through);
  ASSERT_TRUE(given) << given.error().Text();
  EXPECT_TRUE(given.value().trial_scenes.empty());
  EXPECT_FALSE(given.value().sequence->perturbed_per_trial);
  EXPECT_EQ(given.value().sequence->associations, 1);
  EXPECT_EQ(given.value().sequence->association_recall, exact.association_recall);
}

struct KeysCase {
  std::vector<Weighting> weightings;
  std::vector<Backend> backends;
  std::vector<PlaneParametrisation> forms;
  std::vector<std::string> keys;
};

TEST(SequenceMethods, KeyedAsADepthSensorsMethods) {
  using W = Weighting;
  using B = Backend;
  using F = PlaneParametrisation;
  const KeysCase cases[] = {
      {{W::kFitted}, {B::kFit}, {F::kClosestPoint}, {"fit/fitted"}},
      {{W::kIdentity, W::kFitted}, {B::kFit}, {F::kClosestPoint}, {"fit/identity", "fit/fitted"}},
      {{W::kIdentity, W::kFitted},
       {B::kFit, B::kPa, B::kPaElim},
       {F::kClosestPoint},
       {"fit/identity", "fit/fitted", "pa", "pa-elim"}},
      {{W::kFitted}, {B::kFit}, {F::kClosestPoint, F::kHesse}, {"cp/fit/fitted", "hesse/fit/fitted"}},
      {{W::kFitted}, {B::kPa}, {F::kClosestPoint}, {"pa"}},
  };
  for (const KeysCase& test : cases) {
    ExperimentConfig config;
    config.sequence.directory = "room";
    config.weightings = test.weightings;
    config.backends = test.backends;
    config.plane_params = test.forms;
    std::vector<std::string> keys;
    for (const Method& method : MakeMethods(config)) keys.push_back(method.key);
    EXPECT_EQ(keys, test.keys);
  }
}

TEST_F(SequenceTrials, TheIdentityWeightingSetsTheFitsCovariancesAside) {
  ExperimentConfig config = Config(0.0, 0.0, 1);
  config.weightings = {Weighting::kIdentity, Weighting::kFitted};
  const Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const PreparedScene& scene = SceneOfTrial(prepared.value(), 0);
  const TrialProblem trial = MakeTrialProblem(scene, config, 0);
  for (const Method& method : MakeMethods(config)) {
    const bool fitted = method.weighting == Weighting::kFitted;
    EXPECT_EQ(MethodCostUnit(scene, method), fitted ? CostUnit::kNone : CostUnit::kSquareMetres) << method.key;
    EXPECT_EQ(NeesScalingOf(scene, method), fitted ? NeesScaling::kWeighted : NeesScaling::kVarianceFactor)
        << method.key;
    for (const PlaneMeasurement& measurement : MethodProblem(scene, trial, method).measurements) {
      ASSERT_EQ(measurement.whitened, fitted) << method.key;
    }
  }
}

TEST_F(SequenceTrials, LandmarksMatchedToTheTruePlanesGiveThePlaneFigures) {
  const Expected<PreparedScene> prepared = PrepareScene(Config(0.0, 0.0, 1));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const ObservedScene& observed = *prepared.value().observed;
  ASSERT_TRUE(observed.plane_truth);
  const PlaneTruthMatch& match = *observed.plane_truth;
  EXPECT_EQ(prepared.value().sequence->landmarks_matched, static_cast<int>(match.planes.size()));
  // Every true plane of the room (six walls, two patches, each seen by thousands of pixels) is some
  // landmark's true plane.
  std::map<int, int> matched_per_truth;
  const Expected<std::vector<ScenePlane>> planes = ReadPlaneFile(Directory() + "/planes.txt");
  ASSERT_TRUE(planes);
  for (std::size_t i = 0; i < match.planes.size(); ++i) {
    for (const ScenePlane& plane : planes.value()) {
      if (plane.v_w == match.planes_w[i]) ++matched_per_truth[plane.id];
    }
  }
  EXPECT_EQ(matched_per_truth.size(), planes.value().size());
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) EXPECT_TRUE(ReportsFigure(&observed, figure)) << figure.key;
}

}  // namespace
}  // namespace planarkit::lab
