/*
 * Finds one core's floating-point ceiling by experiment and the work of a solver step's
 * elimination by counting. For the ceiling, the CPU is asked which vector extensions it has, one
 * of two timed kernels runs on the calling thread, and the elapsed time becomes GFLOP/s. For the
 * work, the problem's observations are reduced to a number of distinct partners per eliminated
 * block, and those numbers are summed into flops. The two halves share no state; the report sets
 * one against the other.
 */
#include "solver_paths_arithmetic.h"

#include <algorithm>
#include <chrono>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SOLVER_PATHS_X86 1
#endif

namespace solver_paths {

namespace {

#if defined(SOLVER_PATHS_X86)

// Twelve independent chains of fused multiply-adds, enough to keep both vector units busy through the
// instruction's latency, kRounds each (the empty asm statements keep every chain in a register); the rate is 2 · 12 · lanes · kRounds over the time.
constexpr long kRounds = 20000000;

double Rate(std::chrono::steady_clock::time_point start, int lanes) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 2.0 * 12.0 * lanes * static_cast<double>(kRounds) / seconds / 1e9;
}

// The target attribute lets this body use AVX2 and FMA whatever the build's own flags, so the
// caller must check the CPU first; without them the instructions are illegal.
__attribute__((target("avx2,fma"))) double Avx2Rate() {
  // Each chain iterates a = a·y + x, which settles at x / (1 − y) = 1e-9 / 1e-6 = 1e-3: no
  // overflow, and no denormals to slow the loop.
  const __m256d x = _mm256_set1_pd(1e-9);
  const __m256d y = _mm256_set1_pd(0.999999);
  __m256d a0 = x, a1 = x, a2 = x, a3 = x, a4 = x, a5 = x, a6 = x, a7 = x, a8 = x, a9 = x, a10 = x, a11 = x;
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < kRounds; ++r) {
    a0 = _mm256_fmadd_pd(a0, y, x), a1 = _mm256_fmadd_pd(a1, y, x), a2 = _mm256_fmadd_pd(a2, y, x), a3 = _mm256_fmadd_pd(a3, y, x);
    a4 = _mm256_fmadd_pd(a4, y, x), a5 = _mm256_fmadd_pd(a5, y, x), a6 = _mm256_fmadd_pd(a6, y, x), a7 = _mm256_fmadd_pd(a7, y, x);
    a8 = _mm256_fmadd_pd(a8, y, x), a9 = _mm256_fmadd_pd(a9, y, x), a10 = _mm256_fmadd_pd(a10, y, x), a11 = _mm256_fmadd_pd(a11, y, x);
    // The twelve chains hold equal values; as the asm claims to modify each one, the compiler
    // can't merge them or work the loop out beforehand.
    asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
    asm volatile("" : "+x"(a6), "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
  }
  const double rate = Rate(start, 4);
  volatile double sink = _mm256_cvtsd_f64(a0) + _mm256_cvtsd_f64(a11);
  (void)sink;
  return rate;
}

__attribute__((target("avx512f,avx2,fma"))) double Avx512Rate() {
  const __m512d x = _mm512_set1_pd(1e-9);
  const __m512d y = _mm512_set1_pd(0.999999);
  __m512d a0 = x, a1 = x, a2 = x, a3 = x, a4 = x, a5 = x, a6 = x, a7 = x, a8 = x, a9 = x, a10 = x, a11 = x;
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < kRounds; ++r) {
    a0 = _mm512_fmadd_pd(a0, y, x), a1 = _mm512_fmadd_pd(a1, y, x), a2 = _mm512_fmadd_pd(a2, y, x), a3 = _mm512_fmadd_pd(a3, y, x);
    a4 = _mm512_fmadd_pd(a4, y, x), a5 = _mm512_fmadd_pd(a5, y, x), a6 = _mm512_fmadd_pd(a6, y, x), a7 = _mm512_fmadd_pd(a7, y, x);
    a8 = _mm512_fmadd_pd(a8, y, x), a9 = _mm512_fmadd_pd(a9, y, x), a10 = _mm512_fmadd_pd(a10, y, x), a11 = _mm512_fmadd_pd(a11, y, x);
    asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));
    asm volatile("" : "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));
  }
  const double rate = Rate(start, 8);
  volatile double sink = _mm512_cvtsd_f64(a0) + _mm512_cvtsd_f64(a11);
  (void)sink;
  return rate;
}

#endif  // SOLVER_PATHS_X86

// Per free pose (by_pose) or per free plane, how many distinct free planes it sees or free poses see it.
std::vector<int> DistinctPartners(const planarkit::PosePlaneProblem& problem, bool by_pose) {
  std::vector<int> free_pose(problem.poses.size(), -1);
  std::vector<int> free_plane(problem.planes.size(), -1);
  int poses = 0;
  int planes = 0;
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    // Free entries are numbered densely from 0, so the numbers index `partners` directly; -1 marks
    // a fixed one, whose observations are skipped below.
    free_pose[i] = problem.poses[i].fixed ? -1 : poses++;
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    free_plane[k] = problem.planes[k].fixed ? -1 : planes++;
  }
  std::vector<std::vector<int>> partners(static_cast<std::size_t>(by_pose ? poses : planes));
  for (const planarkit::PosePlaneProblem::Observation& o : problem.observations) {
    const int pose = free_pose[static_cast<std::size_t>(o.pose)];
    const int plane = free_plane[static_cast<std::size_t>(o.plane)];
    if (pose >= 0 && plane >= 0) {
      partners[static_cast<std::size_t>(by_pose ? pose : plane)].push_back(by_pose ? plane : pose);
    }
  }
  std::vector<int> counts;
  counts.reserve(partners.size());
  for (std::vector<int>& list : partners) {
    // A pair may be observed more than once: partners 2, 0, 2 sort to 0, 2, 2 and count as 2.
    // Without the sort, unique would merge only neighbours.
    std::sort(list.begin(), list.end());
    counts.push_back(static_cast<int>(std::unique(list.begin(), list.end()) - list.begin()));
  }
  return counts;
}

}  // namespace

FmaPeak MeasureFmaPeak() {
  FmaPeak peak;
#if defined(SOLVER_PATHS_X86)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) {
    peak.vectors = "AVX-512";
    peak.gflops = Avx512Rate();
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    peak.vectors = "AVX2";
    peak.gflops = Avx2Rate();
  }
#endif
  return peak;
}

double EliminationFlopsPerStep(const planarkit::PosePlaneProblem& problem, planarkit::SchurEliminationSide side) {
  const bool poses_eliminated = side != planarkit::SchurEliminationSide::kPlanes;
  const double block = poses_eliminated ? 3.0 : 6.0;  // the kept side's block size
  const double depth = poses_eliminated ? 6.0 : 3.0;  // the eliminated side's
  double multiply_adds = 0.0;
  for (const int partners : DistinctPartners(problem, poses_eliminated)) {
    // A pose that sees 2 free planes has 3 · 2 = 6 columns. The product is symmetric, so one
    // triangle with its diagonal is counted: 6 · 6 · 7 / 2 = 126 multiply-adds, 252 flops.
    const double columns = block * partners;
    multiply_adds += depth * columns * (columns + 1.0) / 2.0;
  }
  return 2.0 * multiply_adds;
}

}  // namespace solver_paths
