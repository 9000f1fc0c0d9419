// Where the solver's vector kernels are built and run. The library is built for the baseline instruction
// set; each kernel is compiled for AVX2 and FMA, and again for AVX-512, through target attributes
// (PLANARKIT_HAVE_AVX2_KERNEL where the compiler can) and called only where the CPU runs those
// instructions, as found at run time: one binary for every x86-64 CPU.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC 12's AVX-512 intrinsics pass a formally undefined vector for the lanes an operation overwrites
// (its casts, inserts and extracts): the warning that draws is no fault of the code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define PLANARKIT_HAVE_AVX2_KERNEL 1
#endif

namespace planarkit {
namespace internal {

// True when the AVX2 kernels are built in and the CPU runs them.
inline bool Avx2KernelsAvailable() {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
#else
  return false;
#endif
}

// True when the AVX-512 kernels are built in and the CPU runs them (AVX-512F and VL, besides AVX2 and FMA;
// the 4-wide kernels' AVX-512 forms are VL's encodings of the same operations).
inline bool Avx512KernelsAvailable() {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  static const bool available =
      Avx2KernelsAvailable() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return available;
#else
  return false;
#endif
}

// Which kernels run: Eigen's code, the AVX2/FMA kernels or the AVX-512 ones. The vector kernels form
// every sum with the same operations in the same order, so that the AVX2 and AVX-512 paths give the same
// bits; Eigen's code gives the same sums up to rounding.
enum class SimdPath { kPortable, kAvx2, kAvx512 };

inline bool SimdPathAvailable(SimdPath path) {
  switch (path) {
    case SimdPath::kPortable:
      return true;
    case SimdPath::kAvx2:
      return Avx2KernelsAvailable();
    case SimdPath::kAvx512:
      return Avx512KernelsAvailable();
  }
  return false;
}

// The widest path this CPU runs, or the portable one when vector kernels are not allowed.
inline SimdPath BestSimdPath(bool allow_simd) {
  if (!allow_simd) {
    return SimdPath::kPortable;
  }
  return Avx512KernelsAvailable() ? SimdPath::kAvx512 : Avx2KernelsAvailable() ? SimdPath::kAvx2 : SimdPath::kPortable;
}

}  // namespace internal
}  // namespace planarkit
