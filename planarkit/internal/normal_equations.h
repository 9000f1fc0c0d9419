// The whole normal equations of a linearization, dense, for tests, diagnostics and covariances of small
// problems (PosePlaneNormalEquations in schur_plane_solver.h gives the layout).
#pragma once

#include "planarkit/internal/linear_system.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

// JᵀJ and the gradient from the blocks of the linearization that `model` last evaluated (its couplings),
// with `cost` the cost there.
PosePlaneNormalEquations AssembleNormalEquations(const ProblemStructure& structure, const NormalBlocks& blocks,
                                                 const PosePlaneModel& model, double cost);

}  // namespace internal
}  // namespace planarkit
