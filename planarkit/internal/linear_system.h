// The linear system of one Levenberg–Marquardt step, behind the interface the trust-region loop drives:
// every implementation is a Schur elimination of one kind of block, the reduced system over the other
// stored dense or sparse (block_elimination.h, pose_elimination.h, plane_elimination.h).
//
// Normal equations of a step, J the Jacobian of the whitened residuals in the tangent spaces and D the
// damping diagonal (free poses p, free planes l):
//
//   [ U + D_p     W     ] [δp]     [g_p]        U = J_pᵀJ_p (6×6 per pose),  V = J_lᵀJ_l (3×3 per plane),
//   [   Wᵀ     V + D_l  ] [δl] = − [g_l],       W = J_pᵀJ_l (6×3 per observation), g = Jᵀr.
#pragma once

#include <Eigen/Core>

#include "planarkit/internal/block_types.h"

namespace planarkit {
namespace internal {

// The blocks of the normal equations at the current iterate, by free pose and free plane (W stays with
// the observation model, pose_plane_model.h), and the cost there.
struct NormalBlocks {
  double cost = 0.0;
  AlignedVector<Matrix6d> U;
  AlignedVector<Vector6d> g_p;
  AlignedVector<Eigen::Matrix3d> V;
  AlignedVector<Eigen::Vector3d> g_l;
};

// A step: 6 tangent coordinates a free pose (ω, then υ), 3 a free plane, stacked in free-plane order.
struct PosePlaneStep {
  AlignedVector<Vector6d> poses;
  Eigen::VectorXd planes;
};

class LinearSystem {
 public:
  virtual ~LinearSystem() = default;

  // Ceres' Jacobi scaling: column j of J is multiplied by 1 / (1 + |J_j|), from the blocks of the
  // linearization at hand (the initial point); all ones when not enabled.
  virtual void ComputeJacobiScaling(bool enabled) = 0;
  // Ceres' Levenberg–Marquardt damping: in the scaled variables the diagonal clamp(diag(JᵀJ),
  // min_diagonal, max_diagonal) / radius is added to JᵀJ.
  virtual void ComputeDamping(double radius, double min_diagonal, double max_diagonal) = 0;
  // Eliminates one kind of block (the free poses or the free planes, by the system) from the damped system,
  // forming the reduced system over the other; false when a block's factorisation fails.
  virtual bool Eliminate() = 0;
  // Solves the reduced system for the step of the blocks kept; false when it fails or the step is not finite.
  virtual bool SolveReduced() = 0;
  // The eliminated blocks' step from the kept ones'; returns the predicted cost decrease −(gᵀδ + ½δᵀ(JᵀJ)δ).
  virtual double BackSubstitute() = 0;
  // The step of the last BackSubstitute.
  virtual const PosePlaneStep& step() const = 0;
};

}  // namespace internal
}  // namespace planarkit
