// The structure step and the worker pool of the fast solver: free numbering, observation slots ordered by
// pose, batches and chunks that cover every free pose once, balanced bounds, and the pool's fixed
// chunk → thread map; the 6×6 inverse Cholesky factor of a block-diagonal matrix from its two 3×3 ones;
// the rank-k product against the rank-k update of a zeroed matrix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "planarkit/internal/block_elimination.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/rank_update.h"
#include "planarkit/schur_plane_solver.h"

namespace {

using planarkit::PosePlaneProblem;
using planarkit::internal::BalancedBounds;
using planarkit::internal::ProblemStructure;

// Poses 0 and 3 fixed, plane 1 fixed; observations listed out of pose order.
PosePlaneProblem MakeSmallProblem() {
  PosePlaneProblem problem;
  for (int i = 0; i < 5; ++i) {
    problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1 * i, 0.0, 0.0), i == 0 || i == 3);
  }
  for (int k = 0; k < 3; ++k) {
    problem.AddPlane(Eigen::Vector3d(1.0 + k, 2.0, 3.0), k == 1);
  }
  const std::vector<std::pair<int, int>> pose_plane{{2, 0}, {1, 2}, {0, 1}, {2, 1}, {4, 2}, {1, 0}, {3, 0}, {2, 2}};
  for (const auto& [pose, plane] : pose_plane) {
    problem.AddObservation(pose, plane, Eigen::Vector3d(0.0, 0.0, static_cast<double>(plane)));
  }
  problem.AddObservation(4, 0, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity() * 2.0);
  return problem;
}

TEST(ProblemStructureTest, NumbersFreeParametersAndOrdersSlotsByPoseStably) {
  ProblemStructure s;
  planarkit::internal::BuildProblemStructure(MakeSmallProblem(), 1, s);
  EXPECT_EQ(s.pose_of_free, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(s.free_pose_of, (std::vector<int>{-1, 0, 1, -1, 2}));
  EXPECT_EQ(s.plane_of_free, (std::vector<int>{0, 2}));
  EXPECT_EQ(s.free_plane_of, (std::vector<int>{0, -1, 1}));
  EXPECT_EQ(s.slot_begin, (std::vector<int>{0, 1, 3, 6, 7, 9}));
  // Within a pose, the problem's order: pose 1 saw planes 2 then 0, pose 2 planes 0, 1, 2.
  EXPECT_EQ(s.slot_plane, (std::vector<int>{1, 2, 0, 0, 1, 2, 0, 2, 0}));
  EXPECT_EQ(s.slot_whitening, (std::vector<int>{-1, -1, -1, -1, -1, -1, -1, -1, 0}));
  ASSERT_EQ(s.sqrt_informations.size(), 1u);
  EXPECT_EQ(s.pose_whitened, (std::vector<char>{0, 0, 1}));
  EXPECT_EQ(s.slot_measurement[1].z(), 2.0);
  // Slots of fixed planes have no column.
  EXPECT_EQ(s.slot_local[4], -1);
}

TEST(ProblemStructureTest, BatchesAndChunksCoverEveryFreePoseOnce) {
  // 200 free poses, each seeing 3 of 12 planes: threads split them into chunks of whole batches.
  PosePlaneProblem problem;
  for (int k = 0; k < 12; ++k) {
    problem.AddPlane(Eigen::Vector3d(1.0, 0.5 * k, 2.0));
  }
  for (int i = 0; i < 200; ++i) {
    problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero());
    for (int j = 0; j < 3; ++j) {
      problem.AddObservation(i, (i + 4 * j) % 12, Eigen::Vector3d::Zero());
    }
  }
  for (const int threads : {1, 3, 4}) {
    ProblemStructure s;
    planarkit::internal::BuildProblemStructure(problem, threads, s);
    EXPECT_EQ(s.num_chunks, threads) << threads;
    std::vector<int> covered(200, 0);
    int next = 0;
    for (const planarkit::internal::Batch& batch : s.batches) {
      EXPECT_EQ(batch.first_pose, next);
      EXPECT_GT(batch.end_pose, batch.first_pose);
      EXPECT_TRUE(std::is_sorted(batch.planes.begin(), batch.planes.end()));
      for (int p = batch.first_pose; p < batch.end_pose; ++p) {
        ++covered[static_cast<std::size_t>(p)];
      }
      next = batch.end_pose;
    }
    EXPECT_EQ(next, 200);
    EXPECT_THAT(covered, testing::Each(1));
    EXPECT_EQ(s.batch_bounds.front(), 0);
    EXPECT_EQ(s.batch_bounds.back(), static_cast<int>(s.batches.size()));
    EXPECT_EQ(s.linearize_bounds.front(), 0);
    EXPECT_EQ(s.linearize_bounds.back(), 200);
    for (int c = 0; c < s.num_chunks; ++c) {
      const auto [first, end] = s.FreePoseRange(c);
      EXPECT_EQ(first, s.linearize_bounds[static_cast<std::size_t>(c)]) << "chunk " << c;  // no pose is fixed
      EXPECT_EQ(end, s.linearize_bounds[static_cast<std::size_t>(c) + 1]) << "chunk " << c;
    }
  }
}

TEST(BalancedBoundsTest, SplitsByWeight) {
  EXPECT_EQ(BalancedBounds({1, 1, 1, 1}, 2), (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(BalancedBounds({3, 1, 1, 1}, 2), (std::vector<int>{0, 1, 4}));
  EXPECT_EQ(BalancedBounds({1, 1}, 4), (std::vector<int>{0, 1, 2, 2, 2}));  // empty ranges at the end
  EXPECT_EQ(BalancedBounds({}, 1), (std::vector<int>{0, 0}));
}

// Every chunk runs once, on a thread of the pool, and no thread runs two chunks at once (a thread's scratch
// serves one chunk at a time).
TEST(ChunkPoolTest, RunsEveryChunkOnceAndOneChunkAtATimePerThread) {
  planarkit::internal::ChunkPool pool(3);
  EXPECT_EQ(pool.size(), 3);
  for (const int chunks : {1, 2, 3, 7}) {
    for (int repeat = 0; repeat < 20; ++repeat) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(chunks));
      std::vector<std::atomic<int>> inside(3);
      std::atomic<bool> overlapped{false};
      pool.Run(chunks, [&](int chunk, int thread) {
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, 3);
        overlapped = overlapped || inside[static_cast<std::size_t>(thread)].fetch_add(1) != 0;
        ++runs[static_cast<std::size_t>(chunk)];
        std::this_thread::sleep_for(std::chrono::microseconds(chunk % 2 == 0 ? 50 : 0));
        inside[static_cast<std::size_t>(thread)].fetch_sub(1);
      });
      EXPECT_FALSE(overlapped.load());
      for (int c = 0; c < chunks; ++c) {
        EXPECT_EQ(runs[static_cast<std::size_t>(c)].load(), 1) << "chunk " << c;
      }
    }
  }
}

// Thread 1's own chunks are 1 and 3. Chunk 1 waits until chunk 3 has run: thread 1 cannot run chunk 3
// while it waits, so the job finishes only if another thread takes chunk 3, not yet started, from it.
TEST(ChunkPoolTest, AThreadDoneWithItsOwnChunksTakesChunksNotYetStarted) {
  planarkit::internal::ChunkPool pool(2);
  for (int repeat = 0; repeat < 20; ++repeat) {
    std::atomic<bool> chunk_3_done{false};
    std::atomic<bool> waited_in_vain{false};
    pool.Run(4, [&](int chunk, int) {
      if (chunk == 1) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!chunk_3_done.load() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        waited_in_vain = !chunk_3_done.load();
      } else if (chunk == 3) {
        chunk_3_done = true;
      }
    });
    EXPECT_FALSE(waited_in_vain.load()) << "repeat " << repeat;
  }
}

TEST(ChunkPoolTest, WithoutAPoolChunksRunInOrderOnTheCaller) {
  std::vector<int> order;
  planarkit::internal::RunChunks(nullptr, 4, [&](int chunk, int thread) {
    EXPECT_EQ(thread, 0);
    order.push_back(chunk);
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A pose block without coupling between rotation and translation is factored as its two 3×3 blocks: the
// 6×6 factor must be exactly their block diagonal (the solver relies on it being the same bits), and
// L⁻¹·A·L⁻ᵀ the identity.
TEST(InverseCholeskyFactorTest, BlockDiagonalMatrixFactorsAsItsTwoBlocks) {
  using planarkit::Matrix6d;
  Eigen::Matrix3d rotation_block;
  rotation_block << 4.0, 1.0, -0.5, 1.0, 3.0, 0.25, -0.5, 0.25, 2.0;
  Eigen::Matrix3d translation_block;
  translation_block << 1e-3, 2e-4, 0.0, 2e-4, 5e-3, -1e-4, 0.0, -1e-4, 2e-3;
  const std::vector<std::pair<Eigen::Matrix3d, Eigen::Matrix3d>> cases{
      {rotation_block, translation_block},
      {translation_block, rotation_block},
      {Eigen::Matrix3d::Identity() * 7.0, rotation_block * 1e6}};
  for (const auto& [top, bottom] : cases) {
    Matrix6d A = Matrix6d::Zero();
    A.topLeftCorner<3, 3>() = top;
    A.bottomRightCorner<3, 3>() = bottom;
    Matrix6d L_inverse;
    ASSERT_TRUE(planarkit::internal::InverseCholeskyFactor<6>(A, L_inverse));
    Eigen::Matrix3d top_inverse;
    Eigen::Matrix3d bottom_inverse;
    ASSERT_TRUE(planarkit::internal::InverseCholeskyFactor<3>(top, top_inverse));
    ASSERT_TRUE(planarkit::internal::InverseCholeskyFactor<3>(bottom, bottom_inverse));
    Matrix6d blocks = Matrix6d::Zero();
    blocks.topLeftCorner<3, 3>() = top_inverse;
    blocks.bottomRightCorner<3, 3>() = bottom_inverse;
    EXPECT_TRUE((L_inverse.array() == blocks.array()).all()) << L_inverse << "\n\n" << blocks;
    EXPECT_LE((L_inverse * A * L_inverse.transpose() - Matrix6d::Identity()).norm(), 1e-12);
  }
}

// The block-pair kernels' targets: pair p's block stored at place pairs − 1 − p, in reverse.
std::vector<int> ReversedPairTargets(int pairs) {
  std::vector<int> pair_target(static_cast<std::size_t>(pairs));
  for (int p = 0; p < pairs; ++p) {
    pair_target[static_cast<std::size_t>(p)] = pairs - 1 - p;
  }
  return pair_target;
}

// Block storage's values before a kernel subtracts from them, none of them zero.
std::vector<double> StartValues(int count) {
  std::vector<double> start(static_cast<std::size_t>(count));
  for (std::size_t v = 0; v < start.size(); ++v) {
    start[v] = std::cos(0.3 * static_cast<double>(v));
  }
  return start;
}

using planarkit::internal::SimdPath;

// The AVX2 path where the CPU runs it, else the portable one: what every machine tests.
SimdPath Avx2OrPortable() {
  return planarkit::internal::SimdPathAvailable(SimdPath::kAvx2) ? SimdPath::kAvx2 : SimdPath::kPortable;
}

// −BᵀB's lower triangle by the dense rank update on a path, by default the AVX2 kernel where the CPU runs it.
Eigen::MatrixXd DenseRankUpdate(const Eigen::Ref<const Eigen::MatrixXd>& B, SimdPath path = Avx2OrPortable()) {
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(B.cols(), B.cols());
  std::vector<double> packed(static_cast<std::size_t>(planarkit::internal::RankUpdatePackSize(B.rows(), B.cols())));
  planarkit::internal::LowerRankUpdate(B, dense, packed.data(), path);
  return dense;
}

// The paths this CPU runs: the portable one everywhere, the AVX2 and AVX-512 kernels where it runs them.
std::vector<SimdPath> AvailablePaths() {
  std::vector<SimdPath> paths;
  for (const SimdPath path : {SimdPath::kPortable, SimdPath::kAvx2, SimdPath::kAvx512}) {
    if (planarkit::internal::SimdPathAvailable(path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

// Every pair (j ≥ i) of n blocks of size b: its block, at pair_target with leading dimension ld, holds start less
// the product's block (j, i); with a vector kernel (AVX2 or AVX-512), on and below the diagonal, the very sums of the
// dense rank update's AVX2 kernel.
void ExpectBlockPairs(const std::vector<double>& targets, const std::vector<double>& start,
                      const std::vector<int>& pair_target, const Eigen::MatrixXd& product, const Eigen::MatrixXd& dense,
                      int n, int b, int ld, SimdPath path) {
  int p = 0;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i, ++p) {
      const std::size_t base = static_cast<std::size_t>(b * ld * pair_target[static_cast<std::size_t>(p)]);
      for (int c = 0; c < b; ++c) {
        for (int a = 0; a < b; ++a) {
          const std::size_t v = base + static_cast<std::size_t>(ld * c + a);
          const double expected = start[v] - product(b * j + a, b * i + c);
          EXPECT_NEAR(targets[v], expected, 1e-12 * (1.0 + std::abs(expected)))
              << "n " << n << " pair (" << j << ", " << i << ") entry (" << a << ", " << c << ")";
          if (path != SimdPath::kPortable && b * j + a >= b * i + c) {
            EXPECT_EQ(targets[v], start[v] + dense(b * j + a, b * i + c)) << "path " << static_cast<int>(path);
          }
        }
      }
    }
  }
}

// Each pair's padded block loses B_jᵀB_i: the blocks picked out of a wider matrix, the pairs' targets
// anywhere in the storage. The vector kernels (AVX2, AVX-512) give the very sums the dense rank update gives the same
// entries; every path matches the dense product.
TEST(RankUpdateTest, BlockPairProductsMatchTheDenseRankUpdate) {
  using planarkit::internal::kPaddedBlockRows;
  using planarkit::internal::kPaddedBlockValues;
  for (const int n : {1, 2, 5, 12}) {
    const int width = 2 * n + 1;  // blocks 1, 3, 5, ... are the pairs' blocks; the others belong to none
    Eigen::MatrixXd B(6, 3 * width);
    for (int c = 0; c < B.cols(); ++c) {
      for (int r = 0; r < 6; ++r) {
        B(r, c) = std::sin(1.0 + r + 7.0 * c) * (1.0 + 0.1 * c);
      }
    }
    std::vector<int> column_block(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
      column_block[static_cast<std::size_t>(j)] = 2 * j + 1;
    }
    const int m = n;
    Eigen::MatrixXd compact(6, 3 * m);
    for (int j = 0; j < m; ++j) {
      compact.middleCols<3>(3 * j) = B.middleCols<3>(3 * column_block[static_cast<std::size_t>(j)]);
    }
    const int pairs = m * (m + 1) / 2;
    const std::vector<int> pair_target = ReversedPairTargets(pairs);
    const std::vector<double> start = StartValues(kPaddedBlockValues * pairs);
    const Eigen::MatrixXd dense = DenseRankUpdate(compact);
    const Eigen::MatrixXd product = compact.transpose() * compact;
    for (const SimdPath path : AvailablePaths()) {
      std::vector<double> targets = start;
      std::vector<double> pack(static_cast<std::size_t>(planarkit::internal::BlockPairPackSize(m)));
      planarkit::internal::SubtractBlockPairProducts(B.data(), B.outerStride(), column_block.data(), m,
                                                     pair_target.data(), targets.data(), pack.data(), path);
      ExpectBlockPairs(targets, start, pair_target, product, dense, m, 3, kPaddedBlockRows, path);
    }
  }
}

// Each pair's 6 × 6 block loses Y_jᵀY_i, Y's 3 rows the top of a taller matrix (a leading dimension other
// than 3), the pairs' targets anywhere in the storage. The vector kernels (AVX2, AVX-512) give the very sums the dense
// rank update gives the lower entries of −YᵀY; both kernels match the dense product, a diagonal pair's upper
// values included.
TEST(RankUpdateTest, SixBlockPairProductsMatchTheDenseRankUpdate) {
  using planarkit::internal::kSixBlockValues;
  for (const int n : {1, 2, 5, 9}) {
    Eigen::MatrixXd tall(5, 6 * n);
    for (int c = 0; c < tall.cols(); ++c) {
      for (int r = 0; r < tall.rows(); ++r) {
        tall(r, c) = std::sin(2.0 + r + 5.0 * c) * (1.0 + 0.1 * c);
      }
    }
    const auto Y = tall.topRows(3);
    const int pairs = n * (n + 1) / 2;
    const std::vector<int> pair_target = ReversedPairTargets(pairs);
    const std::vector<double> start = StartValues(kSixBlockValues * pairs);
    const Eigen::MatrixXd dense = DenseRankUpdate(Y);
    const Eigen::MatrixXd product = Y.transpose() * Y;
    for (const SimdPath path : AvailablePaths()) {
      std::vector<double> targets = start;
      std::vector<double> pack(static_cast<std::size_t>(planarkit::internal::SixBlockPairPackSize(n)));
      planarkit::internal::SubtractSixBlockPairProducts(Y.data(), Y.outerStride(), n, pair_target.data(),
                                                        targets.data(), pack.data(), path);
      ExpectBlockPairs(targets, start, pair_target, product, dense, n, 6, 6, path);
    }
  }
}

// The AVX-512 kernel of the dense update forms every sum as the AVX2 kernel does: the same bits, for tiles
// on, across and off the diagonal, sizes off the tiles' multiples and rows of several lengths.
TEST(RankUpdateTest, Avx512KernelGivesTheAvx2KernelsBits) {
  if (!planarkit::internal::SimdPathAvailable(SimdPath::kAvx512)) {
    GTEST_SKIP() << "this CPU runs no AVX-512: the AVX-512 kernel is not run (the AVX2 and portable ones are)";
  }
  for (const int k : {1, 6, 7}) {
    for (const int n : {1, 3, 8, 13, 30}) {
      Eigen::MatrixXd B(k, n);
      for (int c = 0; c < n; ++c) {
        for (int r = 0; r < k; ++r) {
          B(r, c) = std::sin(0.5 + 3.0 * r + 1.7 * c);
        }
      }
      const Eigen::MatrixXd avx2 = DenseRankUpdate(B, SimdPath::kAvx2);
      EXPECT_EQ(DenseRankUpdate(B, SimdPath::kAvx512), avx2) << "k " << k << ", n " << n;
      EXPECT_LT((avx2 + Eigen::MatrixXd(B.transpose() * B).triangularView<Eigen::Lower>().toDenseMatrix()).norm(),
                1e-12 * (1.0 + avx2.norm()));
    }
  }
}

}  // namespace
