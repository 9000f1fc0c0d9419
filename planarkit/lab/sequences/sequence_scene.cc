/*
 * Builds the scene, or one scene per trial, that a run on a depth sequence solves. The planes are
 * extracted once into SequenceInputs; each association then goes through a trajectory, is written
 * as text and read back into a PreparedScene. With a trajectory file that single scene serves the
 * run. Without one, the ground truth gives the reference scene and the report's base counts, and
 * each trial repeats the association through its own perturbed copy. The report is filled along
 * the way and copied into every scene last, once the trials have added their pooled scores.
 */
#include "planarkit/lab/sequences/sequence_scene.h"

#include <map>
#include <sstream>

#include "planarkit/lab/sequences/moments_file.h"
#include "planarkit/lab/sequences/sequence_extraction.h"
#include "planarkit/lab/sequences/sequence_options.h"

namespace planarkit::lab {
namespace {

// What every association of a run starts from: the planes extracted once and, for a rendered sequence
// with its planes.txt, the true planes by id.
struct SequenceInputs {
  ExtractedSequence sequence;
  // Set when the sequence has both labels and planes.txt; unset, no plane truth is attached to a
  // scene.
  std::optional<std::map<int, ScenePlane>> true_planes;
};

// One association of the sequence's planes and the scene it makes.
struct AssociatedScene {
  PreparedScene prepared;
  // Kept beside the scene because the scene's plane ids are landmark numbers of this association
  // and mean nothing with another one.
  SequenceAssociation association;
};

// The scene's landmarks matched to the true planes through the labels (LandmarkTruePlanes); none when no
// landmark is matched.
std::optional<PlaneTruthMatch> MatchPlaneTruth(const PreparedScene& prepared, const SequenceInputs& inputs,
                                               const SequenceAssociation& association) {
  // Indexed by landmark number, giving the id of the true plane to look up.
  const std::vector<int> truths = LandmarkTruePlanes(inputs.sequence, association);
  PlaneTruthMatch match;
  for (std::size_t k = 0; k < prepared.truth.planes.size(); ++k) {
    // The scene's plane k keeps its landmark's id, as the observation file numbers it.
    const int landmark = prepared.scene.planes[static_cast<std::size_t>(prepared.plan.scene_plane[k])].id;
    // The map is dereferenced unchecked, so the caller must make sure that true_planes is set. A
    // landmark whose id is not in the map is skipped.
    const auto found = inputs.true_planes->find(truths[static_cast<std::size_t>(landmark)]);
    if (found == inputs.true_planes->end()) continue;
    // The three lists grow together: entry i of each concerns the same plane, and planes[i] is its
    // index in the scene's truth, not its landmark number.
    match.planes.push_back(static_cast<int>(k));
    match.planes_w.push_back(found->second.v_w);
    match.points_w.push_back(PatchCentreOnPlane(found->second.patch, found->second.v_w));
  }
  // An empty match becomes no match, so that callers need to test the optional alone.
  if (match.planes.empty()) return std::nullopt;
  return match;
}

// The planes associated through `through` and read back, through the files' text, as the problem
// --observations and --points read from the files planelab extract writes; config names the sequence's
// ground truth.
Expected<AssociatedScene> AssociateScene(const ExperimentConfig& config, const SequenceInputs& inputs,
                                         const Trajectory& through, InputStore& files) {
  const ExtractedSequence& sequence = inputs.sequence;
  AssociatedScene result;
  // Frames are matched to poses by time, within max_time_diff_s; the trajectory passed in decides
  // which planes are taken for the same landmark.
  result.association = AssociateSequence(sequence, through, config.max_time_diff_s, config.sequence.association);
  std::stringstream observations;
  WriteSequenceObservations(observations, sequence, result.association);
  // There is no file behind the text, so this label stands where the readers expect a file name.
  const std::string source = sequence.layout.directory + " (extracted)";
  const Expected<std::vector<PlaneObservationRecord>> records = ReadObservations(observations, source);
  if (!records) return records.error();
  std::optional<MomentsRecordList> moments;
  // The moments are written and parsed when the configuration needs points; otherwise a null
  // pointer goes to the preparation below.
  if (NeedsPoints(config)) {
    std::stringstream text;
    WriteSequenceMoments(text, sequence, result.association);
    Expected<MomentsRecordList> read = ReadMoments(text, source);
    if (!read) return read.error();
    moments = std::move(read).value();
  }
  Expected<PreparedScene> prepared =
      PrepareObservedRecords(config, through, records.value(), source, moments ? &*moments : nullptr, files);
  if (!prepared) return prepared.error();
  result.prepared = std::move(prepared).value();
  // Both conditions are needed: MatchPlaneTruth dereferences true_planes, and the match is
  // attached to a problem that has a ground truth.
  if (inputs.true_planes && result.prepared.observed->groundtruth) {
    result.prepared.observed->plane_truth = MatchPlaneTruth(result.prepared, inputs, result.association);
  }
  return result;
}

// A trial's initial trajectory: the ground truth, its first record held, every other pose perturbed by
// the trial's noise (NoiseSource(seed, trial)) as a synthetic scene's initial guess is (PerturbInitialGuess).
Trajectory PerturbedTrajectory(const Trajectory& groundtruth, const ExperimentConfig& config, NoiseSource& noise) {
  // Plane noise is left out here, since there are no planes yet; TrialScenes adds it once the
  // association has made them.
  NoiseLevels levels;
  levels.rotation_rad = config.noise.rotation_rad;
  levels.translation_m = config.noise.translation_m;
  SceneEstimate poses;
  poses.poses = groundtruth.poses;
  // Copied whole and then given new poses, so that whatever else the trajectory holds stays as in
  // the ground truth.
  Trajectory perturbed = groundtruth;
  perturbed.poses = PerturbInitialGuess(poses, /*fixed_pose=*/0, levels, noise).poses;
  return perturbed;
}

// The scene of every trial of the run, each associated through its own initial trajectory; each plane
// then starts from its first observation through that trajectory, plus --plane-noise.
Expected<std::vector<PreparedScene>> TrialScenes(const ExperimentConfig& config, const SequenceInputs& inputs,
                                                 const Trajectory& groundtruth, SequenceReport& report,
                                                 InputStore& files) {
  // The range is half open: begin 3 and end 6 run trials 3, 4 and 5. Without a range, a negative
  // trial count gives no trials.
  const int first = config.trial_range ? config.trial_range->begin : 0;
  const int end = config.trial_range ? config.trial_range->end : std::max(config.trials, 0);
  std::vector<PreparedScene> scenes;
  AssociationScore pooled;
  long landmarks = 0;
  for (int trial = first; trial < end; ++trial) {
    // Seeded by the trial's own number, not its place in the loop, so trial 5 draws the same noise
    // in a partial range as in a full run. The poses draw first and the planes go on from the same
    // source; swapping them would change the results.
    NoiseSource noise(config.seed, static_cast<std::uint32_t>(trial));
    Expected<AssociatedScene> associated =
        AssociateScene(config, inputs, PerturbedTrajectory(groundtruth, config, noise), files);
    if (!associated) {
      InputError error = associated.error();
      error.message = "trial " + std::to_string(trial) + "'s initial trajectory: " + error.message;
      return error;
    }
    // A reference, not a copy: the noise below lands in the scene that is moved into the list at
    // the end of the pass.
    PreparedScene& scene = associated.value().prepared;
    for (Eigen::Vector3d& v_w : scene.given_problem->initial.planes) v_w += noise.Normal3(config.noise.plane_m);
    landmarks += associated.value().association.association.num_landmarks;
    if (inputs.sequence.true_planes) {
      const AssociationScore score = ScoreSequenceAssociation(inputs.sequence, associated.value().association);
      // Pairs are summed rather than ratios averaged, so larger associations weigh more: 8 correct
      // of 10 and 45 of 90 pool to 53 of 100, not to the mean of 0.8 and 0.5.
      pooled.landmark_pairs += score.landmark_pairs;
      pooled.true_pairs += score.true_pairs;
      pooled.correct_pairs += score.correct_pairs;
      // The trials look at the same true planes, so summing would count them once per trial; the
      // largest count is taken.
      pooled.true_planes = std::max(pooled.true_planes, score.true_planes);
    }
    scenes.push_back(std::move(scene));
  }
  // From here on the values ReportOf took from the single association are replaced by those of the
  // trials. With no trials the mean is set to 0 instead of dividing by zero.
  report.associations = static_cast<int>(scenes.size());
  report.landmarks_per_association = scenes.empty() ? 0.0 : static_cast<double>(landmarks) / scenes.size();
  if (inputs.sequence.true_planes) {
    report.association_true_planes = pooled.true_planes;
    report.association_precision = pooled.Precision();
    report.association_recall = pooled.Recall();
  }
  return scenes;
}

SequenceReport ReportOf(const ExtractedSequence& sequence, const SequenceAssociation& association,
                        const std::string& through) {
  // Fills what follows from the extraction and one association. The counts of the solved problem,
  // the matched landmarks and perturbed_per_trial are left for PrepareSequenceScene to set.
  SequenceReport report;
  report.directory = sequence.layout.directory;
  report.associated_through = through;
  report.frames = static_cast<int>(sequence.frames.size());
  report.frames_with_pose = static_cast<int>(association.frames.size());
  for (const FrameExtraction& frame : sequence.frames) report.planes_extracted += static_cast<int>(frame.planes.size());
  report.landmarks = association.association.num_landmarks;
  // One association so far, so the mean is its own count; TrialScenes overwrites it when trials
  // have their own.
  report.landmarks_per_association = report.landmarks;
  const PlanesPerFrame per_frame = SummarisePlanesPerFrame(sequence);
  report.planes_per_frame_min = per_frame.min;
  report.planes_per_frame_median = per_frame.median;
  report.planes_per_frame_max = per_frame.max;
  // Seconds over all frames to milliseconds per frame: 1.5 s over 50 frames is 30 ms. An empty
  // sequence reports 0.
  report.ms_per_frame = report.frames > 0 ? 1e3 * sequence.extraction_seconds / report.frames : 0.0;
  if (sequence.true_planes) {
    const AssociationScore score = ScoreSequenceAssociation(sequence, association);
    report.scored = true;
    report.extraction_recall = sequence.score.Recall();
    report.extraction_precision = sequence.score.Precision();
    report.association_true_planes = score.true_planes;
    report.association_precision = score.Precision();
    report.association_recall = score.Recall();
  }
  return report;
}

// The extracted sequence and, when it has labels and planes.txt, its true planes by id.
Expected<SequenceInputs> ReadSequenceInputs(const ExperimentConfig& config, InputStore& files) {
  Expected<ExtractedSequence> sequence = ExtractSequence(config.sequence.directory, ExtractionOptionsOf(config));
  if (!sequence) return sequence.error();
  SequenceInputs inputs;
  inputs.sequence = std::move(sequence).value();
  const SequenceLayout& layout = inputs.sequence.layout;
  // Required even when --trajectory gives the initial guess, because the camera figures are
  // measured against it.
  if (layout.groundtruth_file.empty()) {
    return InputError{config.sequence.directory, 0, "has no groundtruth.txt to evaluate against"};
  }
  // Labels tie a landmark to a plane id and planes.txt gives that id its geometry, so one without
  // the other cannot give a match.
  if (layout.has_labels && !layout.planes_file.empty()) {
    const Expected<std::vector<ScenePlane>> planes = ReadPlaneFile(layout.planes_file, files);
    if (!planes) return planes.error();
    std::map<int, ScenePlane>& by_id = inputs.true_planes.emplace();
    // Should an id occur twice, the later record replaces the earlier.
    for (const ScenePlane& plane : planes.value()) by_id[plane.id] = plane;
  }
  return inputs;
}

}  // namespace

// Returns the first conflict found, so a configuration with several reports them one at a time.
std::optional<std::string> SequenceConfigError(const ExperimentConfig& config) {
  if (config.FromObservations() || !config.problem_file.empty() || !config.plane_file.empty()) {
    return "--sequence is the scene: it takes no --observations, --problem or --plane-file";
  }
  // PrepareSequenceScene overwrites groundtruth_file with the sequence's own, so a given one would
  // be silently ignored.
  if (!config.groundtruth_file.empty()) return "--sequence evaluates against its own groundtruth.txt: no --groundtruth";
  if (!config.points_file.empty()) return "--points reads a moments file for --observations; --sequence makes its own";
  if (config.sweep) return "--sequence runs one scene: it takes no --sweep";
  if (config.sensor.kind == SensorKind::kLidar) return "--sequence holds depth images: it takes no --sensor lidar";
  // With a trajectory file no trial scenes are made, and that is where the noise is applied, so a
  // non-zero level would have no effect. Levels of exactly 0 pass.
  if (!config.trajectory_file.empty() &&
      (config.noise.rotation_rad != 0.0 || config.noise.translation_m != 0.0 || config.noise.plane_m != 0.0)) {
    return "--trajectory is the initial guess of --sequence: it takes no --rot-noise, --trans-noise or --plane-noise";
  }
  return std::nullopt;
}

Expected<PreparedScene> PrepareSequenceScene(const ExperimentConfig& config, InputStore& files) {
  const Expected<SequenceInputs> inputs = ReadSequenceInputs(config, files);
  if (!inputs) return inputs.error();
  const SequenceLayout& layout = inputs.value().sequence.layout;
  // The trajectory to associate through; the evaluation below uses the ground truth in either
  // case.
  const std::string through = config.trajectory_file.empty() ? layout.groundtruth_file : config.trajectory_file;
  const Expected<Trajectory> trajectory = ReadTrajectoryFile(through, TrajectoryFormat::kTum, files);
  if (!trajectory) return trajectory.error();
  // A copy, since config is const: the preparation takes the ground truth's path and format from
  // the configuration it is given.
  ExperimentConfig observed = config;
  observed.groundtruth_file = layout.groundtruth_file;
  observed.trajectory_format = TrajectoryFormat::kTum;
  Expected<AssociatedScene> associated = AssociateScene(observed, inputs.value(), trajectory.value(), files);
  if (!associated) return associated.error();
  // Moves the scene out alone; the association beside it is still read on the next line.
  PreparedScene prepared = std::move(associated.value().prepared);
  SequenceReport report = ReportOf(inputs.value().sequence, associated.value().association, through);
  // Counted from the prepared problem rather than the association, so these are the observations
  // and poses that are really solved.
  report.observations_kept = static_cast<int>(prepared.plan.observations.size());
  report.frames_used = static_cast<int>(prepared.truth.poses.size());
  if (prepared.observed->plane_truth) {
    report.landmarks_matched = static_cast<int>(prepared.observed->plane_truth->planes.size());
  }
  // Without a trajectory of its own, each trial associates through its own perturbation of the ground
  // truth, which is then its initial guess.
  report.perturbed_per_trial = config.trajectory_file.empty();
  // Must follow ReportOf, whose association figures TrialScenes replaces in the same report.
  if (report.perturbed_per_trial) {
    Expected<std::vector<PreparedScene>> trials = TrialScenes(observed, inputs.value(), trajectory.value(), report, files);
    if (!trials) return trials.error();
    prepared.trial_scenes = std::move(trials).value();
    // Entry i of trial_scenes is trial first_trial + i, so this must stay equal to the loop's
    // start in TrialScenes: for a range beginning at 3, entry 0 is trial 3.
    prepared.first_trial = config.trial_range ? config.trial_range->begin : 0;
  }
  // Stored once the trials have finished writing to it. The trials then get their copies from
  // prepared.sequence, as report itself has been moved from.
  prepared.sequence = std::move(report);
  for (PreparedScene& trial : prepared.trial_scenes) trial.sequence = prepared.sequence;
  return prepared;
}

}  // namespace planarkit::lab
