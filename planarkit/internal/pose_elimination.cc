#include "planarkit/internal/pose_elimination.h"

#include <cmath>

namespace planarkit {
namespace internal {

namespace {

// 1 / (1 + √diag(JᵀJ)), the Jacobi scale of a block's coordinates.
template <int N>
Eigen::Matrix<double, N, 1> JacobiScale(const Eigen::Matrix<double, N, N>& JtJ, bool enabled) {
  using Vector = Eigen::Matrix<double, N, 1>;
  return enabled ? Vector((1.0 + JtJ.diagonal().array().sqrt()).inverse()) : Vector::Ones();
}

// In the unscaled variables of this solver the damping is clamp(scaled diag(JᵀJ)) / radius divided by the
// squared scale.
template <int N>
Eigen::Matrix<double, N, 1> Damping(const Eigen::Matrix<double, N, N>& JtJ, const Eigen::Matrix<double, N, 1>& scale,
                                    double radius, double min_diagonal, double max_diagonal) {
  using Vector = Eigen::Matrix<double, N, 1>;
  const Vector scale_sq = scale.array().square();
  const Vector scaled = (JtJ.diagonal().array() * scale_sq.array()).max(min_diagonal).min(max_diagonal);
  return scaled.array() / (radius * scale_sq.array());
}

}  // namespace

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

bool PoseEliminationSystem::EliminateChunks(const std::function<bool(int chunk, int thread)>& eliminate_chunk) {
  const int num_chunks = structure_->num_chunks;
  RunChunks(pool_, num_chunks, [this, &eliminate_chunk](int chunk, int thread) {
    chunk_ok_[static_cast<std::size_t>(chunk)] = eliminate_chunk(chunk, thread) ? 1 : 0;
  });
  for (int c = 0; c < num_chunks; ++c) {
    if (!chunk_ok_[static_cast<std::size_t>(c)]) {
      return false;
    }
  }
  return true;
}

void PoseEliminationSystem::ResetPoseElimination(const ProblemStructure& structure, const NormalBlocks& blocks,
                                                 const PosePlaneModel& model, ChunkPool* pool) {
  structure_ = &structure;
  blocks_ = &blocks;
  model_ = &model;
  pool_ = pool;
  const auto free_poses = static_cast<std::size_t>(structure.num_free_poses);
  const auto free_planes = static_cast<std::size_t>(structure.num_free_planes);
  pose_scale_.assign(free_poses, Vector6d::Ones());
  plane_scale_.assign(free_planes, Eigen::Vector3d::Ones());
  pose_damping_.resize(free_poses);
  plane_damping_.resize(free_planes);
  pose_factor_.resize(free_poses);
  step_.poses.resize(free_poses);
  step_.planes.resize(3 * static_cast<Eigen::Index>(structure.num_free_planes));
  model_partial_.assign(static_cast<std::size_t>(structure.num_chunks), 0.0);
  chunk_ok_.assign(static_cast<std::size_t>(structure.num_chunks), 1);
}

bool PoseEliminationSystem::FactorPose(int free_pose) {
  const auto pu = static_cast<std::size_t>(free_pose);
  Matrix6d damped = blocks_->U[pu];
  damped.diagonal() += pose_damping_[pu];
  return InverseCholeskyFactor(damped, pose_factor_[pu]);
}

void PoseEliminationSystem::ComputeJacobiScaling(bool enabled) {
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    pose_scale_[pu] = JacobiScale<6>(blocks_->U[pu], enabled);
  }
  for (int l = 0; l < structure_->num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    plane_scale_[lu] = JacobiScale<3>(blocks_->V[lu], enabled);
  }
}
void PoseEliminationSystem::ComputeDamping(double radius, double min_diagonal, double max_diagonal) {
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    pose_damping_[pu] = Damping<6>(blocks_->U[pu], pose_scale_[pu], radius, min_diagonal, max_diagonal);
  }
  for (int l = 0; l < structure_->num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    plane_damping_[lu] = Damping<3>(blocks_->V[lu], plane_scale_[lu], radius, min_diagonal, max_diagonal);
  }
}

double PoseEliminationSystem::BackSubstituteChunk(int chunk) {
  const auto cu = static_cast<std::size_t>(chunk);
  double model = 0.0;
  for (int b = structure_->batch_bounds[cu]; b < structure_->batch_bounds[cu + 1]; ++b) {
    const Batch& batch = structure_->batches[static_cast<std::size_t>(b)];
    for (int p = batch.first_pose; p < batch.end_pose; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      const Vector6d coupling = model_->CouplingTimesStep(p, step_.planes);  // Σ_o W_o δl_k(o)
      const Matrix6d& L_inverse = pose_factor_[pu];
      const Vector6d& g_i = blocks_->g_p[pu];
      const Vector6d delta = -(L_inverse.transpose() * (L_inverse * (g_i + coupling)));
      step_.poses[pu] = delta;
      // The cross term δᵀWδl appears twice in ½δᵀHδ.
      model += g_i.dot(delta) + 0.5 * delta.dot(blocks_->U[pu] * delta) + delta.dot(coupling);
    }
  }
  return model;
}
double PoseEliminationSystem::BackSubstitute() {
  RunChunks(pool_, structure_->num_chunks,
            [this](int chunk, int) { model_partial_[static_cast<std::size_t>(chunk)] = BackSubstituteChunk(chunk); });
  double model = 0.0;
  for (int c = 0; c < structure_->num_chunks; ++c) {
    model += model_partial_[static_cast<std::size_t>(c)];
  }
  for (int l = 0; l < structure_->num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    const Eigen::Vector3d delta = step_.planes.segment<3>(3 * l);
    model += blocks_->g_l[lu].dot(delta) + 0.5 * delta.dot(blocks_->V[lu] * delta);
  }
  return -model;
}

}  // namespace internal
}  // namespace planarkit
