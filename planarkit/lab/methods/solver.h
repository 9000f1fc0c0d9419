// The solve step of an experiment: (problem, initial guess, options) → estimate and summary, behind one
// interface so that several solvers and several plane parametrisations can be compared on the same
// trials. Implementations are stateless and Solve is const: one solver object serves all threads, and
// each call runs on the calling thread alone. What a caller keeps between its solves, the
// structure-exploiting solver whose set-up a solve of the same pattern reuses, it passes in.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/ceres_driver.h"
#include "planarkit/lab/methods/plane_parametrisation.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit::lab {

struct PlaneMeasurement {
  int plane = 0;   // index into the estimate's planes
  int camera = 0;  // index into the estimate's poses
  Eigen::Vector3d m_c = Eigen::Vector3d::Zero();  // observed closest-point vector, camera frame (metres)
  // When whitened, the residual m − predicted is weighed as sqrt_information·(m − predicted), with
  // sqrt_informationᵀ·sqrt_information the inverse of the measurement's covariance (1/metres²); otherwise
  // with the identity.
  bool whitened = false;
  Eigen::Matrix3d sqrt_information = Eigen::Matrix3d::Identity();
};

struct PlaneBAProblem {
  int num_poses = 0;
  int num_planes = 0;
  int fixed_pose = 0;  // held at its initial value; fixes the gauge
  std::vector<PlaneMeasurement> measurements;
};

// The loss on each edge, ρ applied to the squared residual norm s = |m − predicted|² (metres²), with the
// scale a in metres: none ρ(s) = s; huber ρ(s) = s for s ≤ a², 2a√s − a² beyond; cauchy ρ(s) = a²·ln(1 + s/a²).
// Both robust losses agree with none for residuals well under a.
enum class RobustLoss { kNone, kHuber, kCauchy };

struct LossOptions {
  RobustLoss kind = RobustLoss::kNone;
  double scale_m = 0.05;
};

// The loss as Ceres' loss function; null for none.
std::unique_ptr<ceres::LossFunction> MakeLossFunction(const LossOptions& loss);

struct SolveOptions {
  int max_iterations = 10;
  // The stopping tests as Ceres states them: |Δcost|/cost ≤ function_tolerance, a step ‖δ‖ ≤
  // parameter_tolerance·(‖x‖ + parameter_tolerance), a projected gradient's max norm ≤ gradient_tolerance.
  // The library's defaults here; planelab's trials stop by PlanelabStopping instead.
  double function_tolerance = 1e-6;
  double gradient_tolerance = 1e-10;
  double parameter_tolerance = 1e-8;
  // Threads inside one solve. 1 keeps a solve on the calling thread and its result independent of
  // scheduling; more change the order of floating-point sums, so results differ with the count.
  int num_threads = 1;
  LossOptions loss;
};

struct SolveResult {
  SceneEstimate estimate;
  // The library's summary, whichever solver ran; costs ½ Σ ρ(|m − predicted|²) in metres².
  SolveSummary report;
  // The structure-exploiting solver took the set-up of its previous solve, a problem of this one's pattern
  // (SchurSolveSummary::setup_reused); false for the Ceres problems, which are set up every time.
  bool setup_reused = false;
};

// planelab's stop for a problem of `residuals` scalar residuals: function_tolerance = 1e-7/residuals (at
// least 1e-13, some hundred times the rounding of a cost of 10⁶ terms) and
// parameter_tolerance = 1e-10, the rest as `options`. At the optimum the cost is about residuals/2 (in units
// of the residuals' variance), and an estimate k standard deviations from it along any direction costs ½k²
// more; a relative decrease below 1e-7/residuals is thus about 5e-8 of a variance, which leaves the
// estimate within about 3e-4 standard deviations of the optimum (a step further off would still decrease
// the cost by more), below the four digits the figures are shown with. The library's 1e-6 stops at
// 1e-6·residuals/2 instead: 0.015 with 3·10⁴ point residuals, a sixth of a standard deviation.
SolveOptions PlanelabStopping(SolveOptions options, std::size_t residuals);

class PlaneBASolver {
 public:
  virtual ~PlaneBASolver() = default;
  // initial holds problem.num_poses poses and problem.num_planes planes. The forms of the
  // structure-exploiting solver run on `fast_solver`, its options replaced by this solve's: a solver kept
  // by the caller reuses its set-up for a problem of its last solve's pattern, with the bits a fresh one
  // gives (schur_plane_solver.h). The Ceres problems leave it alone.
  virtual SolveResult Solve(const PlaneBAProblem& problem, const SceneEstimate& initial, const SolveOptions& options,
                            SchurPlaneSolver& fast_solver) const = 0;
  // The same on a fresh structure-exploiting solver.
  SolveResult Solve(const PlaneBAProblem& problem, const SceneEstimate& initial, const SolveOptions& options) const;
};

// The solvers planelab offers, by the name --solver takes.
const std::vector<std::string>& SolverNames();
// The solver of that name for one plane parametrisation; nullptr for a name not in SolverNames(). Every
// parametrisation is solved on one Ceres problem built alike (the library's pose blocks and SE(3) update,
// the form's plane blocks and costs, Levenberg–Marquardt with the library's default tolerances), the name
// choosing Ceres' linear solver; the closest-point form uses the library's plane vertex and edge. "auto"
// solves cp, hesse and quat, with any loss, on the library's structure-exploiting solver instead, with
// the same blocks, updates, loss and rules, and anchored on Ceres' sparse Schur.
std::unique_ptr<PlaneBASolver> MakeSolver(const std::string& name,
                                          PlaneParametrisation form = PlaneParametrisation::kClosestPoint);

// The forms the library's structure-exploiting solver holds: all but anchored, whose residuals tie two
// poses to a plane.
bool HasFastPath(PlaneParametrisation form);
// The problem of a form HasFastPath holds as that solver takes it, its poses and planes at `at` (the
// fixed pose fixed), every plane in the form's block and every measurement weighed as the Ceres problem
// weighs it.
PosePlaneProblem FastPosePlaneProblem(PlaneParametrisation form, const PlaneBAProblem& problem,
                                      const SceneEstimate& at);
// The structure-exploiting solver's settings for a solve with these options: the library's tolerances,
// the iteration limit, threads and loss.
SchurSolverOptions FastSolverOptions(const SolveOptions& options);

// The Ceres cost of one measurement in a form HasFastPath holds, as the Ceres problem above weighs it:
// blocks plane, then observing pose; the caller takes ownership.
ceres::CostFunction* PlaneMeasurementCost(PlaneParametrisation form, const PlaneMeasurement& measurement);

// The anchor of each plane for the anchored form: the camera of the plane's first measurement (0 for a
// plane without one).
std::vector<int> PlaneAnchors(const PlaneBAProblem& problem);

}  // namespace planarkit::lab
