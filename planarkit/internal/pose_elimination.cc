#include "planarkit/internal/pose_elimination.h"

namespace planarkit {
namespace internal {

bool PoseEliminationSystem::EliminateChunks(const std::function<bool(int chunk, int thread)>& eliminate_chunk) {
  return RunCheckedChunks(structure_->num_chunks, eliminate_chunk);
}

void PoseEliminationSystem::ResetPoseElimination(const ProblemStructure& structure, ChunkPool* pool) {
  ResetBlocks(structure, pool);
  pose_factor_.resize(static_cast<std::size_t>(structure.num_free_poses));
  model_partial_.assign(static_cast<std::size_t>(structure.num_chunks), 0.0);
}

bool PoseEliminationSystem::FactorPose(const NormalBlocks& blocks, int free_pose) {
  const auto pu = static_cast<std::size_t>(free_pose);
  Matrix6d damped = blocks.U[pu];
  damped.diagonal() += pose_damping_[pu];
  Matrix6d& L_inverse = pose_factor_[pu];
  if (!damped.bottomLeftCorner<3, 3>().isZero(0.0)) {
    return InverseCholeskyFactor(damped, L_inverse);
  }
  // Rotation and translation uncoupled (the closest-point form's U_i without whitened observations): the
  // 6×6 factor's off-diagonal blocks are exact zeros and its diagonal blocks are the 3×3 factors, the same
  // operations in the same order, so the two 3×3 factors give it bit for bit at a quarter of the work.
  Eigen::Matrix3d rotation;
  Eigen::Matrix3d translation;
  if (!InverseCholeskyFactor<3>(damped.topLeftCorner<3, 3>(), rotation) ||
      !InverseCholeskyFactor<3>(damped.bottomRightCorner<3, 3>(), translation)) {
    return false;
  }
  L_inverse.setZero();
  L_inverse.topLeftCorner<3, 3>() = rotation;
  L_inverse.bottomRightCorner<3, 3>() = translation;
  return true;
}

double PoseEliminationSystem::BackSubstituteChunk(const Linearization& at, int chunk, PosePlaneStep& step) {
  const NormalBlocks& blocks = *at.blocks;
  const auto cu = static_cast<std::size_t>(chunk);
  double model = 0.0;
  for (int b = structure_->batch_bounds[cu]; b < structure_->batch_bounds[cu + 1]; ++b) {
    const Batch& batch = structure_->batches[static_cast<std::size_t>(b)];
    for (int p = batch.first_pose; p < batch.end_pose; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      const Vector6d coupling = at.model->CouplingTimesStep(p, step.planes);  // Σ_o W_o δl_k(o)
      const Matrix6d& L_inverse = pose_factor_[pu];
      const Vector6d& g_i = blocks.g_p[pu];
      const Vector6d delta = -(L_inverse.transpose() * (L_inverse * (g_i + coupling)));
      step.poses[pu] = delta;
      // The cross term δᵀWδl appears twice in ½δᵀHδ.
      model += g_i.dot(delta) + 0.5 * delta.dot(blocks.U[pu] * delta) + delta.dot(coupling);
    }
  }
  return model;
}

double PoseEliminationSystem::BackSubstitute(const Linearization& at, PosePlaneStep& step) {
  const NormalBlocks& blocks = *at.blocks;
  step.poses.resize(static_cast<std::size_t>(structure_->num_free_poses));
  RunChunks(pool_, structure_->num_chunks, [this, &at, &step](int chunk, int) {
    model_partial_[static_cast<std::size_t>(chunk)] = BackSubstituteChunk(at, chunk, step);
  });
  double model = 0.0;
  for (int c = 0; c < structure_->num_chunks; ++c) {
    model += model_partial_[static_cast<std::size_t>(c)];
  }
  for (int l = 0; l < structure_->num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    const Eigen::Vector3d delta = step.planes.segment<3>(3 * l);
    model += blocks.g_l[lu].dot(delta) + 0.5 * delta.dot(blocks.V[lu] * delta);
  }
  return -model;
}

}  // namespace internal
}  // namespace planarkit
