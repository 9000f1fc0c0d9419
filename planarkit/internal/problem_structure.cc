#include "planarkit/internal/problem_structure.h"

#include <algorithm>

namespace planarkit {
namespace internal {

namespace {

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

// Numbers the items that are not fixed, in order: free_of maps every entry to its free index (−1 when
// fixed), of_free the free indices back.
template <typename Items>
void NumberFree(const Items& items, std::vector<int>& free_of, std::vector<int>& of_free) {
  free_of.assign(items.size(), -1);
  of_free.clear();
  of_free.reserve(static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [](const auto& item) { return !item.fixed; })));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].fixed) {
      free_of[i] = static_cast<int>(of_free.size());
      of_free.push_back(static_cast<int>(i));
    }
  }
}

// Observation slots, ordered by pose (a stable counting sort keeps each pose's observations in the
// problem's order).
void OrderSlotsByPose(const PosePlaneProblem& problem, ProblemStructure& s) {
  const std::size_t num_slots = problem.observations.size();
  s.slot_begin.assign(static_cast<std::size_t>(s.num_poses) + 1, 0);
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    ++s.slot_begin[static_cast<std::size_t>(observation.pose) + 1];
  }
  for (int i = 0; i < s.num_poses; ++i) {
    s.slot_begin[static_cast<std::size_t>(i) + 1] += s.slot_begin[static_cast<std::size_t>(i)];
  }
  std::vector<int> next(s.slot_begin.begin(), s.slot_begin.end() - 1);
  s.slot_plane.assign(num_slots, -1);
  s.slot_whitening.assign(num_slots, -1);
  s.slot_measurement.resize(num_slots);
  s.sqrt_informations.clear();
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    const std::size_t slot = static_cast<std::size_t>(next[static_cast<std::size_t>(observation.pose)]++);
    s.slot_plane[slot] = observation.plane;
    s.slot_measurement[slot] = observation.m_c;
    if (observation.whitened) {
      s.slot_whitening[slot] = static_cast<int>(s.sqrt_informations.size());
      s.sqrt_informations.push_back(observation.sqrt_information);
    }
  }
  s.pose_whitened.assign(static_cast<std::size_t>(s.num_free_poses), 0);
  for (int p = 0; p < s.num_free_poses; ++p) {
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      if (s.slot_whitening[static_cast<std::size_t>(slot)] >= 0) {
        s.pose_whitened[static_cast<std::size_t>(p)] = 1;
      }
    }
  }
}

// The free planes each free pose sees, sorted, each once: pose p's are planes[begin[p] .. begin[p + 1]).
// Two arrays rather than a vector per pose, so that a problem's set-up allocates the same few buffers
// whatever its size.
struct PlanesSeen {
  std::vector<int> begin;
  std::vector<int> planes;

  int size(int free_pose) const { return end(free_pose) - first(free_pose); }
  int first(int free_pose) const { return begin[static_cast<std::size_t>(free_pose)]; }
  int end(int free_pose) const { return begin[static_cast<std::size_t>(free_pose) + 1]; }
  int at(int index) const { return planes[static_cast<std::size_t>(index)]; }
};

PlanesSeen PlanesSeenByFreePoses(const ProblemStructure& s) {
  PlanesSeen seen;
  seen.begin.reserve(static_cast<std::size_t>(s.num_free_poses) + 1);
  seen.begin.push_back(0);
  seen.planes.reserve(static_cast<std::size_t>(s.num_slots()));
  for (int p = 0; p < s.num_free_poses; ++p) {
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    const auto first = static_cast<std::ptrdiff_t>(seen.planes.size());
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int col = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (col >= 0) {
        seen.planes.push_back(col);
      }
    }
    std::sort(seen.planes.begin() + first, seen.planes.end());
    seen.planes.erase(std::unique(seen.planes.begin() + first, seen.planes.end()), seen.planes.end());
    seen.begin.push_back(static_cast<int>(seen.planes.size()));
  }
  return seen;
}

// One batch from free pose `first` on, grown while the union of its poses' planes stays close to what
// each pose sees alone. `stamp` marks the planes already in the batch by its first pose; `union_planes`
// is scratch for the batch's planes.
Batch GrowBatch(const PlanesSeen& seen, int first, int max_poses, int num_free_planes, std::vector<int>& stamp,
                std::vector<int>& union_planes) {
  const int num_free_poses = static_cast<int>(seen.begin.size()) - 1;
  Batch batch;
  batch.first_pose = first;
  union_planes.clear();
  double separate = 0.0;  // Σ n_i² over the batch's poses, n_i the planes pose i sees
  int p = first;
  do {
    int added = 0;
    for (int j = seen.first(p); j < seen.end(p); ++j) {
      added += stamp[static_cast<std::size_t>(seen.at(j))] != batch.first_pose ? 1 : 0;
    }
    const double n = static_cast<double>(seen.size(p));
    const double union_size = static_cast<double>(union_planes.size()) + added;
    const double poses_after = static_cast<double>(p - batch.first_pose + 1);
    if (p > batch.first_pose && (p - batch.first_pose >= max_poses ||
                                 union_size * union_size * poses_after > kBatchWasteAllowed * (separate + n * n))) {
      break;
    }
    for (int j = seen.first(p); j < seen.end(p); ++j) {
      const int col = seen.at(j);
      if (stamp[static_cast<std::size_t>(col)] != batch.first_pose) {
        stamp[static_cast<std::size_t>(col)] = batch.first_pose;
        union_planes.push_back(col);
      }
    }
    separate += n * n;
    ++p;
  } while (p < num_free_poses);
  batch.end_pose = p;
  std::sort(union_planes.begin(), union_planes.end());
  batch.planes.assign(union_planes.begin(), union_planes.end());
  batch.covers_all_in_order = static_cast<int>(batch.planes.size()) == num_free_planes;
  const double rows = 3.0 * static_cast<double>(batch.planes.size());
  const double batch_poses = static_cast<double>(batch.end_pose - batch.first_pose);
  batch.work = 3.0 * rows * rows * batch_poses + 64.0 * batch_poses;
  return batch;
}

void FormBatches(int num_threads, ProblemStructure& s) {
  const PlanesSeen seen = PlanesSeenByFreePoses(s);
  // With threads, batches small enough that each thread gets several: chunks are whole batches.
  const int max_poses_per_batch = num_threads > 1 ? std::clamp(s.num_free_poses / (kBatchesPerThread * num_threads),
                                                               kMinPosesPerBatch, kMaxPosesPerBatch)
                                                  : kMaxPosesPerBatch;
  s.batches.clear();
  s.batches.reserve(static_cast<std::size_t>((s.num_free_poses + max_poses_per_batch - 1) / max_poses_per_batch));
  std::vector<int> stamp(static_cast<std::size_t>(s.num_free_planes), -1);
  std::vector<int> union_planes;
  union_planes.reserve(static_cast<std::size_t>(s.num_free_planes));
  for (int p = 0; p < s.num_free_poses;) {
    s.batches.push_back(GrowBatch(seen, p, max_poses_per_batch, s.num_free_planes, stamp, union_planes));
    p = s.batches.back().end_pose;
  }
}

// Column block of each slot within its batch, and which poses can take the one-product path.
void PlaceSlotsInBatches(ProblemStructure& s) {
  s.slot_local.assign(static_cast<std::size_t>(s.num_slots()), -1);
  s.max_batch_rows = 0;
  s.max_batch_cols = 0;
  s.pose_dense.assign(static_cast<std::size_t>(s.num_free_poses), 0);
  std::vector<int> local_of(static_cast<std::size_t>(s.num_free_planes), -1);
  for (Batch& batch : s.batches) {
    for (std::size_t j = 0; j < batch.planes.size(); ++j) {
      local_of[static_cast<std::size_t>(batch.planes[j])] = static_cast<int>(j);
    }
    batch.all_poses_dense = true;
    for (int p = batch.first_pose; p < batch.end_pose; ++p) {
      const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
      const int first_slot = s.first_slot(pose);
      const int end_slot = s.end_slot(pose);
      bool dense = end_slot - first_slot == static_cast<int>(batch.planes.size());
      for (int slot = first_slot; slot < end_slot; ++slot) {
        const auto su = static_cast<std::size_t>(slot);
        const int col = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[su])];
        if (col >= 0) {
          s.slot_local[su] = local_of[static_cast<std::size_t>(col)];
        }
        dense = dense && col >= 0 && s.slot_local[su] == slot - first_slot;
      }
      s.pose_dense[static_cast<std::size_t>(p)] = dense ? 1 : 0;
      batch.all_poses_dense = batch.all_poses_dense && dense;
    }
    s.max_batch_rows = std::max(s.max_batch_rows, 6 * (batch.end_pose - batch.first_pose));
    s.max_batch_cols = std::max(s.max_batch_cols, 3 * static_cast<int>(batch.planes.size()));
  }
}

// Chunks of about equal elimination work, and the threads that run them.
void SplitIntoChunks(int num_threads, ProblemStructure& s) {
  s.num_threads_used = 1;
  s.num_chunks = 1;
  if (num_threads > 1) {
    s.num_chunks =
        std::min({num_threads, std::max(1, s.num_free_poses / kMinPosesPerChunk), static_cast<int>(s.batches.size())});
    s.num_chunks = std::max(1, s.num_chunks);
    s.num_threads_used = s.num_chunks > 1 ? num_threads : 1;
  }
  std::vector<double> weights;
  weights.reserve(s.batches.size());
  for (const Batch& batch : s.batches) {
    weights.push_back(batch.work);
  }
  s.batch_bounds = BalancedBounds(weights, s.num_chunks);
  // The same poses in every phase: chunk c linearizes from the first free pose of its batches up to the
  // next chunk's (the fixed poses in between included).
  s.linearize_bounds.assign(static_cast<std::size_t>(s.num_chunks) + 1, s.num_poses);
  s.linearize_bounds[0] = 0;
  for (int c = 1; c < s.num_chunks; ++c) {
    const int first_batch = s.batch_bounds[static_cast<std::size_t>(c)];
    if (first_batch < static_cast<int>(s.batches.size())) {
      s.linearize_bounds[static_cast<std::size_t>(c)] =
          s.pose_of_free[static_cast<std::size_t>(s.batches[static_cast<std::size_t>(first_batch)].first_pose)];
    }
  }
}

}  // namespace

std::pair<int, int> ProblemStructure::FreePoseRange(int chunk) const {
  const int first_batch = batch_bounds[static_cast<std::size_t>(chunk)];
  const int end_batch = batch_bounds[static_cast<std::size_t>(chunk) + 1];
  if (first_batch == end_batch) {
    return {0, 0};
  }
  return {batches[static_cast<std::size_t>(first_batch)].first_pose,
          batches[static_cast<std::size_t>(end_batch) - 1].end_pose};
}

void BuildProblemStructure(const PosePlaneProblem& problem, int num_threads, ProblemStructure& structure) {
  structure.num_poses = static_cast<int>(problem.poses.size());
  structure.num_planes = static_cast<int>(problem.planes.size());
  NumberFree(problem.poses, structure.free_pose_of, structure.pose_of_free);
  NumberFree(problem.planes, structure.free_plane_of, structure.plane_of_free);
  structure.num_free_poses = static_cast<int>(structure.pose_of_free.size());
  structure.num_free_planes = static_cast<int>(structure.plane_of_free.size());
  OrderSlotsByPose(problem, structure);
  FormBatches(num_threads, structure);
  PlaceSlotsInBatches(structure);
  SplitIntoChunks(num_threads, structure);
}

bool HasPattern(const PosePlaneProblem& problem, const ProblemStructure& structure) {
  const ProblemStructure& s = structure;
  if (problem.poses.size() != static_cast<std::size_t>(s.num_poses) ||
      problem.planes.size() != static_cast<std::size_t>(s.num_planes) ||
      problem.observations.size() != static_cast<std::size_t>(s.num_slots())) {
    return false;
  }
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    if (problem.poses[i].fixed != (s.free_pose_of[i] < 0)) {
      return false;
    }
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    if (problem.planes[k].fixed != (s.free_plane_of[k] < 0)) {
      return false;
    }
  }
  // The slots OrderSlotsByPose would give: with as many observations as slots, none running past its
  // pose's slots means every pose has as many as then.
  std::vector<int> next(s.slot_begin.begin(), s.slot_begin.end() - 1);
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    const auto pose = static_cast<std::size_t>(observation.pose);
    const int slot = next[pose]++;
    if (slot >= s.end_slot(observation.pose) || s.slot_plane[static_cast<std::size_t>(slot)] != observation.plane ||
        (s.slot_whitening[static_cast<std::size_t>(slot)] >= 0) != observation.whitened) {
      return false;
    }
  }
  return true;
}

void CopyObservationValues(const PosePlaneProblem& problem, ProblemStructure& structure) {
  std::vector<int> next(structure.slot_begin.begin(), structure.slot_begin.end() - 1);
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    const auto slot = static_cast<std::size_t>(next[static_cast<std::size_t>(observation.pose)]++);
    structure.slot_measurement[slot] = observation.m_c;
    const int whitening = structure.slot_whitening[slot];
    if (whitening >= 0) {
      structure.sqrt_informations[static_cast<std::size_t>(whitening)] = observation.sqrt_information;
    }
  }
}

std::vector<int> BalancedBounds(const std::vector<double>& weights, int parts) {
  double total = 0.0;
  for (const double w : weights) {
    total += w;
  }
  std::vector<int> bounds;
  bounds.reserve(static_cast<std::size_t>(std::max(parts, 0)) + 1);
  bounds.push_back(0);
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

}  // namespace internal
}  // namespace planarkit
