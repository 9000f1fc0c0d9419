/*
 * Solves a damped Gauss–Newton step by eliminating the free planes, solving for the poses, then
 * recovering the planes. The reset lays out the pose–plane entries and sizes the buffers; after
 * that a step runs Eliminate, SolveReduced and BackSubstitute in that order, because each reads
 * what the one before left behind. The inverse plane factors and gathered couplings made by
 * Eliminate are reused by BackSubstitute, so both need the same linearization and damping. Storing
 * and factoring the reduced matrix is left to the derived class's hooks.
 */
#include "planarkit/internal/plane_elimination.h"

#include <algorithm>
#include <utility>

#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/pose_plane_model.h"

namespace planarkit {
namespace internal {

void PlaneEliminationSystem::LayOutEntries() {
  const ProblemStructure& s = *structure_;
  PosePlaneEntries entries = CollectPosePlanes(s);
  pose_entry_begin_ = std::move(entries.begin);
  entry_plane_ = std::move(entries.plane);
  entry_pose_.resize(entry_plane_.size());
  // Slots of fixed poses are not visited by the loop below and keep this −1, as do slots of fixed
  // planes.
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
        // The binary search relies on a pose's entries being sorted by free plane. If entries 10
        // to 12 hold planes 2, 5 and 9, a slot seeing plane 5 gets 11, and a second slot on that
        // plane gets 11 too, which is why couplings may have to be summed.
        slot_entry_[static_cast<std::size_t>(slot)] =
            static_cast<int>(std::lower_bound(first, end, plane) - entry_plane_.begin());
      }
    }
  }
  pose_sums_slots_ = std::move(entries.sums_slots);
  // By plane: walking the poses in order leaves each plane's entries in increasing pose order.
  const auto num_planes = static_cast<std::size_t>(s.num_free_planes);
  // Counts are stored one place ahead so that the running sum turns them into start offsets:
  // counts 2, 0, 3 become 0, 2, 2, 5, and the plane without entries gets an empty range.
  plane_entry_begin_.assign(num_planes + 1, 0);
  for (const int plane : entry_plane_) {
    ++plane_entry_begin_[static_cast<std::size_t>(plane) + 1];
  }
  max_plane_poses_ = 0;
  for (std::size_t k = 0; k < num_planes; ++k) {
    // The maximum must be taken before the next line, while this element is still a plain count
    // and not yet an offset.
    max_plane_poses_ = std::max(max_plane_poses_, plane_entry_begin_[k + 1]);
    plane_entry_begin_[k + 1] += plane_entry_begin_[k];
  }
  plane_entries_.resize(entry_plane_.size());
  // A moving write position per plane, copied so that the offsets themselves stay intact.
  std::vector<int> fill(plane_entry_begin_.begin(), plane_entry_begin_.end() - 1);
  for (std::size_t e = 0; e < entry_plane_.size(); ++e) {
    plane_entries_[static_cast<std::size_t>(fill[static_cast<std::size_t>(entry_plane_[e])]++)] = static_cast<int>(e);
  }
}

void PlaneEliminationSystem::ResetPlaneElimination(const ProblemStructure& structure, ChunkPool* pool,
                                                   bool use_simd) {
  ResetBlocks(structure, pool);
  use_simd_ = use_simd;
  LayOutEntries();
  const auto num_chunks = static_cast<std::size_t>(structure.num_chunks);
  std::vector<double> weights(static_cast<std::size_t>(structure.num_free_planes));
  for (std::size_t k = 0; k < weights.size(); ++k) {
    const double poses = plane_entry_begin_[k + 1] - plane_entry_begin_[k];
    // Work on a plane grows with the pairs of poses seeing it, so ten poses weigh 101. The 1
    // accounts for the factorisation, which a plane without free poses needs as well.
    weights[k] = 1.0 + poses * poses;
  }
  plane_bounds_ = BalancedBounds(weights, structure.num_chunks);
  coupling_.resize(entry_plane_.size());
  plane_factor_.resize(static_cast<std::size_t>(structure.num_free_planes));
  const Eigen::Index size = 6 * static_cast<Eigen::Index>(structure.num_free_poses);
  pose_step_.resize(size);
  // Sized but not initialised here; EliminatePlaneChunk zeroes its own vector before summing.
  rhs_.assign(num_chunks, Eigen::VectorXd(size));
  model_partial_.assign(num_chunks, 0.0);
  const auto num_threads = static_cast<std::size_t>(structure.num_threads_used);
  // Sized for the plane with the most poses, so a thread can reuse one buffer for whichever plane
  // it handles.
  stacked_.assign(num_threads, Eigen::MatrixXd(3, 6 * static_cast<Eigen::Index>(max_plane_poses_)));
}

void PlaneEliminationSystem::GatherCouplings(const PosePlaneModel& model, int chunk) {
  const ProblemStructure& s = *structure_;
  const auto [first_pose, end_pose] = s.FreePoseRange(chunk);
  for (int p = first_pose; p < end_pose; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    const int pose = s.pose_of_free[pu];
    // With one slot per entry, plain assignment overwrites the previous linearization's values, so
    // no clearing is needed.
    if (pose_sums_slots_[pu] == 0) {  // one slot per entry: assigned
      for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
        const int entry = slot_entry_[static_cast<std::size_t>(slot)];
        if (entry >= 0) {
          coupling_[static_cast<std::size_t>(entry)] = model.CouplingBlock(p, slot);
        }
      }
      continue;
    }
    // Several slots may add into one entry here, so values left from the previous linearization
    // must be cleared first.
    for (int e = pose_entry_begin_[pu]; e < pose_entry_begin_[pu + 1]; ++e) {
      coupling_[static_cast<std::size_t>(e)].setZero();
    }
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int entry = slot_entry_[static_cast<std::size_t>(slot)];
      if (entry >= 0) {
        coupling_[static_cast<std::size_t>(entry)] += model.CouplingBlock(p, slot);
      }
    }
  }
}

bool PlaneEliminationSystem::EliminatePlane(const NormalBlocks& blocks, int plane, int chunk, int thread) {
  const auto ku = static_cast<std::size_t>(plane);
  const auto tu = static_cast<std::size_t>(thread);
  // Damping goes into a copy: BackSubstitute needs the undamped V for its model value.
  Eigen::Matrix3d damped = blocks.V[ku];
  damped.diagonal() += plane_damping_[ku];
  Eigen::Matrix3d& M = plane_factor_[ku];
  // The factor is written into the member, where BackSubstitute finds it again.
  if (!InverseCholeskyFactor<3>(damped, M)) {
    return false;
  }
  const Eigen::Vector3d z = M * blocks.g_l[ku];
  const int first = plane_entry_begin_[ku];
  const int n = plane_entry_begin_[ku + 1] - first;
  // Only the first 6n columns belong to this plane; columns beyond them may hold a previous
  // plane's values.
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
  SubtractPlaneProducts(plane, n, chunk, thread);
  return true;
}

bool PlaneEliminationSystem::EliminatePlaneChunk(const NormalBlocks& blocks, int chunk, int thread) {
  const auto cu = static_cast<std::size_t>(chunk);
  // Clearing comes before the loop so that a chunk without planes still contributes zeros to the
  // sums over chunks.
  ClearChunk(chunk);
  rhs_[cu].setZero();
  for (int k = plane_bounds_[cu]; k < plane_bounds_[cu + 1]; ++k) {
    if (!EliminatePlane(blocks, k, chunk, thread)) {
      return false;
    }
  }
  return true;
}

bool PlaneEliminationSystem::Eliminate(const Linearization& at) {
  const NormalBlocks& blocks = *at.blocks;
  const int num_chunks = structure_->num_chunks;
  // Gathering is split by poses but elimination by planes, and a plane's entries can come from
  // several pose chunks. The gathering therefore runs as a separate pass ahead of the elimination.
  RunChunks(pool_, num_chunks, [this, &at](int chunk, int) { GatherCouplings(*at.model, chunk); });
  if (!RunCheckedChunks(num_chunks, [this, &blocks](int chunk, int thread) {
        return EliminatePlaneChunk(blocks, chunk, thread);
      })) {
    return false;
  }
  for (int c = 1; c < num_chunks; ++c) {
    rhs_[0] += rhs_[static_cast<std::size_t>(c)];
  }
  SumChunksAndAddPoses(blocks);
  // The pose gradient is subtracted once, after the chunks are summed; inside the chunks it would
  // be counted once per chunk.
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    rhs_[0].segment<6>(6 * p) -= blocks.g_p[static_cast<std::size_t>(p)];
  }
  return true;
}

Matrix6d PlaneEliminationSystem::DampedPoseBlock(const NormalBlocks& blocks, int free_pose) const {
  const auto pu = static_cast<std::size_t>(free_pose);
  Matrix6d damped = blocks.U[pu];
  damped.diagonal() += pose_damping_[pu];
  return damped;
}

bool PlaneEliminationSystem::SolveReduced(PosePlaneStep& step) {
  step.poses.resize(static_cast<std::size_t>(structure_->num_free_poses));
  // With every pose fixed there is nothing to factor, and the planes are still solved in
  // BackSubstitute from their own gradients.
  if (structure_->num_free_poses == 0) {
    return true;
  }
  if (!FactorAndSolve()) {
    return false;
  }
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    step.poses[static_cast<std::size_t>(p)] = pose_step_.segment<6>(6 * p);
  }
  // A factorisation can succeed and still yield infinities or NaNs, so such a step is reported as
  // a failure.
  return pose_step_.allFinite();
}

double PlaneEliminationSystem::BackSubstituteChunk(const NormalBlocks& blocks, int chunk, PosePlaneStep& step) {
  const auto cu = static_cast<std::size_t>(chunk);
  double model = 0.0;
  for (int k = plane_bounds_[cu]; k < plane_bounds_[cu + 1]; ++k) {
    const auto ku = static_cast<std::size_t>(k);
    const Eigen::Vector3d& g_k = blocks.g_l[ku];
    Eigen::Vector3d t = g_k;  // g_k + Σ_o W_oᵀ δp_i(o)
    for (int a = plane_entry_begin_[ku]; a < plane_entry_begin_[ku + 1]; ++a) {
      const auto entry = static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(a)]);
      t.noalias() += coupling_[entry].transpose() * step.poses[static_cast<std::size_t>(entry_pose_[entry])];
    }
    // M is L⁻¹, so MᵀM applies the inverse of the damped plane block without another
    // factorisation.
    const Eigen::Matrix3d& M = plane_factor_[ku];
    const Eigen::Vector3d delta = -(M.transpose() * (M * t));
    step.planes.segment<3>(3 * k) = delta;
    // gᵀδl + ½δlᵀVδl and the cross term δpᵀWδl, which appears twice in ½δᵀHδ: (t − g_k)ᵀδl.
    model += g_k.dot(delta) + 0.5 * delta.dot(blocks.V[ku] * delta) + (t - g_k).dot(delta);
  }
  return model;
}

double PlaneEliminationSystem::BackSubstitute(const Linearization& at, PosePlaneStep& step) {
  const NormalBlocks& blocks = *at.blocks;
  // Resized before the chunks start, since they write their disjoint three-element segments into
  // it concurrently.
  step.planes.resize(3 * static_cast<Eigen::Index>(structure_->num_free_planes));
  RunChunks(pool_, structure_->num_chunks, [this, &blocks, &step](int chunk, int) {
    model_partial_[static_cast<std::size_t>(chunk)] = BackSubstituteChunk(blocks, chunk, step);
  });
  double model = 0.0;
  for (int c = 0; c < structure_->num_chunks; ++c) {
    model += model_partial_[static_cast<std::size_t>(c)];
  }
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    const Vector6d& delta = step.poses[pu];
    model += blocks.g_p[pu].dot(delta) + 0.5 * delta.dot(blocks.U[pu] * delta);
  }
  // The sum is the model's change in cost, negative for a decrease, so the sign is flipped to
  // return the predicted reduction. In one dimension with g = −4, H = 2 and δ = 2, the change is
  // −8 + 4 = −4 and 4 is returned. U and V enter undamped, so the damping term is not part of this
  // prediction.
  return -model;
}

}  // namespace internal
}  // namespace planarkit
