// A residual model that keeps every observation's coupling W_o = J_pᵀ·J_l whole, one 6 × 3 block a slot,
// from its last linearization, and serves the elimination's products from them: the part shared by the
// models whose couplings have no cheaper closed form (plane_form_model.h, point_pair_model.h).
#pragma once

#include "planarkit/internal/pose_plane_model.h"

namespace planarkit {
namespace internal {

class StoredCouplingModel : public PosePlaneModel {
 public:
  void LeftMultipliedCouplings(int free_pose, const Matrix6d& A, Eigen::Ref<Eigen::MatrixXd> rows,
                               bool assign) const final;
  Vector6d CouplingTimesStep(int free_pose, const Eigen::VectorXd& plane_steps) const final;
  Matrix63d CouplingBlock(int free_pose, int slot) const final;

 protected:
  // The structure of the solves to come, and one coupling a slot; from Reset.
  void ResetCouplings(const ProblemStructure& structure);
  const ProblemStructure& structure() const { return *structure_; }
  // Written by EvaluatePose for every slot of a free pose and a free plane.
  Matrix63d& coupling(int slot) { return slot_W_[static_cast<std::size_t>(slot)]; }

 private:
  const ProblemStructure* structure_ = nullptr;
  AlignedVector<Matrix63d> slot_W_;  // by slot, from the last linearization
};

}  // namespace internal
}  // namespace planarkit
