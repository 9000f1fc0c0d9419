/*
 * Solves for damped steps of the free poses alone, on a Gauss-Newton system from which the free
 * planes have been eliminated. Reset fixes the layout and picks one of four solvers behind
 * system_, sparse or dense and eliminating poses or planes. Linearize then fills the undamped
 * blocks together with the reduced gradient, the reduced diagonal and the factors Y. SolveDamped
 * and PredictedDecrease both read that state, so they need a successful Linearize first, after
 * which SolveDamped can be repeated with different radii.
 */
#include "planarkit/internal/reduced_pose_system.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "planarkit/internal/block_elimination.h"
#include "planarkit/internal/elimination_choice.h"

namespace planarkit {
namespace internal {

// Keeps pointers to the structure and the model rather than copies, so both must outlive the use
// of this object. False means that no elimination could be chosen or that the chosen sparse system
// could not be set up.
bool ReducedPoseSystem::Reset(const ProblemStructure& structure, PointPairModel& model,
                              const SchurSolverOptions& options) {
  structure_ = &structure;
  model_ = &model;
  LayOutEntries();
  const auto free_poses = static_cast<std::size_t>(structure.num_free_poses);
  const auto free_planes = static_cast<std::size_t>(structure.num_free_planes);
  blocks_.U.resize(free_poses);
  blocks_.g_p.resize(free_poses);
  blocks_.V.resize(free_planes);
  blocks_.g_l.resize(free_planes);
  entry_Y_.resize(entry_pose_.size());
  gradient_.resize(6 * structure.num_free_poses);
  diagonal_.resize(6 * structure.num_free_poses);
  bool pose_side_analysed = false;
  bool plane_side_analysed = false;
  const bool use_simd = options.use_simd_kernels;
  // Predicting the flops of a side resets that side's sparse solver in full. The flag, set only on
  // success, lets SetUpChosenSystem use that solver without a second analysis.
  const auto analyse = [&](SchurEliminationSide side) -> std::optional<double> {
    if (side == SchurEliminationSide::kPoses) {
      if (!sparse_poses_.Reset(structure, nullptr, use_simd)) return std::nullopt;
      pose_side_analysed = true;
      return sparse_poses_.PredictedFactorFlops();
    }
    if (!sparse_planes_.Reset(structure, nullptr, use_simd)) return std::nullopt;
    plane_side_analysed = true;
    return sparse_planes_.PredictedFactorFlops();
  };
  const std::optional<EliminationChoice> choice =
      ChooseElimination(structure, options.elimination_side, options.linear_solver, analyse);
  if (!choice) return false;
  side_ = choice->side;
  linear_solver_ = choice->linear_solver;
  return SetUpChosenSystem(pose_side_analysed, plane_side_analysed, use_simd);
}

bool ReducedPoseSystem::SetUpChosenSystem(bool pose_side_analysed, bool plane_side_analysed, bool use_simd) {
  const ProblemStructure& s = *structure_;
  const bool sparse = linear_solver_ == SchurLinearSolver::kSparse;
  if (side_ == SchurEliminationSide::kPlanes) {
    if (sparse) {
      system_ = &sparse_planes_;
      return plane_side_analysed || sparse_planes_.Reset(s, nullptr, use_simd);
    }
    system_ = &dense_planes_;
    dense_planes_.Reset(s, nullptr, use_simd);
    return true;
  }
  if (sparse) {
    system_ = &sparse_poses_;
    return pose_side_analysed || sparse_poses_.Reset(s, nullptr, use_simd);
  }
  system_ = &dense_poses_;
  dense_poses_.Reset(s, nullptr, use_simd);
  return true;
}

// Builds a two-level index: plane to its entries, entry to its slots. Sorted slots (plane 0, pose
// 1, slot 5), (0, 1, 6), (0, 2, 9) give entry_pose_ = {1, 2} and entry_slot_begin_ = {0, 2, 3}.
// Fixed poses and planes get no entries.
void ReducedPoseSystem::LayOutEntries() {
  const ProblemStructure& s = *structure_;
  // (free plane, free pose, slot), sorted: an entry is a run of equal (plane, pose).
  struct SlotOf {
    int plane, pose, slot;
    bool operator<(const SlotOf& other) const {
      return plane != other.plane ? plane < other.plane : pose != other.pose ? pose < other.pose : slot < other.slot;
    }
  };
  std::vector<SlotOf> slots;
  for (int p = 0; p < s.num_free_poses; ++p) {
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int l = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (l >= 0) slots.push_back(SlotOf{l, p, slot});
    }
  }
  std::sort(slots.begin(), slots.end());
  plane_entry_begin_.assign(static_cast<std::size_t>(s.num_free_planes) + 1, 0);
  entry_pose_.clear();
  entry_slot_begin_.clear();
  entry_slots_.clear();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i == 0 || slots[i].plane != slots[i - 1].plane || slots[i].pose != slots[i - 1].pose) {
      entry_pose_.push_back(slots[i].pose);
      entry_slot_begin_.push_back(static_cast<int>(entry_slots_.size()));
      ++plane_entry_begin_[static_cast<std::size_t>(slots[i].plane) + 1];
    }
    entry_slots_.push_back(slots[i].slot);
  }
  // The closing bound lets the last entry's slots be read as [e, e + 1) like the others.
  entry_slot_begin_.push_back(static_cast<int>(entry_slots_.size()));
  // Turns the counts, stored one place to the right, into start offsets: planes with 2, 0 and 1
  // entries go from {0, 2, 0, 1} to {0, 2, 2, 3}. A plane without entries gets an empty range.
  for (int l = 0; l < s.num_free_planes; ++l) {
    plane_entry_begin_[static_cast<std::size_t>(l) + 1] += plane_entry_begin_[static_cast<std::size_t>(l)];
  }
}

bool ReducedPoseSystem::Linearize(const AlignedVector<SE3Pose>& poses, const AlignedVector<Eigen::Vector4d>& planes,
                                  std::string* error) {
  const ProblemStructure& s = *structure_;
  // V and g_l are zeroed once, ahead of the loop, because every pose is handed the same plane
  // arrays.
  std::fill(blocks_.V.begin(), blocks_.V.end(), Eigen::Matrix3d::Zero());
  std::fill(blocks_.g_l.begin(), blocks_.g_l.end(), Eigen::Vector3d::Zero());
  model_->PreparePlanes(planes);
  for (int pose = 0; pose < s.num_poses; ++pose) {
    const int p = s.free_pose_of[static_cast<std::size_t>(pose)];
    PoseLinearization out;
    // A fixed pose has no block of its own, hence the null pointers, but it is still evaluated for
    // its observations' share in the planes' V and g_l.
    out.U = p >= 0 ? &blocks_.U[static_cast<std::size_t>(p)] : nullptr;
    out.g = p >= 0 ? &blocks_.g_p[static_cast<std::size_t>(p)] : nullptr;
    out.V = blocks_.V.data();
    out.g_l = blocks_.g_l.data();
    double cost = 0.0;
    model_->EvaluatePose(pose, poses[static_cast<std::size_t>(pose)], planes, &out, cost);
  }
  model_->FinishLinearization();
  for (int p = 0; p < s.num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    gradient_.segment<6>(6 * p) = blocks_.g_p[pu];
    diagonal_.segment<6>(6 * p) = blocks_.U[pu].diagonal();
  }
  // Eliminates the planes one by one. With V⁻¹ = MᵀM and Y = W·Mᵀ, the reduced matrix is U − Σ
  // Y·Yᵀ, of which only the diagonal is formed here, and the reduced gradient is g_p − Σ Y·z. If a
  // plane's V cannot be factored, gradient_ and diagonal_ may be left partly reduced.
  for (int l = 0; l < s.num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    Eigen::Matrix3d M;  // L_k⁻¹
    if (!InverseCholeskyFactor<3>(blocks_.V[lu], M)) {
      if (error != nullptr) {
        *error = "plane " + std::to_string(s.plane_of_free[lu]) + "'s Gauss-Newton block is not positive definite";
      }
      return false;
    }
    const Eigen::Vector3d z = M * blocks_.g_l[lu];
    for (int e = plane_entry_begin_[lu]; e < plane_entry_begin_[lu + 1]; ++e) {
      const auto eu = static_cast<std::size_t>(e);
      const int p = entry_pose_[eu];
      // Repeated observations of a plane by a pose are summed before Y is formed, since the
      // product Y·Yᵀ needs their cross terms: scalar couplings 1 and 2 must contribute 9, not 1 +
      // 4.
      Matrix63d W = Matrix63d::Zero();
      for (int i = entry_slot_begin_[eu]; i < entry_slot_begin_[eu + 1]; ++i) {
        W += model_->CouplingBlock(p, entry_slots_[static_cast<std::size_t>(i)]);
      }
      Matrix63d& Y = entry_Y_[eu];
      Y.noalias() = W * M.transpose();
      gradient_.segment<6>(6 * p).noalias() -= Y * z;
      diagonal_.segment<6>(6 * p) -= Y.rowwise().squaredNorm();
    }
  }
  return true;
}

bool ReducedPoseSystem::SolveDamped(double radius, double min_diagonal, double max_diagonal, Eigen::VectorXd& step) {
  const ProblemStructure& s = *structure_;
  // Damping goes into a copy, so that blocks_ stays undamped for PredictedDecrease and for another
  // call with a different radius.
  damped_ = blocks_;
  for (int p = 0; p < s.num_free_poses; ++p) {
    // The damping comes from the reduced diagonal, not from U's own, and is clamped before the
    // division: an entry of 50 at radius 100 adds 0.5. Added to U, it carries over unchanged to
    // the reduced matrix, because the planes' V is left undamped.
    damped_.U[static_cast<std::size_t>(p)].diagonal() +=
        diagonal_.segment<6>(6 * p).cwiseMax(min_diagonal).cwiseMin(max_diagonal) / radius;
  }
  const Linearization at{&damped_, model_};
  // Λ is in U: the system's own scaling is the identity and its damping, at an infinite radius, zero.
  system_->ComputeJacobiScaling(at, false);
  system_->ComputeDamping(at, std::numeric_limits<double>::infinity(), min_diagonal, max_diagonal);
  // On failure here the caller's step is left untouched; a false from the finiteness check at the
  // end comes after it has been overwritten.
  if (!system_->Eliminate(at) || !system_->SolveReduced(step_)) return false;
  system_->BackSubstitute(at, step_);
  step.resize(6 * s.num_free_poses);
  for (int p = 0; p < s.num_free_poses; ++p) step.segment<6>(6 * p) = step_.poses[static_cast<std::size_t>(p)];
  return step.allFinite();
}

// Decrease of the undamped quadratic model, positive when the step is predicted to lower the cost.
// In one dimension, gradient −4, H = 2 and step 2 give −(−8 + 0.5·8) = 4. H is never formed: U and
// the stored Y are applied to the step instead.
double ReducedPoseSystem::PredictedDecrease(const Eigen::VectorXd& step) const {
  const ProblemStructure& s = *structure_;
  double quadratic = 0.0;  // δᵀHδ = Σ_i δ_iᵀU_iδ_i − Σ_k |Y_kᵀδ|²
  for (int p = 0; p < s.num_free_poses; ++p) {
    const Vector6d step_p = step.segment<6>(6 * p);
    quadratic += step_p.dot(blocks_.U[static_cast<std::size_t>(p)] * step_p);
  }
  for (int l = 0; l < s.num_free_planes; ++l) {
    // Yᵀδ is summed over all the poses of a plane before squaring, which brings in the coupling
    // between different poses.
    Eigen::Vector3d projected = Eigen::Vector3d::Zero();
    const auto lu = static_cast<std::size_t>(l);
    for (int e = plane_entry_begin_[lu]; e < plane_entry_begin_[lu + 1]; ++e) {
      const auto eu = static_cast<std::size_t>(e);
      projected.noalias() += entry_Y_[eu].transpose() * step.segment<6>(6 * entry_pose_[eu]);
    }
    quadratic -= projected.squaredNorm();
  }
  return -(gradient_.dot(step) + 0.5 * quadratic);
}

}  // namespace internal
}  // namespace planarkit
