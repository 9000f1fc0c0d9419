// The checks that a pose–plane problem and the solver's options are fit to solve with.
#pragma once

#include <string>

#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

// CheckPosePlaneProblem and SchurSolverOptions::IsValid (schur_plane_solver.h): true when fit; otherwise
// false and, when error is not null, one sentence naming what is wrong.
bool FindProblemError(const PosePlaneProblem& problem, std::string* error);
bool FindOptionsError(const SchurSolverOptions& options, std::string* error);

}  // namespace internal
}  // namespace planarkit
