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

// Fills v_w and leaves block at its default, while AddPlaneBlock does the reverse. The problem's
// plane_form is passed along when a plane is read, so planes should be added with the call that
// suits that form.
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
  // Adds the plain observation first and then marks the one just appended, which is why back() is
  // the right element.
  const int index = AddObservation(pose, plane, m_c);
  observations.back().whitened = true;
  observations.back().sqrt_information = sqrt_information;
  return index;
}

bool CheckPosePlaneProblem(const PosePlaneProblem& problem, std::string* error) {
  return internal::FindProblemError(problem, error);
}

bool SchurSolverOptions::IsValid(std::string* error) const { return internal::FindOptionsError(*this, error); }

// Indexes poses and planes without a check, so the problem must be valid. No loss is applied here,
// even if the solver's options name one.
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
  // Reached only by a value outside the enumerators, which then reads as the automatic choice.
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
  // A value outside the enumerators is reported as a failure, the most cautious of the three.
  return "FAILURE";
}

// ---------------------------------------------------------------------------------------------------
// Solver: the parts of planarkit/internal put together for the plane observation and the dense or sparse
// Schur elimination. The closest-point form without a loss takes the closed forms of ClosestPointModel;
// every other form or loss the general PlaneFormModel.

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The options a set-up (structure, side, factorisation and its analysis) depends on.
struct SetupOptions {
  int num_threads = 1;
  SchurEliminationSide elimination_side = SchurEliminationSide::kAutomatic;
  SchurLinearSolver linear_solver = SchurLinearSolver::kAutomatic;
  bool use_simd_kernels = true;

  explicit SetupOptions(const SchurSolverOptions& options)
      : num_threads(options.num_threads),
        elimination_side(options.elimination_side),
        linear_solver(options.linear_solver),
        use_simd_kernels(options.use_simd_kernels) {}
  bool operator==(const SetupOptions& other) const {
    return num_threads == other.num_threads && elimination_side == other.elimination_side &&
           linear_solver == other.linear_solver && use_simd_kernels == other.use_simd_kernels;
  }
};

}  // namespace

// Everything a solve sizes once and reuses every iteration, and the solver's threads. The set-up of a
// pattern (the structure, the side and factorisation chosen, the sparse analysis) is kept for the next
// problem of the same pattern (internal::HasPattern) and set-up options.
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
  // The thread count the current structure was built for (none before the first), and the set-up
  // options of the current system, none when it is not set up for the current structure. The last Build
  // reused both.
  std::optional<int> structure_threads;
  std::optional<SetupOptions> set_up_for;
  bool setup_reused = false;

  internal::PosePlaneModel& ChooseModel(const PosePlaneProblem& problem, const SchurSolverOptions& options) {
    if (problem.plane_form == PosePlaneProblem::PlaneForm::kClosestPoint &&
        options.loss == SchurSolverOptions::Loss::kNone) {
      closest_point_model.SetSimdPath(internal::BestSimdPath(options.use_simd_kernels));
      return closest_point_model;
    }
    plane_form_model.Configure(problem.plane_form, options.loss, options.loss_scale);
    return plane_form_model;
  }

  void EnsurePool(int num_threads) {
    if (!pool || pool->size() != num_threads) {
      // Releases the old pool before the new one is made, so the two never exist side by side.
      pool.reset();
      pool = std::make_unique<internal::ChunkPool>(num_threads);
    }
  }

  // A pool may exist although the current structure uses one thread, for example when
  // NormalEquations runs on a solver with several. Null then makes the parts work without it.
  internal::ChunkPool* ChunkPoolOrNull() { return structure.num_threads_used > 1 ? pool.get() : nullptr; }

  // The sparse system of `side` laid out and analysed for the current structure, kept for the solve; the
  // factor's predicted multiply-adds, nothing when the analysis fails.
  std::optional<double> AnalyzeSparseSide(SchurEliminationSide side, const SchurSolverOptions& options) {
    if (side == SchurEliminationSide::kPoses) {
      if (!sparse.Reset(structure, ChunkPoolOrNull(), options.use_simd_kernels)) {
        return std::nullopt;
      }
      pose_side_analysed = true;
      return sparse.PredictedFactorFlops();
    }
    if (!sparse_planes.Reset(structure, ChunkPoolOrNull(), options.use_simd_kernels)) {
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
        [this, &options](SchurEliminationSide analysed) { return AnalyzeSparseSide(analysed, options); },
        ChunkPoolOrNull());
    if (!choice) {
      return false;
    }
    side = choice->side;
    linear_solver = choice->linear_solver;
    return true;
  }

  // The chosen side's system, sized for the structure (a sparse one the choice analysed is kept as it
  // is); false when a sparse system's analysis fails.
  bool ResetChosenSystem(const SchurSolverOptions& options) {
    internal::ChunkPool* chunk_pool = ChunkPoolOrNull();
    const bool use_sparse = linear_solver == SchurLinearSolver::kSparse;
    if (side == SchurEliminationSide::kPlanes) {
      if (!use_sparse) {
        system = &dense_planes;
        dense_planes.Reset(structure, chunk_pool, options.use_simd_kernels);
        return true;
      }
      system = &sparse_planes;
      return plane_side_analysed || sparse_planes.Reset(structure, chunk_pool, options.use_simd_kernels);
    }
    if (!use_sparse) {
      system = &dense;
      dense.Reset(structure, chunk_pool, options.use_simd_kernels);
      return true;
    }
    system = &sparse;
    return pose_side_analysed || sparse.Reset(structure, chunk_pool, options.use_simd_kernels);
  }

  // Structure, model and iterate for a problem that passes CheckPosePlaneProblem, no linear system: the
  // structure kept when the problem has the pattern it was built for (internal::HasPattern) and as many
  // threads are asked for; true when it was kept.
  bool PrepareEvaluation(const PosePlaneProblem& problem, const SchurSolverOptions& options) {
    const bool kept = structure_threads == options.num_threads && internal::HasPattern(problem, structure);
    if (kept) {
      internal::CopyObservationValues(problem, structure);
    } else {
      set_up_for.reset();
      internal::BuildProblemStructure(problem, options.num_threads, structure);
      structure_threads = options.num_threads;
      if (structure.num_threads_used > 1) {
        EnsurePool(structure.num_threads_used);
      }
    }
    model = &ChooseModel(problem, options);
    model->Reset(structure);
    evaluator.Reset(problem, structure, *model, ChunkPoolOrNull());
    return kept;
  }

  // PrepareEvaluation and the linear system, the system's set-up reused when the structure was kept and
  // the set-up options are those it was set up with; false when a sparse system's analysis fails. The
  // evaluator and the system share nothing but the structure and the threads: the loop hands the one's
  // linearization and the other's step across at every step.
  bool Build(const PosePlaneProblem& problem, const SchurSolverOptions& options) {
    const SetupOptions wanted(options);
    setup_reused = PrepareEvaluation(problem, options) && set_up_for == wanted;
    if (setup_reused) {
      return true;
    }
    set_up_for.reset();
    if (!ChooseSideAndSolver(options) || !ResetChosenSystem(options)) {
      return false;
    }
    set_up_for = wanted;
    return true;
  }
};

SchurPlaneSolver::SchurPlaneSolver(SchurSolverOptions options)
    : options_(std::move(options)), workspace_(std::make_unique<Workspace>()) {
  // Reads options_ and not the parameter, whose contents have been moved away.
  if (options_.num_threads > 1) {
    workspace_->EnsurePool(options_.num_threads);  // the threads start with the solver, not with a solve
  }
}
// Defaulted here and not in the class, because unique_ptr needs the complete Workspace to destroy
// it, and that type is defined only in this file.
SchurPlaneSolver::~SchurPlaneSolver() = default;
SchurPlaneSolver::SchurPlaneSolver(SchurPlaneSolver&&) noexcept = default;
SchurPlaneSolver& SchurPlaneSolver::operator=(SchurPlaneSolver&&) noexcept = default;

SchurSolveSummary SchurPlaneSolver::Solve(PosePlaneProblem& problem) {
  const Clock::time_point solve_start = Clock::now();
  SchurSolveSummary summary;
  {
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
    summary.timings.setup += SecondsSince(solve_start);
  }
  Workspace& ws = *workspace_;
  summary.linear_solver = ws.linear_solver;
  summary.elimination_side = ws.side;
  summary.setup_reused = ws.setup_reused;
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
  SchurSolverOptions one_thread = options_;
  one_thread.num_threads = 1;
  ws.PrepareEvaluation(problem, one_thread);  // the blocks only: no linear system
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
  SchurSolverOptions one_thread = options_;
  one_thread.num_threads = 1;
  ws.PrepareEvaluation(problem, one_thread);  // the blocks only: no linear system
  ws.evaluator.Linearize();
  return internal::MarginalCovariancesFromBlocks(ws.structure, ws.evaluator.blocks(), *ws.model, covariances, error);
}

SchurSolveSummary SolvePosePlaneProblem(const SchurSolverOptions& options, PosePlaneProblem& problem) {
  // The solver, its workspace and its threads last for this one call. For repeated solves, keep a
  // SchurPlaneSolver, which reuses them.
  SchurPlaneSolver solver(options);
  return solver.Solve(problem);
}

}  // namespace planarkit
