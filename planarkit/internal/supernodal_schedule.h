// How the supernodal factorisation (supernodal_cholesky.h) shares its supernodes among threads. A supernode's update
// reaches only its ancestors in the supernodal elimination tree, so disjoint subtrees factor independently: each
// thread takes whole subtrees, and the rest of the tree (the top: every ancestor of a taken subtree's root) is
// factored after them, on one thread. The split depends on the tree, the estimated work and the thread count only,
// never on timing.
#pragma once

#include <vector>

namespace planarkit {
namespace internal {

struct SupernodalSchedule {
  // Per thread, the supernodes of its subtrees, increasing; none at all when the factorisation runs serially.
  std::vector<std::vector<int>> thread_supernodes;
  // The supernodes factored after the subtrees, on one thread, increasing: every supernode when serial.
  std::vector<int> top;
  // supernode → its thread, or −1 in the top
  std::vector<int> owner;

  bool parallel() const { return !thread_supernodes.empty(); }
};

// The split of a supernodal tree (parent[s] > s, −1 at a root) whose supernode s costs work[s], among
// `num_threads` threads: the subtrees taken by splitting the costliest subtree into its children (its root joining
// the top) for as long as that shortens the estimated time (the top's work plus the busiest thread's, subtrees
// dealt out costliest first, each to the least loaded thread). Serial when one thread or no split shortens it by
// more than `min_saving` (the cost of handing work to the threads and back, in units of work).
SupernodalSchedule ScheduleSubtrees(const std::vector<int>& parent, const std::vector<double>& work, int num_threads,
                                    double min_saving);

}  // namespace internal
}  // namespace planarkit
