#include "planarkit/lab/scenes/visibility.h"

#include <gtest/gtest.h>

namespace planarkit::lab {
namespace {

// A square of half size `half` in the plane z = depth of the camera at the origin looking along +z,
// centred on (cx, cy), corners walked so that its normal points along +z (away from the camera).
PlanePatch Square(double cx, double cy, double depth, double half) {
  PlanePatch patch;
  patch.corners_w = {Eigen::Vector3d(cx + half, cy + half, depth), Eigen::Vector3d(cx - half, cy + half, depth),
                     Eigen::Vector3d(cx - half, cy - half, depth), Eigen::Vector3d(cx + half, cy - half, depth)};
  return patch;
}

TEST(LabPatchInFrustum, KnownPlacements) {
  const SE3Pose camera;  // identity: centre at the origin, looking along +z
  CameraModel model;        // 80° wide, 4:3, depth 0.05 to 10 m
  struct Case {
    const char* what;
    PlanePatch patch;
    bool seen;
  };
  const Case cases[] = {
      {"straight ahead", Square(0, 0, 5, 0.5), true},
      {"behind the camera", Square(0, 0, -5, 0.5), false},
      {"beyond the range", Square(0, 0, 12, 0.5), false},
      {"far to the side", Square(30, 0, 5, 0.5), false},
      {"far above (y down)", Square(0, -30, 5, 0.5), false},
      {"only a corner inside", Square(4.6, 0, 5, 0.5), true},   // tan 40° · 5 = 4.20 > 4.1
      {"just outside", Square(4.8, 0, 5, 0.5), false},          // nearest edge at 4.3
      {"covering the whole view, corners outside", Square(0, 0, 5, 100), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PatchInFrustum(c.patch, camera, model), c.seen);
  }

  // A camera moved back 10 m along its axis: the square ahead at depth 15 is beyond the range.
  const SE3Pose moved = SE3Pose::FromCameraToWorld(Eigen::Quaterniond::Identity(), {0, 0, -10});
  EXPECT_FALSE(PatchInFrustum(Square(0, 0, 5, 0.5), moved, model));
  model.max_range_m = 20.0;
  EXPECT_TRUE(PatchInFrustum(Square(0, 0, 5, 0.5), moved, model));
}

TEST(LabSideTest, TheCameraMustLieOnTheSideAwayFromWhichTheNormalPoints) {
  const PlanePatch away = Square(0, 0, 2, 1);  // z = 2, normal +z: n = (0, 0, 1), d = 2
  PlanePatch towards = away;
  std::swap(towards.corners_w[1], towards.corners_w[3]);  // the same square, normal −z
  const SE3Pose origin;
  EXPECT_TRUE(PassesSideTest(away, origin));
  EXPECT_FALSE(PassesSideTest(towards, origin));
  // On the plane: d − n·c = 0 counts as seen.
  const SE3Pose on_plane = SE3Pose::FromCameraToWorld(Eigen::Quaterniond::Identity(), {3, 3, 2});
  EXPECT_TRUE(PassesSideTest(away, on_plane));
  EXPECT_TRUE(PassesSideTest(towards, on_plane));
}

TEST(LabPlanObservations, KeepsPlanesSeenTwiceAndReportsTheOthers) {
  Scene scene;
  scene.poses.push_back(SE3Pose());
  scene.poses.push_back(SE3Pose::FromCameraToWorld(Eigen::Quaterniond::Identity(), {0, 0, 3}));
  auto add_plane = [&](const PlanePatch& patch, int id) {
    ScenePlane plane;
    plane.patch = patch;
    plane.v_w = patch.OrientedNormal().normalized() * patch.OrientedNormal().normalized().dot(patch.corners_w[0]);
    plane.id = id;
    scene.planes.push_back(plane);
  };
  add_plane(Square(0, 0, 5, 1), 10);   // in front of both
  add_plane(Square(0, 0, 2, 1), 11);   // in front of the first only: the second is beyond it
  PlanePatch behind_both = Square(0, 0, -4, 1);
  add_plane(behind_both, 12);
  add_plane(Square(0, 0, 7, 1), 13);   // in front of both

  const ObservationPlan plan = PlanObservations(scene, Visibility::kFrustum, CameraModel());
  EXPECT_EQ(plan.scene_plane, (std::vector<int>{0, 3}));
  ASSERT_EQ(plan.dropped.size(), 2u);
  EXPECT_EQ(plan.dropped[0].id, 11);
  EXPECT_EQ(plan.dropped[0].seen_by, 1);
  EXPECT_EQ(plan.dropped[1].id, 12);
  EXPECT_EQ(plan.dropped[1].seen_by, 0);
  ASSERT_EQ(plan.observations.size(), 4u);
  EXPECT_EQ(plan.observations[2].plane, 1);
  EXPECT_EQ(plan.observations[2].camera, 0);
  EXPECT_EQ(plan.planes_per_camera, (std::vector<int>{2, 2}));

  // Every camera sees every plane under kAll; a limit keeps the first planes only.
  const ObservationPlan all = PlanObservations(scene, Visibility::kAll, CameraModel());
  EXPECT_EQ(all.scene_plane.size(), 4u);
  EXPECT_EQ(all.observations.size(), 8u);
  const ObservationPlan limited = PlanObservations(scene, Visibility::kAll, CameraModel(), 2);
  EXPECT_EQ(limited.scene_plane, (std::vector<int>{0, 1}));
  EXPECT_TRUE(limited.dropped.empty());

  const SceneEstimate truth = ProblemTruth(scene, plan);
  EXPECT_EQ(truth.poses.size(), 2u);
  ASSERT_EQ(truth.planes.size(), 2u);
  EXPECT_EQ(truth.planes[1], scene.planes[3].v_w);
}

}  // namespace
}  // namespace planarkit::lab
