#include "planarkit/schur_plane_solver.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "geometry/plane_observation.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/closest_point_model.h"
#include "planarkit/internal/dense_plane_schur_system.h"
#include "planarkit/internal/dense_schur_system.h"
#include "planarkit/internal/elimination_choice.h"
#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/marginal_covariance.h"
#include "planarkit/internal/normal_equations.h"
#include "planarkit/internal/plane_form_model.h"
#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_checks.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_plane_schur_system.h"
#include "planarkit/internal/sparse_schur_system.h"

namespace planarkit {

// ---------------------------------------------------------------------------------------------------
// Problem

int PosePlaneProblem::AddPose(const Eigen::Quaterniond& q_cw, const Eigen::Vector3d& t_cw, bool fixed) {
  Pose pose;
  pose.T_cw = SE3Pose(q_cw, t_cw);
  pose.fixed = fixed;
  poses.push_back(pose);
  return static_cast<int>(poses.size()) - 1;
}

int PosePlaneProblem::AddPlane(const Eigen::Vector3d& v_w, bool fixed) {
  Plane plane;
  plane.v_w = v_w;
  plane.fixed = fixed;
  planes.push_back(plane);
  return static_cast<int>(planes.size()) - 1;
}

int PosePlaneProblem::AddPlaneBlock(const Eigen::Vector4d& block, bool fixed) {
  Plane plane;
  plane.block = block;
  plane.fixed = fixed;
  planes.push_back(plane);
  return static_cast<int>(planes.size()) - 1;
}

int PosePlaneProblem::AddObservation(int pose, int plane, const Eigen::Vector3d& m_c) {
  Observation observation;
  observation.pose = pose;
  observation.plane = plane;
  observation.m_c = m_c;
  observations.push_back(observation);
  return static_cast<int>(observations.size()) - 1;
}

int PosePlaneProblem::AddObservation(int pose, int plane, const Eigen::Vector3d& m_c,
                                     const Eigen::Matrix3d& sqrt_information) {
  const int index = AddObservation(pose, plane, m_c);
  observations.back().whitened = true;
  observations.back().sqrt_information = sqrt_information;
  return index;
}

bool CheckPosePlaneProblem(const PosePlaneProblem& problem, std::string* error) {
  return internal::FindProblemError(problem, error);
}

bool SchurSolverOptions::IsValid(std::string* error) const { return internal::FindOptionsError(*this, error); }

double PosePlaneCost(const PosePlaneProblem& problem) {
  double cost = 0.0;
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    const PosePlaneProblem::Pose& pose = problem.poses[static_cast<std::size_t>(observation.pose)];
    const internal::PlaneForm form = problem.plane_form;
    const Eigen::Vector3d predicted = internal::PredictFromPlaneBlock(
        form, internal::PlaneBlockOf(form, problem.planes[static_cast<std::size_t>(observation.plane)]),
        pose.T_cw.rotation().normalized().toRotationMatrix(), pose.T_cw.translation(), nullptr, nullptr);
    const Eigen::Vector3d error = observation.m_c - predicted;
    const Eigen::Vector3d residual =
        observation.whitened ? Eigen::Vector3d(observation.sqrt_information * error) : error;
    cost += 0.5 * residual.squaredNorm();
  }
  return cost;
}

const char* LinearSolverName(SchurLinearSolver solver) {
  switch (solver) {
    case SchurLinearSolver::kAutomatic:
      return "automatic";
    case SchurLinearSolver::kDense:
      return "dense";
    case SchurLinearSolver::kSparse:
      return "sparse";
  }
  return "automatic";
}

const char* EliminationSideName(SchurEliminationSide side) {
  switch (side) {
    case SchurEliminationSide::kAutomatic:
      return "automatic";
    case SchurEliminationSide::kPoses:
      return "poses";
    case SchurEliminationSide::kPlanes:
      return "planes";
  }
  return "automatic";
}

const char* TerminationName(SchurTermination termination) {
  switch (termination) {
    case SchurTermination::kConvergence:
      return "CONVERGENCE";
    case SchurTermination::kNoConvergence:
      return "NO_CONVERGENCE";
    case SchurTermination::kFailure:
      return "FAILURE";
  }
  return "FAILURE";
}

// ---------------------------------------------------------------------------------------------------
// Solver: the parts of planarkit/internal put together for the plane observation and the dense or sparse
// Schur elimination. The closest-point form without a loss takes the closed forms of ClosestPointModel;
// every other form or loss the general PlaneFormModel.

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Everything a solve sizes once and reuses every iteration, and the solver's threads.
struct SchurPlaneSolver::Workspace {
  internal::ProblemStructure structure;
  std::unique_ptr<internal::ChunkPool> pool;
  internal::ClosestPointModel closest_point_model;
  internal::PlaneFormModel plane_form_model;
  internal::PosePlaneModel* model = &closest_point_model;  // the one Build chose
  internal::PosePlaneEvaluator evaluator;
  // Poses eliminated, dense or sparse; planes eliminated, dense or sparse.
  internal::DenseSchurSystem dense;
  internal::SparseSchurSystem sparse;
  internal::DensePlaneSchurSystem dense_planes;
  internal::SparsePlaneSchurSystem sparse_planes;
  internal::LinearSystem* system = &dense;
  SchurLinearSolver linear_solver = SchurLinearSolver::kDense;
  SchurEliminationSide side = SchurEliminationSide::kPoses;
  // The sparse system of a side has been laid out and analysed for the current structure.
  bool pose_side_analysed = false;
  bool plane_side_analysed = false;

  internal::PosePlaneModel& ChooseModel(const PosePlaneProblem& problem, const SchurSolverOptions& options) {
    if (problem.plane_form == PosePlaneProblem::PlaneForm::kClosestPoint &&
        options.loss == SchurSolverOptions::Loss::kNone) {
      return closest_point_model;
    }
    plane_form_model.Configure(problem.plane_form, options.loss, options.loss_scale);
    return plane_form_model;
  }

  void EnsurePool(int num_threads) {
    if (!pool || pool->size() != num_threads) {
      pool.reset();
      pool = std::make_unique<internal::ChunkPool>(num_threads);
    }
  }

  internal::ChunkPool* ChunkPoolOrNull() { return structure.num_threads_used > 1 ? pool.get() : nullptr; }

  // The sparse system of `side` laid out and analysed for the current structure, kept for the solve; the
  // factor's predicted multiply-adds, nothing when the analysis fails. The blocks are only referred to here;
  // the evaluator sizes them later.
  std::optional<double> AnalyzeSparseSide(SchurEliminationSide side, const SchurSolverOptions& options) {
    if (side == SchurEliminationSide::kPoses) {
      if (!sparse.Reset(structure, evaluator.blocks(), *model, ChunkPoolOrNull(), options.use_simd_kernels)) {
        return std::nullopt;
      }
      pose_side_analysed = true;
      return sparse.PredictedFactorFlops();
    }
    if (!sparse_planes.Reset(structure, evaluator.blocks(), *model, ChunkPoolOrNull(), options.use_simd_kernels)) {
      return std::nullopt;
    }
    plane_side_analysed = true;
    return sparse_planes.PredictedFactorFlops();
  }

  // The side and factorisation (elimination_choice.h); false when an analysis fails.
  bool ChooseSideAndSolver(const SchurSolverOptions& options) {
    pose_side_analysed = false;
    plane_side_analysed = false;
    const std::optional<internal::EliminationChoice> choice = internal::ChooseElimination(
        structure, options.elimination_side, options.linear_solver,
        [this, &options](SchurEliminationSide analysed) { return AnalyzeSparseSide(analysed, options); });
    if (!choice) {
      return false;
    }
    side = choice->side;
    linear_solver = choice->linear_solver;
    return true;
  }

  // Structure, model, iterate and linear system for a problem that passes CheckPosePlaneProblem; false
  // when a sparse system's analysis fails.
  bool Build(const PosePlaneProblem& problem, const SchurSolverOptions& options) {
    internal::BuildProblemStructure(problem, options.num_threads, structure);
    if (structure.num_threads_used > 1) {
      EnsurePool(structure.num_threads_used);
    }
    internal::ChunkPool* chunk_pool = ChunkPoolOrNull();
    model = &ChooseModel(problem, options);
    model->Reset(structure);
    if (!ChooseSideAndSolver(options)) {
      return false;
    }
    const bool use_sparse = linear_solver == SchurLinearSolver::kSparse;
    if (side == SchurEliminationSide::kPlanes) {
      if (!use_sparse) {
        system = &dense_planes;
        evaluator.Reset(problem, structure, *model, chunk_pool, dense_planes.step());
        dense_planes.Reset(structure, evaluator.blocks(), *model, chunk_pool, options.use_simd_kernels);
        return true;
      }
      if (!plane_side_analysed &&
          !sparse_planes.Reset(structure, evaluator.blocks(), *model, chunk_pool, options.use_simd_kernels)) {
        return false;
      }
      system = &sparse_planes;
      evaluator.Reset(problem, structure, *model, chunk_pool, sparse_planes.step());
      return true;
    }
    if (!use_sparse) {
      system = &dense;
      evaluator.Reset(problem, structure, *model, chunk_pool, dense.step());
      dense.Reset(structure, evaluator.blocks(), *model, chunk_pool, options.use_simd_kernels);
      return true;
    }
    if (!pose_side_analysed &&
        !sparse.Reset(structure, evaluator.blocks(), *model, chunk_pool, options.use_simd_kernels)) {
      return false;
    }
    system = &sparse;
    evaluator.Reset(problem, structure, *model, chunk_pool, sparse.step());
    return true;
  }
};

SchurPlaneSolver::SchurPlaneSolver(SchurSolverOptions options)
    : options_(std::move(options)), workspace_(std::make_unique<Workspace>()) {
  if (options_.num_threads > 1) {
    workspace_->EnsurePool(options_.num_threads);  // the threads start with the solver, not with a solve
  }
}
SchurPlaneSolver::~SchurPlaneSolver() = default;
SchurPlaneSolver::SchurPlaneSolver(SchurPlaneSolver&&) noexcept = default;
SchurPlaneSolver& SchurPlaneSolver::operator=(SchurPlaneSolver&&) noexcept = default;

SchurSolveSummary SchurPlaneSolver::Solve(PosePlaneProblem& problem) {
  const Clock::time_point solve_start = Clock::now();
  SchurSolveSummary summary;
  {
    const Clock::time_point setup_start = Clock::now();
    if (!options_.IsValid(&summary.message) || !CheckPosePlaneProblem(problem, &summary.message)) {
      summary.termination = SchurTermination::kFailure;
      summary.usable = false;
      summary.solve_seconds = SecondsSince(solve_start);
      return summary;
    }
    if (!workspace_) {
      workspace_ = std::make_unique<Workspace>();
    }
    if (!workspace_->Build(problem, options_)) {
      summary.termination = SchurTermination::kFailure;
      summary.usable = false;
      summary.message = "the sparse analysis of the reduced system failed";
      summary.solve_seconds = SecondsSince(solve_start);
      return summary;
    }
    summary.timings.setup += SecondsSince(setup_start);
  }
  Workspace& ws = *workspace_;
  summary.linear_solver = ws.linear_solver;
  summary.elimination_side = ws.side;
  internal::LevenbergMarquardt(options_).Run(ws.evaluator, *ws.system, solve_start, summary);
  ws.evaluator.CopyIterateTo(problem);
  summary.solve_seconds = SecondsSince(solve_start);
  return summary;
}

PosePlaneNormalEquations SchurPlaneSolver::NormalEquations(const PosePlaneProblem& problem) {
  if (!workspace_) {
    workspace_ = std::make_unique<Workspace>();
  }
  Workspace& ws = *workspace_;
  SchurSolverOptions dense_options = options_;
  dense_options.num_threads = 1;
  dense_options.linear_solver = SchurLinearSolver::kDense;
  dense_options.elimination_side = SchurEliminationSide::kPoses;
  ws.Build(problem, dense_options);
  const double cost = ws.evaluator.Linearize();
  return internal::AssembleNormalEquations(ws.structure, ws.evaluator.blocks(), *ws.model, cost);
}

bool SchurPlaneSolver::MarginalCovariances(const PosePlaneProblem& problem, PosePlaneCovariances* covariances,
                                           std::string* error) {
  if (!CheckPosePlaneProblem(problem, error)) return false;
  if (!workspace_) {
    workspace_ = std::make_unique<Workspace>();
  }
  Workspace& ws = *workspace_;
  SchurSolverOptions dense_options = options_;
  dense_options.num_threads = 1;
  dense_options.linear_solver = SchurLinearSolver::kDense;
  ws.Build(problem, dense_options);
  ws.evaluator.Linearize();
  return internal::MarginalCovariancesFromBlocks(ws.structure, ws.evaluator.blocks(), *ws.model, covariances, error);
}

SchurSolveSummary SolvePosePlaneProblem(const SchurSolverOptions& options, PosePlaneProblem& problem) {
  SchurPlaneSolver solver(options);
  return solver.Solve(problem);
}

}  // namespace planarkit
