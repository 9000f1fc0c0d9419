/*
 * Serves products with the stored couplings by walking one free pose's slots and skipping those
 * with a negative local index. ResetCouplings must run first, since the products dereference the
 * structure pointer it sets.
 */
#include "planarkit/internal/stored_coupling_model.h"

#include <cstddef>

namespace planarkit {
namespace internal {

void StoredCouplingModel::ResetCouplings(const ProblemStructure& structure) {
  // Only the address is kept, so the structure must outlive every later product.
  structure_ = &structure;
  slot_W_.resize(static_cast<std::size_t>(structure.num_slots()));
}

void StoredCouplingModel::LeftMultipliedCouplings(int free_pose, const Matrix6d& A, Eigen::Ref<Eigen::MatrixXd> rows,
                                                  bool assign) const {
  const ProblemStructure& s = *structure_;
  const int pose = s.pose_of_free[static_cast<std::size_t>(free_pose)];
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const auto su = static_cast<std::size_t>(slot);
    const int local = s.slot_local[su];
    if (local < 0) {
      continue;
    }
    auto target = rows.middleCols<3>(3 * local);
    // Slots sharing a local index share three columns (local 2 is columns 6 to 8): assigning keeps
    // only the last slot's product, while adding sums them onto what `rows` already holds.
    if (assign) {
      target.noalias() = A * slot_W_[su];
    } else {
      target.noalias() += A * slot_W_[su];
    }
  }
}

Vector6d StoredCouplingModel::CouplingTimesStep(int free_pose, const Eigen::VectorXd& plane_steps) const {
  const ProblemStructure& s = *structure_;
  const int pose = s.pose_of_free[static_cast<std::size_t>(free_pose)];
  Vector6d coupling = Vector6d::Zero();
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const auto su = static_cast<std::size_t>(slot);
    if (s.slot_local[su] < 0) {
      continue;
    }
    // Steps are indexed by free plane, not by local column: free plane 4 reads entries 12 to 14.
    const int free_plane = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[su])];
    coupling.noalias() += slot_W_[su] * plane_steps.segment<3>(3 * free_plane);
  }
  return coupling;
}

Matrix63d StoredCouplingModel::CouplingBlock(int, int slot) const { return slot_W_[static_cast<std::size_t>(slot)]; }

}  // namespace internal
}  // namespace planarkit
