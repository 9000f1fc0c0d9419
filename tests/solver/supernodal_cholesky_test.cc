// The supernodal Cholesky for narrow supernodes against Eigen's dense LLT, on small random symmetric
// positive definite matrices of block patterns like the solver's (groups of 3 or 6 columns of one
// structure): solves, solves in place, refactors new values of the same pattern, refuses matrices that
// are not positive definite, and predicts the factor's size as hand counts and Eigen's symbolic count give it.
// On threads, on patterns whose elimination trees split into subtrees: against the serial factorisation within
// the rounding a different order of sums allows, the same bits on every repetition, and a pivot that fails in a
// thread's subtree or in the top after them refused.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/sparse_cholesky.h"
#include "planarkit/internal/supernodal_cholesky.h"
#include "support/reference_cholesky.h"

namespace {

using planarkit::internal::ChunkPool;
using planarkit::internal::LowerCompressedColumns;
using planarkit::internal::SparseCholesky;
using test_support::MakeReferenceCholesky;
using test_support::ReferenceCholeskyKind;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Groups of columns (group g spans widths[g] consecutive columns); the matrix is non-zero in the diagonal
// blocks and in the blocks (g, h) and (h, g) of every edge.
struct BlockCase {
  std::string name;
  std::vector<int> widths;
  std::vector<std::pair<int, int>> edges;
};

std::vector<std::pair<int, int>> Clique(int first, int end) {
  std::vector<std::pair<int, int>> edges;
  for (int g = first; g < end; ++g) {
    for (int h = first; h < g; ++h) {
      edges.push_back({g, h});
    }
  }
  return edges;
}

// `count` cliques of 12 groups of 6 (72 columns each) that only meet through a last group: each clique is a
// supernode wider than the narrow-panel loops with rows below it, and a subtree of its own.
BlockCase CliquesJoinedBySeparator(const std::string& name, int count) {
  BlockCase c{name, std::vector<int>(static_cast<std::size_t>(12 * count + 1), 6), {}};
  for (int k = 0; k < count; ++k) {
    const std::vector<std::pair<int, int>> clique = Clique(12 * k, 12 * k + 12);
    c.edges.insert(c.edges.end(), clique.begin(), clique.end());
  }
  for (int g = 0; g < 12 * count; ++g) {
    c.edges.push_back({12 * count, g});
  }
  return c;
}

// A side × side grid of 3-wide groups, each coupled to its right and lower neighbours: a tree of many levels.
BlockCase Grid(int side) {
  BlockCase c{"grid", std::vector<int>(static_cast<std::size_t>(side * side), 3), {}};
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) {
      const int g = row * side + column;
      if (column + 1 < side) {
        c.edges.push_back({g + 1, g});
      }
      if (row + 1 < side) {
        c.edges.push_back({g + side, g});
      }
    }
  }
  return c;
}

std::vector<BlockCase> Cases() {
  return {
      {"three_wide", std::vector<int>(10, 3), {{1, 0}, {3, 1}, {4, 0}, {5, 2}, {6, 4}, {7, 6}, {8, 3}, {9, 8}, {9, 5}}},
      {"six_wide", std::vector<int>(8, 6), {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {7, 0}, {5, 2}}},
      {"disconnected", std::vector<int>(9, 3), {{1, 0}, {2, 1}, {3, 2}, {5, 4}, {6, 4}, {7, 4}}},
      {"single_column", {1}, {}},
      {"chain", std::vector<int>(6, 3), {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}}},
      {"dense", std::vector<int>(5, 3), Clique(0, 5)},
      {"block_diagonal", std::vector<int>(4, 3), {}},
      CliquesJoinedBySeparator("cliques_joined_by_a_separator", 2),
  };
}

// The pattern of a case, lower and upper, as a dense 0/1 matrix.
Eigen::MatrixXi Pattern(const BlockCase& c) {
  std::vector<int> begin{0};
  for (const int width : c.widths) {
    begin.push_back(begin.back() + width);
  }
  Eigen::MatrixXi pattern = Eigen::MatrixXi::Zero(begin.back(), begin.back());
  const auto mark = [&](int g, int h) {
    pattern.block(begin[g], begin[h], c.widths[g], c.widths[h]).setOnes();
    pattern.block(begin[h], begin[g], c.widths[h], c.widths[g]).setOnes();
  };
  for (std::size_t g = 0; g < c.widths.size(); ++g) {
    mark(static_cast<int>(g), static_cast<int>(g));
  }
  for (const auto& [g, h] : c.edges) {
    mark(g, h);
  }
  return pattern;
}

// Random values on the pattern in [−1, 1], symmetric, with a diagonal that dominates its row by 1 or more:
// positive definite.
Eigen::MatrixXd RandomPositiveDefinite(const Eigen::MatrixXi& pattern, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  const Eigen::Index n = pattern.rows();
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = j + 1; i < n; ++i) {
      if (pattern(i, j) != 0) {
        A(i, j) = value(rng);
        A(j, i) = A(i, j);
      }
    }
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    A(i, i) = A.row(i).cwiseAbs().sum() + 1.0 + 0.5 * (value(rng) + 1.0);
  }
  return A;
}

// The lower triangle of a pattern in compressed columns, with values read from a dense matrix.
struct Compressed {
  std::vector<int> column_begin{0};
  std::vector<int> rows;
  std::vector<double> values;

  explicit Compressed(const Eigen::MatrixXi& pattern) {
    for (Eigen::Index j = 0; j < pattern.cols(); ++j) {
      for (Eigen::Index i = j; i < pattern.rows(); ++i) {
        if (pattern(i, j) != 0) {
          rows.push_back(static_cast<int>(i));
        }
      }
      column_begin.push_back(static_cast<int>(rows.size()));
    }
    values.assign(rows.size(), 0.0);
  }
  void Read(const Eigen::MatrixXd& A) {
    for (std::size_t j = 0; j + 1 < column_begin.size(); ++j) {
      for (int v = column_begin[j]; v < column_begin[j + 1]; ++v) {
        values[static_cast<std::size_t>(v)] = A(rows[static_cast<std::size_t>(v)], static_cast<Eigen::Index>(j));
      }
    }
  }
  LowerCompressedColumns View() const {
    return LowerCompressedColumns{static_cast<int>(column_begin.size()) - 1, column_begin.data(), rows.data(),
                                  values.data()};
  }
};

class SmallSupernodalCholeskyTest : public testing::TestWithParam<BlockCase> {
 protected:
  std::unique_ptr<SparseCholesky> cholesky_ = MakeReferenceCholesky(ReferenceCholeskyKind::kSmallSupernodal, 1);
};

// Two sets of values on one pattern, factored in turn after one analysis; each solve against the dense LLT's, once into
// a separate vector and once in place. With the AVX2 kernel (where the CPU has it) and with Eigen's products alone.
TEST_P(SmallSupernodalCholeskyTest, SolvesAsTheDenseCholeskyAndRefactorsNewValues) {
  const Eigen::MatrixXi pattern = Pattern(GetParam());
  Compressed matrix(pattern);
  const Eigen::Index n = pattern.rows();
  const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0) + Eigen::VectorXd::Constant(n, 0.25);
  for (const bool allow_simd : {true, false}) {
    const std::unique_ptr<SparseCholesky> cholesky =
        MakeReferenceCholesky(ReferenceCholeskyKind::kSmallSupernodal, 1, allow_simd);
    ASSERT_TRUE(cholesky->Analyze(matrix.View()));
    for (const unsigned seed : {7u, 11u}) {
      const Eigen::MatrixXd A = RandomPositiveDefinite(pattern, seed);
      matrix.Read(A);
      ASSERT_TRUE(cholesky->Factorize(matrix.View())) << "seed " << seed << " simd " << allow_simd;
      const Eigen::VectorXd expected = A.llt().solve(b);
      Eigen::VectorXd x;
      cholesky->Solve(b, x);
      EXPECT_LT((x - expected).norm(), 1e-12 * expected.norm()) << "seed " << seed << " simd " << allow_simd;
      Eigen::VectorXd in_place = b;
      cholesky->Solve(in_place, in_place);
      EXPECT_EQ(in_place, x) << "seed " << seed << " simd " << allow_simd;
    }
  }
}

// The positive definite matrix shifted down by a little more than its smallest eigenvalue: one negative
// eigenvalue, while its diagonal mostly stays positive, so that a pivot fails somewhere in the elimination.
TEST_P(SmallSupernodalCholeskyTest, RefusesAMatrixThatIsNotPositiveDefinite) {
  const Eigen::MatrixXi pattern = Pattern(GetParam());
  Compressed matrix(pattern);
  ASSERT_TRUE(cholesky_->Analyze(matrix.View()));
  Eigen::MatrixXd A = RandomPositiveDefinite(pattern, 5u);
  const double smallest = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A, Eigen::EigenvaluesOnly).eigenvalues()(0);
  A.diagonal().array() -= smallest + 1e-3;
  ASSERT_NE(A.llt().info(), Eigen::Success);  // the reference agrees that it is not positive definite
  matrix.Read(A);
  EXPECT_FALSE(cholesky_->Factorize(matrix.View()));
  // And the same pattern factors again once the values are positive definite.
  matrix.Read(RandomPositiveDefinite(pattern, 5u));
  EXPECT_TRUE(cholesky_->Factorize(matrix.View()));
}

// The exact factor's size, as Eigen's simplicial analysis counts it from its elimination tree under the same AMD
// ordering, never more than a dense factor's.
TEST_P(SmallSupernodalCholeskyTest, PredictsTheExactFactorSize) {
  const Eigen::MatrixXi pattern = Pattern(GetParam());
  const Compressed matrix(pattern);
  ASSERT_TRUE(cholesky_->Analyze(matrix.View()));
  const std::unique_ptr<SparseCholesky> exact = MakeReferenceCholesky(ReferenceCholeskyKind::kEigenSimplicial, 1);
  ASSERT_TRUE(exact->Analyze(matrix.View()));
  const double n = static_cast<double>(pattern.rows());
  EXPECT_EQ(cholesky_->PredictedFactorNonzeros(), exact->PredictedFactorNonzeros());
  EXPECT_EQ(cholesky_->PredictedFactorFlops(), exact->PredictedFactorFlops());
  EXPECT_LE(cholesky_->PredictedFactorNonzeros(), n * (n + 1.0) / 2.0);
  EXPECT_LE(cholesky_->PredictedFactorFlops(), n * (n + 1.0) * (2.0 * n + 1.0) / 6.0);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SmallSupernodalCholeskyTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// Hand counts, flops as Σ over the factor's columns of their non-zeros squared: a dense 15 × 15 factor holds
// 15·16/2 = 120 and takes Σ k² = 15·16·31/6 = 1240; four disconnected 3 × 3 blocks hold 4·6 and take 4·(3² + 2² + 1²);
// a single column 1 and 1. A chain of six 3-wide groups is eliminated without fill (from its ends, each group before
// its one later neighbour): five groups of columns with 6, 5, 4 non-zeros (15, and 36 + 25 + 16 = 77 flops) and the
// last with 3, 2, 1 (6 and 14).
TEST(SmallSupernodalCholeskyCountTest, CountsTheFactorOfPatternsWithoutFill) {
  struct Expected {
    std::string name;
    double nonzeros;
    double flops;
  };
  const std::vector<Expected> expected{{"dense", 120.0, 1240.0},
                                       {"block_diagonal", 24.0, 56.0},
                                       {"single_column", 1.0, 1.0},
                                       {"chain", 5.0 * 15.0 + 6.0, 5.0 * 77.0 + 14.0}};
  const std::vector<BlockCase> cases = Cases();
  for (const Expected& e : expected) {
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const BlockCase& b) { return b.name == e.name; });
    ASSERT_NE(c, cases.end()) << e.name;
    const Compressed matrix(Pattern(*c));
    const std::unique_ptr<SparseCholesky> cholesky = MakeReferenceCholesky(ReferenceCholeskyKind::kSmallSupernodal, 1);
    ASSERT_TRUE(cholesky->Analyze(matrix.View())) << e.name;
    EXPECT_EQ(cholesky->PredictedFactorNonzeros(), e.nonzeros) << e.name;
    EXPECT_EQ(cholesky->PredictedFactorFlops(), e.flops) << e.name;
  }
}

// The columns of the groups in [first, end).
std::vector<Eigen::Index> GroupColumns(const BlockCase& c, int first, int end) {
  std::vector<Eigen::Index> columns;
  Eigen::Index begin = 0;
  for (int g = 0; g < static_cast<int>(c.widths.size()); ++g) {
    for (int k = 0; k < c.widths[static_cast<std::size_t>(g)]; ++k) {
      if (g >= first && g < end) {
        columns.push_back(begin + k);
      }
    }
    begin += c.widths[static_cast<std::size_t>(g)];
  }
  return columns;
}

std::vector<BlockCase> ThreadedCases() {
  return {CliquesJoinedBySeparator("four_cliques_joined_by_a_separator", 4),
          CliquesJoinedBySeparator("three_cliques_joined_by_a_separator", 3), Grid(16)};
}

class ThreadedSupernodalCholeskyTest : public testing::TestWithParam<BlockCase> {};

// On 2, 3 and 4 threads, with and without the AVX2 kernel, two sets of values: the solve (factorisation and
// triangular solves on the threads) against the serial factorisation's. Both are backward stable, so each solution's relative error is at most κ₂(A)·γ with γ = 3n·ε
// (Cholesky's backward error, n the size) to first order: they differ by at most twice that. And factoring the same
// values again, on the same pool and on a fresh factorisation with another pool of as many threads, gives the same
// bits.
TEST_P(ThreadedSupernodalCholeskyTest, AgreesWithTheSerialFactorisationAndRepeatsExactly) {
  const Eigen::MatrixXi pattern = Pattern(GetParam());
  Compressed matrix(pattern);
  const Eigen::Index n = pattern.rows();
  const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0) + Eigen::VectorXd::Constant(n, 0.25);
  std::vector<Eigen::MatrixXd> values;
  std::vector<double> tolerances;
  for (const unsigned seed : {3u, 19u}) {
    values.push_back(RandomPositiveDefinite(pattern, seed));
    const Eigen::VectorXd eigenvalues =
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(values.back(), Eigen::EigenvaluesOnly).eigenvalues();
    const double condition = eigenvalues(n - 1) / eigenvalues(0);
    tolerances.push_back(2.0 * condition * 3.0 * static_cast<double>(n) * kEpsilon);
  }
  for (const bool allow_simd : {true, false}) {
    const std::unique_ptr<SparseCholesky> serial = planarkit::internal::MakeSmallSupernodalCholesky(allow_simd);
    ASSERT_TRUE(serial->Analyze(matrix.View()));
    for (const int threads : {2, 3, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " simd " + std::to_string(allow_simd));
      ChunkPool pool(threads);
      ChunkPool other_pool(threads);
      const std::unique_ptr<SparseCholesky> threaded =
          planarkit::internal::MakeSmallSupernodalCholesky(allow_simd, &pool);
      const std::unique_ptr<SparseCholesky> again =
          planarkit::internal::MakeSmallSupernodalCholesky(allow_simd, &other_pool);
      ASSERT_TRUE(threaded->Analyze(matrix.View()));
      ASSERT_TRUE(again->Analyze(matrix.View()));
      EXPECT_EQ(threaded->FactorThreads(), threads);  // the pattern's subtrees do go to the threads
      for (std::size_t v = 0; v < values.size(); ++v) {
        matrix.Read(values[v]);
        ASSERT_TRUE(serial->Factorize(matrix.View()));
        ASSERT_TRUE(threaded->Factorize(matrix.View()));
        Eigen::VectorXd expected;
        Eigen::VectorXd x;
        serial->Solve(b, expected);
        threaded->Solve(b, x);
        EXPECT_LE((x - expected).norm(), tolerances[v] * expected.norm()) << "values " << v;
        ASSERT_TRUE(threaded->Factorize(matrix.View()));
        ASSERT_TRUE(again->Factorize(matrix.View()));
        Eigen::VectorXd repeated;
        Eigen::VectorXd elsewhere;
        threaded->Solve(b, repeated);
        again->Solve(b, elsewhere);
        EXPECT_EQ(repeated, x) << "values " << v;
        EXPECT_EQ(elsewhere, x) << "values " << v;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, ThreadedSupernodalCholeskyTest, testing::ValuesIn(ThreadedCases()),
                         [](const testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// A negative diagonal entry fails the pivot of its column wherever that column is eliminated (the pivot is the entry
// less squares): in a clique, within a thread's subtree; in the separator, in the top, after every clique. Either is
// refused, and the next positive definite values factor.
TEST(ThreadedSupernodalCholeskyPivotTest, RefusesAFailedPivotInASubtreeOrInTheTop) {
  for (const int count : {3, 4}) {
    const BlockCase c = CliquesJoinedBySeparator("cliques", count);
    const Eigen::MatrixXi pattern = Pattern(c);
    Compressed matrix(pattern);
    ChunkPool pool(4);
    const std::unique_ptr<SparseCholesky> threaded = planarkit::internal::MakeSmallSupernodalCholesky(true, &pool);
    ASSERT_TRUE(threaded->Analyze(matrix.View()));
    ASSERT_GT(threaded->FactorThreads(), 1);
    const int separator = 12 * count;
    for (const int group : {0, 12 * (count - 1) + 5, separator}) {
      SCOPED_TRACE("cliques " + std::to_string(count) + " group " + std::to_string(group));
      Eigen::MatrixXd A = RandomPositiveDefinite(pattern, 23u);
      const Eigen::Index column = GroupColumns(c, group, group + 1).back();
      A(column, column) = -1.0;
      matrix.Read(A);
      EXPECT_FALSE(threaded->Factorize(matrix.View()));
      matrix.Read(RandomPositiveDefinite(pattern, 23u));
      EXPECT_TRUE(threaded->Factorize(matrix.View()));
    }
  }
}

}  // namespace
