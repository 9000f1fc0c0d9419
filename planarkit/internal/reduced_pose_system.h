// The Gauss–Newton system over the free poses with every plane eliminated (SolvePointPlaneEliminated in
// point_plane_pairs.h states the method), kept in the joint system's blocks instead of formed.
//
// With the joint blocks U, g_p (free poses), V, g_l (free planes) and the couplings W (linear_system.h),
// M_k = L_k⁻¹ for L_k·L_kᵀ = V_k, and Y_e = W_e·M_kᵀ for each entry e = (free pose i, free plane k), W_e the
// couplings of i's slots of k summed, the reduced system is
//
//   H = U − Σ_k Y_k·Y_kᵀ,   b = g_p − Σ_k Y_k·(M_k·g_k),     Y_k the 6F × 3 column of plane k's Y_e.
//
// Its damped step (H + Λ)·δ = −b, Λ = clamp(diag H)/radius, is the pose part of the joint step
//
//   [ U + Λ   W ] [δp]     [g_p]
//   [  Wᵀ     V ] [δl] = − [g_l]
//
// (the second row gives δl = −V⁻¹(g_l + Wᵀδp); putting it into the first leaves the reduced equations), so
// the fast solver's linear systems solve it: Λ added into U, the systems' own damping zero. They eliminate
// the poses (a 3P system) or the planes (the 6F reduced matrix itself), stored dense or sparse, by the fast
// solver's rule (elimination_choice.h), chosen, laid out and analysed once a solve. Of H itself only the
// diagonal is formed, for Λ: diag H = diag U − Σ_e (row-wise |Y_e|²).
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

#include "planarkit/internal/block_types.h"
#include "planarkit/internal/dense_plane_schur_system.h"
#include "planarkit/internal/dense_schur_system.h"
#include "planarkit/internal/linear_system.h"
#include "planarkit/internal/point_pair_model.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_plane_schur_system.h"
#include "planarkit/internal/sparse_schur_system.h"
#include "planarkit/schur_plane_solver.h"
#include "planarkit/se3_pose.h"

namespace planarkit {
namespace internal {

class ReducedPoseSystem {
 public:
  // Lays out the entries of `structure` (every plane free, built on one thread), and chooses and sets up
  // the linear system by options.elimination_side, linear_solver and use_simd_kernels. The structure and
  // the model outlive every later call. False when a sparse analysis fails.
  bool Reset(const ProblemStructure& structure, PointPairModel& model, const SchurSolverOptions& options);

  // The joint blocks at (poses, planes) through the model, then b and diag H; false (naming the plane in
  // *error) when a plane's V_k is not positive definite.
  bool Linearize(const AlignedVector<SE3Pose>& poses, const AlignedVector<Eigen::Vector4d>& planes,
                 std::string* error);
  // b, 6 a free pose (ω, then υ).
  const Eigen::VectorXd& gradient() const { return gradient_; }
  // δ of (H + Λ)·δ = −b, Λ = clamp(diag H, min_diagonal, max_diagonal)/radius; false when the damped
  // system is not positive definite or the step is not finite.
  bool SolveDamped(double radius, double min_diagonal, double max_diagonal, Eigen::VectorXd& step);
  // −(bᵀδ + ½δᵀHδ), the decrease the Gauss–Newton model predicts for `step`.
  double PredictedDecrease(const Eigen::VectorXd& step) const;

  SchurLinearSolver linear_solver() const { return linear_solver_; }
  SchurEliminationSide side() const { return side_; }

 private:
  void LayOutEntries();
  // The system of the chosen side and factorisation, set up (a sparse one the choice analysed is kept).
  bool SetUpChosenSystem(bool pose_side_analysed, bool plane_side_analysed, bool use_simd);

  const ProblemStructure* structure_ = nullptr;
  PointPairModel* model_ = nullptr;
  // Entries e by free plane (plane_entry_begin_), each pose's in increasing pose order; e's slots are
  // entry_slots_[entry_slot_begin_[e] .. entry_slot_begin_[e + 1]).
  std::vector<int> plane_entry_begin_;
  std::vector<int> entry_pose_;
  std::vector<int> entry_slot_begin_;
  std::vector<int> entry_slots_;

  NormalBlocks blocks_;  // at the last linearization
  NormalBlocks damped_;  // blocks_ with Λ in U
  AlignedVector<Matrix63d> entry_Y_;
  Eigen::VectorXd gradient_;
  Eigen::VectorXd diagonal_;  // diag H

  DenseSchurSystem dense_poses_;
  SparseSchurSystem sparse_poses_;
  DensePlaneSchurSystem dense_planes_;
  SparsePlaneSchurSystem sparse_planes_;
  LinearSystem* system_ = &dense_poses_;
  SchurLinearSolver linear_solver_ = SchurLinearSolver::kDense;
  SchurEliminationSide side_ = SchurEliminationSide::kPoses;
  PosePlaneStep step_;
};

}  // namespace internal
}  // namespace planarkit
