// Planes segmented from depth images of known scenes: found, accurate at zero noise, complete and clean
// with the sensor's noise, none on curved surfaces; the weights from the measured depth; the result
// independent of anything but the image.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "depth_render_support.h"
#include "planarkit/lab/sequences/plane_extraction.h"
#include "planarkit/lab/sequences/plane_scoring.h"
#include "planarkit/lab/sequences/region_plane_fit.h"

namespace planarkit::lab {
namespace {

using testing_support::Fr1Intrinsics;
using testing_support::LookAt;
using testing_support::RenderedFrame;
using testing_support::RenderFrame;
using testing_support::RenderNoise;
using testing_support::Surface;

constexpr double kDegree = 3.14159265358979323846 / 180.0;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// No noise but the quantisation to 0.2 mm.
const RenderNoise kQuantisationOnly{0.0, 0.0, 1};
// The sensor model's defaults (σ_z = 0.0012 + 0.0019·z²), the extraction's own assumption.
const RenderNoise kSensorNoise{0.0012, 0.0019, 7};

struct View {
  std::string name;
  std::vector<Surface> surfaces;
  SE3Pose T_cw;
};

// A box corner: the floor z = 0 and the walls x = 0, y = 0, 2 m each, seen from inside the corner.
View BoxCorner() {
  using V = Eigen::Vector3d;
  View view{"box corner", {}, LookAt(V(1.6, 1.8, 1.4), V(0.2, 0.2, 0.3))};
  view.surfaces.push_back(testing_support::PatchSurface(V(0, 0, 0), V(2, 0, 0), V(2, 2, 0), V(0, 2, 0)));
  view.surfaces.push_back(testing_support::PatchSurface(V(0, 0, 0), V(0, 2, 0), V(0, 2, 2), V(0, 0, 2)));
  view.surfaces.push_back(testing_support::PatchSurface(V(0, 0, 0), V(2, 0, 0), V(2, 0, 2), V(0, 0, 2)));
  return view;
}

std::vector<View> RoomViews() {
  using V = Eigen::Vector3d;
  const std::vector<Surface> room = testing_support::RoomSurfaces();
  return {{"room towards the box", room, LookAt(V(0.8, 0.8, 1.6), V(4.5, 3.5, 0.8))},
          {"room towards the panel", room, LookAt(V(5.2, 0.6, 1.4), V(2.2, 3.6, 1.0))},
          {"room towards a corner", room, LookAt(V(4.5, 4.0, 1.7), V(0.0, 0.0, 1.0))},
          {"room, looking down", room, LookAt(V(1.0, 4.2, 2.5), V(3.8, 2.2, 0.4))}};
}

// Per true plane with at least 2000 labelled pixels: the extracted plane holding at least half of them,
// or −1.
std::map<int, int> MatchedPlanes(const FrameExtraction& extraction, const std::vector<std::uint16_t>& labels) {
  std::map<int, long> truth_pixels;
  std::map<std::pair<int, int>, long> joint;
  for (std::size_t p = 0; p < labels.size(); ++p) {
    if (labels[p] == 0) continue;
    ++truth_pixels[labels[p] - 1];
    if (extraction.label[p] >= 0) ++joint[{labels[p] - 1, extraction.label[p]}];
  }
  std::map<int, int> matched;
  for (const auto& [truth, count] : truth_pixels) {
    if (count < 2000) continue;
    matched[truth] = -1;
    for (const auto& [key, shared] : joint) {
      if (key.first == truth && 2 * shared >= count) matched[truth] = key.second;
    }
  }
  return matched;
}

TEST(PlaneExtraction, ZeroNoiseFindsEveryPlaneWithinATenthOfADegreeAndTwoMillimetres) {
  std::vector<View> views = RoomViews();
  views.insert(views.begin(), BoxCorner());
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const RenderedFrame frame =
        RenderFrame(Fr1Intrinsics(), kWidth, kHeight, view.T_cw, view.surfaces, kQuantisationOnly);
    const FrameExtraction extraction = ExtractPlanes(frame.depth, Fr1Intrinsics(), PlaneExtractionOptions{});
    const std::map<int, int> matched = MatchedPlanes(extraction, frame.labels);
    ASSERT_GE(matched.size(), 3u);
    for (const auto& [truth, plane] : matched) {
      SCOPED_TRACE("true plane " + std::to_string(truth));
      ASSERT_GE(plane, 0) << "not found";
      Eigen::Vector3d n_c;
      double d_c = 0.0;
      testing_support::TruePlaneInCamera(view.surfaces[truth], view.T_cw, &n_c, &d_c);
      const FittedPlane& fit = extraction.planes[plane].fit;
      EXPECT_LE(std::acos(std::min(1.0, fit.normal_c.dot(n_c))), 0.1 * kDegree);
      EXPECT_NEAR(fit.distance_m, d_c, 0.002);
    }
    const ExtractionScore score = ScoreExtraction(extraction, frame.labels, ExtractionScoringOptions{});
    EXPECT_EQ(score.precise_planes, score.extracted_planes);
  }
}

TEST(PlaneExtraction, SensorNoiseKeepsRecallAndPrecision) {
  ExtractionScore total;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    for (const View& view : RoomViews()) {
      RenderNoise noise = kSensorNoise;
      noise.seed = seed;
      const RenderedFrame frame = RenderFrame(Fr1Intrinsics(), kWidth, kHeight, view.T_cw, view.surfaces, noise);
      const FrameExtraction extraction = ExtractPlanes(frame.depth, Fr1Intrinsics(), PlaneExtractionOptions{});
      const ExtractionScore score = ScoreExtraction(extraction, frame.labels, ExtractionScoringOptions{});
      EXPECT_EQ(score.matched_true, score.true_planes) << view.name << ", seed " << seed;
      total += score;
    }
  }
  EXPECT_GE(total.Recall(), 0.95);
  EXPECT_GE(total.Precision(), 0.99);
}

// A cylinder and a sphere: alone in the view no plane at all; in front of a wall, the wall alone. Both
// curve by less than a cell's noise over a cell, so only their bend across many cells shows them.
TEST(PlaneExtraction, CurvedSurfacesGiveNoPlane) {
  using V = Eigen::Vector3d;
  Surface cylinder;
  cylinder.kind = Surface::Kind::kCylinder;
  cylinder.cylinder = {V(-0.45, 0.0, 2.0), V(0.0, 1.0, 0.0), 0.35, 0.9};
  Surface sphere;
  sphere.kind = Surface::Kind::kSphere;
  sphere.sphere = {V(0.5, 0.0, 2.2), 0.45};
  const Surface wall = testing_support::PatchSurface(V(-5, -5, 3.2), V(5, -5, 3.2), V(5, 5, 3.2), V(-5, 5, 3.2));
  const SE3Pose identity;
  for (const RenderNoise& noise : {kQuantisationOnly, kSensorNoise}) {
    SCOPED_TRACE(noise.a_m == 0.0 ? "quantisation only" : "sensor noise");
    const RenderedFrame alone = RenderFrame(Fr1Intrinsics(), kWidth, kHeight, identity, {cylinder, sphere}, noise);
    EXPECT_TRUE(ExtractPlanes(alone.depth, Fr1Intrinsics(), PlaneExtractionOptions{}).planes.empty());

    const RenderedFrame with_wall =
        RenderFrame(Fr1Intrinsics(), kWidth, kHeight, identity, {wall, cylinder, sphere}, noise);
    const FrameExtraction extraction = ExtractPlanes(with_wall.depth, Fr1Intrinsics(), PlaneExtractionOptions{});
    EXPECT_EQ(TruePlanesOf(extraction, with_wall.labels), std::vector<int>{0});
  }
}

// Each plane's moments weigh its pixels by 1/σ², σ = σ_z(z_measured)/cos α from the stored depth, and its
// pixel count and box agree with the label image.
TEST(PlaneExtraction, WeightsComeFromTheMeasuredDepth) {
  const View view = BoxCorner();
  const PinholeIntrinsics K = Fr1Intrinsics();
  const RenderedFrame frame = RenderFrame(K, kWidth, kHeight, view.T_cw, view.surfaces, kSensorNoise);
  const PlaneExtractionOptions options;
  const FrameExtraction extraction = ExtractPlanes(frame.depth, K, options);
  ASSERT_EQ(extraction.planes.size(), 3u);
  std::vector<double> weight_sum(extraction.planes.size(), 0.0);
  std::vector<int> count(extraction.planes.size(), 0);
  for (int v = 0; v < kHeight; ++v) {
    for (int u = 0; u < kWidth; ++u) {
      const int plane = extraction.label[static_cast<std::size_t>(v) * kWidth + u];
      if (plane < 0) continue;
      const double z = frame.depth.at(u, v) / 5000.0;
      const double sigma_z = std::hypot(0.0012 + 0.0019 * z * z, 0.0002 / std::sqrt(12.0));
      const double cos_alpha = z / BackProject(K, u, v, z).norm();
      weight_sum[plane] += std::pow(cos_alpha / sigma_z, 2);
      ++count[plane];
      const ExtractedPlane& p = extraction.planes[plane];
      ASSERT_TRUE(u >= p.min_u && u <= p.max_u && v >= p.min_v && v <= p.max_v);
    }
  }
  for (std::size_t k = 0; k < extraction.planes.size(); ++k) {
    EXPECT_EQ(extraction.planes[k].num_pixels, count[k]);
    EXPECT_EQ(extraction.planes[k].moments.num_points, count[k]);
    EXPECT_NEAR(extraction.planes[k].moments.weight_sum, weight_sum[k], 1e-9 * weight_sum[k]);
    EXPECT_EQ(extraction.planes[k].fit.patch, static_cast<int>(k));
    EXPECT_GE(extraction.planes[k].fit.distance_m, 0.0);
    if (k > 0) {
      EXPECT_GE(extraction.planes[k - 1].num_pixels, extraction.planes[k].num_pixels);
    }
  }
}

// The covariance of each plane covers its error: over frames of independent noise, the squared
// Mahalanobis error of v = n·d averages about 3 (its dimension).
TEST(PlaneExtraction, CovarianceMatchesTheErrorsOverNoiseDraws) {
  const View view = BoxCorner();
  double nees_sum = 0.0;
  int count = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    RenderNoise noise = kSensorNoise;
    noise.seed = seed;
    const RenderedFrame frame = RenderFrame(Fr1Intrinsics(), kWidth, kHeight, view.T_cw, view.surfaces, noise);
    const FrameExtraction extraction = ExtractPlanes(frame.depth, Fr1Intrinsics(), PlaneExtractionOptions{});
    const std::map<int, int> matched = MatchedPlanes(extraction, frame.labels);
    for (const auto& [truth, plane] : matched) {
      ASSERT_GE(plane, 0);
      Eigen::Vector3d n_c;
      double d_c = 0.0;
      testing_support::TruePlaneInCamera(view.surfaces[truth], view.T_cw, &n_c, &d_c);
      const FittedPlane& fit = extraction.planes[plane].fit;
      const Eigen::Vector3d error = fit.closest_point_c - n_c * d_c;
      nees_sum += error.dot(fit.covariance_c.ldlt().solve(error));
      ++count;
    }
  }
  // 36 draws of a χ²₃ mean: 3 ± 0.4 (one deviation); the noise model is the renderer's, but the weights
  // come from the measured depth, which biases the covariance slightly.
  EXPECT_NEAR(nees_sum / count, 3.0, 1.2);
}

// The curvature sums of a set of pixels taken about one ray (θ = 0) and moved to another ray and plane
// equal the sums taken there directly: the change of reference is exact.
TEST(PlaneExtraction, CurvatureSumsMoveExactlyToAnotherReference) {
  using extraction_detail::CellCurvature;
  using extraction_detail::CurvatureSums;
  using extraction_detail::DepthValue;
  const Eigen::Vector2d from_ray(0.05, -0.1);
  const Eigen::Vector2d to_ray(-0.3, 0.2);
  const Eigen::Vector3d to_theta(0.1, -0.2, 0.4);
  CellCurvature cell(from_ray);
  CurvatureSums direct;
  for (int k = 0; k < 40; ++k) {
    const double x = -0.4 + 0.021 * k;
    const double y = 0.3 - 0.017 * (k % 7);
    DepthValue depth;
    depth.z = 1.5 + 0.3 * std::sin(k);
    depth.inverse = 1.0 / depth.z;
    depth.bias = 1e-4 * std::cos(k);
    depth.omega = 1e4 * (1.0 + 0.5 * std::cos(3.0 * k));
    depth.quantisation_share = 0.01;
    cell.Add(x, y, depth);
    const double ax = x - to_ray.x();
    const double ay = y - to_ray.y();
    extraction_detail::Vector6d b;
    b << ax, ay, 1.0, ax * ax, ax * ay, ay * ay;
    const double r = depth.inverse - depth.bias - to_theta.dot(Eigen::Vector3d(x, y, 1.0));
    direct.bb += depth.omega * b * b.transpose();
    direct.br += depth.omega * r * b;
    direct.rr += depth.omega * r * r;
  }
  const CurvatureSums moved = cell.Sums().Moved(from_ray, Eigen::Vector3d::Zero(), to_ray, to_theta);
  EXPECT_EQ(moved.count, 40);
  EXPECT_NEAR(moved.quantisation, 0.4, 1e-12);
  EXPECT_LE((moved.bb - direct.bb).norm(), 1e-10 * direct.bb.norm());
  EXPECT_LE((moved.br - direct.br).norm(), 1e-10 * direct.br.norm());
  EXPECT_NEAR(moved.rr, direct.rr, 1e-10 * direct.rr);
}

TEST(PlaneExtraction, SameImageSameResult) {
  const View view = RoomViews()[1];
  const RenderedFrame frame = RenderFrame(Fr1Intrinsics(), kWidth, kHeight, view.T_cw, view.surfaces, kSensorNoise);
  const FrameExtraction first = ExtractPlanes(frame.depth, Fr1Intrinsics(), PlaneExtractionOptions{});
  const FrameExtraction second = ExtractPlanes(frame.depth, Fr1Intrinsics(), PlaneExtractionOptions{});
  EXPECT_EQ(first.label, second.label);
  ASSERT_EQ(first.planes.size(), second.planes.size());
  for (std::size_t k = 0; k < first.planes.size(); ++k) {
    EXPECT_EQ(first.planes[k].fit.closest_point_c, second.planes[k].fit.closest_point_c);
    EXPECT_EQ(first.planes[k].fit.covariance_c, second.planes[k].fit.covariance_c);
  }
}

TEST(PlaneExtraction, UnusableInputGivesNoPlanes) {
  DepthImage image;
  image.width = 64;
  image.height = 48;
  image.values.assign(10, 1000);  // fewer values than pixels
  EXPECT_TRUE(ExtractPlanes(image, Fr1Intrinsics(), PlaneExtractionOptions{}).planes.empty());
  image.values.assign(64 * 48, 10000);
  const FrameExtraction bad_intrinsics = ExtractPlanes(image, PinholeIntrinsics{}, PlaneExtractionOptions{});
  EXPECT_TRUE(bad_intrinsics.planes.empty());
  EXPECT_EQ(bad_intrinsics.label, std::vector<int>(64 * 48, -1));
  image.values.assign(64 * 48, 0);  // no depth at all
  EXPECT_TRUE(ExtractPlanes(image, Fr1Intrinsics(), PlaneExtractionOptions{}).planes.empty());
}

}  // namespace
}  // namespace planarkit::lab
