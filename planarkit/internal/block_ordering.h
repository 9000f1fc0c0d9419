// A fill-reducing ordering for the solver's reduced systems, whose unknowns come in blocks (a plane's
// three, a camera's six) that share their pattern: SuiteSparse's AMD run on the graph of the blocks, its
// order expanded to the blocks' unknowns, kept in order within each block. AMD would find the blocks
// itself (indistinguishable nodes), but only after reading and hashing the whole scalar pattern, b² times
// the block graph's size.
#pragma once

#include <vector>

namespace planarkit {
namespace internal {

// The largest b of 6, 3, 2 that divides n such that each group of columns b·I .. b·I + b − 1 has its
// diagonal block's lower triangle in full and the same rows outside it, whole aligned groups of b; 1 when
// none does. The lower triangle or the whole symmetric pattern (an upper triangle shows no blocks); rows sorted
// in each column.
int PatternBlockSize(int n, const int* column_begin, const int* rows);

// AMD's order of the pattern (either triangle or both; the diagonal ignored), on the blocks PatternBlockSize finds:
// permutation[k] is the unknown eliminated k-th. Empty when AMD fails.
std::vector<int> BlockAmdOrdering(int n, const int* column_begin, const int* rows);

}  // namespace internal
}  // namespace planarkit
