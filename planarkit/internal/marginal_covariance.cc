#include "planarkit/internal/marginal_covariance.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/internal/block_pattern.h"
#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/selected_inverse.h"

namespace planarkit {
namespace internal {
namespace {

// The constant false lets a caller report the reason and return in one statement.
bool Fail(const std::string& message, std::string* error) {
  if (error != nullptr) *error = message;
  return false;
}

// The inverse of a diagonal block of H; false when its smallest eigenvalue is below kMinReciprocalCondition
// times its largest. The inverse from the Cholesky factor, which keeps more digits than the eigenvectors do.
template <int N>
bool InvertBlock(const Eigen::Matrix<double, N, N>& block, Eigen::Matrix<double, N, N>& inverse) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> eigen(block);
  const auto& values = eigen.eigenvalues();  // increasing
  if (eigen.info() != Eigen::Success || !(values[0] > kMinReciprocalCondition * values[N - 1])) return false;
  const Eigen::LLT<Eigen::Matrix<double, N, N>> llt(block);
  if (llt.info() != Eigen::Success) return false;
  inverse = llt.solve(Eigen::Matrix<double, N, N>::Identity());
  return true;
}

// One observation of an eliminated block by, or of, a kept one: the kept block's free index and the
// free pose and slot its coupling W is the model's of.
struct Link {
  int kept = 0;
  int free_pose = 0;
  int slot = 0;
};

// The links of each eliminated block, e's in [begin[e], begin[e + 1]).
struct Links {
  std::vector<int> begin;
  std::vector<Link> links;
};

// Per free pose, its slots on free planes.
Links PoseLinks(const ProblemStructure& s) {
  Links result;
  result.begin.assign(1, 0);
  for (int p = 0; p < s.num_free_poses; ++p) {
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int l = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (l >= 0) result.links.push_back({l, p, slot});
    }
    result.begin.push_back(static_cast<int>(result.links.size()));
  }
  return result;
}

// Per free plane, the free poses' slots on it.
Links PlaneLinks(const ProblemStructure& s) {
  const Links by_pose = PoseLinks(s);
  Links result;
  result.begin.assign(static_cast<std::size_t>(s.num_free_planes) + 1, 0);
  for (const Link& link : by_pose.links) ++result.begin[static_cast<std::size_t>(link.kept) + 1];
  for (std::size_t l = 0; l + 1 < result.begin.size(); ++l) result.begin[l + 1] += result.begin[l];
  result.links.resize(by_pose.links.size());
  std::vector<int> fill(result.begin.begin(), result.begin.end() - 1);
  for (const Link& link : by_pose.links) {
    result.links[static_cast<std::size_t>(fill[static_cast<std::size_t>(link.kept)]++)] = {link.free_pose,
                                                                                          link.free_pose, link.slot};
  }
  return result;
}

// The covariances by eliminating one kind of block: E × E blocks eliminated (6: the poses, 3: the planes),
// the reduced system over the K × K others,
//
//   S = D_kept − Σ_e Σ_{a,b ∈ links(e)} C_aᵀ D_e⁻¹ C_b,   Σ_kept = S⁻¹ (on S's pattern only),
//   Σ_e = D_e⁻¹ + Σ_{a,b} G_a Σ_kept(a, b) G_bᵀ,  G_a = D_e⁻¹ C_a,
//
// D the diagonal blocks (U or V) and C the coupling oriented eliminated × kept (W or Wᵀ).
template <int E, int K>
class SideCovariances {
 public:
  static constexpr bool kPosesEliminated = E == 6;
  using MatrixEE = Eigen::Matrix<double, E, E>;
  using MatrixEK = Eigen::Matrix<double, E, K>;
  using MatrixKK = Eigen::Matrix<double, K, K>;

  SideCovariances(const ProblemStructure& s, const NormalBlocks& blocks, const PosePlaneModel& model)
      : s_(s),
        blocks_(blocks),
        model_(model),
        links_(kPosesEliminated ? PoseLinks(s) : PlaneLinks(s)),
        num_eliminated_(kPosesEliminated ? s.num_free_poses : s.num_free_planes),
        num_kept_(kPosesEliminated ? s.num_free_planes : s.num_free_poses) {}

  // The inverses D_e⁻¹ (the poses' are checked before, by name; a plane's is named here) and the
  // reduced system's selected inverse; false, with the reason, when a block or S is singular.
  bool Compute(std::string* error) {
    inverses_.resize(static_cast<std::size_t>(num_eliminated_));
    for (int e = 0; e < num_eliminated_; ++e) {
      if (!InvertBlock<E>(EliminatedBlock(e), inverses_[static_cast<std::size_t>(e)])) {
        return Fail("plane " + std::to_string(s_.plane_of_free[static_cast<std::size_t>(e)]) +
                        " is not determined by its observations (its 3x3 block is singular)",
                    error);
      }
    }
    if (!sigma_kept_.Compute(ReducedSystem(), kMinReciprocalCondition)) {
      return Fail(kPosesEliminated
                      ? "the planes are not determined by the observations (the reduced plane system is singular)"
                      : "the poses are not determined by the observations (the reduced pose system is singular)",
                  error);
    }
    if (dense()) {
      const Eigen::Index n = K * static_cast<Eigen::Index>(num_kept_);
      sigma_dense_.resize(n, n);
      for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = j; i < n; ++i) {
          sigma_dense_(i, j) = sigma_dense_(j, i) = sigma_kept_(static_cast<int>(i), static_cast<int>(j));
        }
      }
    }
    return true;
  }

  // Σ_kept's diagonal block k.
  MatrixKK KeptBlock(int k) const { return KeptPair(k, k); }

  // Σ_e of eliminated block e, symmetrised.
  MatrixEE EliminatedBlock(int e, AlignedVector<MatrixEK>& G) const {
    const MatrixEE& inverse = inverses_[static_cast<std::size_t>(e)];
    const int begin = links_.begin[static_cast<std::size_t>(e)];
    const int end = links_.begin[static_cast<std::size_t>(e) + 1];
    G.clear();
    for (int a = begin; a < end; ++a) G.push_back(inverse * Coupling(links_.links[static_cast<std::size_t>(a)]));
    MatrixEE sigma = inverse;
    for (int a = begin; a < end; ++a) {
      for (int b = begin; b < end; ++b) {
        sigma += G[static_cast<std::size_t>(a - begin)] *
                 KeptPair(links_.links[static_cast<std::size_t>(a)].kept, links_.links[static_cast<std::size_t>(b)].kept) *
                 G[static_cast<std::size_t>(b - begin)].transpose();
      }
    }
    return 0.5 * (sigma + sigma.transpose());
  }

 private:
  const MatrixEE& EliminatedBlock(int e) const {
    if constexpr (kPosesEliminated) {
      return blocks_.U[static_cast<std::size_t>(e)];
    } else {
      return blocks_.V[static_cast<std::size_t>(e)];
    }
  }

  const MatrixKK& KeptDiagonal(int k) const {
    if constexpr (kPosesEliminated) {
      return blocks_.V[static_cast<std::size_t>(k)];
    } else {
      return blocks_.U[static_cast<std::size_t>(k)];
    }
  }

  MatrixEK Coupling(const Link& link) const {
    if constexpr (kPosesEliminated) {
      return model_.CouplingBlock(link.free_pose, link.slot);
    } else {
      return model_.CouplingBlock(link.free_pose, link.slot).transpose();
    }
  }

  // A reduced system of at most kDenseAlwaysSize unknowns is assembled and read dense (at most 720 KB),
  // its pattern taken as full: the all-visible scenes, whose every pair of kept blocks is on the pattern.
  bool dense() const { return K * num_kept_ <= kDenseAlwaysSize; }

  // Σ_kept(a, b), a K × K block on S's pattern.
  MatrixKK KeptPair(int a, int b) const {
    if (dense()) return sigma_dense_.template block<K, K>(K * a, K * b);
    MatrixKK block;
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < K; ++j) block(i, j) = sigma_kept_(K * a + i, K * b + j);
    }
    return block;
  }

  // S's lower triangle, laid out on the co-visibility pattern of the kept blocks, then filled.
  Eigen::SparseMatrix<double> ReducedSystem() const {
    const int n = K * num_kept_;
    Eigen::SparseMatrix<double> S(n, n);
    Eigen::MatrixXd S_dense;
    std::vector<Eigen::Triplet<double>> pattern;
    if (dense()) {
      S_dense.setZero(n, n);
    } else {
      const BlockGroups groups = kPosesEliminated ? CollectPoseSightings(s_) : CollectPlaneObservers(s_);
      ForEachPatternColumn(num_kept_, groups, [&](int j, const std::vector<int>& rows) {
        for (const int i : rows) {
          for (int c = 0; c < K; ++c) {
            for (int r = i == j ? c : 0; r < K; ++r) pattern.emplace_back(K * i + r, K * j + c, 0.0);
          }
        }
        return true;
      });
      S.setFromTriplets(pattern.begin(), pattern.end());
      pattern = {};
    }
    const auto add_lower = [&](int a, int b, const MatrixKK& block) {
      for (int c = 0; c < K; ++c) {
        for (int r = a == b ? c : 0; r < K; ++r) {
          if (dense()) {
            S_dense(K * a + r, K * b + c) += block(r, c);
          } else {
            S.coeffRef(K * a + r, K * b + c) += block(r, c);
          }
        }
      }
    };
    for (int k = 0; k < num_kept_; ++k) add_lower(k, k, KeptDiagonal(k));
    for (int e = 0; e < num_eliminated_; ++e) {
      const MatrixEE& inverse = inverses_[static_cast<std::size_t>(e)];
      for (int a = links_.begin[static_cast<std::size_t>(e)]; a < links_.begin[static_cast<std::size_t>(e) + 1]; ++a) {
        const Link& link_a = links_.links[static_cast<std::size_t>(a)];
        const Eigen::Matrix<double, K, E> product = -Coupling(link_a).transpose() * inverse;
        for (int b = links_.begin[static_cast<std::size_t>(e)]; b < links_.begin[static_cast<std::size_t>(e) + 1];
             ++b) {
          const Link& link_b = links_.links[static_cast<std::size_t>(b)];
          if (link_a.kept >= link_b.kept) add_lower(link_a.kept, link_b.kept, product * Coupling(link_b));
        }
      }
    }
    if (dense()) {
      // Every lower entry explicit, zeros too, so that the factor's pattern is full.
      for (int j = 0; j < n; ++j) {
        for (int i = j; i < n; ++i) pattern.emplace_back(i, j, S_dense(i, j));
      }
      S.setFromTriplets(pattern.begin(), pattern.end());
    }
    return S;
  }

  const ProblemStructure& s_;
  const NormalBlocks& blocks_;
  const PosePlaneModel& model_;
  Links links_;
  int num_eliminated_;
  int num_kept_;
  AlignedVector<MatrixEE> inverses_;
  SelectedInverse sigma_kept_;
  Eigen::MatrixXd sigma_dense_;  // Σ_kept in full, when dense()
};

// The covariances with the poses (E = 6) or the planes (E = 3) eliminated into *result.
template <int E, int K>
bool CovariancesEliminating(const ProblemStructure& s, const NormalBlocks& blocks, const PosePlaneModel& model,
                            PosePlaneCovariances& result, std::string* error) {
  SideCovariances<E, K> side(s, blocks, model);
  if (!side.Compute(error)) return false;
  constexpr bool kPosesEliminated = E == 6;
  AlignedVector<Eigen::Matrix<double, E, K>> G;
  result.poses.resize(static_cast<std::size_t>(s.num_free_poses));
  result.planes.resize(static_cast<std::size_t>(s.num_free_planes));
  for (int p = 0; p < s.num_free_poses; ++p) {
    if constexpr (kPosesEliminated) {
      result.poses[static_cast<std::size_t>(p)] = side.EliminatedBlock(p, G);
    } else {
      result.poses[static_cast<std::size_t>(p)] = side.KeptBlock(p);
    }
  }
  for (int l = 0; l < s.num_free_planes; ++l) {
    if constexpr (kPosesEliminated) {
      result.planes[static_cast<std::size_t>(l)] = side.KeptBlock(l);
    } else {
      result.planes[static_cast<std::size_t>(l)] = side.EliminatedBlock(l, G);
    }
  }
  return true;
}

}  // namespace

bool MarginalCovariancesFromBlocks(const ProblemStructure& s, const NormalBlocks& blocks, const PosePlaneModel& model,
                                   PosePlaneCovariances* covariances, std::string* error) {
  if (s.num_free_planes > kMaxCovariancePlanes) {
    return Fail("the covariances are limited to " + std::to_string(kMaxCovariancePlanes) + " free planes: " +
                    std::to_string(s.num_free_planes) + " free planes are more than the limit of " +
                    std::to_string(kMaxCovariancePlanes),
                error);
  }
  // A singular U_i makes H singular (its pose's columns of J are dependent): named before anything else.
  for (int p = 0; p < s.num_free_poses; ++p) {
    Matrix6d unused;
    if (!InvertBlock<6>(blocks.U[static_cast<std::size_t>(p)], unused)) {
      return Fail("pose " + std::to_string(s.pose_of_free[static_cast<std::size_t>(p)]) +
                      " is not determined by its observations (its 6x6 block is singular)",
                  error);
    }
  }
  PosePlaneCovariances result;
  result.free_poses = s.pose_of_free;
  result.free_planes = s.plane_of_free;
  const bool eliminate_poses = 3 * s.num_free_planes <= 6 * s.num_free_poses;
  const bool done = eliminate_poses ? CovariancesEliminating<6, 3>(s, blocks, model, result, error)
                                    : CovariancesEliminating<3, 6>(s, blocks, model, result, error);
  if (!done) return false;
  *covariances = std::move(result);
  return true;
}

}  // namespace internal
}  // namespace planarkit
