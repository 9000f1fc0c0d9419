/*
 * Turns one linearization into a linear system over the free planes alone and solves it. Reset
 * fixes what depends only on which pose sees which plane; after it, a step is Eliminate and then
 * SolveReduced, which reads the values_ and rhs_ that Eliminate left behind. Eliminate makes two
 * passes on the pool: the first goes by poses, each chunk summing into buffers of its own, and the
 * second goes by plane columns, folding those buffers into values_ and rhs_. pair_entry_ leads the
 * first pass into block storage, and gather_ leads the second out of it.
 */
#include "planarkit/internal/sparse_schur_system.h"

#include <algorithm>
#include <utility>

#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/rank_update.h"

namespace planarkit {
namespace internal {

bool SparseSchurSystem::Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd,
                              std::unique_ptr<SparseCholesky> factorisation) {
  ResetPoseElimination(structure, pool);
  use_simd_ = use_simd;
  BuildPattern();
  values_.assign(static_cast<std::size_t>(pattern_.num_nonzeros()), 0.0);
  cholesky_ = factorisation ? std::move(factorisation) : MakeSparseCholesky(use_simd_, pool_);
  // The analysis, the longest part of the set-up, alongside the rest of it (which shares nothing with the
  // analysis but the pattern, read by both) when there are threads.
  bool analysed = true;
  RunChunks(pool_, 2, [this, &analysed](int chunk, int) {
    if (chunk == 0) {
      // With no free planes the factorisation is never analysed, so SolveReduced and the two
      // predictions test for that case before they call it.
      analysed = structure_->num_free_planes == 0 || cholesky_->Analyze(pattern_.Matrix(values_));
    } else {
      // Must precede SizeBuffers, which sizes the pack buffers by the max_pose_planes_ found here.
      LayOutPairs();
      gather_ = pattern_.BlockStorageGather(kPaddedBlockRows);
      SizeBuffers();
    }
  });
  return analysed;
}

void SparseSchurSystem::SizeBuffers() {
  const auto num_chunks = static_cast<std::size_t>(structure_->num_chunks);
  const Eigen::Index reduced_size = 3 * static_cast<Eigen::Index>(structure_->num_free_planes);
  rhs_.resize(reduced_size);
  block_values_size_ = kPaddedBlockValues * static_cast<std::size_t>(pattern_.num_blocks_held());
  block_values_.resize(num_chunks);
  for (UninitialisedBlockValues& values : block_values_) {
    values = AllocateUninitialisedBlockValues(block_values_size_);
  }
  // The plane columns split into runs of about equal block entries, one per chunk.
  const int num_planes = structure_->num_free_planes;
  plane_column_begin_.assign(1, 0);
  for (int l = 0; l < num_planes; ++l) {
    const auto c = static_cast<std::int64_t>(plane_column_begin_.size());
    // Column l opens run c once the entries before it reach c/num_chunks of the total, compared by
    // 64-bit products to avoid division and int overflow. With 2 chunks, 6 blocks and columns
    // starting at entries 0, 3 and 5, plane 1 opens run 1 since 3 · 2 ≥ 1 · 6, and the bounds
    // become 0, 1, 3: three entries each.
    if (static_cast<std::int64_t>(pattern_.first_entry(l)) * static_cast<std::int64_t>(num_chunks) >=
        c * pattern_.num_blocks_held()) {
      plane_column_begin_.push_back(l);
    }
  }
  // Chunks left without a column get num_planes as both bounds, an empty run that GatherChunk
  // skips.
  plane_column_begin_.resize(num_chunks + 1, num_planes);
  rhs_partial_.resize(num_chunks);
  // Starts at 1 because chunk 0 sums straight into rhs_.
  for (std::size_t c = 1; c < num_chunks; ++c) {
    rhs_partial_[c].resize(reduced_size);
  }
  const auto num_threads = static_cast<std::size_t>(structure_->num_threads_used);
  couplings_.resize(num_threads);
  pack_buffer_.resize(num_threads);
  for (std::size_t t = 0; t < num_threads; ++t) {
    couplings_[t].resize(6, std::max(structure_->max_batch_cols, 3));
    pack_buffer_[t].resize(static_cast<std::size_t>(BlockPairPackSize(max_pose_planes_)));
  }
}

void SparseSchurSystem::BuildPattern() {
  PosePlaneEntries entries = CollectPosePlanes(*structure_);
  BlockGroups sightings;  // per free pose, its free planes
  // Copied rather than moved, since the same arrays become the pose_entry_ members below.
  sightings.begin = entries.begin;
  sightings.members = entries.plane;
  pattern_.Build(structure_->num_free_planes, 3, sightings, pool_);
  pose_entry_begin_ = std::move(entries.begin);
  pose_entry_plane_ = std::move(entries.plane);
  pose_entry_local_ = std::move(entries.local);
  pose_sums_slots_ = std::move(entries.sums_slots);
}

// Here a chunk is a run of plane columns, not of poses. The runs are disjoint, so threads write
// separate parts of values_ and rhs_ while all read the same per-chunk sums.
void SparseSchurSystem::GatherChunk(const Linearization& at, int chunk) {
  const auto cu = static_cast<std::size_t>(chunk);
  const int first_plane = plane_column_begin_[cu];
  const int end_plane = plane_column_begin_[cu + 1];
  if (first_plane == end_plane) {
    return;
  }
  const int* column_begin = pattern_.Matrix(values_).column_begin;
  const double* first = block_values_[0].get();
  for (int v = column_begin[3 * first_plane]; v < column_begin[3 * end_plane]; ++v) {
    const auto place = static_cast<std::size_t>(gather_[static_cast<std::size_t>(v)]);
    double sum = first[place];
    for (std::size_t c = 1; c < block_values_.size(); ++c) {
      sum += block_values_[c][place];
    }
    // Assigns, which discards the previous step's value; the planes' own blocks and damping must
    // therefore be added after this loop.
    values_[static_cast<std::size_t>(v)] = sum;
  }
  const Eigen::Index first_row = 3 * static_cast<Eigen::Index>(first_plane);
  const Eigen::Index rows = 3 * static_cast<Eigen::Index>(end_plane - first_plane);
  for (std::size_t c = 1; c < rhs_partial_.size(); ++c) {
    rhs_.segment(first_row, rows) += rhs_partial_[c].segment(first_row, rows);
  }
  for (int l = first_plane; l < end_plane; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    // A column's first entry is its diagonal block.
    pattern_.AddBlock(pattern_.first_entry(l), l, at.blocks->V[lu], true, values_);
    pattern_.AddDiagonal(l, plane_damping_[lu], values_);
    rhs_.segment<3>(3 * l) -= at.blocks->g_l[lu];
  }
}

void SparseSchurSystem::LayOutPairs() {
  const int num_poses = structure_->num_free_poses;
  pose_pair_begin_.assign(1, 0);
  max_pose_planes_ = 0;
  for (int p = 0; p < num_poses; ++p) {
    const int n = pose_entry_begin_[static_cast<std::size_t>(p) + 1] - pose_entry_begin_[static_cast<std::size_t>(p)];
    max_pose_planes_ = std::max(max_pose_planes_, n);
    // A pose with 3 planes takes 3 · 4 / 2 = 6 pairs, one for each block of a lower triangle,
    // diagonal included.
    pose_pair_begin_.push_back(pose_pair_begin_.back() + n * (n + 1) / 2);
  }
  // Block column by block column: where each of its rows is held, then every pose that sees its plane
  // finds its pairs (j ≥ i, i the column plane) there; pair (j, i) of a pose is its j(j + 1)/2 + i-th.
  const auto num_planes = static_cast<std::size_t>(structure_->num_free_planes);
  std::vector<int> sightings_begin(num_planes + 1, 0);  // free plane → the pose entries that see it
  for (const int plane : pose_entry_plane_) {
    ++sightings_begin[static_cast<std::size_t>(plane) + 1];
  }
  for (std::size_t l = 0; l < num_planes; ++l) {
    sightings_begin[l + 1] += sightings_begin[l];
  }
  std::vector<int> sighting_pose(pose_entry_plane_.size());
  std::vector<int> sighting_index(pose_entry_plane_.size());
  // The next free place of each plane, advanced as poses are filed, while sightings_begin keeps
  // the starts for the loop below.
  std::vector<int> fill(sightings_begin.begin(), sightings_begin.end() - 1);
  for (int p = 0; p < num_poses; ++p) {
    const int first = pose_entry_begin_[static_cast<std::size_t>(p)];
    for (int e = first; e < pose_entry_begin_[static_cast<std::size_t>(p) + 1]; ++e) {
      const auto at =
          static_cast<std::size_t>(fill[static_cast<std::size_t>(pose_entry_plane_[static_cast<std::size_t>(e)])]++);
      sighting_pose[at] = p;
      sighting_index[at] = e - first;
    }
  }
  pair_entry_.assign(static_cast<std::size_t>(pose_pair_begin_.back()), 0);
  // Not reset between columns: each row looked up shares a pose with the column's plane, so the
  // pattern holds that block and the column's own loop has just overwritten its entry.
  std::vector<int> entry_of_row(num_planes, -1);
  for (std::size_t l = 0; l < num_planes; ++l) {
    const int column = static_cast<int>(l);
    for (int entry = pattern_.first_entry(column); entry < pattern_.end_entry(column); ++entry) {
      entry_of_row[static_cast<std::size_t>(pattern_.block_row(entry))] = entry;
    }
    for (int h = sightings_begin[l]; h < sightings_begin[l + 1]; ++h) {
      const auto p = static_cast<std::size_t>(sighting_pose[static_cast<std::size_t>(h)]);
      const int i = sighting_index[static_cast<std::size_t>(h)];
      const int first = pose_entry_begin_[p];
      const int n = pose_entry_begin_[p + 1] - first;
      for (int j = i; j < n; ++j) {
        const auto row = static_cast<std::size_t>(pose_entry_plane_[static_cast<std::size_t>(first + j)]);
        // Pair (2, 1) lands at 2 · 3 / 2 + 1 = 4 from the pose's first pair. Planes increase
        // within a pose, so j ≥ i keeps the row at or below the diagonal.
        pair_entry_[static_cast<std::size_t>(pose_pair_begin_[p] + j * (j + 1) / 2 + i)] = entry_of_row[row];
      }
    }
  }
}

double SparseSchurSystem::PredictedFactorNonzeros() const {
  return structure_->num_free_planes == 0 ? 0.0 : cholesky_->PredictedFactorNonzeros();
}

double SparseSchurSystem::PredictedFactorFlops() const {
  return structure_->num_free_planes == 0 ? 0.0 : cholesky_->PredictedFactorFlops();
}

bool SparseSchurSystem::EliminatePose(const Linearization& at, int free_pose, int thread, double* values,
                                      Eigen::VectorXd& rhs) {
  const auto pu = static_cast<std::size_t>(free_pose);
  const auto tu = static_cast<std::size_t>(thread);
  if (!FactorPose(*at.blocks, free_pose)) {
    return false;
  }
  // With B = L⁻¹W and b = L⁻¹g_p, the products BᵀB and Bᵀb equal WᵀU⁻¹W and WᵀU⁻¹g_p for the
  // damped U, so U is never inverted explicitly.
  const Matrix6d& L_inverse = pose_factor_[pu];
  const Vector6d b = L_inverse * at.blocks->g_p[pu];
  Eigen::MatrixXd& B = couplings_[tu];
  const int first = pose_entry_begin_[pu];
  const int n = pose_entry_begin_[pu + 1] - first;
  // A pose that sees a plane more than once sums its slots' couplings in that plane's columns.
  const bool sums_slots = pose_sums_slots_[pu] != 0;
  if (sums_slots) {
    for (int e = first; e < first + n; ++e) {
      B.middleCols<3>(3 * pose_entry_local_[static_cast<std::size_t>(e)]).setZero();
    }
  }
  // Assigning overwrites whatever the thread's last pose left in B; when slots are summed the call
  // adds instead, hence the clearing above.
  at.model->LeftMultipliedCouplings(free_pose, L_inverse, B, !sums_slots);
  const int* local = pose_entry_local_.data() + first;
  for (int j = 0; j < n; ++j) {
    // B is indexed by the plane's column in the pose's batch, rhs by its number among all free
    // planes.
    rhs.segment<3>(3 * pose_entry_plane_[static_cast<std::size_t>(first + j)]).noalias() +=
        B.middleCols<3>(3 * local[j]).transpose() * b;
  }
  SubtractBlockPairProducts(B.data(), B.outerStride(), local, n, pair_entry_.data() + pose_pair_begin_[pu],
                            values, pack_buffer_[tu].data(), BestSimdPath(use_simd_));
  return true;
}

bool SparseSchurSystem::EliminateChunk(const Linearization& at, int chunk, int thread) {
  const auto cu = static_cast<std::size_t>(chunk);
  double* values = block_values_[cu].get();
  Eigen::VectorXd& rhs = chunk == 0 ? rhs_ : rhs_partial_[cu];
  // Needed at every step: the storage is allocated uninitialised, and the poses only add to it.
  std::fill(values, values + block_values_size_, 0.0);
  rhs.setZero();
  const auto [first_pose, end_pose] = structure_->FreePoseRange(chunk);
  for (int p = first_pose; p < end_pose; ++p) {
    if (!EliminatePose(at, p, thread, values, rhs)) {
      return false;
    }
  }
  return true;
}

bool SparseSchurSystem::Eliminate(const Linearization& at) {
  if (!EliminateChunks([this, &at](int chunk, int thread) { return EliminateChunk(at, chunk, thread); })) {
    return false;
  }
  // Starts only after every pose chunk has succeeded, because each run of columns reads the sums
  // of all chunks. After a failure values_ is left as it was, but rhs_ may already be partly
  // overwritten.
  RunChunks(pool_, structure_->num_chunks, [this, &at](int chunk, int) { GatherChunk(at, chunk); });
  return true;
}

bool SparseSchurSystem::SolveReduced(PosePlaneStep& step) {
  if (structure_->num_free_planes == 0) {
    step.planes.resize(0);
    return true;
  }
  if (!cholesky_->Factorize(pattern_.Matrix(values_))) {
    return false;
  }
  cholesky_->Solve(rhs_, step.planes);
  // A factorisation can succeed and still yield infinities or NaNs, which are reported as a failed
  // solve; step.planes has been written by then.
  return step.planes.allFinite();
}

}  // namespace internal
}  // namespace planarkit
