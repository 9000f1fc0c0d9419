/*
 * Presents a lower-triangle compressed-column matrix to CHOLMOD without copying it, and picks the
 * supernodal factorisation that callers receive behind the SparseCholesky interface.
 */
#include "planarkit/internal/sparse_cholesky.h"

#include <suitesparse/cholmod.h>

#include "planarkit/internal/cholmod_view.h"
#include "planarkit/internal/supernodal_cholesky.h"

namespace planarkit {
namespace internal {

cholmod_sparse CholmodView(const LowerCompressedColumns& matrix) {
  cholmod_sparse A{};
  A.nrow = static_cast<std::size_t>(matrix.size);
  A.ncol = static_cast<std::size_t>(matrix.size);
  A.nzmax = static_cast<std::size_t>(matrix.column_begin[matrix.size]);
  // CHOLMOD's struct takes non-const pointers, hence the casts; the view borrows the caller's
  // arrays and must not outlive them.
  A.p = const_cast<int*>(matrix.column_begin);
  A.i = const_cast<int*>(matrix.rows);
  A.x = const_cast<double*>(matrix.values);
  A.stype = -1;  // lower triangle stored
  A.itype = CHOLMOD_INT;
  // Null values make a pattern-only view.
  A.xtype = matrix.values != nullptr ? CHOLMOD_REAL : CHOLMOD_PATTERN;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  return A;
}

std::unique_ptr<SparseCholesky> MakeSparseCholesky(bool allow_simd, ChunkPool* pool) {
  return MakeSmallSupernodalCholesky(allow_simd, pool);
}

}  // namespace internal
}  // namespace planarkit
