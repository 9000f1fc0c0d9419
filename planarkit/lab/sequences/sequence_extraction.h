// A depth sequence's planes: every frame segmented (plane_extraction.h), scored against the labels of a
// rendered sequence, associated into landmarks through a trajectory (plane_association.h), and written
// as the front end's observation file (scene_files.h) and moments file (moments_file.h).
//
// Frames are independent: they are extracted on worker threads, each frame's result in its own slot, so
// the result does not depend on the thread count. Only the planes are kept (a frame's label image is
// scored and dropped): a long sequence's memory is its planes, not its images.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/sequences/plane_association.h"
#include "planarkit/lab/sequences/plane_extraction.h"
#include "planarkit/lab/sequences/plane_scoring.h"
#include "planarkit/lab/sequences/sequence_layout.h"

namespace planarkit::lab {

struct SequenceExtractionOptions {
  PinholeIntrinsics intrinsics;
  PlaneExtractionOptions extraction;
  ExtractionScoringOptions scoring;
  int threads = 0;  // 0: all cores
};

struct ExtractedSequence {
  SequenceLayout layout;
  int width = 0;
  int height = 0;
  std::vector<FrameExtraction> frames;  // per depth.txt record; each label image emptied
  // With labels (a rendered sequence): per frame and plane, its true plane id (TruePlanesOf) or −1, and
  // the extraction's score over all frames.
  std::optional<std::vector<std::vector<int>>> true_planes;
  // With labels: per frame and plane, its pixels counted by their true plane id (−1: unlabelled).
  std::optional<std::vector<std::vector<std::map<int, int>>>> label_pixels;
  ExtractionScore score;
  double extraction_seconds = 0.0;  // summed over the frames, ExtractPlanes alone
};

// Errors: those of the layout and of each image (sequence_layout.h), the first in frame order.
Expected<ExtractedSequence> ExtractSequence(const std::string& directory, const SequenceExtractionOptions& options);

// The frames' association through a trajectory: each frame takes the pose of the record nearest its
// stamp within max_time_diff_s (FrameIndex of observed_problem.h); frames without one are left out.
struct SequenceAssociation {
  std::vector<int> frames;              // the frames associated, in stamp order
  std::vector<std::string> unposed;     // the stamps of the frames without a pose
  PlaneAssociation association;         // over `frames`
};

SequenceAssociation AssociateSequence(const ExtractedSequence& sequence, const Trajectory& trajectory,
                                      double max_time_diff_s, const PlaneAssociationOptions& options);

// The observation file of the associated planes: one record per (frame, plane), "stamp landmark a b c d"
// and the fit's covariance, the plane n·x = d written as a·x + b·y + c·z + d_file = 0 with (a, b, c) = n
// and d_file = −d. The moments file holds the same observations' points, record for record.
void WriteSequenceObservations(std::ostream& os, const ExtractedSequence& sequence,
                               const SequenceAssociation& association);
void WriteSequenceMoments(std::ostream& os, const ExtractedSequence& sequence, const SequenceAssociation& association);

// The association scored against the labels (plane_scoring.h). Precondition: sequence.true_planes.
AssociationScore ScoreSequenceAssociation(const ExtractedSequence& sequence, const SequenceAssociation& association);

// Per landmark of the association, its true plane: the true plane id whose labels hold the majority
// (more than half) of the pixels of the landmark's observations, unlabelled pixels counted in the total;
// −1 when none does. Precondition: sequence.label_pixels.
std::vector<int> LandmarkTruePlanes(const ExtractedSequence& sequence, const SequenceAssociation& association);

// The least, median and largest number of planes per frame.
struct PlanesPerFrame {
  int min = 0;
  double median = 0.0;
  int max = 0;
};
PlanesPerFrame SummarisePlanesPerFrame(const ExtractedSequence& sequence);

}  // namespace planarkit::lab
