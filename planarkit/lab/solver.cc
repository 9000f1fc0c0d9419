#include "planarkit/lab/solver.h"

#include <algorithm>
#include <stdexcept>

#include "planarkit/plane_bundle_adjustment.h"

namespace planarkit::lab {
namespace {

// The library's pose–plane graph on Ceres. Vertex ids: pose j is j, plane k is num_poses + k. Every edge
// has the identity information, so the cost is ½ Σ |m − predicted|² in metres².
class CeresGraphSolver final : public PlaneBASolver {
 public:
  explicit CeresGraphSolver(ceres::LinearSolverType linear_solver) : linear_solver_(linear_solver) {}

  SolveResult Solve(const PlaneBAProblem& problem, const SceneEstimate& initial,
                    const SolveOptions& options) const override {
    PlaneBAGraph graph;
    for (int j = 0; j < problem.num_poses; ++j) {
      auto pose = std::make_unique<VertexSE3Pose>();
      pose->setId(j);
      pose->setFixed(j == problem.fixed_pose);
      pose->setEstimate(initial.poses[j].q_cw, initial.poses[j].t_cw);
      Require(graph.addVertex(std::move(pose)));
    }
    const int first_plane_id = problem.num_poses;
    for (int k = 0; k < problem.num_planes; ++k) {
      auto plane = std::make_unique<VertexSBAPlaneomg>();
      plane->setId(first_plane_id + k);
      plane->setEstimate(initial.planes[k]);
      Require(graph.addVertex(std::move(plane)));
    }
    for (const PlaneMeasurement& measurement : problem.measurements) {
      auto edge = std::make_unique<EdgeSE3ProjectPlane>();
      edge->setVertices(first_plane_id + measurement.plane, measurement.camera);
      edge->setMeasurement(measurement.m_c);
      edge->setInformation(Eigen::Matrix3d::Identity());
      Require(graph.addEdge(std::move(edge)));
    }

    SolverOptions solver_options;
    solver_options.max_iterations = options.max_iterations;
    solver_options.linear_solver = linear_solver_;
    solver_options.num_threads = 1;  // one trial, one thread: keeps results independent of scheduling
    solver_options.verbose = false;
    const SolveSummary summary = graph.optimize(solver_options);

    SolveResult result;
    result.estimate.poses.resize(problem.num_poses);
    for (int j = 0; j < problem.num_poses; ++j) {
      const VertexSE3Pose* pose = graph.poseVertex(j);
      result.estimate.poses[j].q_cw = pose->rotation();
      result.estimate.poses[j].t_cw = pose->translation();
    }
    for (int k = 0; k < problem.num_planes; ++k) {
      result.estimate.planes.push_back(graph.planeVertex(first_plane_id + k)->estimate());
    }
    result.report.initial_cost = summary.initial_cost;
    result.report.final_cost = summary.final_cost;
    // The library counts the zeroth (initial) iteration too; a step count leaves it out.
    result.report.iterations = std::max(summary.iterations - 1, 0);
    result.report.cost_per_iteration = summary.cost_per_iteration;
    result.report.termination = summary.termination;
    result.report.usable = summary.usable;
    result.report.solve_seconds = summary.solve_seconds;
    return result;
  }

 private:
  // The ids are made unique and every edge's vertices exist, so the graph refusing one is a bug here.
  static void Require(bool added) {
    if (!added) throw std::logic_error("planelab: the graph refused a vertex or edge");
  }

  ceres::LinearSolverType linear_solver_;
};

struct SolverEntry {
  std::string name;
  ceres::LinearSolverType linear_solver;
};

const std::vector<SolverEntry>& SolverEntries() {
  static const std::vector<SolverEntry> entries = {
      {"dense", ceres::DENSE_NORMAL_CHOLESKY},
      {"sparse-schur", ceres::SPARSE_SCHUR},
      {"sparse-cholesky", ceres::SPARSE_NORMAL_CHOLESKY},
  };
  return entries;
}

}  // namespace

const std::vector<std::string>& SolverNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const SolverEntry& entry : SolverEntries()) list.push_back(entry.name);
    return list;
  }();
  return names;
}

std::unique_ptr<PlaneBASolver> MakeSolver(const std::string& name) {
  for (const SolverEntry& entry : SolverEntries()) {
    if (entry.name == name) return std::make_unique<CeresGraphSolver>(entry.linear_solver);
  }
  return nullptr;
}

}  // namespace planarkit::lab
