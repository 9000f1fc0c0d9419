/*
 * Scores extracted planes, and their association into landmarks, against label images by counting.
 * Pixel overlaps between extracted and true planes are tallied in one pass, and both the true
 * plane of each extracted plane and the frame's extraction score are read from those tallies. The
 * association score takes such per-plane truths for a run of frames and turns group sizes into
 * pair counts. Scores hold raw counts; ratios are formed only on request.
 */
#include "planarkit/lab/sequences/plane_scoring.h"

#include <algorithm>
#include <map>
#include <utility>

namespace planarkit::lab {

namespace {

// Pixel counts of (extracted plane, true id) pairs, of each extracted plane, and of each true id.
struct Overlaps {
  std::map<std::pair<int, int>, long> joint;
  std::vector<long> extracted;
  std::map<int, long> truth;
};

Overlaps CountOverlaps(const FrameExtraction& extraction, const std::vector<std::uint16_t>& labels) {
  Overlaps overlaps;
  overlaps.extracted.assign(extraction.planes.size(), 0);
  // Pixels beyond the shorter of the two arrays enter no tally, so a size mismatch does not read
  // past either end.
  const std::size_t size = std::min(labels.size(), extraction.label.size());
  for (std::size_t pixel = 0; pixel < size; ++pixel) {
    const int plane = extraction.label[pixel];
    const int truth = static_cast<int>(labels[pixel]) - 1;
    // Counted before the test on plane, so that labelled pixels no plane claimed still weigh in
    // the true plane's size; likewise a plane's unlabelled pixels count in extracted below.
    if (truth >= 0) ++overlaps.truth[truth];
    if (plane < 0) continue;
    ++overlaps.extracted[plane];
    if (truth >= 0) ++overlaps.joint[{plane, truth}];
  }
  return overlaps;
}

// n·(n − 1)/2 pairs among n.
long PairsAmong(long n) { return n * (n - 1) / 2; }

}  // namespace

double ExtractionScore::Recall() const {
  return true_planes == 0 ? 1.0 : static_cast<double>(matched_true) / true_planes;
}

double ExtractionScore::Precision() const {
  return extracted_planes == 0 ? 1.0 : static_cast<double>(precise_planes) / extracted_planes;
}

// Sums counts, not ratios, so frames weigh by their planes: 1 of 2 plus 9 of 10 gives 10/12, not
// the mean 0.7.
ExtractionScore& ExtractionScore::operator+=(const ExtractionScore& other) {
  true_planes += other.true_planes;
  matched_true += other.matched_true;
  extracted_planes += other.extracted_planes;
  precise_planes += other.precise_planes;
  return *this;
}

std::vector<int> TruePlanesOf(const FrameExtraction& extraction, const std::vector<std::uint16_t>& labels) {
  const Overlaps overlaps = CountOverlaps(extraction, labels);
  std::vector<int> truth(extraction.planes.size(), -1);
  for (const auto& [key, count] : overlaps.joint) {
    // At least half: two true planes can both hold exactly half, the lower id wins (map order).
    if (2 * count >= overlaps.extracted[key.first] && truth[key.first] < 0) truth[key.first] = key.second;
  }
  return truth;
}

ExtractionScore ScoreExtraction(const FrameExtraction& extraction, const std::vector<std::uint16_t>& labels,
                                const ExtractionScoringOptions& options) {
  const Overlaps overlaps = CountOverlaps(extraction, labels);
  ExtractionScore score;
  for (const auto& [truth, count] : overlaps.truth) {
    if (count < options.min_true_pixels) continue;
    ++score.true_planes;
    for (std::size_t plane = 0; plane < extraction.planes.size(); ++plane) {
      const auto found = overlaps.joint.find({static_cast<int>(plane), truth});
      if (found != overlaps.joint.end() && 2 * found->second >= count) {
        ++score.matched_true;
        // Stops at the first match, so a true plane of 2000 pixels split 1000 and 1000 between two
        // extracted planes counts once.
        break;
      }
    }
  }
  score.extracted_planes = static_cast<long>(extraction.planes.size());
  for (const int truth : TruePlanesOf(extraction, labels)) {
    if (truth >= 0) ++score.precise_planes;
  }
  return score;
}

double AssociationScore::Precision() const {
  return landmark_pairs == 0 ? 1.0 : static_cast<double>(correct_pairs) / landmark_pairs;
}

double AssociationScore::Recall() const {
  return true_pairs == 0 ? 1.0 : static_cast<double>(correct_pairs) / true_pairs;
}

AssociationScore ScoreAssociation(const PlaneAssociation& association, const std::vector<std::vector<int>>& true_planes) {
  std::map<int, long> by_landmark;
  std::map<int, long> by_truth;
  std::map<std::pair<int, int>, long> by_both;
  const std::size_t frames = std::min(association.landmark.size(), true_planes.size());
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t planes = std::min(association.landmark[f].size(), true_planes[f].size());
    for (std::size_t k = 0; k < planes; ++k) {
      const int truth = true_planes[f][k];
      // Skipped before any tally, so that the three maps cover the same observations and
      // correct_pairs can exceed neither other count.
      if (truth < 0) continue;
      const int landmark = association.landmark[f][k];
      ++by_landmark[landmark];
      ++by_truth[truth];
      ++by_both[{landmark, truth}];
    }
  }
  AssociationScore score;
  // Pairs follow from group sizes without listing them: one landmark observing true planes 4, 4
  // and 7 gives 3 landmark pairs, 1 true pair and 1 correct pair, so precision 1/3 and recall 1.
  for (const auto& entry : by_landmark) score.landmark_pairs += PairsAmong(entry.second);
  for (const auto& entry : by_truth) score.true_pairs += PairsAmong(entry.second);
  for (const auto& entry : by_both) score.correct_pairs += PairsAmong(entry.second);
  score.landmarks = static_cast<int>(by_landmark.size());
  score.true_planes = static_cast<int>(by_truth.size());
  return score;
}

}  // namespace planarkit::lab
