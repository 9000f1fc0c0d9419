// Uses the installed planarkit as an outside program would: the plane class, the plane conversion, a
// small graph whose second camera starts off its true pose and is pulled back by three planes, a
// depth camera fitting the plane of a wall it sees, and the point adjustment of compacted wall points.
#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "planarkit/depth_sensor.h"
#include "planarkit/planar.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/point_plane_pairs.h"

namespace {

int Fail(const char* what) {
  std::cerr << "planarkit_consumer: " << what << '\n';
  return 1;
}

// The camera-frame closest-point vector of the plane v_w seen from (q_cw, t_cw), by the plane rule.
Eigen::Vector3d Observe(const Eigen::Vector3d& v_w, const Eigen::Quaterniond& q_cw, const Eigen::Vector3d& t_cw) {
  Eigen::Matrix4d Tcw = Eigen::Matrix4d::Identity();
  Tcw.topLeftCorner<3, 3>() = q_cw.toRotationMatrix();
  Tcw.topRightCorner<3, 1>() = t_cw;
  const double d_w = v_w.norm();
  const Eigen::Vector4d homo_para_w(v_w.x() / d_w, v_w.y() / d_w, v_w.z() / d_w, -d_w);
  const Eigen::Vector4d homo_para_c = Tcw.transpose().inverse() * homo_para_w;
  Eigen::Vector3d n_c;
  double d_c = 0.0;
  planarkit::QuatPlane::HomogeneousToHesse(homo_para_c, n_c, d_c);
  return n_c * d_c;
}

// A noiseless depth camera 2 m in front of the wall z = 0, facing it, fits the wall exactly.
bool DepthCameraSeesTheWall() {
  const planarkit::DepthSensor sensor = planarkit::DepthSensor::PinholeDepthCamera(planarkit::DepthCameraModel{});
  const planarkit::SE3Pose T_cw(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.0, 0.0, 2.0));
  const std::vector<planarkit::PlanarPatch> wall_w = {planarkit::PlanarPatch{
      {Eigen::Vector3d(-5, -5, 0), Eigen::Vector3d(5, -5, 0), Eigen::Vector3d(5, 5, 0), Eigen::Vector3d(-5, 5, 0)}}};
  const planarkit::CameraPlaneFits fits =
      planarkit::ObservePlanes(sensor, T_cw, wall_w, planarkit::PlaneFitOptions{}, [] { return 0.0; });
  return fits.planes.size() == 1 && (fits.planes[0].closest_point_c - Eigen::Vector3d(0.0, 0.0, 2.0)).norm() < 1e-9;
}

// Noiseless points on three walls seen from two cameras, compacted; the second camera starts off its
// pose and both point back-ends bring it back.
bool PointAdjustmentReturnsTheCamera() {
  const Eigen::Vector3d normals_w[] = {Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX(), -Eigen::Vector3d::UnitY()};
  const double distances_w[] = {3.0, 2.0, 1.5};
  const planarkit::SE3Pose truth[] = {
      planarkit::SE3Pose(),
      planarkit::SE3Pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())), {0.2, 0.1, -0.1})};
  planarkit::PointPlaneProblem problem;
  problem.AddPose(truth[0], true);
  problem.AddPose(truth[1].LeftPlus((planarkit::Vector6d() << 0.02, -0.01, 0.01, 0.03, 0.0, -0.02).finished()));
  for (int k = 0; k < 3; ++k) {
    problem.AddPlane(normals_w[k], distances_w[k] + 0.02);
    const Eigen::Vector3d e1 = normals_w[k].unitOrthogonal();
    const Eigen::Vector3d e2 = normals_w[k].cross(e1);
    for (int i = 0; i < 2; ++i) {
      planarkit::PointMoments moments;
      for (int a = -3; a <= 3; ++a) {
        for (int b = -3; b <= 3; ++b) {
          const Eigen::Vector3d x_w = normals_w[k] * distances_w[k] + 0.2 * a * e1 + 0.2 * b * e2;
          moments.Add(truth[i] * x_w, 1.0 / (0.01 * 0.01));
        }
      }
      problem.AddPair(i, k, moments);
    }
  }
  for (const auto solve : {planarkit::SolvePointPlaneProblem, planarkit::SolvePointPlaneEliminated}) {
    planarkit::PointPlaneProblem solved = problem;
    planarkit::SchurSolverOptions options;
    options.max_iterations = 50;
    if (!solve(options, solved).usable || solved.poses[1].T_cw.LeftMinus(truth[1]).norm() > 1e-6) return false;
  }
  return true;
}

}  // namespace

int main() {
  if (!DepthCameraSeesTheWall()) {
    return Fail("the depth camera did not fit the wall");
  }
  if (!PointAdjustmentReturnsTheCamera()) {
    return Fail("the point adjustment did not return the camera to its pose");
  }
  planarkit::Plane plane;
  plane.createPlanePoints();
  if (static_cast<int>(plane.plane_points_.size()) != plane.num_points_) {
    return Fail("createPlanePoints gave the wrong number of points");
  }

  const Eigen::Vector3d planes_w[] = {{0.0, 0.0, 3.0}, {2.0, 0.0, 0.0}, {0.0, -1.5, 0.0}};
  const Eigen::Quaterniond q_true(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()));
  const Eigen::Vector3d t_true(0.3, -0.2, 0.1);

  planarkit::PlaneBAGraph graph;
  auto first = std::make_unique<planarkit::VertexSE3Pose>();
  first->setId(0);
  first->setFixed(true);
  auto second = std::make_unique<planarkit::VertexSE3Pose>();
  second->setId(1);
  second->setEstimate(q_true * Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())),
                      t_true + Eigen::Vector3d(0.05, 0.0, -0.05));
  if (!graph.addVertex(std::move(first)) || !graph.addVertex(std::move(second))) {
    return Fail("adding the pose vertices failed");
  }
  for (int k = 0; k < 3; ++k) {
    auto vertex = std::make_unique<planarkit::VertexSBAPlaneomg>();
    vertex->setId(10 + k);
    vertex->setEstimate(planes_w[k]);
    vertex->setFixed(true);
    if (!graph.addVertex(std::move(vertex))) {
      return Fail("adding a plane vertex failed");
    }
    for (int pose_id = 0; pose_id < 2; ++pose_id) {
      auto edge = std::make_unique<planarkit::EdgeSE3ProjectPlane>();
      edge->setVertices(10 + k, pose_id);
      edge->setMeasurement(pose_id == 0 ? planes_w[k] : Observe(planes_w[k], q_true, t_true));
      if (!graph.addEdge(std::move(edge))) {
        return Fail("adding an edge failed");
      }
    }
  }

  planarkit::SolverOptions options;
  options.max_iterations = 50;
  const planarkit::SolveSummary summary = graph.optimize(options);
  const planarkit::VertexSE3Pose* solved = graph.poseVertex(1);
  if (!summary.usable || solved == nullptr) {
    return Fail("the solve was not usable");
  }
  if ((solved->translation() - t_true).norm() > 1e-6 || solved->rotation().angularDistance(q_true) > 1e-6) {
    return Fail("the camera did not return to its true pose");
  }
  return 0;
}
