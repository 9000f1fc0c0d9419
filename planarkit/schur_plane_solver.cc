#include "planarkit/schur_plane_solver.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "geometry/plane_observation.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/closest_point_model.h"
#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/dense_schur_system.h"
#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/marginal_covariance.h"
#include "planarkit/internal/normal_equations.h"
#include "planarkit/internal/plane_elimination.h"
#include "planarkit/internal/plane_form_model.h"
#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_checks.h"
#include "planarkit/internal/problem_structure.h"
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

// The automatic factorisation as far as the pattern decides it (SchurLinearSolver), for a reduced system
// of `size` unknowns in `num_blocks` blocks: dense for small or dense patterns, otherwise kAutomatic (the
// sparse analysis decides). `count_blocks` gives the pattern's lower blocks; called only when needed.
template <typename CountBlocks>
SchurLinearSolver ChooseByPattern(double size, double num_blocks, CountBlocks count_blocks) {
  if (size <= kDenseAlwaysSize) {
    return SchurLinearSolver::kDense;
  }
  const double lower_blocks = 0.5 * num_blocks * (num_blocks + 1.0);
  const double density = static_cast<double>(count_blocks()) / lower_blocks;
  return density > kSparseMaxDensity ? SchurLinearSolver::kDense : SchurLinearSolver::kAutomatic;
}

double DenseFactorFlops(double size) { return size * size * size / 3.0; }

// The dense factorisation's n³/3 flops against the sparse one's predicted flops, weighted.
SchurLinearSolver ChooseByWork(double size, double sparse_flops) {
  return kSparseFlopCost * sparse_flops < DenseFactorFlops(size) ? SchurLinearSolver::kSparse
                                                                 : SchurLinearSolver::kDense;
}

// Multiply-adds of building each side's reduced system (SchurEliminationSide): Σ 27·n² over the free
// poses' free-plane observations n, and Σ 54·m² over the free planes' free-pose observations m.
struct BuildFlops {
  double poses_eliminated = 0.0;
  double planes_eliminated = 0.0;
};

BuildFlops EstimateBuildFlops(const internal::ProblemStructure& s) {
  std::vector<double> per_plane(static_cast<std::size_t>(s.num_free_planes), 0.0);
  BuildFlops flops;
  for (int p = 0; p < s.num_free_poses; ++p) {
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    double seen = 0.0;
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int plane = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (plane >= 0) {
        seen += 1.0;
        per_plane[static_cast<std::size_t>(plane)] += 1.0;
      }
    }
    flops.poses_eliminated += 27.0 * seen * seen;
  }
  for (const double seen : per_plane) {
    flops.planes_eliminated += 54.0 * seen * seen;
  }
  return flops;
}

// One side's factorisation and predicted multiply-adds (SchurEliminationSide).
struct SideCost {
  SchurLinearSolver solver = SchurLinearSolver::kDense;
  double flops = 0.0;
};

// What a side's lower bound is made of: its build's multiply-adds, the blocks of its reduced system, their
// size and the groups that make its pattern.
struct SideBoundTerms {
  double build_flops = 0.0;
  int num_blocks = 0;
  double block = 0.0;
  internal::BlockGroups groups;
};

}  // namespace

// Everything a solve sizes once and reuses every iteration, and the solver's threads.
struct SchurPlaneSolver::Workspace {
  internal::ProblemStructure structure;
  std::unique_ptr<internal::ChunkPool> pool;
  internal::ClosestPointModel closest_point_model;
  internal::PlaneFormModel plane_form_model;
  internal::PosePlaneModel* model = &closest_point_model;  // the one Build chose
  internal::PosePlaneEvaluator evaluator;
  internal::DenseSchurSystem dense;
  internal::SparseSchurSystem sparse;
  internal::PlaneEliminationSystem plane_elimination;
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

  // The factorisation and cost of eliminating the poses, the sparse pattern laid out and analysed when
  // the rule needs it; nothing when the analysis fails.
  std::optional<SideCost> CostPoseSide(const SchurSolverOptions& options, double build_flops) {
    const double size = 3.0 * structure.num_free_planes;
    SchurLinearSolver solver = options.linear_solver;
    if (solver == SchurLinearSolver::kAutomatic) {
      solver = ChooseByPattern(size, structure.num_free_planes,
                               [this] { return internal::CountReducedPlaneBlocks(structure); });
    }
    if (solver == SchurLinearSolver::kDense) {
      return SideCost{solver, build_flops + DenseFactorFlops(size)};
    }
    // The blocks are only referred to here; the evaluator sizes them later.
    if (!sparse.Reset(structure, evaluator.blocks(), *model, ChunkPoolOrNull(), options.use_simd_kernels)) {
      return std::nullopt;
    }
    pose_side_analysed = true;
    const double sparse_flops = sparse.PredictedFactorFlops();
    if (solver == SchurLinearSolver::kAutomatic) {
      solver = ChooseByWork(size, sparse_flops);
    }
    const double factor =
        solver == SchurLinearSolver::kSparse ? kSparseFlopCost * sparse_flops : DenseFactorFlops(size);
    return SideCost{solver, build_flops + factor};
  }

  // The same for eliminating the planes.
  std::optional<SideCost> CostPlaneSide(const SchurSolverOptions& options, double build_flops) {
    const double size = 6.0 * structure.num_free_poses;
    SchurLinearSolver solver = options.linear_solver;
    if (solver == SchurLinearSolver::kAutomatic) {
      solver = ChooseByPattern(size, structure.num_free_poses,
                               [this] { return internal::CountReducedPoseBlocks(structure); });
    }
    if (solver == SchurLinearSolver::kDense) {
      return SideCost{solver, build_flops + DenseFactorFlops(size)};
    }
    if (!plane_elimination.Reset(structure, evaluator.blocks(), *model, ChunkPoolOrNull(), options.use_simd_kernels,
                                 true)) {
      return std::nullopt;
    }
    plane_side_analysed = true;
    const double sparse_flops = plane_elimination.PredictedFactorFlops();
    if (solver == SchurLinearSolver::kAutomatic) {
      solver = ChooseByWork(size, sparse_flops);
    }
    const double factor =
        solver == SchurLinearSolver::kSparse ? kSparseFlopCost * sparse_flops : DenseFactorFlops(size);
    return SideCost{solver, build_flops + factor};
  }

  // A lower bound on a side's cost (SchurEliminationSide): its build and the lesser of its dense factor and
  // the sparse bound of its pattern's columns, where the rule lets it go sparse. The pattern's walk stops
  // once the bound exceeds `cap`: a result above `cap` only says that the bound is larger.
  double SideBound(const SchurSolverOptions& options, const SideBoundTerms& side_terms, double cap) const {
    const double size = side_terms.block * side_terms.num_blocks;
    const double dense_factor = DenseFactorFlops(size);
    if (options.linear_solver == SchurLinearSolver::kDense ||
        (options.linear_solver == SchurLinearSolver::kAutomatic && size <= kDenseAlwaysSize)) {
      return side_terms.build_flops + dense_factor;
    }
    const double per_square = kSparseFlopCost * 0.5 * side_terms.block * side_terms.block * side_terms.block;
    const double sparse_bound =
        per_square * internal::BlockPattern::SumOfSquaredColumnBlocks(side_terms.num_blocks, side_terms.groups,
                                                                      (cap - side_terms.build_flops) / per_square);
    return side_terms.build_flops +
           (options.linear_solver == SchurLinearSolver::kSparse ? sparse_bound : std::min(dense_factor, sparse_bound));
  }

  // Both sides bounded, the more promising costed in full, the other only when its bound is below that.
  // The side whose pattern is the quicker to walk is bounded in full, the other only as far as the
  // comparisons need.
  bool ChooseByBounds(const SchurSolverOptions& options, const BuildFlops& build) {
    const SideBoundTerms pose_terms{build.poses_eliminated, structure.num_free_planes, 3.0,
                                    internal::CollectPoseSightings(structure)};
    const SideBoundTerms plane_terms{build.planes_eliminated, structure.num_free_poses, 6.0,
                                     internal::CollectPlaneObservers(structure)};
    constexpr double kWhole = std::numeric_limits<double>::infinity();
    const bool walk_poses_first = internal::BlockPattern::SumOfSquaredGroupSizes(pose_terms.groups) <=
                                  internal::BlockPattern::SumOfSquaredGroupSizes(plane_terms.groups);
    const double first_walked = SideBound(options, walk_poses_first ? pose_terms : plane_terms, kWhole);
    const double second_walked = SideBound(options, walk_poses_first ? plane_terms : pose_terms, first_walked);
    const bool second_partial = second_walked > first_walked;
    const double pose_bound = walk_poses_first ? first_walked : second_walked;
    const double plane_bound = walk_poses_first ? second_walked : first_walked;
    const bool planes_first = plane_bound < pose_bound;
    const std::optional<SideCost> first =
        planes_first ? CostPlaneSide(options, build.planes_eliminated) : CostPoseSide(options, build.poses_eliminated);
    if (!first) {
      return false;
    }
    side = planes_first ? SchurEliminationSide::kPlanes : SchurEliminationSide::kPoses;
    linear_solver = first->solver;
    // The other side's bound, walked further when it was stopped short of this cost.
    double other_bound = planes_first ? pose_bound : plane_bound;
    if (second_partial && planes_first != walk_poses_first && other_bound < first->flops) {
      other_bound = SideBound(options, planes_first ? pose_terms : plane_terms, first->flops);
    }
    if (other_bound >= first->flops) {
      return true;
    }
    const std::optional<SideCost> second =
        planes_first ? CostPoseSide(options, build.poses_eliminated) : CostPlaneSide(options, build.planes_eliminated);
    if (!second) {
      return false;
    }
    // The poses on a tie.
    const bool take_second = planes_first ? second->flops <= first->flops : second->flops < first->flops;
    if (take_second) {
      side = planes_first ? SchurEliminationSide::kPoses : SchurEliminationSide::kPlanes;
      linear_solver = second->solver;
    }
    return true;
  }

  // The side and factorisation (SchurEliminationSide, SchurLinearSolver); false when an analysis fails.
  bool ChooseSideAndSolver(const SchurSolverOptions& options) {
    pose_side_analysed = false;
    plane_side_analysed = false;
    const BuildFlops build = EstimateBuildFlops(structure);
    side = options.elimination_side;
    if (side == SchurEliminationSide::kAutomatic) {
      if (build.poses_eliminated + DenseFactorFlops(3.0 * structure.num_free_planes) <= build.planes_eliminated) {
        side = SchurEliminationSide::kPoses;
      } else if (build.planes_eliminated + DenseFactorFlops(6.0 * structure.num_free_poses) <= build.poses_eliminated) {
        side = SchurEliminationSide::kPlanes;
      } else {
        return ChooseByBounds(options, build);
      }
    }
    const std::optional<SideCost> cost = side == SchurEliminationSide::kPoses
                                             ? CostPoseSide(options, build.poses_eliminated)
                                             : CostPlaneSide(options, build.planes_eliminated);
    if (!cost) {
      return false;
    }
    linear_solver = cost->solver;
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
      if (!(use_sparse && plane_side_analysed) &&
          !plane_elimination.Reset(structure, evaluator.blocks(), *model, chunk_pool, options.use_simd_kernels,
                                   use_sparse)) {
        return false;
      }
      system = &plane_elimination;
      evaluator.Reset(problem, structure, *model, chunk_pool, plane_elimination.step());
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
