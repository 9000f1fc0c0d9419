// The split of a supernodal tree among threads: hand-worked trees (their estimated times worked out in the
// comments), and on a larger random forest the invariants every split must keep: each supernode in one list, a
// thread's supernodes whole subtrees, the top closed towards the roots.
#include "planarkit/internal/supernodal_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using planarkit::internal::ScheduleSubtrees;
using planarkit::internal::SupernodalSchedule;

struct ScheduleCase {
  std::string name;
  std::vector<int> parent;
  std::vector<double> work;
  int num_threads;
  double min_saving;
  std::vector<std::vector<int>> thread_supernodes;  // empty: serial
  std::vector<int> top;
};

// Four leaves of work 10 under a root of work 1 (serial 41). Split at the root: 1 + 10 = 11 on four threads, 1 + 20
// = 21 on two (leaves dealt out in turn, the lower thread on a tie). A chain never gains: each split moves as much to
// the top as it takes from the one subtree. A tree of two levels (leaves 10, inner 4, root 1; serial 49): split at
// the root, 1 + 24 = 25; splitting one inner node too leaves 24 on a thread (29); both, 9 + 10 = 19 on four threads,
// 9 + 20 = 29 on two, where the first split stays best. Two roots of 10 need no top. A saving of 30 (41 − 11) not
// above min_saving stays serial.
std::vector<ScheduleCase> Cases() {
  const std::vector<int> star{4, 4, 4, 4, -1};
  const std::vector<double> star_work{10, 10, 10, 10, 1};
  const std::vector<int> two_levels{2, 2, 6, 5, 5, 6, -1};
  const std::vector<double> two_levels_work{10, 10, 4, 10, 10, 4, 1};
  return {
      {"star_four_threads", star, star_work, 4, 0.0, {{0}, {1}, {2}, {3}}, {4}},
      {"star_two_threads", star, star_work, 2, 0.0, {{0, 2}, {1, 3}}, {4}},
      {"star_one_thread", star, star_work, 1, 0.0, {}, {0, 1, 2, 3, 4}},
      {"star_saving_at_min", star, star_work, 4, 30.0, {}, {0, 1, 2, 3, 4}},
      {"star_saving_above_min", star, star_work, 4, 29.0, {{0}, {1}, {2}, {3}}, {4}},
      {"chain", {1, 2, 3, -1}, {10, 10, 10, 10}, 4, 0.0, {}, {0, 1, 2, 3}},
      {"two_levels_four_threads", two_levels, two_levels_work, 4, 0.0, {{0}, {1}, {3}, {4}}, {2, 5, 6}},
      {"two_levels_two_threads", two_levels, two_levels_work, 2, 0.0, {{0, 1, 2}, {3, 4, 5}}, {6}},
      {"forest", {-1, -1}, {10, 10}, 2, 0.0, {{0}, {1}}, {}},
  };
}

class ScheduleSubtreesTest : public testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleSubtreesTest, SplitsAsWorkedOut) {
  const ScheduleCase& c = GetParam();
  const SupernodalSchedule schedule = ScheduleSubtrees(c.parent, c.work, c.num_threads, c.min_saving);
  EXPECT_EQ(schedule.parallel(), !c.thread_supernodes.empty());
  EXPECT_EQ(schedule.thread_supernodes, c.thread_supernodes);
  EXPECT_EQ(schedule.top, c.top);
  for (std::size_t t = 0; t < schedule.thread_supernodes.size(); ++t) {
    for (const int s : schedule.thread_supernodes[t]) {
      EXPECT_EQ(schedule.owner[static_cast<std::size_t>(s)], static_cast<int>(t)) << "supernode " << s;
    }
  }
  for (const int s : schedule.top) {
    EXPECT_EQ(schedule.owner[static_cast<std::size_t>(s)], -1) << "supernode " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ScheduleSubtreesTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

// A random forest of 300 supernodes (each one's parent a later one, or none), random work, on 2 to 5 threads.
TEST(ScheduleSubtreesInvariantsTest, KeepsSubtreesWholeAndTheTopClosed) {
  std::mt19937 rng(17);
  const int n = 300;
  std::vector<int> parent(n, -1);
  std::vector<double> work(n);
  for (int s = 0; s < n; ++s) {
    if (s + 1 < n && rng() % 20 != 0) {
      const auto reach = static_cast<unsigned>(std::min(8, n - s - 1));
      parent[static_cast<std::size_t>(s)] = s + 1 + static_cast<int>(rng() % reach);
    }
    work[static_cast<std::size_t>(s)] = 1.0 + static_cast<double>(rng() % 100);
  }
  for (int threads = 2; threads <= 5; ++threads) {
    const SupernodalSchedule schedule = ScheduleSubtrees(parent, work, threads, 0.0);
    ASSERT_TRUE(schedule.parallel()) << threads;
    std::vector<int> listed(n, 0);
    for (const std::vector<int>& supernodes : schedule.thread_supernodes) {
      for (std::size_t k = 0; k < supernodes.size(); ++k) {
        ++listed[static_cast<std::size_t>(supernodes[k])];
        EXPECT_TRUE(k == 0 || supernodes[k - 1] < supernodes[k]);
      }
    }
    for (const int s : schedule.top) {
      ++listed[static_cast<std::size_t>(s)];
    }
    for (int s = 0; s < n; ++s) {
      const auto su = static_cast<std::size_t>(s);
      EXPECT_EQ(listed[su], 1) << "supernode " << s;
      if (parent[su] < 0) {
        continue;
      }
      const int parent_owner = schedule.owner[static_cast<std::size_t>(parent[su])];
      // A thread's supernode has its parent on the same thread or in the top; a top supernode's parent is in the top.
      if (schedule.owner[su] >= 0) {
        EXPECT_TRUE(parent_owner == schedule.owner[su] || parent_owner == -1) << "supernode " << s;
      } else {
        EXPECT_EQ(parent_owner, -1) << "supernode " << s;
      }
    }
  }
}

}  // namespace
