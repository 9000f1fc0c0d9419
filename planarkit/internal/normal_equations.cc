/*
 * Copies the separate pose, plane and coupling blocks of a linearization into one dense symmetric
 * matrix and gradient, with all free poses first and the free planes after them. The couplings
 * come from the model, which must still be at the linearization that produced the blocks.
 */
#include "planarkit/internal/normal_equations.h"

#include <cstddef>

namespace planarkit {
namespace internal {

PosePlaneNormalEquations AssembleNormalEquations(const ProblemStructure& structure, const NormalBlocks& blocks,
                                                 const PosePlaneModel& model, double cost) {
  const ProblemStructure& s = structure;
  PosePlaneNormalEquations equations;
  equations.cost = cost;
  equations.free_poses = s.pose_of_free;
  equations.free_planes = s.plane_of_free;
  // With 2 free poses and 3 free planes, the planes start at row 12 and the matrix has 21 rows.
  const Eigen::Index plane_offset = 6 * static_cast<Eigen::Index>(s.num_free_poses);
  const Eigen::Index size = plane_offset + 3 * static_cast<Eigen::Index>(s.num_free_planes);
  equations.JtJ = Eigen::MatrixXd::Zero(size, size);
  equations.gradient = Eigen::VectorXd::Zero(size);
  for (int p = 0; p < s.num_free_poses; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    equations.JtJ.block<6, 6>(6 * p, 6 * p) = blocks.U[pu];
    equations.gradient.segment<6>(6 * p) = blocks.g_p[pu];
    const int pose = s.pose_of_free[pu];
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      const int free_plane = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
      if (free_plane >= 0) {
        // Added, not assigned, because a pose may have several slots on one plane.
        equations.JtJ.block<6, 3>(6 * p, plane_offset + 3 * free_plane) += model.CouplingBlock(p, slot);
      }
    }
  }
  for (int l = 0; l < s.num_free_planes; ++l) {
    equations.JtJ.block<3, 3>(plane_offset + 3 * l, plane_offset + 3 * l) = blocks.V[static_cast<std::size_t>(l)];
    equations.gradient.segment<3>(plane_offset + 3 * l) = blocks.g_l[static_cast<std::size_t>(l)];
  }
  // Only the upper-right couplings were filled above; the mirror image makes the matrix symmetric.
  // The two corners do not overlap, so no temporary is needed.
  equations.JtJ.bottomLeftCorner(size - plane_offset, plane_offset) =
      equations.JtJ.topRightCorner(plane_offset, size - plane_offset).transpose();
  return equations;
}

}  // namespace internal
}  // namespace planarkit
