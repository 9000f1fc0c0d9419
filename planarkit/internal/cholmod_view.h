// CHOLMOD's view of a lower compressed-column matrix (sparse_cholesky.h): a header over the caller's arrays,
// never freed by CHOLMOD; a pattern alone when the matrix has no values.
#pragma once

#include <suitesparse/cholmod.h>

#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

cholmod_sparse CholmodView(const LowerCompressedColumns& matrix);

}  // namespace internal
}  // namespace planarkit
