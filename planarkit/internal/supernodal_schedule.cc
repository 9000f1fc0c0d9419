#include "planarkit/internal/supernodal_schedule.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace planarkit {
namespace internal {

namespace {

// Whether subtree a is dealt out before subtree b: the costlier first, the lower supernode on a tie.
struct CostlierFirst {
  const std::vector<double>& subtree_work;
  bool operator()(int a, int b) const {
    const double wa = subtree_work[static_cast<std::size_t>(a)];
    const double wb = subtree_work[static_cast<std::size_t>(b)];
    return wa != wb ? wa > wb : a < b;
  }
};

// The subtrees of `roots` dealt out costliest first, each to the least loaded thread (the lower on a tie): the
// busiest thread's work, and each root's thread in `thread_of` when given.
double DealOut(std::vector<int> roots, const std::vector<double>& subtree_work, int num_threads,
               std::vector<int>* thread_of) {
  std::sort(roots.begin(), roots.end(), CostlierFirst{subtree_work});
  std::vector<double> load(static_cast<std::size_t>(num_threads), 0.0);
  for (const int root : roots) {
    const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += subtree_work[static_cast<std::size_t>(root)];
    if (thread_of != nullptr) {
      (*thread_of)[static_cast<std::size_t>(root)] = static_cast<int>(least);
    }
  }
  return *std::max_element(load.begin(), load.end());
}

SupernodalSchedule SerialSchedule(int num_supernodes) {
  SupernodalSchedule schedule;
  schedule.top.resize(static_cast<std::size_t>(num_supernodes));
  std::iota(schedule.top.begin(), schedule.top.end(), 0);
  schedule.owner.assign(static_cast<std::size_t>(num_supernodes), -1);
  return schedule;
}

}  // namespace

SupernodalSchedule ScheduleSubtrees(const std::vector<int>& parent, const std::vector<double>& work, int num_threads,
                                    double min_saving) {
  const auto n = parent.size();
  std::vector<double> subtree_work(work);
  std::vector<std::vector<int>> children(n);
  std::vector<int> candidates;  // the roots of the subtrees the threads would take
  for (std::size_t s = 0; s < n; ++s) {
    if (parent[s] < 0) {
      candidates.push_back(static_cast<int>(s));
    } else {
      const auto p = static_cast<std::size_t>(parent[s]);
      subtree_work[p] += subtree_work[s];
      children[p].push_back(static_cast<int>(s));
    }
  }
  const double serial_time = std::accumulate(work.begin(), work.end(), 0.0);
  double best_time = serial_time;
  std::vector<int> best_candidates;
  std::vector<char> in_top(n, 0);
  std::vector<int> split;  // the candidates moved to the top, in that order
  std::size_t best_split = 0;
  double top_work = 0.0;
  while (num_threads > 1 && !candidates.empty()) {
    const double time = top_work + DealOut(candidates, subtree_work, num_threads, nullptr);
    if (time < best_time) {
      best_time = time;
      best_candidates = candidates;
      best_split = split.size();
    }
    const auto costliest = std::min_element(candidates.begin(), candidates.end(), CostlierFirst{subtree_work});
    const auto c = static_cast<std::size_t>(*costliest);
    if (children[c].empty() || top_work + work[c] >= best_time) {
      break;
    }
    candidates.erase(costliest);
    candidates.insert(candidates.end(), children[c].begin(), children[c].end());
    split.push_back(static_cast<int>(c));
    top_work += work[c];
  }
  if (serial_time - best_time <= min_saving) {
    return SerialSchedule(static_cast<int>(n));
  }
  for (std::size_t k = 0; k < best_split; ++k) {
    in_top[static_cast<std::size_t>(split[k])] = 1;
  }
  std::vector<int> root_thread(n, -1);
  DealOut(best_candidates, subtree_work, num_threads, &root_thread);
  SupernodalSchedule schedule;
  schedule.owner.assign(n, -1);
  // Parents come after their children: each supernode below a root takes its parent's thread.
  for (std::size_t s = n; s-- > 0;) {
    if (in_top[s] != 0) {
      continue;
    }
    schedule.owner[s] = root_thread[s] >= 0 ? root_thread[s] : schedule.owner[static_cast<std::size_t>(parent[s])];
  }
  schedule.thread_supernodes.resize(static_cast<std::size_t>(num_threads));
  for (std::size_t s = 0; s < n; ++s) {
    const int owner = schedule.owner[s];
    (owner < 0 ? schedule.top : schedule.thread_supernodes[static_cast<std::size_t>(owner)])
        .push_back(static_cast<int>(s));
  }
  return schedule;
}

}  // namespace internal
}  // namespace planarkit
