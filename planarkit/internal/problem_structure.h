// The structure of a pose–plane problem as the solver walks it: which poses and planes are free, the
// observations ordered by pose ("slots"), the batches of poses whose couplings enter the reduced system
// in one rank update, and the chunks the work is split into for threads. Built once per pattern of a
// problem (HasPattern); the estimates play no part in it, the measurements only sit in its slots.
#pragma once

#include <utility>
#include <vector>

#include "planarkit/internal/block_types.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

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

struct ProblemStructure {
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
  std::vector<char> pose_whitened;  // free pose → it has a whitened observation
  std::vector<Batch> batches;
  std::vector<char> pose_dense;       // free pose → its slots are exactly its batch's planes, in order
  std::vector<int> batch_bounds;      // chunk c eliminates batches [bounds[c], bounds[c + 1])
  std::vector<int> linearize_bounds;  // chunk c linearizes poses [bounds[c], bounds[c + 1])
  int num_chunks = 1;                 // work split (outputs are per chunk)
  int num_threads_used = 1;           // threads running the chunks (scratch buffers are per thread)
  int max_batch_rows = 0;             // 6 × the most poses of a batch
  int max_batch_cols = 0;             // 3 × the widest batch's planes

  int num_slots() const { return static_cast<int>(slot_plane.size()); }
  // Slots [first, end) of a pose.
  int first_slot(int pose) const { return slot_begin[static_cast<std::size_t>(pose)]; }
  int end_slot(int pose) const { return slot_begin[static_cast<std::size_t>(pose) + 1]; }
  // The free poses [first, end) of a chunk's batches.
  std::pair<int, int> FreePoseRange(int chunk) const;
};

// The structure of a problem (which must pass CheckPosePlaneProblem) solved on num_threads threads.
void BuildProblemStructure(const PosePlaneProblem& problem, int num_threads, ProblemStructure& structure);

// Whether a problem (which must pass CheckPosePlaneProblem) has the pattern `structure` was built for:
// the same poses and planes, each fixed or free as then, and the same observations in the same order,
// each of the same pose and plane and whitened or not as then. Measurements, informations and estimates
// may differ.
bool HasPattern(const PosePlaneProblem& problem, const ProblemStructure& structure);

// The measurements and square-root informations of a problem with the structure's pattern (HasPattern)
// into their slots, as BuildProblemStructure places them.
void CopyObservationValues(const PosePlaneProblem& problem, ProblemStructure& structure);

// Splits [0, weights.size()) into at most `parts` contiguous ranges of about equal total weight; returns
// the range bounds (parts + 1 entries, possibly with empty ranges at the end).
std::vector<int> BalancedBounds(const std::vector<double>& weights, int parts);

}  // namespace internal
}  // namespace planarkit
