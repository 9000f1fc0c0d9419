// The pose–plane graph planesim builds from its perturbed copies, and its optimisation.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "planesim.h"
#include "planesim_test_support.h"

namespace {

using planesim::FrameList;
using planesim::PlaneList;
using planesim_test::FrameAt;

// Five cameras inside a box of walls, turned a little each; four planes with different normals, all off
// the origin, every one observed exactly in every frame.
class PlaneBATest : public ::testing::Test {
 protected:
  // The order counts: FeatureDetection reads the finished poses and planes and stores each plane
  // as seen from each camera in the frames, so it comes last.
  PlaneBATest() {
    for (int i = 0; i < planesim::nCameras; ++i) {
      const Eigen::Matrix3d R =
          Eigen::AngleAxisd(0.15 * i, Eigen::Vector3d(0.2, 1.0, -0.3).normalized()).toRotationMatrix();
      // The second argument is the camera centre. It runs from (0, −0.2, 0) to (1.2, 0.2, 0.2),
      // which keeps every camera short of the wall at x = 3.
      frames_.push_back(FrameAt(R, Eigen::Vector3d(0.3 * i, 0.1 * i - 0.2, 0.05 * i)));
    }
    planes_ = {Eigen::Vector3d(3, 0, 0), Eigen::Vector3d(0, -2.5, 0), Eigen::Vector3d(0, 0, -1.5),
               Eigen::Vector3d(1.2, 1.2, 1.2)};
    planesim::FeatureDetection(planes_, frames_);
  }

  // Tests may alter these members freely, because GoogleTest builds a new fixture for each test.
  FrameList frames_;
  PlaneList planes_;
};

TEST_F(PlaneBATest, GraphHoldsOnePoseVertexPerFramePlaneVertexPerPlaneAndEdgePerPair) {
  planarkit::PlaneBAGraph graph;
  planesim::BuildPlaneBAGraph(frames_, planes_, graph);
  ASSERT_EQ(graph.numVertices(), 5u + 4u);
  ASSERT_EQ(graph.numEdges(), 5u * 4u);

  for (int i = 0; i < 5; ++i) {
    const planarkit::VertexSE3Pose* pose = graph.poseVertex(i);
    ASSERT_NE(pose, nullptr) << "pose " << i;
    // One pose has to be held fixed: moving all cameras and planes together leaves the
    // observations unchanged, so the cost alone cannot settle where the scene lies.
    EXPECT_EQ(pose->fixed(), i == 0) << "pose " << i;
    EXPECT_EQ(pose->translation(), Eigen::Vector3d(frames_[i].Tcw_.topRightCorner<3, 1>()));
    EXPECT_TRUE(pose->rotation().toRotationMatrix().isApprox(frames_[i].Tcw_.topLeftCorner<3, 3>(), 1e-14));
    EXPECT_EQ(graph.planeVertex(i), nullptr);
  }
  for (int k = 0; k < 4; ++k) {
    // Poses and planes share one range of ids, with planes following the five poses, so plane 2
    // has id 7. Asking for an id as the wrong kind of vertex gives null.
    const planarkit::VertexSBAPlaneomg* plane = graph.planeVertex(k + 5);
    ASSERT_NE(plane, nullptr) << "plane " << k;
    EXPECT_FALSE(plane->fixed());
    EXPECT_EQ(plane->estimate(), planes_[k]);
    EXPECT_EQ(graph.poseVertex(k + 5), nullptr);
  }

  // With indices in range and no pair repeated, 20 pairs can only be all 4 × 5 combinations.
  std::set<std::pair<int, int>> pairs;
  for (const auto& edge : graph.edges()) {
    const int plane_index = edge->planeId() - 5;
    const int frame_index = edge->poseId();
    ASSERT_GE(plane_index, 0);
    ASSERT_LT(plane_index, 4);
    ASSERT_GE(frame_index, 0);
    ASSERT_LT(frame_index, 5);
    EXPECT_TRUE(pairs.emplace(plane_index, frame_index).second) << "edge repeated";
    EXPECT_EQ(edge->measurement(), frames_[frame_index].per_plane_feature_.at(plane_index));
    EXPECT_EQ(edge->information(), Eigen::Matrix3d::Identity());
  }
  EXPECT_EQ(pairs.size(), 20u);
}

TEST_F(PlaneBATest, WithoutPlanesOnlyThePosesAreThere) {
  planarkit::PlaneBAGraph graph;
  // The frames still carry the fixture's four observations each; without plane vertices none of
  // them may become an edge.
  planesim::BuildPlaneBAGraph(frames_, {}, graph);
  EXPECT_EQ(graph.numVertices(), 5u);
  EXPECT_EQ(graph.numEdges(), 0u);
}

TEST_F(PlaneBATest, FramesBeyondTheFifthGetNoVertexAndNoEdge) {
  // The extra frame brings valid observations of its own. A pose vertex for it would need id 5,
  // which already belongs to the first plane.
  frames_.push_back(frames_[2]);
  planarkit::PlaneBAGraph graph;
  planesim::BuildPlaneBAGraph(frames_, planes_, graph);
  EXPECT_EQ(graph.numVertices(), 5u + 4u);
  EXPECT_EQ(graph.numEdges(), 5u * 4u);
}

TEST_F(PlaneBATest, NonFiniteNumbersNeverReachTheGraph) {
  planes_[1] = Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 0, 1);
  frames_[3].per_plane_feature_.at(2) = Eigen::Vector3d(std::numeric_limits<double>::infinity(), 0, 0);
  planarkit::PlaneBAGraph graph;
  planesim::BuildPlaneBAGraph(frames_, planes_, graph);
  // The NaN plane was index 1, so its id 5 + 1 = 6 stays empty and is not passed on to the next
  // plane.
  EXPECT_EQ(graph.planeVertex(6), nullptr);
  EXPECT_EQ(graph.numVertices(), 5u + 3u);
  // Three planes remain with five observations each, and the infinite one of plane 2 in frame 3 is
  // left out: 15 − 1 = 14.
  EXPECT_EQ(graph.numEdges(), 3u * 5u - 1u);
  for (const auto& edge : graph.edges()) {
    EXPECT_TRUE(edge->measurement().allFinite());
  }
}

TEST(PlaneBASolverOptions, TenDenseLevenbergMarquardtIterationsWithTheLog) {
  const planarkit::SolverOptions options = planesim::PlaneBASolverOptions();
  EXPECT_EQ(options.max_iterations, 10);
  EXPECT_EQ(options.linear_solver, ceres::DENSE_NORMAL_CHOLESKY);
  EXPECT_TRUE(options.verbose);
}

TEST_F(PlaneBATest, SolveBALeavesItsInputsBitForBitUnchanged) {
  cv::RNG rng(3);
  // Without noise the solver would start at the solution and have little to move, so unchanged
  // inputs would prove nothing.
  planesim::AddNoise(frames_, planes_, 0.05, 0.02, rng);
  const FrameList frames_before = frames_;
  const PlaneList planes_before = planes_;

  planesim::SolveBA(frames_, planes_);

  ASSERT_EQ(frames_.size(), frames_before.size());
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    // Comparing bytes also catches a zero that changed sign, which == would accept; 16 doubles
    // cover the whole 4 × 4 matrix.
    EXPECT_EQ(std::memcmp(frames_[i].Tcw_.data(), frames_before[i].Tcw_.data(), sizeof(double) * 16), 0);
    EXPECT_EQ(frames_[i].per_plane_feature_, frames_before[i].per_plane_feature_);
  }
  ASSERT_EQ(planes_.size(), planes_before.size());
  for (std::size_t k = 0; k < planes_.size(); ++k) {
    EXPECT_EQ(std::memcmp(planes_[k].data(), planes_before[k].data(), sizeof(double) * 3), 0);
  }
}

TEST_F(PlaneBATest, OptimisationFromNoisyStartsReducesTheCost) {
  // The observations stay exact, so the noise is all the cost there is to remove.
  cv::RNG rng(17);
  planesim::AddNoise(frames_, planes_, 0.05, 0.02, rng);
  planarkit::PlaneBAGraph graph;
  // The graph is built after the noise is added, so its vertices start from the disturbed poses
  // and planes.
  planesim::BuildPlaneBAGraph(frames_, planes_, graph);
  const double initial = graph.cost();
  // The limits below are fractions of this cost, so a start near zero would make them meaningless.
  ASSERT_GT(initial, 1e-6);

  planarkit::SolverOptions options = planesim::PlaneBASolverOptions();
  options.verbose = false;
  const planarkit::SolveSummary summary = graph.optimize(options);
  EXPECT_TRUE(summary.usable) << summary.termination;
  EXPECT_NEAR(summary.initial_cost, initial, 1e-12 * initial);
  EXPECT_LT(summary.final_cost, 1e-3 * initial);
  // The cost is evaluated again from the graph, which shows that the optimised estimates were
  // written back to its vertices. The tolerance scales with the initial cost because the final one
  // may be close to zero.
  EXPECT_NEAR(graph.cost(), summary.final_cost, 1e-9 * initial);
  // The fixed pose stays where it was.
  EXPECT_EQ(graph.poseVertex(0)->translation(), Eigen::Vector3d(frames_[0].Tcw_.topRightCorner<3, 1>()));
}

}  // namespace
