// Where the solver's AVX2/FMA kernels are built and run. The library is built for the baseline instruction
// set; each kernel is compiled for AVX2 and FMA through a target attribute (PLANARKIT_HAVE_AVX2_KERNEL where
// the compiler can) and called only where the CPU runs those instructions, as found at run time.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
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

}  // namespace internal
}  // namespace planarkit
