// Extraction and association scored against label images: per pixel, 16-bit, the id + 1 of the true
// plane the pixel's ray hit, 0 for none (what planelab render writes beside the depth images).
//
//  * An extracted plane's true plane is the true plane that holds at least half of its pixels (−1 when
//    none does; unlabelled pixels count in the total).
//  * Recall: the share of (frame, true plane) pairs with at least min_true_pixels labelled pixels that
//    are matched, i.e. one extracted plane of the frame holds at least half of those pixels.
//  * Precision: the share of extracted planes that have a true plane.
//  * Association: over the pairs of observations (frame, plane) that both have a true plane, precision
//    is the share of the pairs sharing a landmark that also share a true plane, recall the share of
//    the pairs sharing a true plane that also share a landmark. Observations without a true plane are
//    left out of both.
#pragma once

#include <cstdint>
#include <vector>

#include "planarkit/lab/sequences/plane_association.h"
#include "planarkit/lab/sequences/plane_extraction.h"

namespace planarkit::lab {

struct ExtractionScoringOptions {
  int min_true_pixels = 2000;
};

// Counts that add up over frames.
struct ExtractionScore {
  long true_planes = 0;       // (frame, true plane) pairs with enough labelled pixels
  long matched_true = 0;      // of those, matched
  long extracted_planes = 0;
  long precise_planes = 0;    // extracted planes with a true plane

  double Recall() const;      // 1 when there is nothing to find
  double Precision() const;   // 1 when nothing was extracted
  ExtractionScore& operator+=(const ExtractionScore& other);
};

// Per extracted plane of the frame, its true plane id (labels value − 1), or −1. labels holds one value
// per pixel of the extraction's label, row-major.
std::vector<int> TruePlanesOf(const FrameExtraction& extraction, const std::vector<std::uint16_t>& labels);

ExtractionScore ScoreExtraction(const FrameExtraction& extraction, const std::vector<std::uint16_t>& labels,
                                const ExtractionScoringOptions& options);

struct AssociationScore {
  long landmark_pairs = 0;  // pairs sharing a landmark
  long true_pairs = 0;      // pairs sharing a true plane
  long correct_pairs = 0;   // pairs sharing both
  int landmarks = 0;        // landmarks with at least one observation that has a true plane
  int true_planes = 0;      // distinct true planes observed

  double Precision() const;  // 1 without pairs
  double Recall() const;     // 1 without pairs
};

// true_planes[frame][plane]: TruePlanesOf each frame.
AssociationScore ScoreAssociation(const PlaneAssociation& association, const std::vector<std::vector<int>>& true_planes);

}  // namespace planarkit::lab
