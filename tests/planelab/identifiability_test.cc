#include "planarkit/lab/evaluation/identifiability.h"

#include <gtest/gtest.h>

#include <vector>

namespace planarkit::lab {
namespace {

// Three cameras (0 the fixed one) and five planes: the floor z = 1, the walls x = 2 and y = 3, a plane
// with normal (1, 1, 0)/√2 (in the span of the two walls' normals) and one with normal (1, 0, 1)/√2.
// Only the normals enter the check, so the poses can all sit at the origin.
SceneEstimate Truth() {
  SceneEstimate truth;
  truth.poses.assign(3, SE3Pose());
  truth.planes = {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(0, 3, 0),
                  Eigen::Vector3d(1, 1, 0).normalized() * 2.5, Eigen::Vector3d(1, 0, 1).normalized() * 4.0};
  return truth;
}

constexpr int kFloor = 0;
constexpr int kWallX = 1;
constexpr int kWallY = 2;
constexpr int kDiagonalXY = 3;
constexpr int kDiagonalXZ = 4;

PlaneBAProblem ProblemOf(const std::vector<Observation>& observations) {
  PlaneBAProblem problem;
  problem.num_poses = 3;
  problem.num_planes = 5;
  for (const Observation& o : observations) problem.measurements.push_back({o.plane, o.camera});
  return problem;
}

TEST(LabIdentifiability, KeptObservationsSkipTheReplacedMeasurementsInOrder) {
  const PlaneBAProblem problem = ProblemOf({{kFloor, 0}, {kWallX, 1}, {kWallY, 2}, {kDiagonalXY, 1}});
  const std::vector<Observation> kept = KeptObservations(problem, {1, 3});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].plane, kFloor);
  EXPECT_EQ(kept[0].camera, 0);
  EXPECT_EQ(kept[1].plane, kWallY);
  EXPECT_EQ(kept[1].camera, 2);
  EXPECT_EQ(KeptObservations(problem, {}).size(), 4u);
}

TEST(LabIdentifiability, ACameraNeedsThreeIndependentNormalsAndAPlaneTwoCameras) {
  // Every camera sees all five planes, measurements 0 … 4 camera 0's, 5 … 9 camera 1's, 10 … 14
  // camera 2's, each in plane order.
  std::vector<Observation> all;
  for (int camera = 0; camera < 3; ++camera) {
    for (const int plane : {kFloor, kWallX, kWallY, kDiagonalXY, kDiagonalXZ}) all.push_back({plane, camera});
  }
  struct Case {
    const char* what;
    std::vector<int> replaced;
    std::vector<int> unlocated_cameras;
    std::vector<int> underobserved_planes;
  };
  const Case cases[] = {
      {"nothing replaced", {}, {}, {}},
      {"camera 1 keeps the floor, wall x and the xy diagonal: three independent normals", {7, 9}, {}, {}},
      {"camera 1 keeps the floor and wall x alone: two normals", {7, 8, 9}, {1}, {}},
      {"camera 1 keeps three planes whose normals lie in one plane (x, y, xy)", {5, 9}, {1}, {}},
      {"camera 2 keeps the floor and the two diagonals: (0,0,1), (1,1,0), (1,0,1) span space", {11, 12}, {}, {}},
      {"the fixed camera is left with one normal: it needs none", {1, 2, 3, 4}, {}, {}},
      {"the xz diagonal is left to camera 2 alone", {4, 9}, {}, {kDiagonalXZ}},
      {"camera 2 keeps nothing, camera 0 the floor and wall x: wall y and the diagonals seen once",
       {2, 3, 4, 10, 11, 12, 13, 14},
       {2},
       {kWallY, kDiagonalXY, kDiagonalXZ}},
  };
  const SceneEstimate truth = Truth();
  const PlaneBAProblem problem = ProblemOf(all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TrialIdentifiability check =
        CheckIdentifiability(truth, KeptObservations(problem, c.replaced), /*fixed_pose=*/0);
    EXPECT_EQ(check.unlocated_cameras, c.unlocated_cameras);
    EXPECT_EQ(check.underobserved_planes, c.underobserved_planes);
    EXPECT_EQ(check.Identifiable(), c.unlocated_cameras.empty() && c.underobserved_planes.empty());
  }
}

TEST(LabIdentifiability, WeakCamerasNamesTheFixedCameraTooTheTrialCheckDoesNot) {
  // The scene's weak cameras (PreparedScene::weak_cameras) are a fact about every camera.
  const SceneEstimate truth = Truth();
  const std::vector<Observation> observations = {{kFloor, 0}, {kWallX, 0}, {kFloor, 1}, {kWallX, 1},
                                                 {kWallY, 1}, {kFloor, 2}, {kWallX, 2}, {kWallY, 2}};
  EXPECT_EQ(WeakCameras(truth, observations), (std::vector<int>{0}));
  EXPECT_TRUE(CheckIdentifiability(truth, observations, 0).unlocated_cameras.empty());
  EXPECT_EQ(CheckIdentifiability(truth, observations, 2).unlocated_cameras, (std::vector<int>{0}));
}

}  // namespace
}  // namespace planarkit::lab
