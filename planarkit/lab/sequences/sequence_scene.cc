#include "planarkit/lab/sequences/sequence_scene.h"

#include <sstream>

#include "planarkit/lab/sequences/moments_file.h"
#include "planarkit/lab/sequences/sequence_extraction.h"
#include "planarkit/lab/sequences/sequence_options.h"

namespace planarkit::lab {
namespace {

SequenceReport ReportOf(const ExtractedSequence& sequence, const SequenceAssociation& association,
                        const std::string& through) {
  SequenceReport report;
  report.directory = sequence.layout.directory;
  report.associated_through = through;
  report.frames = static_cast<int>(sequence.frames.size());
  report.frames_with_pose = static_cast<int>(association.frames.size());
  for (const FrameExtraction& frame : sequence.frames) report.planes_extracted += static_cast<int>(frame.planes.size());
  report.landmarks = association.association.num_landmarks;
  const PlanesPerFrame per_frame = SummarisePlanesPerFrame(sequence);
  report.planes_per_frame_min = per_frame.min;
  report.planes_per_frame_median = per_frame.median;
  report.planes_per_frame_max = per_frame.max;
  report.ms_per_frame = report.frames > 0 ? 1e3 * sequence.extraction_seconds / report.frames : 0.0;
  if (sequence.true_planes) {
    const AssociationScore score = ScoreSequenceAssociation(sequence, association);
    report.scored = true;
    report.extraction_recall = sequence.score.Recall();
    report.extraction_precision = sequence.score.Precision();
    report.association_landmarks = score.landmarks;
    report.association_true_planes = score.true_planes;
    report.association_precision = score.Precision();
    report.association_recall = score.Recall();
  }
  return report;
}

}  // namespace

std::optional<std::string> SequenceConfigError(const ExperimentConfig& config) {
  if (config.FromObservations() || !config.problem_file.empty() || !config.plane_file.empty()) {
    return "--sequence is the scene: it takes no --observations, --problem or --plane-file";
  }
  if (!config.groundtruth_file.empty()) return "--sequence evaluates against its own groundtruth.txt: no --groundtruth";
  if (!config.points_file.empty()) return "--points reads a moments file for --observations; --sequence makes its own";
  if (config.sweep) return "--sequence runs one scene: it takes no --sweep";
  if (config.sensor.kind == SensorKind::kLidar) return "--sequence holds depth images: it takes no --sensor lidar";
  if (!config.trajectory_file.empty() && (config.noise.rotation_rad != 0.0 || config.noise.translation_m != 0.0)) {
    return "--trajectory is the initial guess of --sequence: it takes no --rot-noise or --trans-noise";
  }
  return std::nullopt;
}

Expected<PreparedScene> PrepareSequenceScene(const ExperimentConfig& config) {
  const Expected<ExtractedSequence> sequence = ExtractSequence(config.sequence.directory, ExtractionOptionsOf(config));
  if (!sequence) return sequence.error();
  const SequenceLayout& layout = sequence.value().layout;
  if (layout.groundtruth_file.empty()) {
    return InputError{config.sequence.directory, 0, "has no groundtruth.txt to evaluate against"};
  }
  const std::string through = config.trajectory_file.empty() ? layout.groundtruth_file : config.trajectory_file;
  const Expected<Trajectory> trajectory = ReadTrajectoryFile(through, TrajectoryFormat::kTum);
  if (!trajectory) return trajectory.error();
  const SequenceAssociation association = AssociateSequence(sequence.value(), trajectory.value(),
                                                            config.max_time_diff_s, config.sequence.association);
  // Through the files' text, so that the problem is the one --observations and --points read from them.
  std::stringstream observations;
  WriteSequenceObservations(observations, sequence.value(), association);
  const std::string source = layout.directory + " (extracted)";
  const Expected<std::vector<PlaneObservationRecord>> records = ReadObservations(observations, source);
  if (!records) return records.error();
  std::optional<MomentsRecordList> moments;
  if (NeedsPoints(config)) {
    std::stringstream text;
    WriteSequenceMoments(text, sequence.value(), association);
    Expected<MomentsRecordList> read = ReadMoments(text, source);
    if (!read) return read.error();
    moments = std::move(read).value();
  }
  ExperimentConfig observed = config;
  observed.groundtruth_file = layout.groundtruth_file;
  observed.trajectory_format = TrajectoryFormat::kTum;
  Expected<PreparedScene> prepared = PrepareObservedRecords(observed, trajectory.value(), records.value(), source,
                                                            moments ? &*moments : nullptr);
  if (!prepared) return prepared.error();
  SequenceReport report = ReportOf(sequence.value(), association, through);
  report.observations_kept = static_cast<int>(prepared.value().plan.observations.size());
  report.frames_used = static_cast<int>(prepared.value().truth.poses.size());
  prepared.value().sequence = std::move(report);
  // Without a trajectory of its own each trial perturbs the ground truth it was associated through.
  prepared.value().perturb_given_initial = config.trajectory_file.empty();
  return prepared;
}

}  // namespace planarkit::lab
