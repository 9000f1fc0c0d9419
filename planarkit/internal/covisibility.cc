/*
 * Turns the pose-by-slot observation structure into compressed group lists: entries stored end to
 * end, with group i spanning begin[i] to begin[i + 1]. CollectPosePlanes does the one walk over
 * the slots, and the other functions derive from it. One view keeps its pose order and the other
 * is its transpose by plane. The block counters pass the matching view to BlockPattern, since
 * poses couple planes and planes couple poses.
 */
#include "planarkit/internal/covisibility.h"

#include <algorithm>
#include <utility>

namespace planarkit {
namespace internal {

PosePlaneEntries CollectPosePlanes(const ProblemStructure& s) {
  PosePlaneEntries entries;
  entries.begin.reserve(static_cast<std::size_t>(s.num_free_poses) + 1);
  entries.sums_slots.reserve(static_cast<std::size_t>(s.num_free_poses));
  entries.begin.push_back(0);
  std::vector<std::pair<int, int>> seen;
  for (int p = 0; p < s.num_free_poses; ++p) {
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    seen.clear();
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const auto su = static_cast<std::size_t>(slot);
      const int plane = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[su])];
      if (plane >= 0) {
        // Fixed planes have a negative free index and drop out here, so a pose that sees only
        // fixed planes ends with an empty range.
        seen.emplace_back(plane, s.slot_local[su]);
      }
    }
    std::sort(seen.begin(), seen.end());
    const std::size_t slots = seen.size();
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    // Slots on planes 4, 2, 4 with equal columns for plane 4 shrink from three pairs to two, which
    // sets the flag.
    entries.sums_slots.push_back(seen.size() < slots ? 1 : 0);
    for (const auto& [plane, local] : seen) {
      entries.plane.push_back(plane);
      entries.local.push_back(local);
    }
    entries.begin.push_back(static_cast<int>(entries.plane.size()));
  }
  return entries;
}

BlockGroups CollectPoseSightings(const ProblemStructure& structure) {
  PosePlaneEntries entries = CollectPosePlanes(structure);
  BlockGroups groups;
  groups.begin = std::move(entries.begin);
  groups.members = std::move(entries.plane);
  return groups;
}

BlockGroups CollectPlaneObservers(const ProblemStructure& structure) {
  const PosePlaneEntries entries = CollectPosePlanes(structure);
  BlockGroups groups;
  groups.begin.assign(static_cast<std::size_t>(structure.num_free_planes) + 1, 0);
  for (const int plane : entries.plane) {
    ++groups.begin[static_cast<std::size_t>(plane) + 1];
  }
  // A running sum turns counts into starts: planes seen by 2, 0 and 1 poses give 0,2,0,1 and then
  // 0,2,2,3.
  for (std::size_t k = 0; k + 1 < groups.begin.size(); ++k) {
    groups.begin[k + 1] += groups.begin[k];
  }
  groups.members.resize(entries.plane.size());
  // Next free position per plane; a copy, because begin must keep the starts.
  std::vector<int> fill(groups.begin.begin(), groups.begin.end() - 1);
  for (int p = 0; p < structure.num_free_poses; ++p) {
    for (int e = entries.begin[static_cast<std::size_t>(p)]; e < entries.begin[static_cast<std::size_t>(p) + 1]; ++e) {
      // Poses are visited in increasing order, so each plane's list comes out sorted without a
      // sort.
      groups.members[static_cast<std::size_t>(
          fill[static_cast<std::size_t>(entries.plane[static_cast<std::size_t>(e)])]++)] = p;
    }
  }
  return groups;
}

std::int64_t CountReducedPlaneBlocks(const ProblemStructure& structure, ChunkPool* pool) {
  return BlockPattern::CountBlocks(structure.num_free_planes, CollectPoseSightings(structure), pool);
}

std::int64_t CountReducedPoseBlocks(const ProblemStructure& structure, ChunkPool* pool) {
  return BlockPattern::CountBlocks(structure.num_free_poses, CollectPlaneObservers(structure), pool);
}

}  // namespace internal
}  // namespace planarkit
