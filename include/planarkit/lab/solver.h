// The solve step of an experiment: (problem, initial guess, options) → estimate and summary, behind one
// interface so that several solvers (and later several plane parametrisations) can be compared on the
// same trials. Implementations are stateless and Solve is const: one solver object serves all threads,
// and each call runs on the calling thread alone.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/lab/scene.h"

namespace planarkit::lab {

struct PlaneMeasurement {
  int plane = 0;   // index into the estimate's planes
  int camera = 0;  // index into the estimate's poses
  Eigen::Vector3d m_c = Eigen::Vector3d::Zero();  // observed closest-point vector, camera frame (metres)
};

struct PlaneBAProblem {
  int num_poses = 0;
  int num_planes = 0;
  int fixed_pose = 0;  // held at its initial value; fixes the gauge
  std::vector<PlaneMeasurement> measurements;
};

struct SolveOptions {
  int max_iterations = 10;
};

struct SolveReport {
  double initial_cost = 0.0;  // ½ Σ |m − predicted|², metres²
  double final_cost = 0.0;
  int iterations = 0;                      // steps taken, successful or not
  std::vector<double> cost_per_iteration;  // the initial cost first, then one per step
  std::string termination;  // the reason the solver stopped, e.g. "CONVERGENCE: ..."
  bool usable = false;
  double solve_seconds = 0.0;  // the solver's own timing
};

struct SolveResult {
  SceneEstimate estimate;
  SolveReport report;
};

class PlaneBASolver {
 public:
  virtual ~PlaneBASolver() = default;
  // initial holds problem.num_poses poses and problem.num_planes planes.
  virtual SolveResult Solve(const PlaneBAProblem& problem, const SceneEstimate& initial,
                            const SolveOptions& options) const = 0;
};

// The solvers planelab offers, by the name --solver takes.
const std::vector<std::string>& SolverNames();
// nullptr for a name not in SolverNames().
std::unique_ptr<PlaneBASolver> MakeSolver(const std::string& name);

}  // namespace planarkit::lab
