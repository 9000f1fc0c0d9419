// The dense Schur elimination of the pose–plane step that eliminates the free planes
// (plane_elimination.h for the reduced system over the free poses). The reduced matrix is dense (6·C_free
// squared, lower triangle used) and factored by Cholesky; each plane's −Y_kY_kᵀ is formed by one
// symmetric rank update and added block by block into the places of its poses.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "planarkit/internal/plane_elimination.h"

namespace planarkit {
namespace internal {

class DensePlaneSchurSystem final : public PlaneEliminationSystem {
 public:
  // Sizes the buffers for a problem of this structure. The arguments outlive every later call. A null
  // pool runs on the calling thread; `use_simd` allows the vectorised rank update (rank_update.h).
  void Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd);

 private:
  void ClearChunk(int chunk) override;
  void SubtractPlaneProducts(int plane, int n, int chunk, int thread) override;
  void SumChunksAndAddPoses(const NormalBlocks& blocks) override;
  bool FactorAndSolve() override;
  // Plane k's block (a, b) of −Y_kY_kᵀ, a ≥ b, into the chunk's matrix.
  void AddPoseBlock(int plane, int a, int b, const Eigen::Ref<const Eigen::MatrixXd>& block, int chunk);

  std::vector<Eigen::MatrixXd> dense_;            // per chunk: its share of the reduced matrix, lower triangle
  std::vector<Eigen::MatrixXd> update_;           // per thread: −Y_kY_kᵀ of a plane, lower triangle
  std::vector<std::vector<double>> pack_buffer_;  // per thread: the rank update's packed operand
};

}  // namespace internal
}  // namespace planarkit
