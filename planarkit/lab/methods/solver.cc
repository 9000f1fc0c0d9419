#include "planarkit/lab/methods/solver.h"

#include <algorithm>
#include <array>

#include "planarkit/lab/methods/plane_forms.h"
#include "planarkit/lab/methods/whitened_cost.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit::lab {
namespace {

constexpr int kPoseSize = SE3Pose::kBlockSize;
using PoseBlocks = std::vector<std::array<double, kPoseSize>>;

// The quaternion normalised on the way in, as the library's pose vertex takes it.
std::array<double, kPoseSize> PoseBlockOf(const SE3Pose& pose) {
  std::array<double, kPoseSize> block;
  SE3Pose(pose.rotation(), pose.translation()).ToBlock(block.data());
  return block;
}

// The unwhitened cost of a measurement in a form with a plane and an observing pose (blocks in that order).
ceres::CostFunction* ObserverCost(PlaneParametrisation form, const Eigen::Vector3d& m_c) {
  switch (form) {
    case PlaneParametrisation::kHesse:
      return CreateHessePlaneCost(m_c);
    case PlaneParametrisation::kQuaternion:
      return CreateQuaternionPlaneCost(m_c);
    case PlaneParametrisation::kClosestPoint:
    case PlaneParametrisation::kAnchored:
      break;
  }
  EdgeSE3ProjectPlane edge;  // identity information
  edge.setMeasurement(m_c);
  return edge.createCostFunction();
}

// The unwhitened cost of one measurement in the form, and the parameter blocks it reads, in the cost's order.
ceres::CostFunction* UnwhitenedMeasurementCost(PlaneParametrisation form, const PlaneMeasurement& measurement,
                                               int anchor, double* plane, PoseBlocks& poses,
                                               std::vector<double*>& blocks) {
  double* observer = poses[measurement.camera].data();
  if (form == PlaneParametrisation::kAnchored) {
    if (measurement.camera == anchor) {
      blocks = {plane};
      return CreateAnchorPlaneCost(measurement.m_c);
    }
    blocks = {plane, observer, poses[anchor].data()};
    return CreateAnchoredPlaneCost(measurement.m_c);
  }
  blocks = {plane, observer};
  return ObserverCost(form, measurement.m_c);
}

// The cost of one measurement, whitened when the measurement carries its square-root information.
ceres::CostFunction* MeasurementCost(PlaneParametrisation form, const PlaneMeasurement& measurement, int anchor,
                                     double* plane, PoseBlocks& poses, std::vector<double*>& blocks) {
  ceres::CostFunction* cost = UnwhitenedMeasurementCost(form, measurement, anchor, plane, poses, blocks);
  return measurement.whitened ? CreateWhitenedCost(cost, measurement.sqrt_information) : cost;
}

// One plane parametrisation on Ceres. Parameter blocks enter the problem as the library's graph adds
// them, every pose and then every plane, and the residuals in measurement order; the solver settings are
// the library's defaults but for the iteration limit and the linear solver.
class CeresFormSolver final : public PlaneBASolver {
 public:
  CeresFormSolver(PlaneParametrisation form, ceres::LinearSolverType linear_solver)
      : form_(form), linear_solver_(linear_solver) {}

  SolveResult Solve(const PlaneBAProblem& problem, const SceneEstimate& initial, const SolveOptions& options,
                    SchurPlaneSolver& /*fast_solver*/) const override {
    const std::vector<int> anchors = PlaneAnchors(problem);
    PoseBlocks poses;
    poses.reserve(static_cast<std::size_t>(problem.num_poses));
    for (int j = 0; j < problem.num_poses; ++j) poses.push_back(PoseBlockOf(initial.poses[j]));
    const int plane_size = PlaneBlockSize(form_);
    std::vector<double> planes;
    planes.reserve(static_cast<std::size_t>(problem.num_planes * plane_size));
    for (int k = 0; k < problem.num_planes; ++k) {
      const std::vector<double> block =
          PlaneBlockFromClosestPoint(form_, initial.planes[k], initial.poses[anchors[k]]);
      planes.insert(planes.end(), block.begin(), block.end());
    }
    auto plane_block = [&](int k) { return planes.data() + static_cast<std::ptrdiff_t>(k) * plane_size; };

    SE3LeftManifold pose_manifold;
    const std::unique_ptr<ceres::Manifold> plane_manifold = MakePlaneManifold(form_);
    const std::unique_ptr<ceres::LossFunction> loss = MakeLossFunction(options.loss);
    ceres::Problem ceres_problem(CeresProblemOptions());
    for (int j = 0; j < problem.num_poses; ++j) {
      ceres_problem.AddParameterBlock(poses[j].data(), kPoseSize, &pose_manifold);
      if (j == problem.fixed_pose) ceres_problem.SetParameterBlockConstant(poses[j].data());
    }
    for (int k = 0; k < problem.num_planes; ++k) {
      // The additive forms add their blocks without a manifold, as the library's graph does.
      ceres::Manifold* manifold = form_ == PlaneParametrisation::kHesse || form_ == PlaneParametrisation::kQuaternion
                                      ? plane_manifold.get()
                                      : nullptr;
      ceres_problem.AddParameterBlock(plane_block(k), plane_size, manifold);
    }
    std::vector<double*> blocks;
    for (const PlaneMeasurement& measurement : problem.measurements) {
      ceres::CostFunction* cost = MeasurementCost(form_, measurement, anchors[measurement.plane],
                                                  plane_block(measurement.plane), poses, blocks);
      ceres_problem.AddResidualBlock(cost, loss.get(), blocks);
    }

    SolverOptions solver_options;  // the library's defaults but for these
    solver_options.linear_solver = linear_solver_;
    solver_options.max_iterations = options.max_iterations;
    solver_options.function_tolerance = options.function_tolerance;
    solver_options.gradient_tolerance = options.gradient_tolerance;
    solver_options.parameter_tolerance = options.parameter_tolerance;
    solver_options.num_threads = options.num_threads;

    SolveResult result;
    result.report = SolveCeresProblem(solver_options, &ceres_problem);
    // The blocks hold what the manifold wrote, unit quaternions: kept as they are.
    for (const auto& block : poses) result.estimate.poses.push_back(SE3Pose::FromUnitBlock(block.data()));
    for (int k = 0; k < problem.num_planes; ++k) {
      result.estimate.planes.push_back(
          ClosestPointFromPlaneBlock(form_, plane_block(k), result.estimate.poses[anchors[k]]));
    }
    return result;
  }

 private:
  PlaneParametrisation form_;
  ceres::LinearSolverType linear_solver_;
};

PosePlaneProblem::PlaneForm FastPlaneForm(PlaneParametrisation form) {
  switch (form) {
    case PlaneParametrisation::kHesse:
      return PosePlaneProblem::PlaneForm::kHesse;
    case PlaneParametrisation::kQuaternion:
      return PosePlaneProblem::PlaneForm::kQuaternion;
    case PlaneParametrisation::kClosestPoint:
    case PlaneParametrisation::kAnchored:
      break;
  }
  return PosePlaneProblem::PlaneForm::kClosestPoint;
}

SchurSolverOptions::Loss FastLoss(RobustLoss kind) {
  switch (kind) {
    case RobustLoss::kHuber:
      return SchurSolverOptions::Loss::kHuber;
    case RobustLoss::kCauchy:
      return SchurSolverOptions::Loss::kCauchy;
    case RobustLoss::kNone:
      break;
  }
  return SchurSolverOptions::Loss::kNone;
}

SolveResult FastResult(PlaneParametrisation form, const PosePlaneProblem& fast_problem,
                       const SchurSolveSummary& summary) {
  SolveResult result;
  for (const PosePlaneProblem::Pose& pose : fast_problem.poses) {
    result.estimate.poses.push_back(pose.T_cw);
  }
  for (const PosePlaneProblem::Plane& plane : fast_problem.planes) {
    result.estimate.planes.push_back(form == PlaneParametrisation::kClosestPoint
                                         ? plane.v_w
                                         : ClosestPointFromPlaneBlock(form, plane.block.data(), SE3Pose()));
  }
  result.report.initial_cost = summary.initial_cost;
  result.report.final_cost = summary.final_cost;
  // Like Ceres, the solver counts the zeroth (initial) iteration too.
  result.report.steps_taken = std::max(summary.iterations - 1, 0);
  result.report.cost_per_iteration = summary.cost_per_iteration;
  result.report.termination = std::string(TerminationName(summary.termination)) + ": " + summary.message;
  result.report.usable = summary.usable;
  result.report.solve_seconds = summary.solve_seconds;
  result.setup_reused = summary.setup_reused;
  return result;
}

// The closest-point, Hesse and quaternion forms on the library's structure-exploiting solver (the poses
// or the planes eliminated, a dense or sparse reduced system, as its automatic choice of
// schur_plane_solver.h decides), with the same blocks, update rules, loss,
// tolerances and Levenberg–Marquardt rules as the Ceres problem above, so that the two reach the same
// estimates up to rounding.
class FastFormSolver final : public PlaneBASolver {
 public:
  explicit FastFormSolver(PlaneParametrisation form) : form_(form) {}

  SolveResult Solve(const PlaneBAProblem& problem, const SceneEstimate& initial, const SolveOptions& options,
                    SchurPlaneSolver& fast_solver) const override {
    PosePlaneProblem fast_problem = FastPosePlaneProblem(form_, problem, initial);
    fast_solver.setOptions(FastSolverOptions(options));
    const SchurSolveSummary summary = fast_solver.Solve(fast_problem);
    return FastResult(form_, fast_problem, summary);
  }

 private:
  PlaneParametrisation form_;
};

struct SolverEntry {
  std::string name;
  ceres::LinearSolverType linear_solver;  // of the Ceres problem each form is solved on
  // The structure-exploiting solver for the forms it has (HasFastPath), the Ceres problem for the others;
  // false: the Ceres problem for every form.
  bool fast_where_possible;
};

const std::vector<SolverEntry>& SolverEntries() {
  static const std::vector<SolverEntry> entries = {
      // The structure-exploiting solver for cp, hesse and quat with any loss (faster than every Ceres
      // solver here on every benchmark scene and planelab shape measured, bench/auto_rule_bench,
      // doc/performance.md), Ceres' sparse Schur for anchored (whose residuals tie two poses to a plane).
      {"auto", ceres::SPARSE_SCHUR, true},
      {"dense", ceres::DENSE_NORMAL_CHOLESKY, false},
      {"sparse-schur", ceres::SPARSE_SCHUR, false},
      {"sparse-cholesky", ceres::SPARSE_NORMAL_CHOLESKY, false},
  };
  return entries;
}

}  // namespace

SolveResult PlaneBASolver::Solve(const PlaneBAProblem& problem, const SceneEstimate& initial,
                                 const SolveOptions& options) const {
  SchurPlaneSolver fresh;
  return Solve(problem, initial, options, fresh);
}

std::unique_ptr<ceres::LossFunction> MakeLossFunction(const LossOptions& loss) {
  switch (loss.kind) {
    case RobustLoss::kHuber:
      return std::make_unique<ceres::HuberLoss>(loss.scale_m);
    case RobustLoss::kCauchy:
      return std::make_unique<ceres::CauchyLoss>(loss.scale_m);
    case RobustLoss::kNone:
      break;
  }
  return nullptr;
}

ceres::CostFunction* PlaneMeasurementCost(PlaneParametrisation form, const PlaneMeasurement& measurement) {
  ceres::CostFunction* cost = ObserverCost(form, measurement.m_c);
  return measurement.whitened ? CreateWhitenedCost(cost, measurement.sqrt_information) : cost;
}

bool HasFastPath(PlaneParametrisation form) {
  return form == PlaneParametrisation::kClosestPoint || form == PlaneParametrisation::kHesse ||
         form == PlaneParametrisation::kQuaternion;
}

PosePlaneProblem FastPosePlaneProblem(PlaneParametrisation form, const PlaneBAProblem& problem,
                                 const SceneEstimate& initial) {
  PosePlaneProblem fast_problem;
  fast_problem.plane_form = FastPlaneForm(form);
  for (int j = 0; j < problem.num_poses; ++j) {
    fast_problem.AddPose(initial.poses[j].rotation(), initial.poses[j].translation(), j == problem.fixed_pose);
  }
  for (int k = 0; k < problem.num_planes; ++k) {
    if (form == PlaneParametrisation::kClosestPoint) {
      fast_problem.AddPlane(initial.planes[k]);
      continue;
    }
    const std::vector<double> block = PlaneBlockFromClosestPoint(form, initial.planes[k], SE3Pose());
    fast_problem.AddPlaneBlock(Eigen::Vector4d(block[0], block[1], block[2], block[3]));
  }
  for (const PlaneMeasurement& measurement : problem.measurements) {
    if (measurement.whitened) {
      fast_problem.AddObservation(measurement.camera, measurement.plane, measurement.m_c,
                                  measurement.sqrt_information);
    } else {
      fast_problem.AddObservation(measurement.camera, measurement.plane, measurement.m_c);
    }
  }
  return fast_problem;
}

SolveOptions PlanelabStopping(SolveOptions options, std::size_t residuals) {
  options.function_tolerance = std::max(1e-7 / static_cast<double>(std::max<std::size_t>(residuals, 1)), 1e-13);
  options.parameter_tolerance = 1e-10;
  return options;
}

SchurSolverOptions FastSolverOptions(const SolveOptions& options) {
  SchurSolverOptions solver_options;
  solver_options.max_iterations = options.max_iterations;
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  solver_options.num_threads = options.num_threads;
  solver_options.loss = FastLoss(options.loss.kind);
  solver_options.loss_scale = options.loss.scale_m;
  return solver_options;
}

const std::vector<std::string>& SolverNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const SolverEntry& entry : SolverEntries()) list.push_back(entry.name);
    return list;
  }();
  return names;
}

std::unique_ptr<PlaneBASolver> MakeSolver(const std::string& name, PlaneParametrisation form) {
  for (const SolverEntry& entry : SolverEntries()) {
    if (entry.name != name) continue;
    if (entry.fast_where_possible && HasFastPath(form)) return std::make_unique<FastFormSolver>(form);
    return std::make_unique<CeresFormSolver>(form, entry.linear_solver);
  }
  return nullptr;
}

std::vector<int> PlaneAnchors(const PlaneBAProblem& problem) {
  std::vector<int> anchors(static_cast<std::size_t>(std::max(problem.num_planes, 0)), -1);
  for (const PlaneMeasurement& measurement : problem.measurements) {
    int& anchor = anchors[static_cast<std::size_t>(measurement.plane)];
    if (anchor < 0) anchor = measurement.camera;
  }
  for (int& anchor : anchors) anchor = std::max(anchor, 0);
  return anchors;
}

}  // namespace planarkit::lab
