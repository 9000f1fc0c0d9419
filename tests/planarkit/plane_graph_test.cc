// The pose–plane graph: ownership rules, solving back to the truth, fixed vertices, the text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "planarkit/plane_bundle_adjustment.h"
#include "support/plane_oracle.h"

namespace {

using planarkit::EdgeSE3ProjectPlane;
using planarkit::PlaneBAGraph;
using planarkit::SolverOptions;
using planarkit::VertexSBAPlaneomg;
using planarkit::VertexSE3Pose;

// Builds small pose–plane graphs whose exact answer is known and checks what the graph does with
// them: optimising, holding fixed vertices, refusing bad input and writing itself as text. Each
// vertex or edge is made on the heap and moved into the graph, so later access goes through the
// pointers that the graph's lookups return. Vertices have to be added before the edges that name
// them, because an edge to a missing id is refused. The fixture keeps the true poses and planes;
// graphs are started away from them and compared with them after solving.
std::unique_ptr<VertexSE3Pose> MakePose(int id, const Eigen::Isometry3d& T_cw, bool fixed = false) {
  auto pose = std::make_unique<VertexSE3Pose>();
  pose->setId(id);
  pose->setFixed(fixed);
  pose->setEstimate(T_cw);
  return pose;
}

std::unique_ptr<VertexSBAPlaneomg> MakePlane(int id, const Eigen::Vector3d& v_w, bool fixed = false) {
  auto plane = std::make_unique<VertexSBAPlaneomg>();
  plane->setId(id);
  plane->setFixed(fixed);
  plane->setEstimate(v_w);
  return plane;
}

// The plane id comes first and the pose id second, matching vertex 0 and vertex 1 of the edge;
// swapped ids are refused by addEdge. The measurement is the plane's vector in the camera frame,
// and the information matrix stays at the edge's default unless the caller sets it.
std::unique_ptr<EdgeSE3ProjectPlane> MakeEdge(int plane_id, int pose_id, const Eigen::Vector3d& m_c) {
  auto edge = std::make_unique<EdgeSE3ProjectPlane>();
  edge->setVertices(plane_id, pose_id);
  edge->setMeasurement(m_c);
  return edge;
}

// Five cameras (ids 0–4, the first fixed) looking at four planes in general position (ids 5–8), with
// exact observations; the graph starts from perturbed copies of every free vertex.
class PlaneGraphTest : public testing::Test {
 protected:
  static constexpr int kCameras = 5;
  // Poses and planes share one id space, so this must not be less than kCameras: camera i has id i
  // and plane k has id 5 + k. A sixth camera would take id 5 and collide with the first plane.
  static constexpr int kFirstPlaneId = 5;

  PlaneGraphTest() {
    const Eigen::Vector3d axes[] = {{0.0, 0.0, 1.0}, {0.3, 1.0, 0.0}, {1.0, -0.2, 0.4}, {-0.5, 0.5, 1.0},
                                    {0.1, 0.9, -0.3}};
    for (int i = 0; i < kCameras; ++i) {
      Eigen::Isometry3d T_cw = Eigen::Isometry3d::Identity();
      // AngleAxisd expects a unit axis, hence the normalisation. Camera 0 gets angle 0 and
      // translation 0, so its frame is the world frame; camera 4 is turned by 0.6 rad and has
      // translation (0.8, -0.4, 0.8).
      T_cw.linear() = Eigen::AngleAxisd(0.15 * i, axes[i].normalized()).toRotationMatrix();
      T_cw.translation() = Eigen::Vector3d(0.2 * i, -0.1 * i, 0.05 * i * i);
      true_poses_.push_back(T_cw);
    }
    // Each vector is the plane's point closest to the origin, so its direction is the normal and
    // its length the distance: (0, 0, 4) is the plane z = 4. None may be zero, since a zero vector
    // has no direction to serve as normal.
    true_planes_ = {{0.0, 0.0, 4.0}, {3.0, 0.5, 0.0}, {-0.4, -2.5, 0.3}, {1.5, 1.5, 1.5}};
  }

  // The scene with every free vertex moved off the truth by a fixed-seed perturbation of `size`.
  void BuildGraph(PlaneBAGraph& graph, double size) const {
    // The generator is created anew in each call, so graphs built with the same size start from
    // the same point and the solvers compared below get equal problems.
    std::mt19937 rng(4242);
    std::normal_distribution<double> noise(0.0, size);
    const auto jitter = [&] { return Eigen::Vector3d(noise(rng), noise(rng), noise(rng)); };
    for (int i = 0; i < kCameras; ++i) {
      Eigen::Isometry3d start = true_poses_[i];
      // Camera 0 stays at the truth and is added as fixed. Without such an anchor the whole scene
      // could be moved rigidly at no cost, and the solution could not be compared with the true
      // poses.
      if (i != 0) {
        const Eigen::Vector3d omega = jitter();
        // The random vector is read as a rotation vector, its length the angle and its direction
        // the axis. It multiplies from the left, so the disturbance acts in the camera frame, and
        // the translation is moved separately.
        start.linear() = Eigen::AngleAxisd(omega.norm(), omega.normalized()).toRotationMatrix() * start.linear();
        start.translation() += jitter();
      }
      // A failed ASSERT returns from this function only, which is why it must return void; the
      // calling test carries on.
      ASSERT_TRUE(graph.addVertex(MakePose(i, start, i == 0)));
    }
    for (std::size_t k = 0; k < true_planes_.size(); ++k) {
      const int id = kFirstPlaneId + static_cast<int>(k);
      ASSERT_TRUE(graph.addVertex(MakePlane(id, true_planes_[k] + jitter())));
      for (int i = 0; i < kCameras; ++i) {
        // The observation comes from the true plane and true pose, not from the jittered ones. All
        // residuals therefore vanish at the truth, which lets the tests demand a final cost of
        // practically zero.
        const Eigen::Vector3d m_c = test_support::ClosestPointByPlaneRule(true_planes_[k], true_poses_[i].matrix());
        ASSERT_TRUE(graph.addEdge(MakeEdge(id, i, m_c)));
      }
    }
  }

  // Tolerances this small keep the solver going until almost nothing is left to gain. Looser ones
  // could stop it before the 1e-20 cost and 1e-8 distance that the convergence test asks for.
  static SolverOptions Tight() {
    SolverOptions options;
    options.max_iterations = 100;
    options.function_tolerance = 1e-16;
    options.gradient_tolerance = 1e-16;
    options.parameter_tolerance = 1e-16;
    return options;
  }

  // The two tolerances differ in kind: isApprox compares the pose matrices relative to their norm,
  // while the plane check bounds an absolute distance. The null checks use ASSERT because the
  // pointers are dereferenced right after.
  void ExpectAtTruth(const PlaneBAGraph& graph, double tolerance) const {
    for (int i = 0; i < kCameras; ++i) {
      const VertexSE3Pose* pose = graph.poseVertex(i);
      ASSERT_NE(pose, nullptr);
      EXPECT_TRUE(pose->estimate().isApprox(true_poses_[i], tolerance)) << "pose " << i;
    }
    for (std::size_t k = 0; k < true_planes_.size(); ++k) {
      const VertexSBAPlaneomg* plane = graph.planeVertex(kFirstPlaneId + static_cast<int>(k));
      ASSERT_NE(plane, nullptr);
      EXPECT_LT((plane->estimate() - true_planes_[k]).norm(), tolerance) << "plane " << k;
    }
  }

  // Isometry3d is a fixed-size vectorisable Eigen type and may need stricter alignment than the
  // default allocator gives before C++17. Vector3d has no such need, so the planes use a plain
  // vector.
  std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> true_poses_;
  std::vector<Eigen::Vector3d> true_planes_;
};

TEST_F(PlaneGraphTest, LevenbergMarquardtReturnsToTheTruthWithEveryDenseSolver) {
  for (const ceres::LinearSolverType solver :
       {ceres::DENSE_NORMAL_CHOLESKY, ceres::DENSE_QR, ceres::DENSE_SCHUR, ceres::SPARSE_NORMAL_CHOLESKY}) {
    SCOPED_TRACE(ceres::LinearSolverTypeToString(solver));
    PlaneBAGraph graph;
    BuildGraph(graph, 0.05);
    // Five poses and four planes make 9 vertices; each plane seen by each camera makes 4 · 5 = 20
    // edges.
    EXPECT_EQ(graph.numVertices(), 9u);
    EXPECT_EQ(graph.numEdges(), 20u);
    const double start_cost = graph.cost();
    // Makes sure the start is really off the truth, so that the later checks cannot pass without
    // any solving.
    EXPECT_GT(start_cost, 1e-4);

    SolverOptions options = Tight();
    options.linear_solver = solver;
    const planarkit::SolveSummary summary = graph.optimize(options);
    EXPECT_TRUE(summary.usable) << summary.termination;
    EXPECT_NEAR(summary.initial_cost, start_cost, 1e-12 * start_cost);
    EXPECT_LT(summary.final_cost, 1e-20);
    // An absolute bound, because both costs are near zero and a relative one would only compare
    // rounding errors.
    EXPECT_NEAR(graph.cost(), summary.final_cost, 1e-18);
    // ASSERT rather than EXPECT, since front() on an empty vector is undefined; a matching size
    // means at least one entry.
    ASSERT_EQ(summary.cost_per_iteration.size(), static_cast<std::size_t>(summary.steps_taken) + 1);
    EXPECT_EQ(summary.cost_per_iteration.front(), summary.initial_cost);
    ExpectAtTruth(graph, 1e-8);
  }
}

TEST_F(PlaneGraphTest, TenIterationsAreTheDefaultBudget) {
  PlaneBAGraph graph;
  BuildGraph(graph, 0.05);
  SolverOptions options;
  // With zero tolerances the convergence tests practically cannot be met, so the iteration limit,
  // left at its default here, is what ends the run. Running out of iterations still counts as a
  // usable result.
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  const planarkit::SolveSummary summary = graph.optimize(options);
  EXPECT_EQ(summary.steps_taken, 10);
  EXPECT_EQ(summary.cost_per_iteration.size(), 11u);  // the initial cost, then one per step
  EXPECT_THAT(summary.termination, testing::HasSubstr("NO_CONVERGENCE"));
  EXPECT_TRUE(summary.usable);
}

TEST_F(PlaneGraphTest, FixedVerticesNeverMove) {
  PlaneBAGraph graph;
  BuildGraph(graph, 0.05);
  // Hold a perturbed plane and the first camera; the rest settles around them.
  VertexSBAPlaneomg* held_plane = graph.planeVertex(kFirstPlaneId + 1);
  // The flag is changed after the graph has taken ownership, so optimize must honour its current
  // value, not the one at insertion.
  held_plane->setFixed(true);
  const Eigen::Vector3d held_plane_before = held_plane->estimate();
  // Copies the raw block of seven doubles, four for the quaternion and three for the translation,
  // so the comparison afterwards is exact and involves no conversion to a matrix.
  const std::vector<double> first_pose_before(graph.poseVertex(0)->data(), graph.poseVertex(0)->data() + 7);

  const planarkit::SolveSummary summary = graph.optimize(Tight());
  EXPECT_TRUE(summary.usable);
  EXPECT_EQ(held_plane->estimate(), held_plane_before);
  EXPECT_EQ(std::vector<double>(graph.poseVertex(0)->data(), graph.poseVertex(0)->data() + 7), first_pose_before);
  // Only a decrease is required: the plane is held away from its true place while the observations
  // are exact, so the cost need not reach zero.
  EXPECT_LT(summary.final_cost, summary.initial_cost);
}

TEST_F(PlaneGraphTest, AGraphWithoutEdgesStillRuns) {
  PlaneBAGraph graph;
  for (int i = 0; i < kCameras; ++i) {
    ASSERT_TRUE(graph.addVertex(MakePose(i, true_poses_[i], i == 0)));
  }
  ASSERT_TRUE(graph.addVertex(MakePlane(kFirstPlaneId, true_planes_[0])));
  const planarkit::SolveSummary summary = graph.optimize(10);
  EXPECT_EQ(summary.final_cost, 0.0);
  EXPECT_EQ(graph.cost(), 0.0);
  for (int i = 0; i < kCameras; ++i) {
    // A tiny tolerance is allowed because the pose is stored as a quaternion and estimate() turns
    // it back into a matrix. The plane below is compared exactly.
    EXPECT_TRUE(graph.poseVertex(i)->estimate().isApprox(true_poses_[i], 1e-15));
  }
  EXPECT_EQ(graph.planeVertex(kFirstPlaneId)->estimate(), true_planes_[0]);

  PlaneBAGraph empty;
  EXPECT_EQ(empty.optimize(10).final_cost, 0.0);
}

TEST_F(PlaneGraphTest, VerboseWritesCeresIterationLinesToStandardOutputAndQuietWritesNothing) {
  PlaneBAGraph graph;
  BuildGraph(graph, 0.05);
  testing::internal::CaptureStdout();
  graph.optimize(3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  graph.setVerbose(true);
  testing::internal::CaptureStdout();
  // This run continues from where the quiet one left the graph, so the line count is checked
  // against this run's own steps. Three steps would give a header, iteration 0 and three more
  // lines, 5 = 2 + 3.
  const planarkit::SolveSummary summary = graph.optimize(3);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, testing::StartsWith("iter "));
  // A header line, then one line per iteration, the zeroth included.
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
  }
  EXPECT_EQ(count, 2 + summary.steps_taken);
}

TEST_F(PlaneGraphTest, RejectsDuplicateIdsAndEdgesToMissingVertices) {
  PlaneBAGraph graph;
  ASSERT_TRUE(graph.addVertex(MakePose(0, Eigen::Isometry3d::Identity())));
  ASSERT_TRUE(graph.addVertex(MakePlane(5, {0.0, 0.0, 1.0})));
  // Poses and planes share one id space.
  EXPECT_FALSE(graph.addVertex(MakePose(0, Eigen::Isometry3d::Identity())));
  EXPECT_FALSE(graph.addVertex(MakePose(5, Eigen::Isometry3d::Identity())));
  EXPECT_FALSE(graph.addVertex(MakePlane(0, {1.0, 0.0, 0.0})));
  // The null pointer is typed because addVertex takes both poses and planes, and a bare nullptr
  // would not say which is meant.
  EXPECT_FALSE(graph.addVertex(std::unique_ptr<VertexSE3Pose>()));
  // An edge needs a plane at vertex 0 and a pose at vertex 1.
  EXPECT_FALSE(graph.addEdge(MakeEdge(6, 0, {0.0, 0.0, 1.0})));
  EXPECT_FALSE(graph.addEdge(MakeEdge(5, 1, {0.0, 0.0, 1.0})));
  // Both ids exist here but with their kinds swapped, so the refusal depends on the kind of vertex
  // and not just on the id being known.
  EXPECT_FALSE(graph.addEdge(MakeEdge(0, 5, {0.0, 0.0, 1.0})));
  EXPECT_FALSE(graph.addEdge(nullptr));
  EXPECT_TRUE(graph.addEdge(MakeEdge(5, 0, {0.0, 0.0, 1.0})));

  // Each refusal names its reason.
  std::string error;
  EXPECT_FALSE(graph.addVertex(MakePlane(0, {1.0, 0.0, 0.0}), &error));
  EXPECT_EQ(error, "vertex id 0 is taken");
  EXPECT_FALSE(graph.addVertex(std::unique_ptr<VertexSBAPlaneomg>(), &error));
  EXPECT_EQ(error, "no plane vertex given");
  EXPECT_FALSE(graph.addEdge(MakeEdge(6, 0, {0.0, 0.0, 1.0}), &error));
  EXPECT_EQ(error, "the edge's plane vertex 6 is not in the graph");
  EXPECT_FALSE(graph.addEdge(MakeEdge(5, 1, {0.0, 0.0, 1.0}), &error));
  EXPECT_EQ(error, "the edge's pose vertex 1 is not in the graph");
  EXPECT_FALSE(graph.addEdge(nullptr, &error));
  EXPECT_EQ(error, "no edge given");

  // Counts only the two vertices and one edge that were accepted: a refused call leaves nothing
  // behind. Looking up an id as the wrong kind gives null, and plane 5 keeps its first estimate.
  EXPECT_EQ(graph.numVertices(), 2u);
  EXPECT_EQ(graph.numEdges(), 1u);
  EXPECT_EQ(graph.poseVertex(5), nullptr);
  EXPECT_EQ(graph.planeVertex(0), nullptr);
  EXPECT_EQ(graph.planeVertex(5)->estimate(), Eigen::Vector3d(0.0, 0.0, 1.0));
}

TEST_F(PlaneGraphTest, SaveThenLoadGivesTheSameGraph) {
  PlaneBAGraph graph;
  BuildGraph(graph, 0.05);
  Eigen::Matrix3d information;
  // Symmetric and positive definite, with leading minors 3, 2.96 and 5.89. Distinct diagonal and
  // non-zero off-diagonal entries reveal a term that is dropped or misplaced in the text.
  information << 3.0, 0.2, 0.0,
                 0.2, 1.0, 0.1,
                 0.0, 0.1, 2.0;
  auto weighted = MakeEdge(kFirstPlaneId, 1, {0.1, 0.2, 3.0});
  ASSERT_TRUE(weighted->setInformation(information));
  // BuildGraph has already linked this plane with camera 1, so this is a second edge between the
  // same two vertices, which the graph accepts.
  ASSERT_TRUE(graph.addEdge(std::move(weighted)));
  graph.planeVertex(kFirstPlaneId + 2)->setFixed(true);

  std::stringstream text;
  ASSERT_TRUE(graph.save(text));
  PlaneBAGraph loaded;
  ASSERT_TRUE(loaded.load(text));

  ASSERT_EQ(loaded.numVertices(), graph.numVertices());
  ASSERT_EQ(loaded.numEdges(), graph.numEdges());
  for (int id = 0; id < kCameras; ++id) {
    const VertexSE3Pose* original = graph.poseVertex(id);
    const VertexSE3Pose* copy = loaded.poseVertex(id);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->fixed(), original->fixed());
    // Exact equality of doubles means that the text must carry enough digits to restore every bit.
    EXPECT_EQ(std::vector<double>(copy->data(), copy->data() + 7),
              std::vector<double>(original->data(), original->data() + 7));
  }
  for (int id = kFirstPlaneId; id < kFirstPlaneId + 4; ++id) {
    ASSERT_NE(loaded.planeVertex(id), nullptr);
    EXPECT_EQ(loaded.planeVertex(id)->fixed(), graph.planeVertex(id)->fixed());
    EXPECT_EQ(loaded.planeVertex(id)->estimate(), graph.planeVertex(id)->estimate());
  }
  // Edges have no id and are matched by position, so save and load must keep their order.
  for (std::size_t e = 0; e < graph.numEdges(); ++e) {
    const EdgeSE3ProjectPlane& original = *graph.edges()[e];
    const EdgeSE3ProjectPlane& copy = *loaded.edges()[e];
    EXPECT_EQ(copy.planeId(), original.planeId());
    EXPECT_EQ(copy.poseId(), original.poseId());
    EXPECT_EQ(copy.measurement(), original.measurement());
    EXPECT_EQ(copy.information(), original.information());
  }
  EXPECT_EQ(loaded.cost(), graph.cost());

  std::stringstream again;
  ASSERT_TRUE(loaded.save(again));
  // str() returns the whole buffer even though load has already read through it, so the complete
  // first text is compared.
  EXPECT_EQ(again.str(), text.str());
}

TEST_F(PlaneGraphTest, LoadRejectsMalformedRecordsAndLeavesTheGraphEmpty) {
  // The fields are the id, the fixed flag and then the numbers: pose 0 is fixed, with quaternion
  // (0, 0, 0, 1) and zero translation, and plane 5 is free with vector (0, 0, 2).
  const std::string pose = "POSE 0 1 0 0 0 1 0 0 0\n";
  const std::string plane = "PLANE 5 0 0 0 2\n";
  // Each bad record follows valid ones where possible, so the reported line is tested as well. An
  // EDGE has eleven fields: plane id, pose id, three for the measurement and six for the upper
  // triangle of the information matrix, where 1 0 0 1 0 1 is the identity. It must come after both
  // its vertices.
  const struct {
    std::string text;
    std::string error;  // what load() says, with the 1-based line
  } malformed[] = {
      {"VERTEX 0 0 0 0 0 1 0 0 0\n", "line 1: unknown record 'VERTEX'"},
      {pose + "POSE 1 0 0 0 0 1 0 0\n", "line 2: a pose needs seven numbers, qx qy qz qw tx ty tz"},
      {pose + plane + "EDGE 5 0 0 0 2 1 0 0 1 0 1 7\n", "line 3: EDGE: more fields than eleven"},
      {pose + "PLANE 0 0 0 0 2\n", "line 2: vertex id 0 is taken"},
      {pose + "EDGE 5 0 0 0 2 1 0 0 1 0 1\n" + plane, "line 2: the edge's plane vertex 5 is not in the graph"},
      {pose + plane + "EDGE 5 0 0 0 2 1 0 0 -1 0 1\n", "line 3: the information matrix is not positive definite"},
      {"POSE 0 2 0 0 0 1 0 0 0\n", "line 1: POSE: the fixed flag must be 0 or 1"},
      {"POSE 0 0 0 0 0 0 0 0 0\n", "line 1: the pose's quaternion is zero"},
      {"\n" + pose + "PLANE 5 0 0 2\n", "line 3: a plane needs three numbers, vx vy vz"},  // blank lines count
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.text);
    PlaneBAGraph graph;
    ASSERT_TRUE(graph.addVertex(MakePose(3, Eigen::Isometry3d::Identity())));  // cleared by load
    std::istringstream is(c.text);
    EXPECT_FALSE(graph.load(is));
    EXPECT_EQ(graph.numVertices(), 0u);
    EXPECT_EQ(graph.numEdges(), 0u);
    // The first stream has been consumed, so the same text is loaded from a new one to check the
    // message; the first call shows that the error argument may be omitted.
    std::istringstream again(c.text);
    std::string error;
    EXPECT_FALSE(graph.load(again, &error));
    EXPECT_EQ(error, c.error);
  }

  PlaneBAGraph graph;
  std::istringstream good(pose + "\n" + plane + "EDGE 5 0 0 0 2 1 0 0 1 0 1\n");
  EXPECT_TRUE(graph.load(good));
  EXPECT_EQ(graph.numVertices(), 2u);
  EXPECT_EQ(graph.numEdges(), 1u);
  EXPECT_TRUE(graph.poseVertex(0)->fixed());
  // The pose is the identity and the measurement (0, 0, 2) equals the plane's vector, so the
  // residual is exactly zero.
  EXPECT_EQ(graph.cost(), 0.0);
}

TEST(VertexTest, ResetToOriginAndTextRoundTrip) {
  VertexSE3Pose pose;
  // Eigen's constructor takes w first, whereas coeffs() returns x, y, z, w; hence the 2 goes in at
  // the front and the 1 is expected at the end.
  pose.setEstimate(Eigen::Quaterniond(2.0, 0.0, 0.0, 0.0), Eigen::Vector3d(1.0, 2.0, 3.0));
  EXPECT_EQ(pose.rotation().coeffs(), Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));  // normalised on the way in
  // Values such as 1/3 and 1/7 have no finite binary or decimal form, so text with too few digits
  // would fail the exact comparison.
  pose.setEstimate(Eigen::Quaterniond(Eigen::AngleAxisd(1.0 / 3.0, Eigen::Vector3d(0.6, 0.0, 0.8))),
                   Eigen::Vector3d(0.1, -1.0 / 7.0, 1e-9));
  std::stringstream pose_text;
  ASSERT_TRUE(pose.write(pose_text));
  VertexSE3Pose pose_copy;
  ASSERT_TRUE(pose_copy.read(pose_text));
  EXPECT_EQ(pose_copy.rotation().coeffs(), pose.rotation().coeffs());
  EXPECT_EQ(pose_copy.translation(), pose.translation());
  pose.setToOrigin();
  EXPECT_EQ(pose.estimate().matrix(), Eigen::Matrix4d::Identity());

  // An SE3Pose goes in and comes out as it is: its rotation is unit already.
  const planarkit::SE3Pose T_cw = planarkit::SE3Pose::FromCameraToWorld(
      Eigen::Quaterniond(Eigen::AngleAxisd(2.5, Eigen::Vector3d(1.0, 2.0, -2.0) / 3.0)), {0.5, -4.0, 2.0});
  pose.setEstimate(T_cw);
  // Compared exactly, because normalising an already unit quaternion again could change its last
  // bits.
  EXPECT_EQ(pose.pose().rotation().coeffs(), T_cw.rotation().coeffs());
  EXPECT_EQ(pose.pose().translation(), T_cw.translation());
  EXPECT_EQ(pose.data()[3], T_cw.rotation().w());  // the block is [qx qy qz qw tx ty tz]
  EXPECT_EQ(pose.data()[4], T_cw.translation().x());

  VertexSBAPlaneomg plane;
  // The 1e-300 tests the exponent range: a fixed number of decimals would turn it into zero.
  plane.setEstimate({1.0 / 3.0, -2.0, 1e-300});
  std::stringstream plane_text;
  ASSERT_TRUE(plane.write(plane_text));
  VertexSBAPlaneomg plane_copy;
  ASSERT_TRUE(plane_copy.read(plane_text));
  EXPECT_EQ(plane_copy.estimate(), plane.estimate());
  plane.setToOrigin();
  EXPECT_EQ(plane.estimate(), Eigen::Vector3d::Zero());
}

}  // namespace
