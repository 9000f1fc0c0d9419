// The marginal covariances of a solved pose–plane problem from its undamped Gauss–Newton blocks
// (linear_system.h): H = JᵀJ over the free poses p and planes l,
//
//   H = [ U   W ]     Σ = H⁻¹,  Σ_ll = S⁻¹ with S = V − Σ_i W_iᵀ U_i⁻¹ W_i (the reduced plane system),
//       [ Wᵀ  V ]     Σ_ii = U_i⁻¹ + U_i⁻¹ W_i Σ_ll W_iᵀ U_i⁻¹ for free pose i,
//
// W_i the couplings of pose i with the free planes (6 × 3P_free, non-zero where it sees a plane); or the
// same with the roles swapped (the planes eliminated, S over the poses) when 6C_free < 3P_free. Only the
// blocks of S⁻¹ on S's pattern are formed (selected_inverse.h), which are all the formulas read: the
// memory is that of S's sparse factor, not of a dense inverse. The free planes stay limited to
// kMaxCovariancePlanes (schur_plane_solver.h).
#pragma once

#include <string>

#include "planarkit/internal/linear_system.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

// A U_i whose smallest eigenvalue, or an S whose smallest LDLᵀ pivot, is below this fraction of the largest
// counts as singular: the unknowns are not determined, and rounding alone would decide whether a Cholesky
// factorisation succeeds (a camera that sees two planes has a U_i of rank 5 up to rounding). Well-posed
// pose–plane problems stay many orders above it (their JᵀJ spans some 10⁻⁴ … 10³).
constexpr double kMinReciprocalCondition = 1e-12;

// Σ_ii of every free pose and Σ_ll's 3 × 3 diagonal blocks into *covariances, from the blocks and the
// model's couplings of the last linearization. False, with the reason in *error (when not null), when a
// U_i or S is singular (kMinReciprocalCondition: the free unknowns are not determined) or the planes are
// too many.
bool MarginalCovariancesFromBlocks(const ProblemStructure& structure, const NormalBlocks& blocks,
                                   const PosePlaneModel& model, PosePlaneCovariances* covariances, std::string* error);

}  // namespace internal
}  // namespace planarkit
