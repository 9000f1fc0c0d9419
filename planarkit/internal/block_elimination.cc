/*
 * Computes the scaling and damping of the pose and plane blocks and runs checked work in chunks
 * for the systems built on this class. ResetBlocks must come first, as it stores the structure and
 * pool and sizes the buffers. ComputeJacobiScaling then derives scales from the diagonals of U and
 * V, and ComputeDamping reads those scales, so it has to follow whenever they change.
 */
#include "planarkit/internal/block_elimination.h"

namespace planarkit {
namespace internal {

namespace {

// 1 / (1 + √diag(JᵀJ)), the Jacobi scale of a block's coordinates.
template <int N>
Eigen::Matrix<double, N, 1> JacobiScale(const Eigen::Matrix<double, N, N>& JtJ, bool enabled) {
  using Vector = Eigen::Matrix<double, N, 1>;
  // The added 1 keeps the scale finite for a zero diagonal; an entry of 9 gives 1 / (1 + 3) =
  // 0.25.
  return enabled ? Vector((1.0 + JtJ.diagonal().array().sqrt()).inverse()) : Vector::Ones();
}

// In the unscaled variables of this solver the damping is clamp(scaled diag(JᵀJ)) / radius divided by the
// squared scale.
template <int N>
Eigen::Matrix<double, N, 1> Damping(const Eigen::Matrix<double, N, N>& JtJ, const Eigen::Matrix<double, N, 1>& scale,
                                    double radius, double min_diagonal, double max_diagonal) {
  using Vector = Eigen::Matrix<double, N, 1>;
  const Vector scale_sq = scale.array().square();
  // For a diagonal of 9 and scale 0.25, scaled is 0.5625; if the limits leave it alone, radius 10
  // gives 0.5625 / (10·0.0625) = 0.9, or 9 / 10. The lower limit keeps a zero diagonal damped.
  const Vector scaled = (JtJ.diagonal().array() * scale_sq.array()).max(min_diagonal).min(max_diagonal);
  return scaled.array() / (radius * scale_sq.array());
}

}  // namespace

void BlockEliminationSystem::ResetBlocks(const ProblemStructure& structure, ChunkPool* pool) {
  structure_ = &structure;
  pool_ = pool;
  const auto free_poses = static_cast<std::size_t>(structure.num_free_poses);
  const auto free_planes = static_cast<std::size_t>(structure.num_free_planes);
  // Unit scales mean no scaling until ComputeJacobiScaling runs; the damping buffers are only
  // sized here.
  pose_scale_.assign(free_poses, Vector6d::Ones());
  plane_scale_.assign(free_planes, Eigen::Vector3d::Ones());
  pose_damping_.resize(free_poses);
  plane_damping_.resize(free_planes);
}

bool BlockEliminationSystem::RunCheckedChunks(int num_chunks, const std::function<bool(int chunk, int thread)>& work) {
  // One char per chunk lets threads write their flags without sharing an element, which the packed
  // bits of vector<bool> would not. A failure is only recorded, and the flags are read after
  // RunChunks returns.
  chunk_ok_.assign(static_cast<std::size_t>(num_chunks), 1);
  RunChunks(pool_, num_chunks, [this, &work](int chunk, int thread) {
    chunk_ok_[static_cast<std::size_t>(chunk)] = work(chunk, thread) ? 1 : 0;
  });
  for (int c = 0; c < num_chunks; ++c) {
    if (!chunk_ok_[static_cast<std::size_t>(c)]) {
      return false;
    }
  }
  return true;
}

void BlockEliminationSystem::ComputeJacobiScaling(const Linearization& at, bool enabled) {
  const NormalBlocks& blocks = *at.blocks;
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    pose_scale_[pu] = JacobiScale<6>(blocks.U[pu], enabled);
  }
  for (int l = 0; l < structure_->num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    plane_scale_[lu] = JacobiScale<3>(blocks.V[lu], enabled);
  }
}

void BlockEliminationSystem::ComputeDamping(const Linearization& at, double radius, double min_diagonal,
                                            double max_diagonal) {
  const NormalBlocks& blocks = *at.blocks;
  const auto damp_poses = [&](int first, int end) {
    for (int p = first; p < end; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      pose_damping_[pu] = Damping<6>(blocks.U[pu], pose_scale_[pu], radius, min_diagonal, max_diagonal);
    }
  };
  // On threads, each chunk's poses where their blocks were linearized: one thread reading every pose's block
  // would fetch them from the other cores' caches.
  if (pool_ != nullptr) {
    // The chunks' ranges must cover each free pose exactly once: a gap would leave old damping in
    // place, an overlap would have two threads write the same entry.
    RunChunks(pool_, structure_->num_chunks, [this, &damp_poses](int chunk, int) {
      const auto [first, end] = structure_->FreePoseRange(chunk);
      damp_poses(first, end);
    });
  } else {
    damp_poses(0, structure_->num_free_poses);
  }
  // Plane blocks are damped on the calling thread, with or without a pool.
  for (int l = 0; l < structure_->num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    plane_damping_[lu] = Damping<3>(blocks.V[lu], plane_scale_[lu], radius, min_diagonal, max_diagonal);
  }
}

}  // namespace internal
}  // namespace planarkit
