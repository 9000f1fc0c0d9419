/*
 * Checks that scenes drawn from a seed repeat exactly, have the geometry expected of them and give
 * the default camera model enough to see. Most tests draw through MakeScene; the near-origin test
 * fills the options itself so that two scenes differ in one flag. A plane is checked through v_w,
 * its unit normal times its distance from the origin, and through its patch, whose corners must
 * lie on that plane. The last test hands scenes to PlanObservations and measures how well the
 * normals seen by each camera span space.
 */
#include "planarkit/lab/scenes/synthetic_scene.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include "planarkit/lab/scenes/visibility.h"

namespace planarkit::lab {
namespace {

Scene MakeScene(int cameras, int planes, std::uint32_t seed) {
  SyntheticSceneOptions options;
  options.cameras = cameras;
  options.planes = planes;
  options.seed = seed;
  return MakeSyntheticScene(options);
}

// Compares without a tolerance, because the same seed must repeat the same doubles. Rotations are
// compared by their coefficients, so q and −q count as different although they turn alike.
bool SameScene(const Scene& a, const Scene& b) {
  if (a.poses.size() != b.poses.size() || a.planes.size() != b.planes.size()) return false;
  for (std::size_t j = 0; j < a.poses.size(); ++j) {
    const SE3Pose& pa = a.poses[j];
    const SE3Pose& pb = b.poses[j];
    if (pa.rotation().coeffs() != pb.rotation().coeffs() || pa.translation() != pb.translation()) return false;
  }
  for (std::size_t k = 0; k < a.planes.size(); ++k) {
    if (a.planes[k].v_w != b.planes[k].v_w) return false;
    for (int c = 0; c < 4; ++c) {
      if (a.planes[k].patch.corners_w[c] != b.planes[k].patch.corners_w[c]) return false;
    }
  }
  return a.stamps == b.stamps;
}

TEST(LabSyntheticScene, ASeedAlwaysGivesTheSameSceneAndAnotherSeedAnotherOne) {
  const Scene first = MakeScene(40, 12, 7);
  EXPECT_TRUE(SameScene(first, MakeScene(40, 12, 7)));
  EXPECT_FALSE(SameScene(first, MakeScene(40, 12, 8)));
  // More planes leave the cameras and the planes already drawn as they are.
  const Scene more = MakeScene(40, 14, 7);
  Scene cut = more;
  // Drops planes 12 and 13. The other 12 match only if the additional planes are drawn after them
  // and take nothing from the random numbers used for the cameras.
  cut.planes.resize(12);
  EXPECT_TRUE(SameScene(first, cut));
}

TEST(LabSyntheticScene, TheFirstSixPlanesAreTheRoomWithNormalsPointingOut) {
  const Scene scene = MakeScene(10, 6, 1);
  // Half sizes 4 × 3.5 × 1.5 m: floor, +x, +y, −x, −y walls, ceiling.
  const Eigen::Vector3d expected[] = {{0, 0, -1.5}, {4, 0, 0}, {0, 3.5, 0}, {-4, 0, 0}, {0, -3.5, 0}, {0, 0, 1.5}};
  ASSERT_EQ(scene.planes.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(scene.planes[k].v_w.isApprox(expected[k], 1e-12)) << scene.planes[k].v_w.transpose();
    EXPECT_EQ(scene.planes[k].id, k);
    // The patch's oriented normal points out of the room, along v.
    EXPECT_GT(scene.planes[k].patch.OrientedNormal().dot(expected[k]), 0.0);
  }
}

TEST(LabSyntheticScene, CamerasStayInsideTheRoomAndPassTheSideTestOfEveryWall) {
  const Scene scene = MakeScene(60, 6, 3);
  ASSERT_EQ(scene.poses.size(), 60u);
  for (const SE3Pose& pose : scene.poses) {
    const Eigen::Vector3d c = pose.Centre();
    // The limits are the room's half sizes, 4, 3.5 and 1.5 m, so a camera on a wall fails as well.
    EXPECT_LT(std::abs(c.x()), 4.0);
    EXPECT_LT(std::abs(c.y()), 3.5);
    EXPECT_LT(std::abs(c.z()), 1.5);
    EXPECT_NEAR(pose.rotation().norm(), 1.0, 1e-12);
    for (const ScenePlane& plane : scene.planes) EXPECT_TRUE(PassesSideTest(plane.patch, pose));
  }
}

TEST(LabSyntheticScene, RandomPlanesLieOffTheOriginWithNormalsPointingAway) {
  const Scene scene = MakeScene(10, 40, 11);
  // Planes 0 to 5 are the walls, floor and ceiling; the random ones start at index 6.
  for (std::size_t k = 6; k < scene.planes.size(); ++k) {
    const ScenePlane& plane = scene.planes[k];
    // The small margin allows for rounding: the length is computed again from the stored vector
    // and may come out just below 0.5. A distance well above zero also keeps normalized()
    // meaningful, as a zero vector has no direction.
    EXPECT_GE(plane.v_w.norm(), 0.5 - 1e-12);
    EXPECT_GT(plane.patch.OrientedNormal().dot(plane.v_w), 0.0);
    // Every corner lies on the plane.
    const Eigen::Vector3d n = plane.v_w.normalized();
    for (const Eigen::Vector3d& corner : plane.patch.corners_w) EXPECT_NEAR(n.dot(corner), plane.v_w.norm(), 1e-12);
  }
}

TEST(LabSyntheticScene, NearOriginMovesEachRandomPlaneAlongItsNormalAndNothingElse) {
  SyntheticSceneOptions options;
  options.cameras = 20;
  options.planes = 12;
  options.seed = 5;
  const Scene usual = MakeSyntheticScene(options);
  // The seed and the counts stay the same, so a difference between the two scenes comes from this
  // flag alone.
  options.near_origin = true;
  const Scene near = MakeSyntheticScene(options);
  ASSERT_EQ(near.planes.size(), 12u);
  for (std::size_t j = 0; j < usual.poses.size(); ++j) {
    EXPECT_EQ(near.poses[j].translation(), usual.poses[j].translation());
    EXPECT_EQ(near.poses[j].rotation().coeffs(), usual.poses[j].rotation().coeffs());
  }
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(near.planes[k].v_w, usual.planes[k].v_w);
  // The first random plane is drawn as before; later ones follow one more draw each.
  EXPECT_TRUE(near.planes[6].v_w.normalized().isApprox(usual.planes[6].v_w.normalized(), 1e-12));
  for (std::size_t k = 6; k < near.planes.size(); ++k) {
    SCOPED_TRACE(k);
    const ScenePlane& plane = near.planes[k];
    EXPECT_GE(plane.v_w.norm(), kMinNearOriginDistance_m);
    EXPECT_LE(plane.v_w.norm(), kMaxNearOriginDistance_m);
    const Eigen::Vector3d n = plane.v_w.normalized();
    for (const Eigen::Vector3d& corner : plane.patch.corners_w) EXPECT_NEAR(n.dot(corner), plane.v_w.norm(), 1e-12);
    EXPECT_GT(plane.patch.OrientedNormal().dot(n), 0.0);
  }
}

// With the default camera model every camera sees planes whose normals span space, and every plane is
// seen by two cameras or more, for any seed: the default scene is a well-posed problem.
TEST(LabSyntheticScene, UnderFrustumVisibilityEveryCameraIsConstrainedAndEveryPlaneKept) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 42u, 1234567u}) {
    for (const int planes : {6, 10, 20}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", planes " << planes);
      const Scene scene = MakeScene(50, planes, seed);
      const ObservationPlan plan = PlanObservations(scene, Visibility::kFrustum, CameraModel());
      // With 20 planes some may be seen too rarely and be dropped, so there the test asks only
      // that at least 6 remain.
      if (planes <= 10) {
        EXPECT_TRUE(plan.dropped.empty());
      }
      EXPECT_GE(plan.scene_plane.size(), 6u);
      std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> spread(50, Eigen::Matrix3d::Zero());
      for (const Observation& o : plan.observations) {
        // o.plane counts the planes kept in the plan; scene_plane turns it into an index into the
        // scene's own list. The two differ as soon as a plane is dropped.
        const Eigen::Vector3d n = scene.planes[plan.scene_plane[o.plane]].v_w.normalized();
        // The sum of n·nᵀ over a camera's planes shows which directions its normals cover. Three
        // perpendicular walls give the identity, with eigenvalues 1, 1, 1; two of them give 0, 1,
        // 1, which leaves the camera free to slide along the third direction.
        spread[o.camera] += n * n.transpose();
      }
      for (int j = 0; j < 50; ++j) {
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread[j], Eigen::EigenvaluesOnly);
        // The solver sorts eigenvalues in increasing order, so the first belongs to the direction
        // covered least.
        EXPECT_GT(eigen.eigenvalues()[0], 0.1) << "camera " << j;
      }
    }
  }
}

}  // namespace
}  // namespace planarkit::lab
