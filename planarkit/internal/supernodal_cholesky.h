// A supernodal Cholesky factorisation L·Lᵀ = P·A·Pᵀ for the solver's reduced
// systems, whose supernodes are narrow (a few to a few dozen columns: a plane's
// 3 unknowns, a pose's 6, merged along the elimination tree). The ordering and
// the supernodes come from CHOLMOD's symbolic analysis (AMD, relaxed
// amalgamation); the numeric factorisation is this file's own: right-looking
// over the supernodes, each supernode's panel factored in place, its update to
// the later supernodes formed as one dense lower product and subtracted through
// relative row maps worked out in Analyze. On a CPU with AVX2 and FMA the
// product runs on a kernel of its own (4-wide fused multiply-adds); elsewhere
// on Eigen's. Single thread, deterministic: the same input on the same CPU
// gives the same bits.
#pragma once

#include <memory>

#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

std::unique_ptr<SparseCholesky> MakeSmallSupernodalCholesky();

}  // namespace internal
}  // namespace planarkit
