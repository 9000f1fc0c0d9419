#include "planarkit/schur_plane_solver.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PLANARKIT_HAVE_AVX2_KERNEL 1
#endif

#include "geometry/plane_representations.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

namespace {

using Matrix63d = Eigen::Matrix<double, 6, 3>;
using Matrix36d = Eigen::Matrix<double, 3, 6>;
template <typename T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds the wall time of its scope to a timing slot.
class ScopedTimer {
 public:
  explicit ScopedTimer(double& slot) : slot_(slot), start_(Clock::now()) {}
  ~ScopedTimer() { slot_ += SecondsSince(start_); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  double& slot_;
  Clock::time_point start_;
};

// Poses per batch of the reduced-system update at most: the stacked pose rows (6 a pose) form the inner
// dimension of one symmetric rank-k product, which runs near the machine's peak once k reaches a few
// dozen. With threads, chunks are whole batches, so batches shrink (not below kMinPosesPerBatch) until
// each thread gets about kBatchesPerThread of them.
constexpr int kMaxPosesPerBatch = 32;
constexpr int kMinPosesPerBatch = 8;
constexpr int kBatchesPerThread = 4;

// A batch may cover more planes than its poses see one by one (its columns are the union of theirs): it
// is kept while its product costs at most this many times the poses' separate products.
constexpr double kBatchWasteAllowed = 3.0;

// Threads only pay with enough work each; below this many free poses a chunk is not split off.
constexpr int kMinPosesPerChunk = 32;

// How an idle worker waits for the next job: it polls for kWorkerSpin, then polls yielding its core to
// any other runnable thread until kWorkerYield, then sleeps. The jobs of one solve follow each other with
// short serial gaps, and a sleeping thread can take longer than a whole job to wake; yielding keeps a
// waiting thread from holding a core that a thread with work (possibly the one it waits for) needs.
constexpr std::chrono::microseconds kWorkerSpin(50);
constexpr std::chrono::microseconds kWorkerYield(2000);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Worker threads that run a job over chunks 0 .. n − 1, the caller taking part as thread 0. Chunk c always
// runs on thread c mod n_threads: every phase of an iteration then finds the poses, observations and
// blocks of its chunks in the caches of the core that wrote them in the phase before (handing them from
// core to core each phase costs more than the balance that taking chunks in turn would buy). Each chunk
// writes only its own outputs, combined in chunk order afterwards.
class ChunkPool {
 public:
  explicit ChunkPool(int num_threads) : num_threads_(num_threads) {
    for (int thread = 1; thread < num_threads_; ++thread) {
      workers_.emplace_back([this, thread] { WorkerLoop(thread); });
    }
  }

  ~ChunkPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }

  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  int size() const { return num_threads_; }

  // Runs job(chunk, thread) for every chunk and returns when all have finished. The job must not throw.
  void Run(int num_chunks, const std::function<void(int, int)>& job) {
    job_ = &job;
    num_chunks_ = num_chunks;
    pending_.store(num_threads_ - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    Drain(job, 0);
    for (int polls = 0; pending_.load(std::memory_order_acquire) != 0; ++polls) {
      if (polls < 4096) {
        CpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
    job_ = nullptr;
  }

 private:
  void Drain(const std::function<void(int, int)>& job, int thread) {
    for (int chunk = thread; chunk < num_chunks_; chunk += num_threads_) {
      job(chunk, thread);
    }
  }

  // Waits for a generation other than `seen` (see kWorkerSpin); false on stop.
  bool AwaitJob(std::uint64_t seen) {
    const Clock::time_point start = Clock::now();
    bool yielding = false;
    for (int polls = 0; generation_.load(std::memory_order_acquire) == seen; ++polls) {
      if (stop_.load()) {
        return false;
      }
      if (yielding) {
        std::this_thread::yield();
      } else {
        CpuRelax();
      }
      if ((polls & 255) == 255) {
        const Clock::duration waited = Clock::now() - start;
        yielding = waited > kWorkerSpin;
        if (waited > kWorkerYield) {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
          break;
        }
      }
    }
    return !stop_.load();
  }

  void WorkerLoop(int thread) {
    std::uint64_t seen = 0;
    while (AwaitJob(seen)) {
      seen = generation_.load(std::memory_order_acquire);
      Drain(*job_, thread);
      pending_.fetch_sub(1, std::memory_order_release);
    }
  }

  const int num_threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void(int, int)>* job_ = nullptr;
  int num_chunks_ = 0;
  std::atomic<int> pending_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
};

// The estimate of one pose while solving.
struct PoseState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Quaterniond q_cw;
  Eigen::Vector3d t_cw;
};

// T ← Exp(δ)·T.
PoseState LeftPlus(const PoseState& pose, const Vector6d& delta) {
  const SE3Pose moved = SE3Pose::FromUnitRotation(pose.q_cw, pose.t_cw).LeftPlus(delta);
  return PoseState{moved.rotation(), moved.translation()};
}

// A run of consecutive free poses whose pose–plane blocks enter the reduced system in one symmetric
// rank update. Its columns are the union of the free planes the poses see, in increasing order.
struct Batch {
  int first_pose = 0;  // free-pose indices [first_pose, end_pose)
  int end_pose = 0;
  std::vector<int> planes;           // free-plane indices
  bool covers_all_in_order = false;  // planes == 0 .. P_free − 1: the update goes straight into place
  bool all_poses_dense = false;      // every pose sees exactly the batch's planes, each once
  double work = 0.0;                 // estimated multiply-adds of its rank update
};

// ---------------------------------------------------------------------------------------------------
// The symmetric rank-k update C ← C − BᵀB (lower triangle), the one operation whose cost grows with the
// square of the planes. The library is built for the baseline instruction set, where Eigen's product
// runs on 2-wide vectors; on a CPU with AVX2 and FMA a kernel of its own runs 4-wide with fused
// multiply-adds, about twice as fast. Either gives the same sums up to rounding.

#if defined(PLANARKIT_HAVE_AVX2_KERNEL)

bool CpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// Columns of B in panels of 8: packed[(p·k + kk)·8 + ii] = B(kk, 8p + ii), zero beyond the last column.
__attribute__((target("avx2,fma"))) void PackPanels(const double* B, Eigen::Index ld, Eigen::Index k, Eigen::Index n,
                                                    double* packed) {
  const Eigen::Index panels = (n + 7) / 8;
  for (Eigen::Index p = 0; p < panels; ++p) {
    double* panel = packed + p * k * 8;
    for (Eigen::Index ii = 0; ii < 8; ++ii) {
      const Eigen::Index column = 8 * p + ii;
      if (column < n) {
        const double* source = B + column * ld;
        for (Eigen::Index kk = 0; kk < k; ++kk) {
          panel[kk * 8 + ii] = source[kk];
        }
      } else {
        for (Eigen::Index kk = 0; kk < k; ++kk) {
          panel[kk * 8 + ii] = 0.0;
        }
      }
    }
  }
}

// C(i0 .. i0+7, j0 .. j0+3) −= Σ_kk B(kk, i)·B(kk, j) for one tile, the lower-triangle entries within n
// only. i_panel is the packed panel of rows i0 .., j_columns points at column j0 within its panel.
__attribute__((target("avx2,fma"))) void UpdateTile(const double* i_panel, const double* j_columns, Eigen::Index k,
                                                    Eigen::Index i0, Eigen::Index j0, Eigen::Index n, double* C,
                                                    Eigen::Index ldc) {
  __m256d lo0 = _mm256_setzero_pd(), lo1 = _mm256_setzero_pd(), lo2 = _mm256_setzero_pd(), lo3 = _mm256_setzero_pd();
  __m256d hi0 = _mm256_setzero_pd(), hi1 = _mm256_setzero_pd(), hi2 = _mm256_setzero_pd(), hi3 = _mm256_setzero_pd();
  for (Eigen::Index kk = 0; kk < k; ++kk) {
    const __m256d a_lo = _mm256_loadu_pd(i_panel + kk * 8);
    const __m256d a_hi = _mm256_loadu_pd(i_panel + kk * 8 + 4);
    const double* b = j_columns + kk * 8;
    __m256d bj = _mm256_broadcast_sd(b);
    lo0 = _mm256_fmadd_pd(a_lo, bj, lo0);
    hi0 = _mm256_fmadd_pd(a_hi, bj, hi0);
    bj = _mm256_broadcast_sd(b + 1);
    lo1 = _mm256_fmadd_pd(a_lo, bj, lo1);
    hi1 = _mm256_fmadd_pd(a_hi, bj, hi1);
    bj = _mm256_broadcast_sd(b + 2);
    lo2 = _mm256_fmadd_pd(a_lo, bj, lo2);
    hi2 = _mm256_fmadd_pd(a_hi, bj, hi2);
    bj = _mm256_broadcast_sd(b + 3);
    lo3 = _mm256_fmadd_pd(a_lo, bj, lo3);
    hi3 = _mm256_fmadd_pd(a_hi, bj, hi3);
  }
  const __m256d lo[4] = {lo0, lo1, lo2, lo3};
  const __m256d hi[4] = {hi0, hi1, hi2, hi3};
  const bool interior = i0 >= j0 + 3 && i0 + 8 <= n;  // every entry of the tile below the diagonal
  for (Eigen::Index c = 0; c < 4; ++c) {
    const Eigen::Index j = j0 + c;
    if (j >= n) {
      break;
    }
    double* column = C + j * ldc + i0;
    if (interior) {
      _mm256_storeu_pd(column, _mm256_sub_pd(_mm256_loadu_pd(column), lo[c]));
      _mm256_storeu_pd(column + 4, _mm256_sub_pd(_mm256_loadu_pd(column + 4), hi[c]));
      continue;
    }
    alignas(32) double sums[8];
    _mm256_store_pd(sums, lo[c]);
    _mm256_store_pd(sums + 4, hi[c]);
    for (Eigen::Index r = 0; r < 8; ++r) {
      const Eigen::Index i = i0 + r;
      if (i >= j && i < n) {
        column[r] -= sums[r];
      }
    }
  }
}

__attribute__((target("avx2,fma"))) void LowerRankUpdateAvx2(const double* B, Eigen::Index ldb, Eigen::Index k,
                                                             Eigen::Index n, double* C, Eigen::Index ldc,
                                                             double* packed) {
  PackPanels(B, ldb, k, n, packed);
  const Eigen::Index panels = (n + 7) / 8;
  for (Eigen::Index p = 0; p < panels; ++p) {
    const Eigen::Index i0 = 8 * p;
    const double* i_panel = packed + p * k * 8;
    for (Eigen::Index j0 = 0; j0 < std::min(n, i0 + 8); j0 += 4) {
      const double* j_columns = packed + (j0 / 8) * k * 8 + (j0 % 8);
      UpdateTile(i_panel, j_columns, k, i0, j0, n, C, ldc);
    }
  }
}

#endif  // PLANARKIT_HAVE_AVX2_KERNEL

// Doubles of packing space LowerRankUpdate needs for B of k rows and n columns.
Eigen::Index RankUpdatePackSize(Eigen::Index k, Eigen::Index n) { return ((n + 7) / 8) * 8 * k; }

// C ← C − BᵀB on C's lower triangle; B is k × n, C n × n (a block of a larger matrix is fine).
template <typename BlockB, typename BlockC>
void LowerRankUpdate(const BlockB& B, BlockC&& C, double* packed, bool allow_simd) {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  if (allow_simd && CpuHasAvx2Fma()) {
    LowerRankUpdateAvx2(B.data(), B.outerStride(), B.rows(), B.cols(), C.data(), C.outerStride(), packed);
    return;
  }
#endif
  (void)packed;
  (void)allow_simd;
  C.template selfadjointView<Eigen::Lower>().rankUpdate(B.transpose(), -1.0);
}

// G·[n]× for a matrix G of three columns, [n]× the cross-product matrix (n × ·).
template <int Rows>
Eigen::Matrix<double, Rows, 3> TimesSkew(const Eigen::Ref<const Eigen::Matrix<double, Rows, 3>>& G,
                                         const Eigen::Vector3d& n) {
  Eigen::Matrix<double, Rows, 3> product;
  product.col(0) = n.z() * G.col(1) - n.y() * G.col(2);
  product.col(1) = n.x() * G.col(2) - n.z() * G.col(0);
  product.col(2) = n.y() * G.col(0) - n.x() * G.col(1);
  return product;
}

// L⁻¹ for the Cholesky factor L·Lᵀ = A of a symmetric 6×6 matrix (its lower triangle read); false when A
// is not positive definite. L⁻¹ is lower triangular, its upper triangle zero.
bool InverseCholeskyFactor(const Matrix6d& A, Matrix6d& L_inverse) {
  Matrix6d L = Matrix6d::Zero();
  for (int j = 0; j < 6; ++j) {
    double diagonal = A(j, j);
    for (int k = 0; k < j; ++k) {
      diagonal -= L(j, k) * L(j, k);
    }
    if (!(diagonal > 0.0)) {
      return false;
    }
    L(j, j) = std::sqrt(diagonal);
    const double inverse_diagonal = 1.0 / L(j, j);
    for (int i = j + 1; i < 6; ++i) {
      double sum = A(i, j);
      for (int k = 0; k < j; ++k) {
        sum -= L(i, k) * L(j, k);
      }
      L(i, j) = sum * inverse_diagonal;
    }
  }
  // Column by column, L·X = I by forward substitution.
  L_inverse.setZero();
  for (int j = 0; j < 6; ++j) {
    L_inverse(j, j) = 1.0 / L(j, j);
    for (int i = j + 1; i < 6; ++i) {
      double sum = 0.0;
      for (int k = j; k < i; ++k) {
        sum -= L(i, k) * L_inverse(k, j);
      }
      L_inverse(i, j) = sum / L(i, i);
    }
  }
  return true;
}

// Splits [0, weights.size()) into at most `parts` contiguous ranges of about equal total weight; returns
// the range bounds (parts + 1 entries, possibly with empty ranges at the end).
std::vector<int> BalancedBounds(const std::vector<double>& weights, int parts) {
  double total = 0.0;
  for (const double w : weights) {
    total += w;
  }
  std::vector<int> bounds(1, 0);
  double accumulated = 0.0;
  const int n = static_cast<int>(weights.size());
  for (int i = 0; i < n && static_cast<int>(bounds.size()) < parts; ++i) {
    accumulated += weights[static_cast<std::size_t>(i)];
    if (accumulated >= total * static_cast<double>(bounds.size()) / parts) {
      bounds.push_back(i + 1);
    }
  }
  while (static_cast<int>(bounds.size()) <= parts) {
    bounds.push_back(n);
  }
  bounds.back() = n;
  return bounds;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Problem

int PosePlaneProblem::AddPose(const Eigen::Quaterniond& q_cw, const Eigen::Vector3d& t_cw, bool fixed) {
  Pose pose;
  pose.q_cw = q_cw.normalized();
  pose.t_cw = t_cw;
  pose.fixed = fixed;
  poses.push_back(pose);
  return static_cast<int>(poses.size()) - 1;
}

int PosePlaneProblem::AddPlane(const Eigen::Vector3d& v_w, bool fixed) {
  Plane plane;
  plane.v_w = v_w;
  plane.fixed = fixed;
  planes.push_back(plane);
  return static_cast<int>(planes.size()) - 1;
}

int PosePlaneProblem::AddObservation(int pose, int plane, const Eigen::Vector3d& m_c) {
  Observation observation;
  observation.pose = pose;
  observation.plane = plane;
  observation.m_c = m_c;
  observations.push_back(observation);
  return static_cast<int>(observations.size()) - 1;
}

int PosePlaneProblem::AddObservation(int pose, int plane, const Eigen::Vector3d& m_c,
                                     const Eigen::Matrix3d& sqrt_information) {
  const int index = AddObservation(pose, plane, m_c);
  observations.back().whitened = true;
  observations.back().sqrt_information = sqrt_information;
  return index;
}

std::string CheckPosePlaneProblem(const PosePlaneProblem& problem) {
  std::ostringstream why;
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    const PosePlaneProblem::Pose& pose = problem.poses[i];
    if (!pose.q_cw.coeffs().allFinite() || !pose.t_cw.allFinite()) {
      why << "pose " << i << " is not finite";
      return why.str();
    }
    if (pose.q_cw.squaredNorm() == 0.0) {
      why << "pose " << i << " has a zero quaternion";
      return why.str();
    }
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    const Eigen::Vector3d& v_w = problem.planes[k].v_w;
    if (!v_w.allFinite()) {
      why << "plane " << k << " is not finite";
      return why.str();
    }
    if (v_w.squaredNorm() == 0.0) {
      why << "plane " << k << " lies through the world origin";
      return why.str();
    }
  }
  const int num_poses = static_cast<int>(problem.poses.size());
  const int num_planes = static_cast<int>(problem.planes.size());
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    const PosePlaneProblem::Observation& observation = problem.observations[o];
    if (observation.pose < 0 || observation.pose >= num_poses) {
      why << "observation " << o << " names pose " << observation.pose << " of " << num_poses;
      return why.str();
    }
    if (observation.plane < 0 || observation.plane >= num_planes) {
      why << "observation " << o << " names plane " << observation.plane << " of " << num_planes;
      return why.str();
    }
    if (!observation.m_c.allFinite() || (observation.whitened && !observation.sqrt_information.allFinite())) {
      why << "observation " << o << " is not finite";
      return why.str();
    }
  }
  return std::string();
}

double PosePlaneCost(const PosePlaneProblem& problem) {
  double cost = 0.0;
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    const PosePlaneProblem::Pose& pose = problem.poses[static_cast<std::size_t>(observation.pose)];
    const Eigen::Vector3d predicted =
        geometry::ClosestPointCameraFromWorld(problem.planes[static_cast<std::size_t>(observation.plane)].v_w,
                                              pose.q_cw.normalized().toRotationMatrix(), pose.t_cw);
    const Eigen::Vector3d error = observation.m_c - predicted;
    const Eigen::Vector3d residual =
        observation.whitened ? Eigen::Vector3d(observation.sqrt_information * error) : error;
    cost += 0.5 * residual.squaredNorm();
  }
  return cost;
}

const char* TerminationName(SchurTermination termination) {
  switch (termination) {
    case SchurTermination::kConvergence:
      return "CONVERGENCE";
    case SchurTermination::kNoConvergence:
      return "NO_CONVERGENCE";
    case SchurTermination::kFailure:
      return "FAILURE";
  }
  return "FAILURE";
}

// ---------------------------------------------------------------------------------------------------
// Workspace: the problem's structure, the normal-equation blocks and the buffers of the elimination.
// Everything here is sized once per solve and reused by every iteration.
//
// Normal equations of a step, J the Jacobian of the whitened residuals in the tangent spaces and D the
// damping diagonal (free poses p, free planes l):
//
//   [ U + D_p     W     ] [δp]     [g_p]        U = J_pᵀJ_p (6×6 per pose),  V = J_lᵀJ_l (3×3 per plane),
//   [   Wᵀ     V + D_l  ] [δl] = − [g_l],       W = J_pᵀJ_l (6×3 per observation), g = Jᵀr.
//
// With L_i L_iᵀ = U_i + D_i, B_o = L_i⁻¹W_o and b_i = L_i⁻¹g_i for the observations o of pose i, the
// reduced system is
//
//   (V + D_l − Σ_i B_iᵀB_i) δl = −g_l + Σ_i B_iᵀ b_i,    then  δp_i = −L_i⁻ᵀ L_i⁻¹ (g_i + Σ_o W_o δl_k(o)).
struct PLANARKIT_NO_EXPORT SchurPlaneSolver::Workspace {
  // Structure.
  int num_poses = 0;
  int num_planes = 0;
  int num_free_poses = 0;
  int num_free_planes = 0;
  std::vector<int> free_pose_of;    // pose → free-pose index, −1 when fixed
  std::vector<int> free_plane_of;   // plane → free-plane index, −1 when fixed
  std::vector<int> pose_of_free;    // free-pose index → pose
  std::vector<int> plane_of_free;   // free-plane index → plane
  std::vector<int> slot_begin;      // pose → its first observation slot; slots are ordered by pose
  std::vector<int> slot_plane;      // slot → plane
  std::vector<int> slot_local;      // slot → column block within its pose's batch, −1 when not in it
  std::vector<int> slot_whitening;  // slot → index into sqrt_informations, −1 for the identity
  AlignedVector<Eigen::Vector3d> slot_measurement;
  AlignedVector<Eigen::Matrix3d> sqrt_informations;
  std::vector<Batch> batches;
  std::vector<int> batch_bounds;      // chunk c eliminates batches [bounds[c], bounds[c + 1])
  std::vector<int> linearize_bounds;  // chunk c linearizes poses [bounds[c], bounds[c + 1])
  int num_chunks = 1;                 // work split (outputs are per chunk)
  int num_threads_used = 1;           // threads running the chunks (scratch buffers are per thread)
  int max_batch_rows = 0;             // 6 × the most poses of a batch
  int max_batch_cols = 0;             // 3 × the widest batch's planes

  // Estimates: the current iterate and the candidate.
  AlignedVector<PoseState> poses;
  AlignedVector<Eigen::Vector3d> planes;
  AlignedVector<PoseState> candidate_poses;
  AlignedVector<Eigen::Vector3d> candidate_planes;

  // Unit normal and distance of every plane at the point being evaluated.
  AlignedVector<Eigen::Vector3d> plane_normal;
  std::vector<double> plane_distance;
  std::vector<double> plane_inverse_distance;
  // The same at the current iterate, kept from its linearization for the coupling blocks.
  AlignedVector<Eigen::Vector3d> linearized_plane_normal;

  // Linearization at the current iterate.
  double cost = 0.0;
  AlignedVector<Matrix6d> U;
  AlignedVector<Vector6d> g_p;
  AlignedVector<Eigen::Matrix3d> V;
  AlignedVector<Eigen::Vector3d> g_l;
  // The pose–plane coupling W_o = J_pᵀJ_l of each slot. A plain observation keeps it in the compact form
  //   W_o = blockdiag(R, R)·[ c·[n]× ; n·bᵀ ]   (R the pose's rotation, n the plane's unit normal),
  // as (c, b) by slot; a whitened one keeps the whole block, by its whitening index.
  AlignedVector<Eigen::Vector4d> slot_coupling;
  AlignedVector<Matrix63d> whitened_W;
  AlignedVector<Eigen::Matrix3d> pose_rotation;  // free pose → R_cw at the current iterate
  std::vector<char> pose_whitened;               // free pose → it has a whitened observation
  // Per-chunk partial plane blocks, summed in chunk order (chunks other than 0 only).
  std::vector<AlignedVector<Eigen::Matrix3d>> V_partial;
  std::vector<AlignedVector<Eigen::Vector3d>> g_l_partial;
  std::vector<double> cost_partial;

  // Jacobi scaling, fixed at the initial point, and the damping of the current step (unscaled).
  AlignedVector<Vector6d> pose_scale;
  AlignedVector<Eigen::Vector3d> plane_scale;
  AlignedVector<Vector6d> pose_damping;
  AlignedVector<Eigen::Vector3d> plane_damping;

  // Elimination.
  AlignedVector<Matrix6d> pose_factor;  // L_i⁻¹
  std::vector<char> pose_dense;         // free pose → its slots are exactly its batch's planes, in order
  Eigen::MatrixXd reduced;              // lower triangle used
  Eigen::VectorXd reduced_rhs;
  std::vector<Eigen::MatrixXd> reduced_partial;  // chunks other than 0
  std::vector<Eigen::VectorXd> reduced_rhs_partial;
  std::vector<Eigen::MatrixXd> stacked;             // per chunk: the batch's B_i, pose under pose
  std::vector<Eigen::VectorXd> stacked_rhs_buffer;  // per chunk: the batch's b_i
  std::vector<Eigen::VectorXd> batch_rhs_buffer;    // per chunk: Σ B_iᵀ b_i over the batch
  std::vector<Eigen::MatrixXd> batch_reduced;       // per chunk: a batch's update before scattering
  std::vector<std::vector<double>> pack_buffer;     // per thread: the rank update's packed operand
  bool use_simd = true;
  std::vector<char> chunk_ok;

  // Step.
  AlignedVector<Vector6d> step_p;
  Eigen::VectorXd step_l;
  std::vector<double> model_partial;  // per chunk: gᵀδ + ½δᵀHδ over its poses
  std::vector<double> chunk_scalar;   // per chunk: a partial sum or maximum

  std::unique_ptr<ChunkPool> pool;

  void Build(const PosePlaneProblem& problem, int num_threads);
  void EnsurePool(int num_threads) {
    if (!pool || pool->size() != num_threads) {
      pool.reset();
      pool = std::make_unique<ChunkPool>(num_threads);
    }
  }
  void RunChunks(const std::function<void(int, int)>& job) {
    if (num_threads_used == 1) {
      for (int chunk = 0; chunk < num_chunks; ++chunk) {
        job(chunk, 0);
      }
    } else {
      pool->Run(num_chunks, job);
    }
  }

  // Cost, and with `linearize` the blocks U, g_p, V, g_l, W, at the given estimates.
  double Evaluate(const AlignedVector<PoseState>& at_poses, const AlignedVector<Eigen::Vector3d>& at_planes,
                  bool linearize);
  void EvaluateChunk(int chunk, const AlignedVector<PoseState>& at_poses,
                     const AlignedVector<Eigen::Vector3d>& at_planes, bool linearize);

  void ComputeJacobiScaling(bool enabled);
  void ComputeDamping(double radius, double min_diagonal, double max_diagonal);
  // Forms and factors the reduced system and solves it for step_l; false when a factorisation fails.
  bool Eliminate();
  void EliminateChunk(int chunk, int thread);
  bool SolveReduced();
  // step_p from step_l; returns the predicted cost decrease −(gᵀδ + ½δᵀHδ).
  double BackSubstitute();
  // The free poses [first, end) of a chunk's batches.
  std::pair<int, int> FreePoseRange(int chunk) const;
  // The candidate x ⊞ δ; returns |candidate − x| over the free parameters as Ceres stores them.
  double FormCandidate();
  // W_o of slot s (free pose p) from its stored form.
  Matrix63d CouplingBlock(int p, int s) const;
  double GradientMaxNorm();
  double StateNorm() const;
};

void SchurPlaneSolver::Workspace::Build(const PosePlaneProblem& problem, int num_threads) {
  num_poses = static_cast<int>(problem.poses.size());
  num_planes = static_cast<int>(problem.planes.size());

  free_pose_of.assign(static_cast<std::size_t>(num_poses), -1);
  pose_of_free.clear();
  for (int i = 0; i < num_poses; ++i) {
    if (!problem.poses[static_cast<std::size_t>(i)].fixed) {
      free_pose_of[static_cast<std::size_t>(i)] = static_cast<int>(pose_of_free.size());
      pose_of_free.push_back(i);
    }
  }
  free_plane_of.assign(static_cast<std::size_t>(num_planes), -1);
  plane_of_free.clear();
  for (int k = 0; k < num_planes; ++k) {
    if (!problem.planes[static_cast<std::size_t>(k)].fixed) {
      free_plane_of[static_cast<std::size_t>(k)] = static_cast<int>(plane_of_free.size());
      plane_of_free.push_back(k);
    }
  }
  num_free_poses = static_cast<int>(pose_of_free.size());
  num_free_planes = static_cast<int>(plane_of_free.size());

  // Observation slots, ordered by pose (a stable counting sort keeps each pose's observations in the
  // problem's order).
  const std::size_t num_slots = problem.observations.size();
  slot_begin.assign(static_cast<std::size_t>(num_poses) + 1, 0);
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    ++slot_begin[static_cast<std::size_t>(observation.pose) + 1];
  }
  for (int i = 0; i < num_poses; ++i) {
    slot_begin[static_cast<std::size_t>(i) + 1] += slot_begin[static_cast<std::size_t>(i)];
  }
  std::vector<int> next(slot_begin.begin(), slot_begin.end() - 1);
  slot_plane.assign(num_slots, -1);
  slot_whitening.assign(num_slots, -1);
  slot_measurement.resize(num_slots);
  sqrt_informations.clear();
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    const std::size_t slot = static_cast<std::size_t>(next[static_cast<std::size_t>(observation.pose)]++);
    slot_plane[slot] = observation.plane;
    slot_measurement[slot] = observation.m_c;
    if (observation.whitened) {
      slot_whitening[slot] = static_cast<int>(sqrt_informations.size());
      sqrt_informations.push_back(observation.sqrt_information);
    }
  }

  // Batches of consecutive free poses, grown while the union of their planes stays close to what each
  // pose sees alone.
  std::vector<std::vector<int>> pose_planes(static_cast<std::size_t>(num_free_poses));
  for (int p = 0; p < num_free_poses; ++p) {
    const int pose = pose_of_free[static_cast<std::size_t>(p)];
    std::vector<int>& seen = pose_planes[static_cast<std::size_t>(p)];
    for (int s = slot_begin[static_cast<std::size_t>(pose)]; s < slot_begin[static_cast<std::size_t>(pose) + 1]; ++s) {
      const int col = free_plane_of[static_cast<std::size_t>(slot_plane[static_cast<std::size_t>(s)])];
      if (col >= 0) {
        seen.push_back(col);
      }
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  }
  // With threads, batches small enough that each thread gets several: chunks are whole batches.
  const int max_poses_per_batch = num_threads > 1 ? std::clamp(num_free_poses / (kBatchesPerThread * num_threads),
                                                               kMinPosesPerBatch, kMaxPosesPerBatch)
                                                  : kMaxPosesPerBatch;
  batches.clear();
  slot_local.assign(num_slots, -1);
  std::vector<int> stamp(static_cast<std::size_t>(num_free_planes), -1);
  for (int p = 0; p < num_free_poses;) {
    Batch batch;
    batch.first_pose = p;
    double separate = 0.0;  // Σ n_i² over the batch's poses, n_i the planes pose i sees
    do {
      const std::vector<int>& seen = pose_planes[static_cast<std::size_t>(p)];
      int added = 0;
      for (const int col : seen) {
        added += stamp[static_cast<std::size_t>(col)] != batch.first_pose ? 1 : 0;
      }
      const double n = static_cast<double>(seen.size());
      const double union_size = static_cast<double>(batch.planes.size()) + added;
      const double poses_after = static_cast<double>(p - batch.first_pose + 1);
      if (p > batch.first_pose && (p - batch.first_pose >= max_poses_per_batch ||
                                   union_size * union_size * poses_after > kBatchWasteAllowed * (separate + n * n))) {
        break;
      }
      for (const int col : seen) {
        if (stamp[static_cast<std::size_t>(col)] != batch.first_pose) {
          stamp[static_cast<std::size_t>(col)] = batch.first_pose;
          batch.planes.push_back(col);
        }
      }
      separate += n * n;
      ++p;
    } while (p < num_free_poses);
    batch.end_pose = p;
    std::sort(batch.planes.begin(), batch.planes.end());
    batch.covers_all_in_order = static_cast<int>(batch.planes.size()) == num_free_planes;
    const double rows = 3.0 * static_cast<double>(batch.planes.size());
    const double batch_poses = static_cast<double>(batch.end_pose - batch.first_pose);
    batch.work = 3.0 * rows * rows * batch_poses + 64.0 * batch_poses;
    batches.push_back(std::move(batch));
  }
  // Column block of each slot within its batch, and which poses can take the one-product path.
  max_batch_rows = 0;
  max_batch_cols = 0;
  pose_dense.assign(static_cast<std::size_t>(num_free_poses), 0);
  {
    std::vector<int> local_of(static_cast<std::size_t>(num_free_planes), -1);
    for (Batch& batch : batches) {
      for (std::size_t j = 0; j < batch.planes.size(); ++j) {
        local_of[static_cast<std::size_t>(batch.planes[j])] = static_cast<int>(j);
      }
      batch.all_poses_dense = true;
      for (int p = batch.first_pose; p < batch.end_pose; ++p) {
        const int pose = pose_of_free[static_cast<std::size_t>(p)];
        const int first_slot = slot_begin[static_cast<std::size_t>(pose)];
        const int end_slot = slot_begin[static_cast<std::size_t>(pose) + 1];
        bool dense = end_slot - first_slot == static_cast<int>(batch.planes.size());
        for (int s = first_slot; s < end_slot; ++s) {
          const int col = free_plane_of[static_cast<std::size_t>(slot_plane[static_cast<std::size_t>(s)])];
          if (col >= 0) {
            slot_local[static_cast<std::size_t>(s)] = local_of[static_cast<std::size_t>(col)];
          }
          dense = dense && col >= 0 && slot_local[static_cast<std::size_t>(s)] == s - first_slot;
        }
        pose_dense[static_cast<std::size_t>(p)] = dense ? 1 : 0;
        batch.all_poses_dense = batch.all_poses_dense && dense;
      }
      max_batch_rows = std::max(max_batch_rows, 6 * (batch.end_pose - batch.first_pose));
      max_batch_cols = std::max(max_batch_cols, 3 * static_cast<int>(batch.planes.size()));
    }
  }

  // Chunks and threads.
  num_threads_used = 1;
  num_chunks = 1;
  if (num_threads > 1) {
    num_chunks =
        std::min({num_threads, std::max(1, num_free_poses / kMinPosesPerChunk), static_cast<int>(batches.size())});
    num_chunks = std::max(1, num_chunks);
    num_threads_used = num_chunks > 1 ? num_threads : 1;
  }
  {
    std::vector<double> weights;
    weights.reserve(batches.size());
    for (const Batch& batch : batches) {
      weights.push_back(batch.work);
    }
    batch_bounds = BalancedBounds(weights, num_chunks);
    // The same poses in every phase: chunk c linearizes from the first free pose of its batches up to the
    // next chunk's (the fixed poses in between included).
    linearize_bounds.assign(static_cast<std::size_t>(num_chunks) + 1, num_poses);
    linearize_bounds[0] = 0;
    for (int c = 1; c < num_chunks; ++c) {
      const int first_batch = batch_bounds[static_cast<std::size_t>(c)];
      if (first_batch < static_cast<int>(batches.size())) {
        linearize_bounds[static_cast<std::size_t>(c)] =
            pose_of_free[static_cast<std::size_t>(batches[static_cast<std::size_t>(first_batch)].first_pose)];
      }
    }
  }
  if (num_threads_used > 1) {
    EnsurePool(num_threads_used);
  }

  // State and buffers.
  poses.resize(static_cast<std::size_t>(num_poses));
  for (int i = 0; i < num_poses; ++i) {
    poses[static_cast<std::size_t>(i)].q_cw = problem.poses[static_cast<std::size_t>(i)].q_cw.normalized();
    poses[static_cast<std::size_t>(i)].t_cw = problem.poses[static_cast<std::size_t>(i)].t_cw;
  }
  planes.resize(static_cast<std::size_t>(num_planes));
  for (int k = 0; k < num_planes; ++k) {
    planes[static_cast<std::size_t>(k)] = problem.planes[static_cast<std::size_t>(k)].v_w;
  }
  candidate_poses = poses;
  candidate_planes = planes;
  plane_normal.resize(static_cast<std::size_t>(num_planes));
  plane_distance.resize(static_cast<std::size_t>(num_planes));
  plane_inverse_distance.resize(static_cast<std::size_t>(num_planes));
  linearized_plane_normal.resize(static_cast<std::size_t>(num_planes));

  const auto free_poses = static_cast<std::size_t>(num_free_poses);
  const auto free_planes = static_cast<std::size_t>(num_free_planes);
  U.resize(free_poses);
  g_p.resize(free_poses);
  V.resize(free_planes);
  g_l.resize(free_planes);
  slot_coupling.resize(num_slots);
  whitened_W.resize(sqrt_informations.size());
  pose_rotation.resize(free_poses);
  pose_whitened.assign(free_poses, 0);
  for (int p = 0; p < num_free_poses; ++p) {
    const int pose = pose_of_free[static_cast<std::size_t>(p)];
    for (int s = slot_begin[static_cast<std::size_t>(pose)]; s < slot_begin[static_cast<std::size_t>(pose) + 1]; ++s) {
      if (slot_whitening[static_cast<std::size_t>(s)] >= 0) {
        pose_whitened[static_cast<std::size_t>(p)] = 1;
      }
    }
  }
  V_partial.resize(static_cast<std::size_t>(num_chunks));
  g_l_partial.resize(static_cast<std::size_t>(num_chunks));
  for (int c = 1; c < num_chunks; ++c) {
    V_partial[static_cast<std::size_t>(c)].resize(free_planes);
    g_l_partial[static_cast<std::size_t>(c)].resize(free_planes);
  }
  cost_partial.assign(static_cast<std::size_t>(num_chunks), 0.0);
  pose_scale.assign(free_poses, Vector6d::Ones());
  plane_scale.assign(free_planes, Eigen::Vector3d::Ones());
  pose_damping.resize(free_poses);
  plane_damping.resize(free_planes);
  pose_factor.resize(free_poses);
  const Eigen::Index reduced_size = 3 * static_cast<Eigen::Index>(num_free_planes);
  reduced.resize(reduced_size, reduced_size);
  reduced_rhs.resize(reduced_size);
  reduced_partial.resize(static_cast<std::size_t>(num_chunks));
  reduced_rhs_partial.resize(static_cast<std::size_t>(num_chunks));
  stacked.resize(static_cast<std::size_t>(num_threads_used));
  stacked_rhs_buffer.resize(static_cast<std::size_t>(num_threads_used));
  batch_rhs_buffer.resize(static_cast<std::size_t>(num_threads_used));
  batch_reduced.resize(static_cast<std::size_t>(num_threads_used));
  pack_buffer.resize(static_cast<std::size_t>(num_threads_used));
  bool any_scattered = false;
  for (const Batch& batch : batches) {
    any_scattered = any_scattered || !batch.covers_all_in_order;
  }
  for (int c = 1; c < num_chunks; ++c) {
    reduced_partial[static_cast<std::size_t>(c)].resize(reduced_size, reduced_size);
    reduced_rhs_partial[static_cast<std::size_t>(c)].resize(reduced_size);
  }
  for (int t = 0; t < num_threads_used; ++t) {
    const auto tu = static_cast<std::size_t>(t);
    stacked[tu].resize(max_batch_rows, max_batch_cols);
    pack_buffer[tu].resize(static_cast<std::size_t>(RankUpdatePackSize(max_batch_rows, max_batch_cols)));
    stacked_rhs_buffer[tu].resize(max_batch_rows);
    batch_rhs_buffer[tu].resize(max_batch_cols);
    if (any_scattered) {
      batch_reduced[tu].resize(max_batch_cols, max_batch_cols);
    }
  }
  chunk_ok.assign(static_cast<std::size_t>(num_chunks), 1);
  step_p.resize(free_poses);
  step_l.resize(reduced_size);
  model_partial.assign(static_cast<std::size_t>(num_chunks), 0.0);
  chunk_scalar.assign(static_cast<std::size_t>(num_chunks), 0.0);
}

// The blocks of one observation without whitening, from the closed forms of the products of its
// Jacobians (n = n_w, d = d_w the plane's unit normal and distance, R = R_cw, t = t_cw):
//
//   predicted = d_c·n_c,  n_c = R·n,  s = n_c·t,  d_c = d + s
//   P := ∂predicted/∂pose  = [ −d_c·[n_c]×  |  n_c·n_cᵀ ]                  (the kernel's form)
//   Q := ∂predicted/∂v_w   = α·R + n_c·aᵀ,  α = d_c / d,  a = (Rᵀt − 2·s·n) / d
// (Q follows from the kernel's R·(I + (s·I + n·uᵀ)(I − n·nᵀ)/d) with u = Rᵀt and n·u = s.) With
// |n_c| = 1 and RᵀR = I the products collapse to
//   PᵀP = blockdiag(d_c²·(I − n_c·n_cᵀ), n_c·n_cᵀ)
//   QᵀQ = α²·I + α·(n·aᵀ + a·nᵀ) + a·aᵀ
//   PᵀQ = [ α·d_c·[n_c]×·R ;  n_c·(α·n + a)ᵀ ]
//   Pᵀr = [ d_c·(n_c × r) ;  n_c·(n_c·r) ],   Qᵀr = α·Rᵀr + a·(n_c·r),
// and the residual r = m − predicted has ∂r = −∂predicted, so the gradient blocks are −Pᵀr and −Qᵀr.
void SchurPlaneSolver::Workspace::EvaluateChunk(int chunk, const AlignedVector<PoseState>& at_poses,
                                                const AlignedVector<Eigen::Vector3d>& at_planes, bool linearize) {
  const auto cu = static_cast<std::size_t>(chunk);
  Eigen::Matrix3d* V_out = chunk == 0 ? V.data() : V_partial[cu].data();
  Eigen::Vector3d* g_l_out = chunk == 0 ? g_l.data() : g_l_partial[cu].data();
  if (linearize) {
    for (int l = 0; l < num_free_planes; ++l) {
      V_out[l].setZero();
      g_l_out[l].setZero();
    }
  }
  double cost_sum = 0.0;
  for (int i = linearize_bounds[cu]; i < linearize_bounds[cu + 1]; ++i) {
    const PoseState& pose = at_poses[static_cast<std::size_t>(i)];
    const Eigen::Matrix3d R_cw = pose.q_cw.toRotationMatrix();
    const Eigen::Vector3d& t_cw = pose.t_cw;
    const Eigen::Vector3d u = R_cw.transpose() * t_cw;
    const int free_pose = linearize ? free_pose_of[static_cast<std::size_t>(i)] : -1;
    // PᵀP and Pᵀr summed over the pose's plain observations, in their compact form.
    double sum_dc2 = 0.0;
    Eigen::Matrix3d sum_dc2_nn = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d sum_nn = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g_rotation = Eigen::Vector3d::Zero();
    Eigen::Vector3d g_translation = Eigen::Vector3d::Zero();
    Matrix6d U_whitened = Matrix6d::Zero();
    Vector6d g_whitened = Vector6d::Zero();
    bool any_whitened = false;

    for (int s = slot_begin[static_cast<std::size_t>(i)]; s < slot_begin[static_cast<std::size_t>(i) + 1]; ++s) {
      const auto su = static_cast<std::size_t>(s);
      const int plane = slot_plane[su];
      const auto pu = static_cast<std::size_t>(plane);
      const int free_plane = linearize ? free_plane_of[pu] : -1;
      const int whitening = slot_whitening[su];

      if (whitening >= 0) {
        // A whitened observation: the kernel's Jacobians and plain products.
        any_whitened = true;
        Eigen::Matrix3d predicted_H_plane;
        Matrix36d predicted_H_pose;
        const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
            at_planes[pu], R_cw, t_cw, free_plane >= 0 ? &predicted_H_plane : nullptr,
            free_pose >= 0 ? &predicted_H_pose : nullptr);
        const Eigen::Matrix3d& S = sqrt_informations[static_cast<std::size_t>(whitening)];
        const Eigen::Vector3d residual = S * (slot_measurement[su] - predicted);
        cost_sum += 0.5 * residual.squaredNorm();
        if (free_pose >= 0) {
          predicted_H_pose = S * predicted_H_pose;
          U_whitened.noalias() += predicted_H_pose.transpose() * predicted_H_pose;
          g_whitened.noalias() -= predicted_H_pose.transpose() * residual;
        }
        if (free_plane >= 0) {
          predicted_H_plane = S * predicted_H_plane;
          V_out[free_plane].noalias() += predicted_H_plane.transpose() * predicted_H_plane;
          g_l_out[free_plane].noalias() -= predicted_H_plane.transpose() * residual;
        }
        if (free_pose >= 0 && free_plane >= 0) {
          whitened_W[static_cast<std::size_t>(whitening)].noalias() = predicted_H_pose.transpose() * predicted_H_plane;
        }
        continue;
      }

      const Eigen::Vector3d& n_w = plane_normal[pu];
      const double d_w = plane_distance[pu];
      const Eigen::Vector3d n_c = R_cw * n_w;
      const double s_c = n_c.dot(t_cw);
      const double d_c = d_w + s_c;
      const Eigen::Vector3d residual = slot_measurement[su] - d_c * n_c;
      cost_sum += 0.5 * residual.squaredNorm();
      if (free_pose < 0 && free_plane < 0) {
        continue;
      }
      const double n_dot_r = n_c.dot(residual);
      if (free_pose >= 0) {
        const Eigen::Matrix3d nn = n_c * n_c.transpose();
        sum_dc2 += d_c * d_c;
        sum_dc2_nn.noalias() += (d_c * d_c) * nn;
        sum_nn += nn;
        g_rotation.noalias() -= d_c * n_c.cross(residual);
        g_translation.noalias() -= n_dot_r * n_c;
      }
      if (free_plane >= 0) {
        const double inverse_d_w = plane_inverse_distance[pu];
        const double alpha = d_c * inverse_d_w;
        const Eigen::Vector3d a = (u - (2.0 * s_c) * n_w) * inverse_d_w;
        Eigen::Matrix3d& V_k = V_out[free_plane];
        const Eigen::Matrix3d na = n_w * a.transpose();
        V_k.noalias() += alpha * (na + na.transpose()) + a * a.transpose();
        V_k.diagonal().array() += alpha * alpha;
        g_l_out[free_plane].noalias() -= alpha * (R_cw.transpose() * residual) + n_dot_r * a;
        if (free_pose >= 0) {
          // PᵀQ = blockdiag(R, R)·[ c·[n]× ; n·bᵀ ] with c = α·d_c, b = α·n + a, since [n_c]×·R = R·[n]×.
          Eigen::Vector4d& coupling = slot_coupling[su];
          coupling[0] = alpha * d_c;
          coupling.tail<3>() = alpha * n_w + a;
        }
      }
    }
    if (free_pose >= 0) {
      pose_rotation[static_cast<std::size_t>(free_pose)] = R_cw;
      Matrix6d& U_i = U[static_cast<std::size_t>(free_pose)];
      U_i.setZero();
      U_i.topLeftCorner<3, 3>() = -sum_dc2_nn;
      U_i.topLeftCorner<3, 3>().diagonal().array() += sum_dc2;
      U_i.bottomRightCorner<3, 3>() = sum_nn;
      Vector6d& g_i = g_p[static_cast<std::size_t>(free_pose)];
      g_i << g_rotation, g_translation;
      if (any_whitened) {
        U_i += U_whitened;
        g_i += g_whitened;
      }
    }
  }
  cost_partial[cu] = cost_sum;
}

double SchurPlaneSolver::Workspace::Evaluate(const AlignedVector<PoseState>& at_poses,
                                             const AlignedVector<Eigen::Vector3d>& at_planes, bool linearize) {
  for (int k = 0; k < num_planes; ++k) {
    const Eigen::Vector3d& v_w = at_planes[static_cast<std::size_t>(k)];
    const double d_w = v_w.norm();
    plane_distance[static_cast<std::size_t>(k)] = d_w;
    plane_inverse_distance[static_cast<std::size_t>(k)] = 1.0 / d_w;
    plane_normal[static_cast<std::size_t>(k)] = v_w / d_w;
  }
  RunChunks([&](int chunk, int) { EvaluateChunk(chunk, at_poses, at_planes, linearize); });
  if (linearize) {
    linearized_plane_normal = plane_normal;
  }
  double total = 0.0;
  for (int c = 0; c < num_chunks; ++c) {
    total += cost_partial[static_cast<std::size_t>(c)];
  }
  if (linearize) {
    for (int c = 1; c < num_chunks; ++c) {
      const auto cu = static_cast<std::size_t>(c);
      for (int l = 0; l < num_free_planes; ++l) {
        V[static_cast<std::size_t>(l)] += V_partial[cu][static_cast<std::size_t>(l)];
        g_l[static_cast<std::size_t>(l)] += g_l_partial[cu][static_cast<std::size_t>(l)];
      }
    }
  }
  return total;
}

// Ceres' Jacobi scaling: column j of J is multiplied by 1 / (1 + |J_j|), computed once at the initial
// point.
void SchurPlaneSolver::Workspace::ComputeJacobiScaling(bool enabled) {
  for (int p = 0; p < num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    pose_scale[pu] = enabled ? Vector6d((1.0 + U[pu].diagonal().array().sqrt()).inverse()) : Vector6d::Ones();
  }
  for (int l = 0; l < num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    plane_scale[lu] =
        enabled ? Eigen::Vector3d((1.0 + V[lu].diagonal().array().sqrt()).inverse()) : Eigen::Vector3d::Ones();
  }
}

// Ceres' Levenberg–Marquardt damping: in the scaled variables the diagonal clamp(diag(JᵀJ)) / radius
// is added to JᵀJ; in the unscaled variables of this solver that is the same diagonal divided by the
// squared scale.
void SchurPlaneSolver::Workspace::ComputeDamping(double radius, double min_diagonal, double max_diagonal) {
  for (int p = 0; p < num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    const Vector6d scale_sq = pose_scale[pu].array().square();
    const Vector6d scaled = (U[pu].diagonal().array() * scale_sq.array()).max(min_diagonal).min(max_diagonal);
    pose_damping[pu] = scaled.array() / (radius * scale_sq.array());
  }
  for (int l = 0; l < num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    const Eigen::Vector3d scale_sq = plane_scale[lu].array().square();
    const Eigen::Vector3d scaled = (V[lu].diagonal().array() * scale_sq.array()).max(min_diagonal).min(max_diagonal);
    plane_damping[lu] = scaled.array() / (radius * scale_sq.array());
  }
}

void SchurPlaneSolver::Workspace::EliminateChunk(int chunk, int thread) {
  const auto cu = static_cast<std::size_t>(chunk);
  const auto tu = static_cast<std::size_t>(thread);
  Eigen::MatrixXd& target = chunk == 0 ? reduced : reduced_partial[cu];
  Eigen::VectorXd& target_rhs = chunk == 0 ? reduced_rhs : reduced_rhs_partial[cu];
  target.triangularView<Eigen::Lower>().setZero();
  target_rhs.setZero();
  chunk_ok[cu] = 1;
  for (int b = batch_bounds[cu]; b < batch_bounds[cu + 1]; ++b) {
    const Batch& batch = batches[static_cast<std::size_t>(b)];
    const Eigen::Index cols = 3 * static_cast<Eigen::Index>(batch.planes.size());
    const Eigen::Index rows = 6 * static_cast<Eigen::Index>(batch.end_pose - batch.first_pose);
    // B_i = L_i⁻¹·W_i stacked pose under pose; b_i likewise.
    auto stacked_block = stacked[tu].topLeftCorner(rows, cols);
    auto stacked_rhs = stacked_rhs_buffer[tu].head(rows);
    if (!batch.all_poses_dense) {
      stacked_block.setZero();
    }
    for (int p = batch.first_pose; p < batch.end_pose; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      Matrix6d damped = U[pu];
      damped.diagonal() += pose_damping[pu];
      Matrix6d& L_inverse = pose_factor[pu];
      if (!InverseCholeskyFactor(damped, L_inverse)) {
        chunk_ok[cu] = 0;
        return;
      }
      const Eigen::Index row = 6 * static_cast<Eigen::Index>(p - batch.first_pose);
      stacked_rhs.segment<6>(row).noalias() = L_inverse * g_p[pu];
      // B_o = L⁻¹·W_o = c·(G_ω·[n]×) + (G_υ·n)·bᵀ with G = L⁻¹·blockdiag(R, R) split into its column
      // halves G_ω, G_υ. Without whitened observations U is block diagonal (PᵀP is), and so are L⁻¹ and
      // G: the rotation rows then take only the first term and the translation rows only the second.
      const Eigen::Matrix3d& R = pose_rotation[pu];
      const bool block_diagonal = !pose_whitened[pu];
      Matrix63d G_rotation;
      Matrix63d G_translation;
      if (block_diagonal) {
        G_rotation.topRows<3>().noalias() = L_inverse.topLeftCorner<3, 3>() * R;
        G_translation.bottomRows<3>().noalias() = L_inverse.bottomRightCorner<3, 3>() * R;
      } else {
        G_rotation.noalias() = L_inverse.leftCols<3>() * R;
        G_translation.noalias() = L_inverse.rightCols<3>() * R;
      }
      const int pose = pose_of_free[pu];
      const int first_slot = slot_begin[static_cast<std::size_t>(pose)];
      const int end_slot = slot_begin[static_cast<std::size_t>(pose) + 1];
      const bool dense = pose_dense[pu] != 0;  // slots are the batch's planes in order, each once
      for (int s = first_slot; s < end_slot; ++s) {
        const auto su = static_cast<std::size_t>(s);
        const int local = slot_local[su];
        if (local < 0) {
          continue;
        }
        Matrix63d B;
        const int whitening = slot_whitening[su];
        if (whitening >= 0) {
          B.noalias() = L_inverse * whitened_W[static_cast<std::size_t>(whitening)];
        } else {
          const Eigen::Vector3d& n = linearized_plane_normal[static_cast<std::size_t>(slot_plane[su])];
          const Eigen::Vector4d& coupling = slot_coupling[su];
          if (block_diagonal) {
            B.topRows<3>() = TimesSkew<3>(G_rotation.topRows<3>(), coupling[0] * n);
            B.bottomRows<3>().noalias() = (G_translation.bottomRows<3>() * n) * coupling.tail<3>().transpose();
          } else {
            B = TimesSkew<6>(G_rotation, coupling[0] * n);
            B.noalias() += (G_translation * n) * coupling.tail<3>().transpose();
          }
        }
        if (dense) {
          stacked_block.block<6, 3>(row, 3 * local) = B;
        } else {
          stacked_block.block<6, 3>(row, 3 * local) += B;
        }
      }
    }
    auto batch_rhs = batch_rhs_buffer[tu].head(cols);
    batch_rhs.noalias() = stacked_block.transpose() * stacked_rhs;
    if (batch.covers_all_in_order) {
      LowerRankUpdate(stacked_block, target.topLeftCorner(cols, cols), pack_buffer[tu].data(), use_simd);
      target_rhs += batch_rhs;
      continue;
    }
    auto update = batch_reduced[tu].topLeftCorner(cols, cols);
    update.triangularView<Eigen::Lower>().setZero();
    LowerRankUpdate(stacked_block, update, pack_buffer[tu].data(), use_simd);
    const Eigen::Index n = static_cast<Eigen::Index>(batch.planes.size());
    for (Eigen::Index a = 0; a < n; ++a) {
      const Eigen::Index at = 3 * batch.planes[static_cast<std::size_t>(a)];
      for (Eigen::Index c = 0; c < a; ++c) {
        target.block<3, 3>(at, 3 * batch.planes[static_cast<std::size_t>(c)]) += update.block<3, 3>(3 * a, 3 * c);
      }
      target.block<3, 3>(at, at).triangularView<Eigen::Lower>() += update.block<3, 3>(3 * a, 3 * a);
      target_rhs.segment<3>(at) += batch_rhs.segment<3>(3 * a);
    }
  }
}

bool SchurPlaneSolver::Workspace::Eliminate() {
  RunChunks([this](int chunk, int thread) { EliminateChunk(chunk, thread); });
  for (int c = 0; c < num_chunks; ++c) {
    if (!chunk_ok[static_cast<std::size_t>(c)]) {
      return false;
    }
  }
  for (int c = 1; c < num_chunks; ++c) {
    const auto cu = static_cast<std::size_t>(c);
    reduced.triangularView<Eigen::Lower>() += reduced_partial[cu];
    reduced_rhs += reduced_rhs_partial[cu];
  }
  for (int l = 0; l < num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    auto block = reduced.block<3, 3>(3 * l, 3 * l);
    block.triangularView<Eigen::Lower>() += V[lu];
    block.diagonal() += plane_damping[lu];
    reduced_rhs.segment<3>(3 * l) -= g_l[lu];
  }
  return true;
}

bool SchurPlaneSolver::Workspace::SolveReduced() {
  if (num_free_planes == 0) {
    return true;
  }
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(reduced);
  if (llt.info() != Eigen::Success) {
    return false;
  }
  step_l = reduced_rhs;
  llt.solveInPlace(step_l);
  return step_l.allFinite();
}

double SchurPlaneSolver::Workspace::BackSubstitute() {
  RunChunks([this](int chunk, int) {
    const auto cu = static_cast<std::size_t>(chunk);
    double model = 0.0;
    for (int b = batch_bounds[cu]; b < batch_bounds[cu + 1]; ++b) {
      const Batch& batch = batches[static_cast<std::size_t>(b)];
      for (int p = batch.first_pose; p < batch.end_pose; ++p) {
        const auto pu = static_cast<std::size_t>(p);
        const int pose = pose_of_free[pu];
        // Σ_o W_o δl_k(o); the plain observations' share blockdiag(R, R)·Σ [ c·(n × δl) ; n·(b·δl) ].
        Vector6d coupling = Vector6d::Zero();
        Eigen::Vector3d rotation_share = Eigen::Vector3d::Zero();
        Eigen::Vector3d translation_share = Eigen::Vector3d::Zero();
        for (int s = slot_begin[static_cast<std::size_t>(pose)]; s < slot_begin[static_cast<std::size_t>(pose) + 1];
             ++s) {
          const auto su = static_cast<std::size_t>(s);
          if (slot_local[su] < 0) {
            continue;
          }
          const int plane = slot_plane[su];
          const Eigen::Vector3d delta_l = step_l.segment<3>(3 * free_plane_of[static_cast<std::size_t>(plane)]);
          const int whitening = slot_whitening[su];
          if (whitening >= 0) {
            coupling.noalias() += whitened_W[static_cast<std::size_t>(whitening)] * delta_l;
            continue;
          }
          const Eigen::Vector3d& n = linearized_plane_normal[static_cast<std::size_t>(plane)];
          const Eigen::Vector4d& c_b = slot_coupling[su];
          rotation_share.noalias() += c_b[0] * n.cross(delta_l);
          translation_share.noalias() += c_b.tail<3>().dot(delta_l) * n;
        }
        const Eigen::Matrix3d& R = pose_rotation[pu];
        coupling.head<3>().noalias() += R * rotation_share;
        coupling.tail<3>().noalias() += R * translation_share;
        const Matrix6d& L_inverse = pose_factor[pu];
        const Vector6d delta = -(L_inverse.transpose() * (L_inverse * (g_p[pu] + coupling)));
        step_p[pu] = delta;
        // gᵀδ + ½δᵀHδ, the pose-pose and pose-plane parts of H (the cross term appears twice).
        model += g_p[pu].dot(delta) + 0.5 * delta.dot(U[pu] * delta) + delta.dot(coupling);
      }
    }
    model_partial[cu] = model;
  });
  double model = 0.0;
  for (int c = 0; c < num_chunks; ++c) {
    model += model_partial[static_cast<std::size_t>(c)];
  }
  for (int l = 0; l < num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    const Eigen::Vector3d delta = step_l.segment<3>(3 * l);
    model += g_l[lu].dot(delta) + 0.5 * delta.dot(V[lu] * delta);
  }
  return -model;
}

std::pair<int, int> SchurPlaneSolver::Workspace::FreePoseRange(int chunk) const {
  const int first_batch = batch_bounds[static_cast<std::size_t>(chunk)];
  const int end_batch = batch_bounds[static_cast<std::size_t>(chunk) + 1];
  if (first_batch == end_batch) {
    return {0, 0};
  }
  return {batches[static_cast<std::size_t>(first_batch)].first_pose,
          batches[static_cast<std::size_t>(end_batch) - 1].end_pose};
}

double SchurPlaneSolver::Workspace::FormCandidate() {
  RunChunks([this](int chunk, int) {
    const auto [first, end] = FreePoseRange(chunk);
    double sq = 0.0;
    for (int p = first; p < end; ++p) {
      const auto pose = static_cast<std::size_t>(pose_of_free[static_cast<std::size_t>(p)]);
      const PoseState& from = poses[pose];
      PoseState& to = candidate_poses[pose];
      to = LeftPlus(from, step_p[static_cast<std::size_t>(p)]);
      sq += (to.q_cw.coeffs() - from.q_cw.coeffs()).squaredNorm() + (to.t_cw - from.t_cw).squaredNorm();
    }
    chunk_scalar[static_cast<std::size_t>(chunk)] = sq;
  });
  double sq = 0.0;
  for (int c = 0; c < num_chunks; ++c) {
    sq += chunk_scalar[static_cast<std::size_t>(c)];
  }
  for (int l = 0; l < num_free_planes; ++l) {
    const auto plane = static_cast<std::size_t>(plane_of_free[static_cast<std::size_t>(l)]);
    candidate_planes[plane] = planes[plane] + step_l.segment<3>(3 * l);
    sq += step_l.segment<3>(3 * l).squaredNorm();
  }
  return std::sqrt(sq);
}

Matrix63d SchurPlaneSolver::Workspace::CouplingBlock(int p, int s) const {
  const auto su = static_cast<std::size_t>(s);
  const int whitening = slot_whitening[su];
  if (whitening >= 0) {
    return whitened_W[static_cast<std::size_t>(whitening)];
  }
  const Eigen::Matrix3d& R = pose_rotation[static_cast<std::size_t>(p)];
  const Eigen::Vector3d& n = linearized_plane_normal[static_cast<std::size_t>(slot_plane[su])];
  const Eigen::Vector4d& c_b = slot_coupling[su];
  Matrix63d W_o;
  W_o.topRows<3>() = TimesSkew<3>(R, c_b[0] * n);
  W_o.bottomRows<3>() = (R * n) * c_b.tail<3>().transpose();
  return W_o;
}

// Ceres' gradient norm: the largest entry of x − Plus(x, −g), taken in the parameters as Ceres stores them
// (7 a pose, 3 a plane).
double SchurPlaneSolver::Workspace::GradientMaxNorm() {
  RunChunks([this](int chunk, int) {
    const auto [first, end] = FreePoseRange(chunk);
    double max_norm = 0.0;
    for (int p = first; p < end; ++p) {
      const PoseState& pose = poses[static_cast<std::size_t>(pose_of_free[static_cast<std::size_t>(p)])];
      const PoseState moved = LeftPlus(pose, -g_p[static_cast<std::size_t>(p)]);
      max_norm = std::max(max_norm, (pose.q_cw.coeffs() - moved.q_cw.coeffs()).lpNorm<Eigen::Infinity>());
      max_norm = std::max(max_norm, (pose.t_cw - moved.t_cw).lpNorm<Eigen::Infinity>());
    }
    chunk_scalar[static_cast<std::size_t>(chunk)] = max_norm;
  });
  double max_norm = 0.0;
  for (int c = 0; c < num_chunks; ++c) {
    max_norm = std::max(max_norm, chunk_scalar[static_cast<std::size_t>(c)]);
  }
  for (const Eigen::Vector3d& g : g_l) {
    max_norm = std::max(max_norm, g.lpNorm<Eigen::Infinity>());
  }
  return max_norm;
}

// |x| over the free parameters as Ceres stores them: 7 numbers a pose, 3 a plane.
double SchurPlaneSolver::Workspace::StateNorm() const {
  double sq = 0.0;
  for (const int pose : pose_of_free) {
    const PoseState& state = poses[static_cast<std::size_t>(pose)];
    sq += state.q_cw.coeffs().squaredNorm() + state.t_cw.squaredNorm();
  }
  for (const int plane : plane_of_free) {
    sq += planes[static_cast<std::size_t>(plane)].squaredNorm();
  }
  return std::sqrt(sq);
}

// ---------------------------------------------------------------------------------------------------
// Solver

namespace {

void PrintIterationLine(const SchurIteration& it) {
  if (it.iteration == 0) {
    std::fprintf(
        stderr, "iter      cost      cost_change  |gradient|   |step|    tr_ratio  tr_radius  iter_time  total_time\n");
  }
  std::fprintf(stderr, "%4d % 8e   % 3.2e   % 3.2e  % 3.2e  % 3.2e  % 3.2e   %3.2e   %3.2e\n", it.iteration, it.cost,
               it.cost_change, it.gradient_max_norm, it.step_norm, it.relative_decrease, it.trust_region_radius,
               it.iteration_seconds, it.cumulative_seconds);
}

}  // namespace

SchurPlaneSolver::SchurPlaneSolver(SchurSolverOptions options)
    : options_(std::move(options)), workspace_(std::make_unique<Workspace>()) {
  if (options_.num_threads > 1) {
    workspace_->EnsurePool(options_.num_threads);  // the threads start with the solver, not with a solve
  }
}
SchurPlaneSolver::~SchurPlaneSolver() = default;
SchurPlaneSolver::SchurPlaneSolver(SchurPlaneSolver&&) noexcept = default;
SchurPlaneSolver& SchurPlaneSolver::operator=(SchurPlaneSolver&&) noexcept = default;

SchurSolveSummary SchurPlaneSolver::Solve(PosePlaneProblem& problem) {
  const Clock::time_point solve_start = Clock::now();
  SchurSolveSummary summary;
  SchurSolveTimings& timings = summary.timings;

  {
    ScopedTimer timer(timings.setup);
    summary.message = CheckPosePlaneProblem(problem);
    if (!summary.message.empty()) {
      summary.termination = SchurTermination::kFailure;
      summary.usable = false;
      summary.solve_seconds = SecondsSince(solve_start);
      return summary;
    }
    if (!workspace_) {
      workspace_ = std::make_unique<Workspace>();
    }
    workspace_->Build(problem, options_.num_threads);
    workspace_->use_simd = options_.use_simd_kernels;
  }
  Workspace& ws = *workspace_;

  Clock::time_point iteration_start = Clock::now();
  auto record = [&](SchurIteration it) {
    const Clock::time_point now = Clock::now();
    it.iteration_seconds = std::chrono::duration<double>(now - iteration_start).count();
    it.cumulative_seconds = std::chrono::duration<double>(now - solve_start).count();
    iteration_start = now;
    summary.iteration_log.push_back(it);
    summary.cost_per_iteration.push_back(it.cost);
    if (options_.verbose) {
      PrintIterationLine(it);
    }
    if (options_.iteration_callback) {
      options_.iteration_callback(it);
    }
  };
  auto finish = [&](SchurTermination termination, std::string message) {
    summary.termination = termination;
    summary.message = std::move(message);
    summary.final_cost = ws.cost;
    summary.iterations = static_cast<int>(summary.iteration_log.size());
    for (const int pose : ws.pose_of_free) {
      problem.poses[static_cast<std::size_t>(pose)].q_cw = ws.poses[static_cast<std::size_t>(pose)].q_cw;
      problem.poses[static_cast<std::size_t>(pose)].t_cw = ws.poses[static_cast<std::size_t>(pose)].t_cw;
    }
    for (const int plane : ws.plane_of_free) {
      problem.planes[static_cast<std::size_t>(plane)].v_w = ws.planes[static_cast<std::size_t>(plane)];
    }
    summary.solve_seconds = SecondsSince(solve_start);
    return summary;
  };

  {
    ScopedTimer timer(timings.linearize);
    ws.cost = ws.Evaluate(ws.poses, ws.planes, true);
  }
  summary.initial_cost = ws.cost;
  if (!std::isfinite(ws.cost)) {
    summary.usable = false;
    return finish(SchurTermination::kFailure, "Residual and Jacobian evaluation failed at the initial point.");
  }
  summary.usable = true;
  ws.ComputeJacobiScaling(options_.jacobi_scaling);

  // The trust region, Ceres' Levenberg–Marquardt strategy: radius 1e4 at first; after a step of
  // relative decrease ρ > min_relative_decrease, radius /= max(1/3, 1 − (2ρ − 1)³) and the decrease
  // factor resets to 2; after any other step, radius /= factor and the factor doubles.
  double radius = options_.initial_trust_region_radius;
  double decrease_factor = 2.0;
  int consecutive_invalid = 0;
  double gradient_max_norm = ws.GradientMaxNorm();

  SchurIteration it;
  it.iteration = 0;
  it.cost = ws.cost;
  it.gradient_max_norm = gradient_max_norm;
  it.trust_region_radius = radius;
  record(it);
  if (gradient_max_norm <= options_.gradient_tolerance) {
    return finish(SchurTermination::kConvergence, "Gradient tolerance reached.");
  }

  for (int iteration = 1;; ++iteration) {
    if (iteration > options_.max_iterations) {
      return finish(SchurTermination::kNoConvergence, "Maximum number of iterations reached.");
    }
    if (radius < options_.min_trust_region_radius) {
      return finish(SchurTermination::kConvergence, "Minimum trust region radius reached.");
    }
    it = SchurIteration();
    it.iteration = iteration;
    it.cost = ws.cost;
    it.gradient_max_norm = gradient_max_norm;

    bool valid = false;
    double model_decrease = 0.0;
    {
      ScopedTimer timer(timings.eliminate);
      ws.ComputeDamping(radius, options_.min_lm_diagonal, options_.max_lm_diagonal);
      valid = ws.Eliminate();
    }
    if (valid) {
      ScopedTimer timer(timings.factor);
      valid = ws.SolveReduced();
    }
    if (valid) {
      ScopedTimer timer(timings.back_substitute);
      model_decrease = ws.BackSubstitute();
      valid = std::isfinite(model_decrease) && model_decrease > 0.0;
    }

    if (!valid) {
      ++summary.unsuccessful_steps;
      it.step_is_valid = false;
      it.step_is_successful = false;
      if (++consecutive_invalid > options_.max_consecutive_invalid_steps) {
        it.trust_region_radius = radius;
        record(it);
        return finish(SchurTermination::kFailure,
                      "Number of consecutive invalid steps more than max_consecutive_invalid_steps.");
      }
      radius /= decrease_factor;
      decrease_factor *= 2.0;
      it.trust_region_radius = radius;
      record(it);
      continue;
    }
    consecutive_invalid = 0;

    {
      ScopedTimer timer(timings.update);
      it.step_norm = ws.FormCandidate();
    }
    // The two stopping tests on a step leave the iterate where it is and record no iteration.
    const double step_tolerance = options_.parameter_tolerance > 0.0
                                      ? options_.parameter_tolerance * (ws.StateNorm() + options_.parameter_tolerance)
                                      : 0.0;
    if (it.step_norm <= step_tolerance) {
      return finish(SchurTermination::kConvergence, "Parameter tolerance reached.");
    }
    double candidate_cost = 0.0;
    {
      ScopedTimer timer(timings.evaluate_cost);
      candidate_cost = ws.Evaluate(ws.candidate_poses, ws.candidate_planes, false);
    }
    if (!std::isfinite(candidate_cost)) {
      candidate_cost = std::numeric_limits<double>::max();
    }
    it.cost_change = ws.cost - candidate_cost;
    it.relative_decrease = it.cost_change / model_decrease;
    if (std::fabs(it.cost_change) <= options_.function_tolerance * ws.cost) {
      return finish(SchurTermination::kConvergence, "Function tolerance reached.");
    }

    if (it.relative_decrease > options_.min_relative_decrease) {
      ++summary.successful_steps;
      // The candidate buffers then hold the old iterate; FormCandidate overwrites every free entry and
      // the fixed ones are the same in both.
      std::swap(ws.poses, ws.candidate_poses);
      std::swap(ws.planes, ws.candidate_planes);
      {
        ScopedTimer timer(timings.linearize);
        ws.cost = ws.Evaluate(ws.poses, ws.planes, true);
        gradient_max_norm = ws.GradientMaxNorm();
      }
      const double quality = 2.0 * it.relative_decrease - 1.0;
      radius =
          std::min(options_.max_trust_region_radius, radius / std::max(1.0 / 3.0, 1.0 - quality * quality * quality));
      decrease_factor = 2.0;
      it.cost = ws.cost;
      it.gradient_max_norm = gradient_max_norm;
      it.trust_region_radius = radius;
      record(it);
      if (gradient_max_norm <= options_.gradient_tolerance) {
        return finish(SchurTermination::kConvergence, "Gradient tolerance reached.");
      }
    } else {
      ++summary.unsuccessful_steps;
      it.step_is_successful = false;
      radius /= decrease_factor;
      decrease_factor *= 2.0;
      it.trust_region_radius = radius;
      record(it);
    }
  }
}

PosePlaneNormalEquations SchurPlaneSolver::NormalEquations(const PosePlaneProblem& problem) {
  if (!workspace_) {
    workspace_ = std::make_unique<Workspace>();
  }
  Workspace& ws = *workspace_;
  ws.Build(problem, 1);
  PosePlaneNormalEquations equations;
  equations.cost = ws.Evaluate(ws.poses, ws.planes, true);
  equations.free_poses = ws.pose_of_free;
  equations.free_planes = ws.plane_of_free;
  const Eigen::Index plane_offset = 6 * static_cast<Eigen::Index>(ws.num_free_poses);
  const Eigen::Index size = plane_offset + 3 * static_cast<Eigen::Index>(ws.num_free_planes);
  equations.JtJ = Eigen::MatrixXd::Zero(size, size);
  equations.gradient = Eigen::VectorXd::Zero(size);
  for (int p = 0; p < ws.num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    equations.JtJ.block<6, 6>(6 * p, 6 * p) = ws.U[pu];
    equations.gradient.segment<6>(6 * p) = ws.g_p[pu];
    const int pose = ws.pose_of_free[pu];
    for (int s = ws.slot_begin[static_cast<std::size_t>(pose)]; s < ws.slot_begin[static_cast<std::size_t>(pose) + 1];
         ++s) {
      const auto su = static_cast<std::size_t>(s);
      const int free_plane = ws.free_plane_of[static_cast<std::size_t>(ws.slot_plane[su])];
      if (free_plane >= 0) {
        equations.JtJ.block<6, 3>(6 * p, plane_offset + 3 * free_plane) += ws.CouplingBlock(p, s);
      }
    }
  }
  for (int l = 0; l < ws.num_free_planes; ++l) {
    equations.JtJ.block<3, 3>(plane_offset + 3 * l, plane_offset + 3 * l) = ws.V[static_cast<std::size_t>(l)];
    equations.gradient.segment<3>(plane_offset + 3 * l) = ws.g_l[static_cast<std::size_t>(l)];
  }
  equations.JtJ.bottomLeftCorner(size - plane_offset, plane_offset) =
      equations.JtJ.topRightCorner(plane_offset, size - plane_offset).transpose();
  return equations;
}

SchurSolveSummary SolvePosePlaneProblem(const SchurSolverOptions& options, PosePlaneProblem& problem) {
  SchurPlaneSolver solver(options);
  return solver.Solve(problem);
}

}  // namespace planarkit
