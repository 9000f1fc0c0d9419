// A supernodal Cholesky factorisation L·Lᵀ = P·A·Pᵀ for the solver's reduced systems, whose supernodes are narrow (a
// few to a few dozen columns: a plane's 3 unknowns, a pose's 6, merged along the elimination tree). The ordering is
// AMD's on the pattern's blocks (block_ordering.h), the supernodes CHOLMOD's symbolic analysis of it (its relaxed
// amalgamation); the numeric factorisation is this file's own. It is right-looking over the supernodes: each
// supernode's dense panel (its rows × its columns) is factored in place, in blocks of columns, and its update to the
// later supernodes is formed as one dense lower product and subtracted through relative row maps worked out once, in
// Analyze. On a CPU with AVX2 and FMA the products run on a register-tiled kernel of their own (4-wide fused
// multiply-adds, no packing); elsewhere, or without `allow_simd`, on Eigen's. One thread; the same input on the same
// CPU gives the same bits.
#pragma once

#include <memory>

#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

// `allow_simd` allows the AVX2 kernel where the CPU runs it; the two agree up to rounding.
std::unique_ptr<SparseCholesky> MakeSmallSupernodalCholesky(bool allow_simd);

}  // namespace internal
}  // namespace planarkit
