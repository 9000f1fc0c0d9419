// The linear system of one Levenberg–Marquardt step, behind the interface the trust-region loop drives:
// every implementation is a Schur elimination of one kind of block (the free poses or the free planes),
// the reduced system over the other stored dense or sparse (block_elimination.h, pose_elimination.h,
// plane_elimination.h).
//
// Normal equations of a step, J the Jacobian of the whitened residuals in the tangent spaces and D the
// damping diagonal (free poses p, free planes l):
//
//   [ U + D_p     W     ] [δp]     [g_p]        U = J_pᵀJ_p (6×6 per pose),  V = J_lᵀJ_l (3×3 per plane),
//   [   Wᵀ     V + D_l  ] [δl] = − [g_l],       W = J_pᵀJ_l (6×3 per observation), g = Jᵀr.
//
// As a Ceres linear solver's Solve(A, b, options, x) does, every call takes what it reads: the
// linearization (U, V, g and the couplings W) and the step it writes. A system keeps only what it
// derives from them between the calls of one step (the damping, the blocks' factors, the reduced system)
// and what it sized once for the problem's structure, so that a step allocates nothing.
#pragma once

#include <Eigen/Core>

#include "planarkit/internal/block_types.h"

namespace planarkit {
namespace internal {

class PosePlaneModel;

// The blocks of the normal equations at the current iterate, by free pose and free plane (W stays with
// the observation model, pose_plane_model.h), and the cost there.
struct NormalBlocks {
  double cost = 0.0;
  AlignedVector<Matrix6d> U;
  AlignedVector<Vector6d> g_p;
  AlignedVector<Eigen::Matrix3d> V;
  AlignedVector<Eigen::Vector3d> g_l;
};

// The normal equations at the current iterate, as the evaluator holds them: its blocks and the
// observation model that holds the couplings W. Both change in place at every linearization, so one
// Linearization, taken once, stays valid for a whole solve.
struct Linearization {
  const NormalBlocks* blocks = nullptr;
  const PosePlaneModel* model = nullptr;
};

// A step: 6 tangent coordinates a free pose (ω, then υ), 3 a free plane, stacked in free-plane order.
// The system sizes it on the first step it writes; later steps reuse its storage.
struct PosePlaneStep {
  AlignedVector<Vector6d> poses;
  Eigen::VectorXd planes;
};

class LinearSystem {
 public:
  virtual ~LinearSystem() = default;

  // Ceres' Jacobi scaling: column j of J is multiplied by 1 / (1 + |J_j|), from the blocks of `at` (the
  // initial point); all ones when not enabled.
  virtual void ComputeJacobiScaling(const Linearization& at, bool enabled) = 0;
  // Ceres' Levenberg–Marquardt damping: in the scaled variables the diagonal clamp(diag(JᵀJ),
  // min_diagonal, max_diagonal) / radius is added to JᵀJ, diag(JᵀJ) that of `at`.
  virtual void ComputeDamping(const Linearization& at, double radius, double min_diagonal, double max_diagonal) = 0;
  // Eliminates one kind of block (the free poses or the free planes, by the system) from the damped system
  // at `at`, forming the reduced system over the other; false when a block's factorisation fails.
  virtual bool Eliminate(const Linearization& at) = 0;
  // Solves the reduced system of the last Eliminate for the kept blocks' part of `step`; false when it
  // fails or the step is not finite.
  virtual bool SolveReduced(PosePlaneStep& step) = 0;
  // The eliminated blocks' part of `step` from its kept part, with the linearization of the last
  // Eliminate; returns the predicted cost decrease −(gᵀδ + ½δᵀ(JᵀJ)δ).
  virtual double BackSubstitute(const Linearization& at, PosePlaneStep& step) = 0;
};

}  // namespace internal
}  // namespace planarkit
