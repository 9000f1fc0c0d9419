// What every linear system of the fast solver shares, whichever kind of block it eliminates
// (linear_system.h for the system): the structure it is laid out for, Ceres' Jacobi scaling and damping
// of both kinds of block, and the run of per-chunk work on the solver's threads.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <functional>
#include <vector>

#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/linear_system.h"
#include "planarkit/internal/problem_structure.h"

namespace planarkit {
namespace internal {

// L⁻¹ for the Cholesky factor L·Lᵀ = A of a symmetric N × N matrix (its lower triangle read); false when A
// is not positive definite. L⁻¹ is lower triangular, its upper triangle zero.
template <int N>
bool InverseCholeskyFactor(const Eigen::Matrix<double, N, N>& A, Eigen::Matrix<double, N, N>& L_inverse) {
  using Matrix = Eigen::Matrix<double, N, N>;
  Matrix L = Matrix::Zero();
  for (int j = 0; j < N; ++j) {
    double diagonal = A(j, j);
    for (int k = 0; k < j; ++k) {
      diagonal -= L(j, k) * L(j, k);
    }
    if (!(diagonal > 0.0)) {
      return false;
    }
    L(j, j) = std::sqrt(diagonal);
    const double inverse_diagonal = 1.0 / L(j, j);
    for (int i = j + 1; i < N; ++i) {
      double sum = A(i, j);
      for (int k = 0; k < j; ++k) {
        sum -= L(i, k) * L(j, k);
      }
      L(i, j) = sum * inverse_diagonal;
    }
  }
  // Column by column, L·X = I by forward substitution.
  L_inverse.setZero();
  for (int j = 0; j < N; ++j) {
    L_inverse(j, j) = 1.0 / L(j, j);
    for (int i = j + 1; i < N; ++i) {
      double sum = 0.0;
      for (int k = j; k < i; ++k) {
        sum -= L(i, k) * L_inverse(k, j);
      }
      L_inverse(i, j) = sum / L(i, i);
    }
  }
  return true;
}

class BlockEliminationSystem : public LinearSystem {
 public:
  void ComputeJacobiScaling(const Linearization& at, bool enabled) override;
  void ComputeDamping(const Linearization& at, double radius, double min_diagonal, double max_diagonal) override;

 protected:
  // Sizes the shared buffers for problems of this structure; the arguments outlive every later call (as
  // for the derived Reset). A null pool runs on the calling thread.
  void ResetBlocks(const ProblemStructure& structure, ChunkPool* pool);
  // Runs work(chunk, thread) for chunks 0 .. num_chunks − 1 on the pool; false when any chunk returns
  // false.
  bool RunCheckedChunks(int num_chunks, const std::function<bool(int chunk, int thread)>& work);

  const ProblemStructure* structure_ = nullptr;
  ChunkPool* pool_ = nullptr;

  // Jacobi scaling, fixed at the initial point, and the damping of the current step (unscaled).
  AlignedVector<Vector6d> pose_scale_;
  AlignedVector<Eigen::Vector3d> plane_scale_;
  AlignedVector<Vector6d> pose_damping_;
  AlignedVector<Eigen::Vector3d> plane_damping_;

 private:
  std::vector<char> chunk_ok_;  // per chunk: its work succeeded
};

}  // namespace internal
}  // namespace planarkit
