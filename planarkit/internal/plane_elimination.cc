#include "planarkit/internal/plane_elimination.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <utility>

#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/rank_update.h"

namespace planarkit {
namespace internal {

void PlaneEliminationSystem::LayOutEntries() {
  const ProblemStructure& s = *structure_;
  PosePlaneEntries entries = CollectPosePlanes(s);
  pose_entry_begin_ = std::move(entries.begin);
  entry_plane_ = std::move(entries.plane);
  entry_pose_.resize(entry_plane_.size());
  slot_entry_.assign(static_cast<std::size_t>(s.num_slots()), -1);
  for (int p = 0; p < s.num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    const auto first = entry_plane_.begin() + pose_entry_begin_[pu];
    const auto end = entry_plane_.begin() + pose_entry_begin_[pu + 1];
    std::fill(entry_pose_.begin() + pose_entry_begin_[pu], entry_pose_.begin() + pose_entry_begin_[pu + 1], p);
    const int pose = s.pose_of_free[pu];
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int plane = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (plane >= 0) {
        slot_entry_[static_cast<std::size_t>(slot)] =
            static_cast<int>(std::lower_bound(first, end, plane) - entry_plane_.begin());
      }
    }
  }
  pose_sums_slots_ = std::move(entries.sums_slots);
  // By plane: walking the poses in order leaves each plane's entries in increasing pose order.
  const auto num_planes = static_cast<std::size_t>(s.num_free_planes);
  plane_entry_begin_.assign(num_planes + 1, 0);
  for (const int plane : entry_plane_) {
    ++plane_entry_begin_[static_cast<std::size_t>(plane) + 1];
  }
  max_plane_poses_ = 0;
  for (std::size_t k = 0; k < num_planes; ++k) {
    max_plane_poses_ = std::max(max_plane_poses_, plane_entry_begin_[k + 1]);
    plane_entry_begin_[k + 1] += plane_entry_begin_[k];
  }
  plane_entries_.resize(entry_plane_.size());
  std::vector<int> fill(plane_entry_begin_.begin(), plane_entry_begin_.end() - 1);
  for (std::size_t e = 0; e < entry_plane_.size(); ++e) {
    plane_entries_[static_cast<std::size_t>(fill[static_cast<std::size_t>(entry_plane_[e])]++)] = static_cast<int>(e);
  }
}

bool PlaneEliminationSystem::AnalyzePattern(std::unique_ptr<SparseCholesky> factorisation) {
  pattern_.Build(structure_->num_free_poses, 6, CollectPlaneObservers(*structure_));
  plane_pair_begin_.assign(1, 0);
  pair_entry_.clear();
  for (int k = 0; k < structure_->num_free_planes; ++k) {
    const int first = plane_entry_begin_[static_cast<std::size_t>(k)];
    const int end = plane_entry_begin_[static_cast<std::size_t>(k) + 1];
    for (int a = first; a < end; ++a) {
      for (int b = first; b <= a; ++b) {
        pair_entry_.push_back(
            pattern_.Entry(entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(a)])],
                           entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(b)])]));
      }
    }
    plane_pair_begin_.push_back(static_cast<int>(pair_entry_.size()));
  }
  gather_ = pattern_.BlockStorageGather();
  if (structure_->num_free_poses == 0) {
    return true;
  }
  const std::vector<double> zeros(static_cast<std::size_t>(pattern_.num_nonzeros()), 0.0);
  cholesky_ = factorisation ? std::move(factorisation) : MakeSparseCholesky(use_simd_);
  return cholesky_->Analyze(pattern_.Matrix(zeros));
}

bool PlaneEliminationSystem::Reset(const ProblemStructure& structure, const NormalBlocks& blocks,
                                   const PosePlaneModel& model, ChunkPool* pool, bool use_simd, bool sparse,
                                   std::unique_ptr<SparseCholesky> factorisation) {
  ResetBlocks(structure, blocks, model, pool);
  use_simd_ = use_simd;
  sparse_ = sparse;
  LayOutEntries();
  const auto num_chunks = static_cast<std::size_t>(structure.num_chunks);
  std::vector<double> weights(static_cast<std::size_t>(structure.num_free_planes));
  for (std::size_t k = 0; k < weights.size(); ++k) {
    const double poses = plane_entry_begin_[k + 1] - plane_entry_begin_[k];
    weights[k] = 1.0 + poses * poses;
  }
  plane_bounds_ = BalancedBounds(weights, structure.num_chunks);
  coupling_.resize(entry_plane_.size());
  plane_factor_.resize(static_cast<std::size_t>(structure.num_free_planes));
  const Eigen::Index size = 6 * static_cast<Eigen::Index>(structure.num_free_poses);
  pose_step_.resize(size);
  rhs_.assign(num_chunks, Eigen::VectorXd(size));
  model_partial_.assign(num_chunks, 0.0);
  const auto num_threads = static_cast<std::size_t>(structure.num_threads_used);
  const Eigen::Index widest = 6 * static_cast<Eigen::Index>(max_plane_poses_);
  stacked_.assign(num_threads, Eigen::MatrixXd(3, widest));
  bool analysed = true;
  if (sparse) {
    dense_.clear();
    update_.clear();
    analysed = AnalyzePattern(std::move(factorisation));
    block_values_.assign(num_chunks,
                         std::vector<double>(kSixBlockValues * static_cast<std::size_t>(pattern_.num_blocks_held())));
    values_.assign(static_cast<std::size_t>(pattern_.num_nonzeros()), 0.0);
    pack_buffer_.assign(num_threads,
                        std::vector<double>(static_cast<std::size_t>(SixBlockPairPackSize(max_plane_poses_))));
  } else {
    block_values_.clear();
    values_.clear();
    gather_.clear();
    cholesky_.reset();
    dense_.assign(num_chunks, Eigen::MatrixXd(size, size));
    update_.assign(num_threads, Eigen::MatrixXd(widest, widest));
    pack_buffer_.assign(num_threads, std::vector<double>(static_cast<std::size_t>(RankUpdatePackSize(3, widest))));
  }
  return analysed;
}

double PlaneEliminationSystem::PredictedFactorFlops() const {
  return sparse_ && cholesky_ ? cholesky_->PredictedFactorFlops() : 0.0;
}

void PlaneEliminationSystem::GatherCouplings(int chunk) {
  const ProblemStructure& s = *structure_;
  const auto [first_pose, end_pose] = s.FreePoseRange(chunk);
  for (int p = first_pose; p < end_pose; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    const int pose = s.pose_of_free[pu];
    if (pose_sums_slots_[pu] == 0) {  // one slot per entry: assigned
      for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
        const int entry = slot_entry_[static_cast<std::size_t>(slot)];
        if (entry >= 0) {
          coupling_[static_cast<std::size_t>(entry)] = model_->CouplingBlock(p, slot);
        }
      }
      continue;
    }
    for (int e = pose_entry_begin_[pu]; e < pose_entry_begin_[pu + 1]; ++e) {
      coupling_[static_cast<std::size_t>(e)].setZero();
    }
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int entry = slot_entry_[static_cast<std::size_t>(slot)];
      if (entry >= 0) {
        coupling_[static_cast<std::size_t>(entry)] += model_->CouplingBlock(p, slot);
      }
    }
  }
}

void PlaneEliminationSystem::AddPoseBlock(int plane, int a, int b, const Eigen::Ref<const Eigen::MatrixXd>& block,
                                          int chunk) {
  const auto cu = static_cast<std::size_t>(chunk);
  const int first = plane_entry_begin_[static_cast<std::size_t>(plane)];
  const int row_pose = entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(first + a)])];
  const int column_pose = entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(first + b)])];
  auto target = dense_[cu].block<6, 6>(6 * row_pose, 6 * column_pose);
  if (a == b) {
    target.triangularView<Eigen::Lower>() += block;
  } else {
    target += block;
  }
}

bool PlaneEliminationSystem::EliminatePlane(int plane, int chunk, int thread) {
  const auto ku = static_cast<std::size_t>(plane);
  const auto tu = static_cast<std::size_t>(thread);
  Eigen::Matrix3d damped = blocks_->V[ku];
  damped.diagonal() += plane_damping_[ku];
  Eigen::Matrix3d& M = plane_factor_[ku];
  if (!InverseCholeskyFactor<3>(damped, M)) {
    return false;
  }
  const Eigen::Vector3d z = M * blocks_->g_l[ku];
  const int first = plane_entry_begin_[ku];
  const int n = plane_entry_begin_[ku + 1] - first;
  auto stacked = stacked_[tu].leftCols(6 * n);
  Eigen::VectorXd& rhs = rhs_[static_cast<std::size_t>(chunk)];
  for (int a = 0; a < n; ++a) {
    const auto entry = static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(first + a)]);
    stacked.middleCols<6>(6 * a).noalias() = M * coupling_[entry].transpose();  // Y_oᵀ
    rhs.segment<6>(6 * entry_pose_[entry]).noalias() += stacked.middleCols<6>(6 * a).transpose() * z;
  }
  if (n == 0) {
    return true;  // seen by fixed poses only: nothing to couple
  }
  if (sparse_) {
    SubtractSixBlockPairProducts(stacked.data(), stacked.outerStride(), n, pair_entry_.data() + plane_pair_begin_[ku],
                                 block_values_[static_cast<std::size_t>(chunk)].data(), pack_buffer_[tu].data(),
                                 use_simd_);
    return true;
  }
  auto update = update_[tu].topLeftCorner(6 * n, 6 * n);
  update.triangularView<Eigen::Lower>().setZero();
  LowerRankUpdate(stacked, update, pack_buffer_[tu].data(), use_simd_);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b <= a; ++b) {
      AddPoseBlock(plane, a, b, update.block(6 * a, 6 * b, 6, 6), chunk);
    }
  }
  return true;
}

bool PlaneEliminationSystem::EliminatePlaneChunk(int chunk, int thread) {
  const auto cu = static_cast<std::size_t>(chunk);
  if (sparse_) {
    std::fill(block_values_[cu].begin(), block_values_[cu].end(), 0.0);
  } else {
    dense_[cu].triangularView<Eigen::Lower>().setZero();
  }
  rhs_[cu].setZero();
  for (int k = plane_bounds_[cu]; k < plane_bounds_[cu + 1]; ++k) {
    if (!EliminatePlane(k, chunk, thread)) {
      return false;
    }
  }
  return true;
}

bool PlaneEliminationSystem::Eliminate() {
  const int num_chunks = structure_->num_chunks;
  RunChunks(pool_, num_chunks, [this](int chunk, int) { GatherCouplings(chunk); });
  if (!RunCheckedChunks(num_chunks, [this](int chunk, int thread) { return EliminatePlaneChunk(chunk, thread); })) {
    return false;
  }
  for (int c = 1; c < num_chunks; ++c) {
    const auto cu = static_cast<std::size_t>(c);
    if (sparse_) {
      for (std::size_t v = 0; v < block_values_[0].size(); ++v) {
        block_values_[0][v] += block_values_[cu][v];
      }
    } else {
      dense_[0].triangularView<Eigen::Lower>() += dense_[cu];
    }
    rhs_[0] += rhs_[cu];
  }
  if (sparse_) {
    GatherValues();
  }
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    if (!sparse_) {
      Matrix6d damped = blocks_->U[pu];
      damped.diagonal() += pose_damping_[pu];
      dense_[0].block<6, 6>(6 * p, 6 * p).triangularView<Eigen::Lower>() += damped;
    }
    rhs_[0].segment<6>(6 * p) -= blocks_->g_p[pu];
  }
  return true;
}

void PlaneEliminationSystem::GatherValues() {
  std::vector<double>& sum = block_values_[0];
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    Matrix6d damped = blocks_->U[pu];
    damped.diagonal() += pose_damping_[pu];
    Eigen::Map<Matrix6d> block(sum.data() + kSixBlockValues * static_cast<std::ptrdiff_t>(pattern_.Entry(p, p)));
    block.triangularView<Eigen::Lower>() += damped;
  }
  for (std::size_t v = 0; v < values_.size(); ++v) {
    values_[v] = sum[static_cast<std::size_t>(gather_[v])];
  }
}

bool PlaneEliminationSystem::SolveReduced() {
  if (structure_->num_free_poses == 0) {
    return true;
  }
  if (sparse_) {
    if (!cholesky_->Factorize(pattern_.Matrix(values_))) {
      return false;
    }
    cholesky_->Solve(rhs_[0], pose_step_);
  } else {
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(dense_[0]);
    if (llt.info() != Eigen::Success) {
      return false;
    }
    pose_step_ = rhs_[0];
    llt.solveInPlace(pose_step_);
  }
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    step_.poses[static_cast<std::size_t>(p)] = pose_step_.segment<6>(6 * p);
  }
  return pose_step_.allFinite();
}

double PlaneEliminationSystem::BackSubstituteChunk(int chunk) {
  const auto cu = static_cast<std::size_t>(chunk);
  double model = 0.0;
  for (int k = plane_bounds_[cu]; k < plane_bounds_[cu + 1]; ++k) {
    const auto ku = static_cast<std::size_t>(k);
    const Eigen::Vector3d& g_k = blocks_->g_l[ku];
    Eigen::Vector3d t = g_k;  // g_k + Σ_o W_oᵀ δp_i(o)
    for (int a = plane_entry_begin_[ku]; a < plane_entry_begin_[ku + 1]; ++a) {
      const auto entry = static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(a)]);
      t.noalias() += coupling_[entry].transpose() * step_.poses[static_cast<std::size_t>(entry_pose_[entry])];
    }
    const Eigen::Matrix3d& M = plane_factor_[ku];
    const Eigen::Vector3d delta = -(M.transpose() * (M * t));
    step_.planes.segment<3>(3 * k) = delta;
    // gᵀδl + ½δlᵀVδl and the cross term δpᵀWδl, which appears twice in ½δᵀHδ: (t − g_k)ᵀδl.
    model += g_k.dot(delta) + 0.5 * delta.dot(blocks_->V[ku] * delta) + (t - g_k).dot(delta);
  }
  return model;
}

double PlaneEliminationSystem::BackSubstitute() {
  RunChunks(pool_, structure_->num_chunks,
            [this](int chunk, int) { model_partial_[static_cast<std::size_t>(chunk)] = BackSubstituteChunk(chunk); });
  double model = 0.0;
  for (int c = 0; c < structure_->num_chunks; ++c) {
    model += model_partial_[static_cast<std::size_t>(c)];
  }
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    const Vector6d& delta = step_.poses[pu];
    model += blocks_->g_p[pu].dot(delta) + 0.5 * delta.dot(blocks_->U[pu] * delta);
  }
  return -model;
}

}  // namespace internal
}  // namespace planarkit
