// Scores of extraction and association on hand-made label images, and planes associated over frames of
// a room seen from known poses.
#include <gtest/gtest.h>

#include "depth_render_support.h"
#include "planarkit/lab/sequences/plane_association.h"
#include "planarkit/lab/sequences/plane_scoring.h"

namespace planarkit::lab {
namespace {

// An extraction of a 10 × 10 image whose labels are given row by row as characters: '.' none, '0'…'9'
// the plane index; planes are created up to the largest index.
FrameExtraction ExtractionOf(const std::vector<std::string>& rows) {
  FrameExtraction extraction;
  int largest = -1;
  for (const std::string& row : rows) {
    for (const char c : row) {
      extraction.label.push_back(c == '.' ? -1 : c - '0');
      largest = std::max(largest, extraction.label.back());
    }
  }
  extraction.planes.resize(largest + 1);
  return extraction;
}

std::vector<std::uint16_t> LabelsOf(const std::vector<std::string>& rows) {
  std::vector<std::uint16_t> labels;
  for (const std::string& row : rows) {
    for (const char c : row) labels.push_back(c == '.' ? 0 : static_cast<std::uint16_t>(c - '0' + 1));
  }
  return labels;
}

TEST(PlaneScoring, ExtractionOnHandMadeLabels) {
  // True planes: 0 on the left 40 pixels, 1 on the right 40 pixels, 2 in a 10-pixel strip, 10 unlabelled.
  const std::vector<std::string> truth = {
      "00001111..", "00001111..", "00001111..", "00001111..", "00001111..",
      "00001111..", "00001111..", "00001111..", "00001111..", "2222222222"};
  // Plane 0: 28 pixels, all of true 0; plane 1: 28 pixels, all of true 1 (both precise). Plane 2: 35
  // pixels, 7 of true 0, 7 of true 1, 5 of true 2 and 16 unlabelled: no true plane holds half of them
  // (imprecise), but it holds 5 of true 2's 10 pixels, exactly half.
  const std::vector<std::string> extracted = {
      "0000111122", "0000111122", "0000111122", "0000111122", "0000111122",
      "0000111122", "0000111122", "2222222222", "22.2222...", "22222....."};
  FrameExtraction extraction = ExtractionOf(extracted);
  const std::vector<std::uint16_t> labels = LabelsOf(truth);
  const std::vector<int> true_of_plane = TruePlanesOf(extraction, labels);
  EXPECT_EQ(true_of_plane, (std::vector<int>{0, 1, -1}));

  ExtractionScoringOptions options;
  options.min_true_pixels = 10;
  const ExtractionScore score = ScoreExtraction(extraction, labels, options);
  EXPECT_EQ(score.true_planes, 3);
  // true 0: plane 0 holds 28 of 40; true 1: plane 1 holds 28 of 40; true 2: plane 2 holds 5 of 10.
  EXPECT_EQ(score.matched_true, 3);
  EXPECT_EQ(score.extracted_planes, 3);
  EXPECT_EQ(score.precise_planes, 2);
  EXPECT_DOUBLE_EQ(score.Precision(), 2.0 / 3.0);

  options.min_true_pixels = 11;  // true 2 no longer counts
  EXPECT_EQ(ScoreExtraction(extraction, labels, options).true_planes, 2);
  ExtractionScore total = score;
  total += ScoreExtraction(extraction, labels, options);
  EXPECT_EQ(total.true_planes, 5);
  EXPECT_DOUBLE_EQ(ExtractionScore{}.Recall(), 1.0);
  EXPECT_DOUBLE_EQ(ExtractionScore{}.Precision(), 1.0);
}

TEST(PlaneScoring, AssociationCountsPairs) {
  // Three frames. Truth: A seen in all three, B in frames 0 and 1, one observation without truth.
  // Landmarks: A's three observations on landmark 0, B's frame-0 observation on landmark 0 too (a wrong
  // join), B's frame-1 observation on landmark 1.
  PlaneAssociation association;
  association.num_landmarks = 3;
  association.landmark = {{0, 2}, {0, 1}, {0, 2}};
  // Frame 0: plane 0 → A, plane 1 → B; frame 1: plane 0 → A, plane 1 → B; frame 2: plane 0 → A, plane 1 → none.
  const std::vector<std::vector<int>> truth = {{5, 7}, {5, 7}, {5, -1}};
  association.landmark[0][1] = 0;
  const AssociationScore score = ScoreAssociation(association, truth);
  // Landmark 0 holds A, B, A, A (4 observations: 6 pairs), landmark 1 holds B: pairs sharing a landmark 6.
  // Pairs sharing a truth: A 3 (3 pairs) + B 2 (1 pair) = 4. Correct: the 3 A pairs.
  EXPECT_EQ(score.landmark_pairs, 6);
  EXPECT_EQ(score.true_pairs, 4);
  EXPECT_EQ(score.correct_pairs, 3);
  EXPECT_DOUBLE_EQ(score.Precision(), 0.5);
  EXPECT_DOUBLE_EQ(score.Recall(), 0.75);
  EXPECT_EQ(score.true_planes, 2);
}

// Six frames along a path through the room, every plane associated through the true poses.
TEST(PlaneAssociation, RoomFramesJoinTheirTruePlanes) {
  using V = Eigen::Vector3d;
  using testing_support::LookAt;
  const std::vector<testing_support::Surface> room = testing_support::RoomSurfaces();
  std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> poses;
  for (int k = 0; k < 6; ++k) {
    const double s = k / 5.0;
    poses.push_back(LookAt(V(0.8 + 0.8 * s, 0.8 + 0.3 * s, 1.6), V(4.5 - 0.6 * s, 3.5 + 0.4 * s, 0.8)));
  }
  std::vector<FrameExtraction> frames;
  std::vector<std::vector<int>> truth;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const testing_support::RenderedFrame frame = testing_support::RenderFrame(
        testing_support::Fr1Intrinsics(), 640, 480, poses[k], room, {0.0012, 0.0019, static_cast<unsigned>(k + 1)});
    frames.push_back(ExtractPlanes(frame.depth, testing_support::Fr1Intrinsics(), PlaneExtractionOptions{}));
    truth.push_back(TruePlanesOf(frames.back(), frame.labels));
  }
  const PlaneAssociation association = AssociatePlanes(frames, poses, PlaneAssociationOptions{});
  ASSERT_EQ(association.landmark.size(), frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(association.landmark[k].size(), frames[k].planes.size());
    // Two planes of one frame never share a landmark.
    std::vector<int> ids = association.landmark[k];
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  }
  const AssociationScore score = ScoreAssociation(association, truth);
  EXPECT_GT(score.true_pairs, 20);
  EXPECT_DOUBLE_EQ(score.Precision(), 1.0);
  EXPECT_GE(score.Recall(), 0.99);

  // Frames and poses of different lengths: nothing associated.
  poses.pop_back();
  EXPECT_EQ(AssociatePlanes(frames, poses, PlaneAssociationOptions{}).num_landmarks, 0);
}

}  // namespace
}  // namespace planarkit::lab
