// The dense kernels of the supernodal factorisation (supernodal_cholesky.h): a supernode's panel (its rows × its
// columns, column-major, leading dimension its height) factored in place, and the lower product of its rows below the
// diagonal with themselves, the update it subtracts from later supernodes. On a CPU with AVX2 and FMA the products run
// on a register-tiled kernel of their own (4-wide fused multiply-adds, no packing); elsewhere on Eigen's. Every entry
// of a product is one chain of multiply-adds over the depth in increasing order, whichever tile computes it.
#pragma once

#include <cstddef>

namespace planarkit {
namespace internal {

// Doubles of storage past every panel, which the product kernel's last tiles read (and never use).
constexpr std::ptrdiff_t kPanelPadding = 8;

// The leading dimension of an update of m rows and its storage, with room for the kernel's whole tiles.
inline std::ptrdiff_t ProductStride(int m) { return m + 8; }
inline std::size_t ProductSize(int m) {
  return static_cast<std::size_t>(ProductStride(m)) * static_cast<std::size_t>(m + 4);
}

// The first `columns` columns (at most m) of W's lower triangle = B·Bᵀ for B m × depth (leading dimension ldb), W of
// leading dimension ProductStride(m): with `use_kernel` (only where Avx2KernelsAvailable()) on the AVX2 kernel, else on
// Eigen's product. The kernel reads up to 7 doubles past B's last row (kPanelPadding) and writes whole tiles into W's
// storage (ProductSize(m)).
void LowerProduct(const double* B, std::ptrdiff_t ldb, int m, int columns, int depth, double* W, bool use_kernel);

// Factors a panel of `height` rows and `width` columns (leading dimension height) in place: its top square into L₁₁
// (lower), the rows below into L₂₁ = A₂₁·L₁₁⁻ᵀ. `workspace` holds ProductSize(height) doubles. False at a pivot that is
// not positive (or NaN).
bool FactorPanel(double* panel, int height, int width, double* workspace, bool use_kernel);

// The triangular solves with a factored panel. Lower: z (the panel's `width` values of the right-hand side) becomes
// L₁₁⁻¹·z, and `below` (height − width values) L₂₁·z, for the caller to subtract where those rows are. Upper: z
// becomes L₁₁⁻ᵀ·(z − L₂₁ᵀ·below), `below` holding the solution at the panel's rows below its diagonal.
void LowerSolvePanel(const double* panel, int height, int width, double* z, double* below);
void UpperSolvePanel(const double* panel, int height, int width, const double* below, double* z);

}  // namespace internal
}  // namespace planarkit
