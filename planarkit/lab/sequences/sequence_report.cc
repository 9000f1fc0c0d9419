/*
 * Turns a finished SequenceReport into the summary line, the initial-guess text and the JSON
 * sections, reading nothing but the report. Two flags steer the wording: perturbed_per_trial tells
 * whether the trials had trajectories of their own, and scored whether there were labels to
 * measure against. The report must be complete before it comes here, since differences such as the
 * dropped planes are computed on the spot.
 */
#include "planarkit/lab/sequences/sequence_report.h"

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {

// The dropped count is not stored but derived: 120 planes extracted and 100 kept print as 20
// dropped.
std::string SequenceSourceText(const SequenceReport& report) {
  std::string text = "sequence " + report.directory + ": " + std::to_string(report.frames) + " frames, " +
                     std::to_string(report.frames_with_pose) + " with a pose in " + report.associated_through +
                     ", " + std::to_string(report.frames_used) + " used; " + std::to_string(report.planes_extracted) +
                     " planes extracted, " + std::to_string(report.observations_kept) + " kept as observations of " +
                     std::to_string(report.landmarks) + " landmarks, " +
                     std::to_string(report.planes_extracted - report.observations_kept) +
                     " dropped (no pose, or a landmark seen from one frame only)";
  // The counts above belong to the one association through the named trajectory, so the text says
  // that the trials do not share it.
  if (report.perturbed_per_trial) {
    text += " through the ground truth itself; each trial associates through its own initial trajectory";
  }
  // Without labels the scores hold their default 0, which would read as a measured result, so they
  // are left out.
  if (report.scored) {
    text += "; against the labels: extraction recall " + FormatDouble(report.extraction_recall) + ", precision " +
            FormatDouble(report.extraction_precision) + ", association precision " +
            FormatDouble(report.association_precision) + ", recall " + FormatDouble(report.association_recall);
    // Pooling concerns the association scores alone, as the planes are extracted once however many
    // trials run.
    if (report.associations > 1) text += " (pooled over " + std::to_string(report.associations) + " trials)";
  }
  return text;
}

std::string SequenceInitialGuessText(const SequenceReport& report) {
  if (!report.perturbed_per_trial) {
    return "the trajectory " + report.associated_through + ", the planes associated through it, each plane as its "
           "first observing frame measured it; the measurements as extracted, in every trial";
  }
  return "per trial, " + report.associated_through + " perturbed (--rot-noise, --trans-noise), the planes "
         "associated through it, each plane as its first observing frame measured it through that trial's "
         "poses (plus --plane-noise); the measurements as extracted";
}

nlohmann::json SequenceSceneJson(const SequenceReport& report) {
  // The per-frame median is a double while min and max are whole numbers, so it may print with a
  // fraction.
  nlohmann::json extraction{
      {"frames", report.frames},
      {"planes", report.planes_extracted},
      {"planes_per_frame",
       {{"min", report.planes_per_frame_min}, {"median", report.planes_per_frame_median}, {"max", report.planes_per_frame_max}}},
      {"observations_kept", report.observations_kept},
      {"planes_dropped", report.planes_extracted - report.observations_kept},
      {"ms_per_frame", report.ms_per_frame}};
  // This is the mean over the associations, unlike the summary line's count: two trials with 10
  // and 11 landmarks give 10.5 here.
  nlohmann::json association{{"landmarks", report.landmarks_per_association},
                              {"associations", report.associations}};
  // Absent keys let a reader tell a run without labels from one that scored 0.
  if (report.scored) {
    extraction["recall"] = report.extraction_recall;
    extraction["precision"] = report.extraction_precision;
    association["true_planes"] = report.association_true_planes;
    association["precision"] = report.association_precision;
    association["recall"] = report.association_recall;
  }
  // A zero writes no key, whether there were no true planes to match or none was matched.
  if (report.landmarks_matched > 0) association["landmarks_matched"] = report.landmarks_matched;
  return {{"sequence",
           {{"directory", report.directory},
            {"frames", report.frames},
            {"frames_with_pose", report.frames_with_pose},
            {"frames_used", report.frames_used},
            {"associated_through", report.associated_through},
            {"perturbed_per_trial", report.perturbed_per_trial}}},
          {"extraction", extraction},
          {"association", association}};
}

}  // namespace planarkit::lab
