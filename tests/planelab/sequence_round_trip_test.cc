// The default room rendered as a sequence and read back: its planes extracted and associated as the
// labels beside the images say they should be.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "lab_test_support.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/sequences/depth_png.h"
#include "planarkit/lab/sequences/sequence_extraction.h"
#include "planarkit/lab/sequences/sequence_render.h"

namespace planarkit::lab {
namespace {

using planelab_test::ScratchDir;
using planelab_test::WriteText;

constexpr double kPi = 3.14159265358979323846;
constexpr int kMinTruePixels = 2000;

// The default room at zero depth noise (quantisation only), rendered once for every test here.
class RenderedRoom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    scene_ = new Scene(MakeSyntheticScene(SyntheticSceneOptions{}));
    SequenceRenderOptions options;
    options.depth_noise_a_m = options.depth_noise_b_per_m = 0.0;
    ASSERT_TRUE(WriteRenderedSequence(Directory(), *scene_, options, 0));
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete scratch_;
  }
  static std::string Directory() { return scratch_->File("room"); }

  static ScratchDir* scratch_;
  static Scene* scene_;
};

ScratchDir* RenderedRoom::scratch_ = nullptr;
Scene* RenderedRoom::scene_ = nullptr;

TEST_F(RenderedRoom, WritesTheLayoutWithItsTruth) {
  const Expected<SequenceLayout> layout = ReadSequenceLayout(Directory());
  ASSERT_TRUE(layout) << layout.error().Text();
  ASSERT_EQ(layout.value().frames.size(), scene_->poses.size());
  EXPECT_EQ(layout.value().frames[3].stamp, "0.100000");  // 30 Hz
  const Expected<Trajectory> groundtruth = ReadTrajectoryFile(layout.value().groundtruth_file, TrajectoryFormat::kAuto);
  ASSERT_TRUE(groundtruth) << groundtruth.error().Text();
  EXPECT_EQ(groundtruth.value().format, TrajectoryFormat::kTum);
  for (std::size_t k = 0; k < scene_->poses.size(); ++k) {
    EXPECT_LT((groundtruth.value().poses[k].Centre() - scene_->poses[k].Centre()).norm(), 1e-12);
  }
  const Expected<std::vector<ScenePlane>> planes = ReadPlaneFile(layout.value().planes_file);
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes.value().size(), scene_->planes.size());
  EXPECT_LT((planes.value()[2].v_w - scene_->planes[2].v_w).norm(), 1e-12);
  // Labels mark exactly the pixels with a depth.
  const DepthImage depth = ReadSequenceImage(layout.value(), 5, SequenceImage::kDepth, 640, 480).value();
  const DepthImage labels = ReadSequenceImage(layout.value(), 5, SequenceImage::kLabel, 640, 480).value();
  for (std::size_t i = 0; i < depth.values.size(); ++i) {
    ASSERT_EQ(depth.values[i] != 0, labels.values[i] != 0) << i;
    ASSERT_LE(labels.values[i], scene_->planes.size());
  }
}

// A true plane's labelled pixels in one frame: all of them, and those whose rays meet it no steeper than
// max_incidence_deg (the angle between the ray and the plane's normal).
struct TruePlanePixels {
  int labelled = 0;
  int within_incidence = 0;
};

// Per true plane id (label value − 1), its pixels in the frame of pose T_cw.
std::map<int, TruePlanePixels> TruePlanePixelsOf(const DepthImage& labels, const PinholeIntrinsics& K,
                                                 const Scene& scene, const SE3Pose& T_cw,
                                                 double max_incidence_deg) {
  const double min_cos = std::cos(max_incidence_deg * kPi / 180.0);
  std::map<int, TruePlanePixels> pixels;
  for (int v = 0; v < labels.height; ++v) {
    for (int u = 0; u < labels.width; ++u) {
      const int id = labels.at(u, v) - 1;
      if (id < 0) continue;
      const Eigen::Vector3d n_c = T_cw.rotation() * scene.planes[static_cast<std::size_t>(id)].v_w.normalized();
      const Eigen::Vector3d ray((u - K.cx) / K.fx, (v - K.cy) / K.fy, 1.0);
      TruePlanePixels& plane = pixels[id];
      ++plane.labelled;
      if (std::abs(n_c.dot(ray)) >= min_cos * ray.norm()) ++plane.within_incidence;
    }
  }
  return pixels;
}

// Each true plane with at least 2000 labelled pixels seen no steeper than max_incidence_deg in a frame is
// found: one extracted plane holds at least half of its labelled pixels. (A plane seen only more steeply
// is beyond the sensor model, doc/extraction.md: its neighbouring pixels may differ by more than a depth
// jump allows, so that every cell of it is rejected.) Every plane's fit matches its true plane, carried
// into the camera, to 0.1° and 2 mm.
TEST_F(RenderedRoom, ExtractsEveryTruePlaneToItsGeometry) {
  SequenceExtractionOptions options;
  options.intrinsics = SequenceRenderOptions{}.intrinsics;
  const Expected<ExtractedSequence> sequence = ExtractSequence(Directory(), options);
  ASSERT_TRUE(sequence) << sequence.error().Text();
  const ExtractedSequence& extracted = sequence.value();
  ASSERT_TRUE(extracted.true_planes);
  ASSERT_TRUE(extracted.label_pixels);
  long findable = 0;
  for (std::size_t k = 0; k < extracted.frames.size(); ++k) {
    const DepthImage labels =
        ReadSequenceImage(extracted.layout, k, SequenceImage::kLabel, extracted.width, extracted.height).value();
    const auto true_pixels = TruePlanePixelsOf(labels, options.intrinsics, *scene_, scene_->poses[k],
                                               options.extraction.max_incidence_deg);
    for (const auto& [id, pixels] : true_pixels) {
      if (pixels.within_incidence < kMinTruePixels) continue;
      ++findable;
      bool matched = false;
      for (const std::map<int, int>& plane_pixels : (*extracted.label_pixels)[k]) {
        const auto held = plane_pixels.find(id);
        matched = matched || (held != plane_pixels.end() && 2 * held->second >= pixels.labelled);
      }
      EXPECT_TRUE(matched) << "frame " << k << ", true plane " << id << " (" << pixels.labelled << " pixels, "
                           << pixels.within_incidence << " within " << options.extraction.max_incidence_deg
                           << "°)";
    }
  }
  EXPECT_GT(findable, 3 * static_cast<long>(scene_->poses.size()));
  EXPECT_LE(findable, extracted.score.true_planes);
  EXPECT_EQ(extracted.score.precise_planes, extracted.score.extracted_planes);
  double worst_angle_deg = 0.0;
  double worst_distance_m = 0.0;
  for (std::size_t k = 0; k < extracted.frames.size(); ++k) {
    const SE3Pose& T_cw = scene_->poses[k];
    for (std::size_t p = 0; p < extracted.frames[k].planes.size(); ++p) {
      const int id = (*extracted.true_planes)[k][p];
      ASSERT_GE(id, 0);
      const Eigen::Vector3d& v_w = scene_->planes[static_cast<std::size_t>(id)].v_w;
      const Eigen::Vector3d n_c = T_cw.rotation() * v_w.normalized();
      const double d_c = v_w.norm() + n_c.dot(T_cw.translation());
      const FittedPlane& fit = extracted.frames[k].planes[p].fit;
      const double sign = fit.normal_c.dot(n_c) < 0.0 ? -1.0 : 1.0;
      worst_angle_deg = std::max(worst_angle_deg, std::acos(std::min(1.0, sign * fit.normal_c.dot(n_c))) * 180 / kPi);
      worst_distance_m = std::max(worst_distance_m, std::abs(sign * fit.distance_m - d_c));
    }
  }
  EXPECT_LT(worst_angle_deg, 0.1);
  EXPECT_LT(worst_distance_m, 0.002);
}

TEST_F(RenderedRoom, AssociatesThroughTheGroundTruth) {
  SequenceExtractionOptions options;
  options.intrinsics = SequenceRenderOptions{}.intrinsics;
  const ExtractedSequence sequence = ExtractSequence(Directory(), options).value();
  const Trajectory groundtruth = ReadTrajectoryFile(sequence.layout.groundtruth_file, TrajectoryFormat::kTum).value();
  const SequenceAssociation association = AssociateSequence(sequence, groundtruth, 0.02, PlaneAssociationOptions{});
  EXPECT_TRUE(association.unposed.empty());
  EXPECT_EQ(association.frames.size(), scene_->poses.size());
  const AssociationScore score = ScoreSequenceAssociation(sequence, association);
  EXPECT_GT(score.true_pairs, 0);
  EXPECT_EQ(score.Precision(), 1.0);
  EXPECT_GE(score.Recall(), 0.99);
}

// The frames run on worker threads: the result does not depend on their number.
TEST_F(RenderedRoom, ExtractionDoesNotDependOnTheThreadCount) {
  SequenceExtractionOptions options;
  options.intrinsics = SequenceRenderOptions{}.intrinsics;
  options.threads = 1;
  const ExtractedSequence one = ExtractSequence(Directory(), options).value();
  options.threads = 3;
  const ExtractedSequence three = ExtractSequence(Directory(), options).value();
  const Trajectory groundtruth = ReadTrajectoryFile(one.layout.groundtruth_file, TrajectoryFormat::kTum).value();
  std::ostringstream a;
  std::ostringstream b;
  WriteSequenceMoments(a, one, AssociateSequence(one, groundtruth, 0.02, {}));
  WriteSequenceObservations(a, one, AssociateSequence(one, groundtruth, 0.02, {}));
  WriteSequenceMoments(b, three, AssociateSequence(three, groundtruth, 0.02, {}));
  WriteSequenceObservations(b, three, AssociateSequence(three, groundtruth, 0.02, {}));
  EXPECT_EQ(a.str(), b.str());
}

}  // namespace
}  // namespace planarkit::lab
