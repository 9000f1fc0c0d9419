// A supernodal Cholesky factorisation L·Lᵀ = P·A·Pᵀ for the solver's reduced systems, whose supernodes are narrow (a
// few to a few dozen columns: a plane's 3 unknowns, a pose's 6, merged along the elimination tree). The ordering is
// AMD's on the pattern's blocks (block_ordering.h), the supernodes CHOLMOD's symbolic analysis of it (its relaxed
// amalgamation); the numeric factorisation is this file's own. It is right-looking over the supernodes: each
// supernode's dense panel (its rows × its columns) is factored in place, in blocks of columns, and its update to the
// later supernodes is formed as one dense lower product and subtracted through relative row maps worked out once, in
// Analyze. The dense kernels are supernodal_panel.h's: on a CPU with AVX2 and FMA a register-tiled kernel of their own,
// elsewhere, or without `allow_simd`, Eigen's products.
//
// Threads: with a pool of more than one thread, the elimination tree's independent subtrees are factored on the pool's
// threads and the rest of the tree after them on the calling thread (supernodal_schedule.h); each thread sums its
// subtrees' updates to that rest apart, and the sums are added in thread order, so the order of sums depends on the
// thread count and the pattern only. The triangular solves run the same way: forwards the subtrees on the threads
// (their updates to the rest summed apart, subtracted in thread order), then the rest; backwards the rest, then the
// subtrees. The same input on the same CPU and thread count gives the same bits.
#pragma once

#include <memory>

#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

// `allow_simd` allows the AVX2 kernel where the CPU runs it; the two agree up to rounding. A null pool (or one of one
// thread) factors on the calling thread; the pool outlives the factorisation and runs nothing else meanwhile.
std::unique_ptr<SparseCholesky> MakeSmallSupernodalCholesky(bool allow_simd, ChunkPool* pool = nullptr);

}  // namespace internal
}  // namespace planarkit
