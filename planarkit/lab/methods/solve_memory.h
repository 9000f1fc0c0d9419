// The memory a plane bundle adjustment will need, estimated from the size of the problem before anything
// is built, so that planelab refuses a problem too large for the machine with a clear message instead
// of failing in an allocation.
//
// One solve, with C poses, P planes, M observations and N = 6C + 3P unknowns (tangent sizes), in doubles:
//   dense            the Jacobian, 3M × N, and the normal matrix with its factor, 2·N²;
//   sparse-schur,    the reduced matrix left when one kind of block is eliminated, and as much again for
//   sparse-cholesky  its factor. Eliminating the planes leaves a 6 × 6 block for every pair of cameras
//                    that see a common plane (at most Σ over planes of its observers², and C²);
//                    eliminating the cameras a 3 × 3 block for every pair of planes a camera sees in
//                    common (at most Σ over cameras of its planes², and P²). The smaller is taken, as
//                    the solvers' orderings seek it;
//   auto             the fast solver's reduced system and its factor, for the cp, hesse and quat forms, as
//                    the library estimates it on the side and storage of its automatic choice
//                    (schur_solve_memory.h), and sparse-schur for anchored: the larger of the two;
//   pa, pa-elim      the depth points' adjustment, joint or with the planes eliminated: both step on the
//                    fast solver's systems (SolvePointPlaneEliminated solves its reduced pose system
//                    through them), bounded as auto;
// and for every solver about 1 KiB per observation: the graph, the Ceres problem, the sparse Jacobian
// (or a point pair's moments, factors and couplings).
// Trials solved at the same time each need their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/scenes/visibility.h"
#include "planarkit/schur_solve_memory.h"

namespace planarkit::lab {

// All solves running at once together may need at most this: the library's default, 4 GiB.
constexpr double kMaxSolveMemoryBytes = kDefaultSolveMemoryLimit;

// Before the observations are planned, the most a scene can have is one per camera and plane. Planning
// keeps 8 bytes for each, twice over while its list grows; a scene whose plan alone could pass the limit
// is refused at once.
constexpr double kPlannedObservationBytes = 16.0;

struct SolveMemory {
  double bytes = 0.0;        // one solve
  std::string largest_part;  // what dominates, e.g. "the Jacobian, 27000 x 1890 doubles"
};

// `observations` index `poses` poses and `planes` planes; `solver` is one of SolverNames(), or a point
// back-end, "pa" or "pa-elim";
// `solve_threads` the threads inside one solve.
SolveMemory EstimateSolveMemory(const std::string& solver, int poses, int planes,
                                const std::vector<Observation>& observations, int solve_threads = 1);

// A message naming the estimate and the limit when `concurrent_solves` solves of this size need more
// than kMaxSolveMemoryBytes together; nothing otherwise.
std::optional<std::string> SolveMemoryError(const std::string& solver, int poses, int planes,
                                            const std::vector<Observation>& observations,
                                            int concurrent_solves, int solve_threads = 1);

// The same before planning, from the largest plan a scene of `cameras` × `planes` can have.
std::optional<std::string> PlanMemoryError(int cameras, int planes);

// "3.2 GiB", "512 MiB", "12 KiB".
std::string ByteText(double bytes);

}  // namespace planarkit::lab
