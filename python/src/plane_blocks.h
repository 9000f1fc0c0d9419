// A world plane's closest-point vector v_w = n·d (the form the module's arrays hold) as the block of each
// of the fast solver's plane forms (schur_plane_solver.h states the blocks), and back. The Python
// module and its C++ reference run use these, so both hand the solver the same doubles.
#pragma once

#include <Eigen/Core>

#include "planarkit/planar.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit::python {

// kHesse: (n, d) with d = |v_w| and n = v_w / d; kQuaternion: (n, −d)/√(1 + d²), stored x, y, z, w.
// v_w must be off the origin (the problem's checks refuse it otherwise). Unused for kClosestPoint.
inline Eigen::Vector4d PlaneBlockFromClosestPoint(PosePlaneProblem::PlaneForm form, const Eigen::Vector3d& v_w) {
  const double d_w = v_w.norm();
  const Eigen::Vector3d n_w = v_w / d_w;
  if (form == PosePlaneProblem::PlaneForm::kQuaternion) {
    return Plane().HesseToQuaternion(n_w, d_w).coeffs();
  }
  Eigen::Vector4d block;
  block << n_w, d_w;
  return block;
}

// The closest-point vector of a plane held in `form`. A Hesse normal is renormalised first: n·d, which
// the norm of a drifted n would scale.
inline Eigen::Vector3d ClosestPointOfPlane(PosePlaneProblem::PlaneForm form, const PosePlaneProblem::Plane& plane) {
  switch (form) {
    case PosePlaneProblem::PlaneForm::kHesse:
      return plane.block.head<3>().normalized() * plane.block[3];
    case PosePlaneProblem::PlaneForm::kQuaternion: {
      Eigen::Vector3d n_w;
      double d_w = 0.0;
      QuatPlane::HomogeneousToHesse(plane.block, n_w, d_w);
      return n_w * d_w;
    }
    case PosePlaneProblem::PlaneForm::kClosestPoint:
      break;
  }
  return plane.v_w;
}

// The problem with every plane moved into `form` (closest-point vectors in, as the module holds them).
inline PosePlaneProblem InPlaneForm(const PosePlaneProblem& closest_point_problem, PosePlaneProblem::PlaneForm form) {
  PosePlaneProblem problem = closest_point_problem;
  problem.plane_form = form;
  if (form != PosePlaneProblem::PlaneForm::kClosestPoint) {
    for (PosePlaneProblem::Plane& plane : problem.planes) {
      plane.block = PlaneBlockFromClosestPoint(form, plane.v_w);
    }
  }
  return problem;
}

}  // namespace planarkit::python
