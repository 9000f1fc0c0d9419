#include "planarkit/internal/elimination_choice.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "planarkit/internal/block_pattern.h"
#include "planarkit/internal/covisibility.h"

namespace planarkit {
namespace internal {

namespace {

// The automatic factorisation as far as the pattern decides it (SchurLinearSolver), for a reduced system
// of `size` unknowns in `num_blocks` blocks: dense for small or dense patterns, otherwise kAutomatic (the
// sparse analysis decides). `count_blocks` gives the pattern's lower blocks; called only when needed.
template <typename CountBlocks>
SchurLinearSolver ChooseByPattern(double size, double num_blocks, CountBlocks count_blocks) {
  if (size <= kDenseAlwaysSize) {
    return SchurLinearSolver::kDense;
  }
  const double lower_blocks = 0.5 * num_blocks * (num_blocks + 1.0);
  const double density = static_cast<double>(count_blocks()) / lower_blocks;
  return density > kSparseMaxDensity ? SchurLinearSolver::kDense : SchurLinearSolver::kAutomatic;
}

// The dense factorisation's n³/3 flops against the sparse one's predicted flops, weighted.
SchurLinearSolver ChooseByWork(double size, double sparse_flops) {
  return kSparseFlopCost * sparse_flops < DenseFactorFlops(size) ? SchurLinearSolver::kSparse
                                                                 : SchurLinearSolver::kDense;
}

// One side's factorisation and predicted multiply-adds.
struct SideCost {
  SchurLinearSolver solver = SchurLinearSolver::kDense;
  double flops = 0.0;
};

// What a side's lower bound is made of: its build's multiply-adds, the blocks of its reduced system, their
// size and the groups that make its pattern.
struct SideBoundTerms {
  double build_flops = 0.0;
  int num_blocks = 0;
  double block = 0.0;
  BlockGroups groups;
};

SchurEliminationSide OtherSide(SchurEliminationSide side) {
  return side == SchurEliminationSide::kPoses ? SchurEliminationSide::kPlanes : SchurEliminationSide::kPoses;
}

class Chooser {
 public:
  Chooser(const ProblemStructure& structure, SchurLinearSolver requested_solver, const SparseAnalysis& analyse,
          ChunkPool* pool)
      : structure_(structure), requested_solver_(requested_solver), analyse_(analyse), pool_(pool) {}

  // The factorisation and cost of eliminating `side`, the sparse system analysed when the rule needs it;
  // nothing when the analysis fails.
  std::optional<SideCost> CostSide(SchurEliminationSide side, double build_flops) const {
    const bool poses = side == SchurEliminationSide::kPoses;
    const double size = poses ? 3.0 * structure_.num_free_planes : 6.0 * structure_.num_free_poses;
    SchurLinearSolver solver = requested_solver_;
    if (solver == SchurLinearSolver::kAutomatic) {
      solver = ChooseByPattern(size, poses ? structure_.num_free_planes : structure_.num_free_poses, [&] {
        return poses ? CountReducedPlaneBlocks(structure_, pool_) : CountReducedPoseBlocks(structure_, pool_);
      });
    }
    if (solver == SchurLinearSolver::kDense) {
      return SideCost{solver, build_flops + DenseFactorFlops(size)};
    }
    const std::optional<double> sparse_flops = analyse_(side);
    if (!sparse_flops) {
      return std::nullopt;
    }
    if (solver == SchurLinearSolver::kAutomatic) {
      solver = ChooseByWork(size, *sparse_flops);
    }
    const double factor =
        solver == SchurLinearSolver::kSparse ? kSparseFlopCost * *sparse_flops : DenseFactorFlops(size);
    return SideCost{solver, build_flops + factor};
  }

  // A lower bound on a side's cost: its build and the lesser of its dense factor and the sparse bound of its
  // pattern's columns, where the rule lets it go sparse. The pattern's walk stops once the bound exceeds
  // `cap`: a result above `cap` only says that the bound is larger.
  double SideBound(const SideBoundTerms& side_terms, double cap) const {
    const double size = side_terms.block * side_terms.num_blocks;
    const double dense_factor = DenseFactorFlops(size);
    if (requested_solver_ == SchurLinearSolver::kDense ||
        (requested_solver_ == SchurLinearSolver::kAutomatic && size <= kDenseAlwaysSize)) {
      return side_terms.build_flops + dense_factor;
    }
    const double per_square = kSparseFlopCost * 0.5 * side_terms.block * side_terms.block * side_terms.block;
    const double sparse_bound =
        per_square * BlockPattern::SumOfSquaredColumnBlocks(side_terms.num_blocks, side_terms.groups,
                                                            (cap - side_terms.build_flops) / per_square, pool_);
    return side_terms.build_flops +
           (requested_solver_ == SchurLinearSolver::kSparse ? sparse_bound : std::min(dense_factor, sparse_bound));
  }

  // Both sides bounded, the more promising costed in full, the other only when its bound is below that.
  // The side whose pattern is the quicker to walk is bounded in full, the other only as far as the
  // comparisons need.
  std::optional<EliminationChoice> ChooseByBounds(const BuildFlops& build) const {
    const SideBoundTerms pose_terms{build.poses_eliminated, structure_.num_free_planes, 3.0,
                                    CollectPoseSightings(structure_)};
    const SideBoundTerms plane_terms{build.planes_eliminated, structure_.num_free_poses, 6.0,
                                     CollectPlaneObservers(structure_)};
    constexpr double kWhole = std::numeric_limits<double>::infinity();
    const bool walk_poses_first = BlockPattern::SumOfSquaredGroupSizes(pose_terms.groups) <=
                                  BlockPattern::SumOfSquaredGroupSizes(plane_terms.groups);
    const double first_walked = SideBound(walk_poses_first ? pose_terms : plane_terms, kWhole);
    const double second_walked = SideBound(walk_poses_first ? plane_terms : pose_terms, first_walked);
    const bool second_partial = second_walked > first_walked;
    const double pose_bound = walk_poses_first ? first_walked : second_walked;
    const double plane_bound = walk_poses_first ? second_walked : first_walked;
    const bool planes_first = plane_bound < pose_bound;
    const SchurEliminationSide first_side = planes_first ? SchurEliminationSide::kPlanes : SchurEliminationSide::kPoses;
    const std::optional<SideCost> first = CostSide(first_side, BuildOf(build, first_side));
    if (!first) {
      return std::nullopt;
    }
    EliminationChoice choice{first_side, first->solver};
    // The other side's bound, walked further when it was stopped short of this cost.
    double other_bound = planes_first ? pose_bound : plane_bound;
    if (second_partial && planes_first != walk_poses_first && other_bound < first->flops) {
      other_bound = SideBound(planes_first ? pose_terms : plane_terms, first->flops);
    }
    if (other_bound >= first->flops) {
      return choice;
    }
    const SchurEliminationSide second_side = OtherSide(first_side);
    const std::optional<SideCost> second = CostSide(second_side, BuildOf(build, second_side));
    if (!second) {
      return std::nullopt;
    }
    // The poses on a tie.
    const bool take_second = planes_first ? second->flops <= first->flops : second->flops < first->flops;
    if (take_second) {
      choice = EliminationChoice{second_side, second->solver};
    }
    return choice;
  }

  static double BuildOf(const BuildFlops& build, SchurEliminationSide side) {
    return side == SchurEliminationSide::kPoses ? build.poses_eliminated : build.planes_eliminated;
  }

 private:
  const ProblemStructure& structure_;
  SchurLinearSolver requested_solver_;
  const SparseAnalysis& analyse_;
  ChunkPool* pool_;  // the pattern walks' threads, none for the calling thread alone
};

}  // namespace

BuildFlops EstimateBuildFlops(const ProblemStructure& s) {
  std::vector<double> per_plane(static_cast<std::size_t>(s.num_free_planes), 0.0);
  BuildFlops flops;
  for (int p = 0; p < s.num_free_poses; ++p) {
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    double seen = 0.0;
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int plane = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (plane >= 0) {
        seen += 1.0;
        per_plane[static_cast<std::size_t>(plane)] += 1.0;
      }
    }
    flops.poses_eliminated += 27.0 * seen * seen;
  }
  for (const double seen : per_plane) {
    flops.planes_eliminated += 54.0 * seen * seen;
  }
  return flops;
}

std::optional<EliminationChoice> ChooseElimination(const ProblemStructure& structure,
                                                   SchurEliminationSide requested_side,
                                                   SchurLinearSolver requested_solver, const SparseAnalysis& analyse,
                                                   ChunkPool* pool) {
  const Chooser chooser(structure, requested_solver, analyse, pool);
  const BuildFlops build = EstimateBuildFlops(structure);
  SchurEliminationSide side = requested_side;
  if (side == SchurEliminationSide::kAutomatic) {
    // One side's build and dense factor no dearer than the other's build alone: taken unanalysed.
    if (build.poses_eliminated + DenseFactorFlops(3.0 * structure.num_free_planes) <= build.planes_eliminated) {
      side = SchurEliminationSide::kPoses;
    } else if (build.planes_eliminated + DenseFactorFlops(6.0 * structure.num_free_poses) <= build.poses_eliminated) {
      side = SchurEliminationSide::kPlanes;
    } else {
      return chooser.ChooseByBounds(build);
    }
  }
  const std::optional<SideCost> cost = chooser.CostSide(side, Chooser::BuildOf(build, side));
  if (!cost) {
    return std::nullopt;
  }
  return EliminationChoice{side, cost->solver};
}

}  // namespace internal
}  // namespace planarkit
