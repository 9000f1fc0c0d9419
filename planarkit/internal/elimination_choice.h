// Which kind of block a solve eliminates and how it factors the reduced system: the cost model of
// SchurEliminationSide and SchurLinearSolver (schur_plane_solver.h, where the rules are stated), apart
// from the systems that carry the choice out.
//
// Costs are multiply-adds. A side whose sparse factorisation the rules need costed is analysed through the
// caller's SparseAnalysis, which lays out and analyses that side's system and keeps it for the solve; the
// choice never analyses a side it does not need.
#pragma once

#include <functional>
#include <optional>

#include "planarkit/internal/problem_structure.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

class ChunkPool;

struct EliminationChoice {
  SchurEliminationSide side = SchurEliminationSide::kPoses;     // never kAutomatic
  SchurLinearSolver linear_solver = SchurLinearSolver::kDense;  // never kAutomatic
};

// The multiply-adds the sparse analysis of one side's reduced system predicts for its numeric
// factorisation; nothing when the analysis fails.
using SparseAnalysis = std::function<std::optional<double>(SchurEliminationSide side)>;

// Multiply-adds of building each side's reduced system: Σ 27·n² over the free poses' free-plane
// observations n (poses eliminated), Σ 54·m² over the free planes' free-pose observations m (planes
// eliminated).
struct BuildFlops {
  double poses_eliminated = 0.0;
  double planes_eliminated = 0.0;
};
BuildFlops EstimateBuildFlops(const ProblemStructure& structure);

// n³/3, the dense Cholesky factorisation of n unknowns.
inline double DenseFactorFlops(double size) { return size * size * size / 3.0; }

// The side and factorisation for the requested ones (either may be kAutomatic), by the rules of
// schur_plane_solver.h; nothing when a sparse analysis fails. The pattern walks run on the pool's threads
// when there is one; the choice is the same either way.
std::optional<EliminationChoice> ChooseElimination(const ProblemStructure& structure,
                                                   SchurEliminationSide requested_side,
                                                   SchurLinearSolver requested_solver, const SparseAnalysis& analyse,
                                                   ChunkPool* pool = nullptr);

}  // namespace internal
}  // namespace planarkit
