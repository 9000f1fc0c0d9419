// How a run on a depth sequence reports what it extracted and kept: the first line of the summary table
// and the JSON scene's "sequence", "extraction" and "association" sections.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "planarkit/lab/sequences/sequence_settings.h"

namespace planarkit::lab {

std::string SequenceSourceText(const SequenceReport& report);

// What every trial starts from, after "initial guess: ".
std::string SequenceInitialGuessText(const SequenceReport& report);

// sequence{directory, frames, frames_with_pose, frames_used, associated_through, perturbed_per_trial},
// extraction{frames, planes, planes_per_frame{min, median, max}, observations_kept, planes_dropped,
// ms_per_frame, and with labels recall and precision}, association{landmarks (the mean over the
// associations), associations, and with labels true_planes, precision, recall, pooled, and with the true
// planes landmarks_matched}.
nlohmann::json SequenceSceneJson(const SequenceReport& report);

}  // namespace planarkit::lab
