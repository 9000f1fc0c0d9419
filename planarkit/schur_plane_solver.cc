#include "planarkit/schur_plane_solver.h"

#include <chrono>
#include <memory>
#include <utility>

#include "geometry/plane_observation.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/closest_point_model.h"
#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/plane_form_model.h"
#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_checks.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/schur_elimination.h"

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
// Solver: the parts of planarkit/internal put together for the plane observation and the dense Schur
// elimination. The closest-point form without a loss takes the closed forms of ClosestPointModel; every
// other form or loss the general PlaneFormModel.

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
  internal::DenseSchurSystem system;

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

  // Structure, model, iterate and linear system for a problem that passes CheckPosePlaneProblem.
  void Build(const PosePlaneProblem& problem, const SchurSolverOptions& options, int num_threads) {
    internal::BuildProblemStructure(problem, num_threads, structure);
    internal::ChunkPool* chunk_pool = nullptr;
    if (structure.num_threads_used > 1) {
      EnsurePool(structure.num_threads_used);
      chunk_pool = pool.get();
    }
    model = &ChooseModel(problem, options);
    model->Reset(structure);
    evaluator.Reset(problem, structure, *model, chunk_pool, system.step());
    system.Reset(structure, evaluator.blocks(), *model, chunk_pool, options.use_simd_kernels);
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
    workspace_->Build(problem, options_, options_.num_threads);
    summary.timings.setup += SecondsSince(setup_start);
  }
  Workspace& ws = *workspace_;
  internal::LevenbergMarquardt(options_).Run(ws.evaluator, ws.system, solve_start, summary);
  ws.evaluator.CopyIterateTo(problem);
  summary.solve_seconds = SecondsSince(solve_start);
  return summary;
}

PosePlaneNormalEquations SchurPlaneSolver::NormalEquations(const PosePlaneProblem& problem) {
  if (!workspace_) {
    workspace_ = std::make_unique<Workspace>();
  }
  Workspace& ws = *workspace_;
  ws.Build(problem, options_, 1);
  const internal::ProblemStructure& s = ws.structure;
  PosePlaneNormalEquations equations;
  equations.cost = ws.evaluator.Linearize();
  const internal::NormalBlocks& blocks = ws.evaluator.blocks();
  equations.free_poses = s.pose_of_free;
  equations.free_planes = s.plane_of_free;
  const Eigen::Index plane_offset = 6 * static_cast<Eigen::Index>(s.num_free_poses);
  const Eigen::Index size = plane_offset + 3 * static_cast<Eigen::Index>(s.num_free_planes);
  equations.JtJ = Eigen::MatrixXd::Zero(size, size);
  equations.gradient = Eigen::VectorXd::Zero(size);
  for (int p = 0; p < s.num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    equations.JtJ.block<6, 6>(6 * p, 6 * p) = blocks.U[pu];
    equations.gradient.segment<6>(6 * p) = blocks.g_p[pu];
    const int pose = s.pose_of_free[pu];
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int free_plane = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (free_plane >= 0) {
        equations.JtJ.block<6, 3>(6 * p, plane_offset + 3 * free_plane) += ws.model->CouplingBlock(p, slot);
      }
    }
  }
  for (int l = 0; l < s.num_free_planes; ++l) {
    equations.JtJ.block<3, 3>(plane_offset + 3 * l, plane_offset + 3 * l) = blocks.V[static_cast<std::size_t>(l)];
    equations.gradient.segment<3>(plane_offset + 3 * l) = blocks.g_l[static_cast<std::size_t>(l)];
  }
  equations.JtJ.bottomLeftCorner(size - plane_offset, plane_offset) =
      equations.JtJ.topRightCorner(plane_offset, size - plane_offset).transpose();
  return equations;
}

SchurSolveSummary SolvePosePlaneProblem(const SchurSolverOptions& options, PosePlaneProblem& problem) {
  SchurPlaneSolver solver(options);
  return solver.Solve(problem);
}

}  // namespace planarkit
