// The plain closest-point observations of one pose (those without a square-root information,
// closest_point_model.h) linearised four slots at a time, one observation a lane of 4-wide vectors, on a CPU
// with AVX2 (simd_kernels.h). Every lane runs the scalar code's operations in its order, separate
// multiplies and adds (the file is built without contraction into fused multiply-adds), and the lanes'
// shares enter the pose's sums, the planes' blocks and the cost one lane after another in slot order: the
// same bits as ClosestPointModel's scalar code, on every path.
#pragma once

#include <Eigen/Core>

#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/simd_kernels.h"

namespace planarkit {
namespace internal {

// PᵀP and Pᵀr summed over a pose's plain observations, in the compact form of closest_point_model.cc:
//   U_i = blockdiag(sum_dc2·I − sum_dc2_nn, sum_nn),  g_i = (g_rotation, g_translation).
struct PlainObservationSums {
  double sum_dc2 = 0.0;
  Eigen::Matrix3d sum_dc2_nn = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d sum_nn = Eigen::Matrix3d::Zero();
  Eigen::Vector3d g_rotation = Eigen::Vector3d::Zero();
  Eigen::Vector3d g_translation = Eigen::Vector3d::Zero();
};

// What the plain observations of one pose read, and where their couplings go.
struct PlainPoseView {
  const ProblemStructure* structure = nullptr;
  // By plane, at the point being evaluated: the unit normal n_w, the distance d_w and 1 / d_w.
  const Eigen::Vector3d* plane_normal = nullptr;
  const double* plane_distance = nullptr;
  const double* plane_inverse_distance = nullptr;
  // The pose: R_cw, t_cw, u = R_cwᵀ·t_cw (the cost alone reads no u), and whether it is free.
  const Eigen::Matrix3d* R_cw = nullptr;
  const Eigen::Vector3d* t_cw = nullptr;
  const Eigen::Vector3d* u = nullptr;
  bool free_pose = false;
  // By slot: the coupling (c, b) of a slot whose pose and plane are both free (closest_point_model.h).
  Eigen::Vector4d* slot_coupling = nullptr;
};

// Linearises the slots from `slot` on, four at a time, for as long as the next four are plain and before
// `end_slot` (the pose's end): each observation's cost into `cost`, its PᵀP and Pᵀr into `sums` (a free
// pose), its QᵀQ and Qᵀr into out.V and out.g_l (a free plane), as ClosestPointModel's scalar code adds
// them. Returns the first slot not done: `slot` itself when the next four are not all plain, when fewer
// than four remain, or on the portable path, which does nothing here. `path` must be available.
int LinearizePlainGroups(SimdPath path, const PlainPoseView& view, int slot, int end_slot, PlainObservationSums& sums,
                         const PoseLinearization& out, double& cost);

// The cost alone, the same way: each observation's ½|r|² of the runs of four plain slots from `slot` into
// `cost`; the view's u, sums and couplings are not read. Returns the first slot not done.
int AddPlainGroupCosts(SimdPath path, const PlainPoseView& view, int slot, int end_slot, double& cost);

}  // namespace internal
}  // namespace planarkit
