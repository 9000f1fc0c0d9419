// Which free poses see which free planes: the co-visibility that gives both reduced systems their
// patterns (block_pattern.h). Eliminating the poses leaves a system over the free planes whose block (k, l)
// is non-zero when some free pose sees both planes; eliminating the planes, one over the free poses whose
// block (i, j) is non-zero when both poses see some free plane.
#pragma once

#include <cstdint>
#include <vector>

#include "planarkit/internal/block_pattern.h"
#include "planarkit/internal/problem_structure.h"

namespace planarkit {
namespace internal {

// Per free pose, its distinct free planes in increasing order with their column block in its batch.
struct PosePlaneEntries {
  std::vector<int> begin;  // free pose → first entry; num_free_poses + 1 entries
  std::vector<int> plane;
  std::vector<int> local;
  std::vector<char> sums_slots;  // free pose → whether it sees some free plane in more than one slot
};
PosePlaneEntries CollectPosePlanes(const ProblemStructure& structure);

// Per free pose, the free planes it sees, increasing: the groups of the reduced plane pattern.
BlockGroups CollectPoseSightings(const ProblemStructure& structure);
// Per free plane, the free poses that see it, increasing: the groups of the reduced pose pattern.
BlockGroups CollectPlaneObservers(const ProblemStructure& structure);

// The 3×3 blocks (k, l), k ≥ l, of the reduced plane matrix's pattern, diagonal included.
std::int64_t CountReducedPlaneBlocks(const ProblemStructure& structure, ChunkPool* pool = nullptr);
// The 6×6 blocks (i, j), i ≥ j, of the reduced pose matrix's pattern, diagonal included.
std::int64_t CountReducedPoseBlocks(const ProblemStructure& structure, ChunkPool* pool = nullptr);

}  // namespace internal
}  // namespace planarkit
