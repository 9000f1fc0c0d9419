/*
 * Tests poses, planes and observations in that order, then, in a separate entry point, the solver
 * options, and stops at the first fault found. Each test builds its sentence in a local stream and
 * leaves through Fail, which copies it out and supplies the false result. On success error is not
 * touched, so text from an earlier call stays in it. Loops over empty lists find nothing, so a
 * problem without poses, planes and observations passes.
 */
#include "planarkit/internal/problem_checks.h"

#include <cmath>
#include <sstream>

namespace planarkit {
namespace internal {

namespace {

// Writes the message (when wanted) and reports the failure.
bool Fail(const std::ostringstream& why, std::string* error) {
  if (error != nullptr) {
    *error = why.str();
  }
  return false;
}

bool CheckPoses(const PosePlaneProblem& problem, std::string* error) {
  std::ostringstream why;
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    const SE3Pose& T_cw = problem.poses[i].T_cw;
    // Finiteness comes before the norm test because a NaN norm compares unequal to zero and would
    // slip through it.
    if (!T_cw.rotation().coeffs().allFinite() || !T_cw.translation().allFinite()) {
      why << "pose " << i << " is not finite";
      return Fail(why, error);
    }
    // Only a zero norm is refused; unit length is not required, so a squared norm of 4 passes.
    if (T_cw.rotation().squaredNorm() == 0.0) {
      why << "pose " << i << " has a zero quaternion";
      return Fail(why, error);
    }
  }
  return true;
}

// What a block of the form cannot be: the part whose length must not be zero is the closest-point
// vector, the Hesse normal or the quaternion's vector part (the first three entries).
const char* PlaneBlockFault(PosePlaneProblem::PlaneForm form) {
  // The closest-point form, and a value outside the enumerators, leave the switch and take the
  // last return.
  switch (form) {
    case PosePlaneProblem::PlaneForm::kHesse:
      return "has a zero normal";
    case PosePlaneProblem::PlaneForm::kQuaternion:
      return "has a quaternion with a zero vector part (the plane at infinity)";
    case PosePlaneProblem::PlaneForm::kClosestPoint:
      break;
  }
  return "lies through the world origin";
}

bool CheckPlanes(const PosePlaneProblem& problem, std::string* error) {
  std::ostringstream why;
  const bool closest_point = problem.plane_form == PosePlaneProblem::PlaneForm::kClosestPoint;
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    const PosePlaneProblem::Plane& plane = problem.planes[k];
    // Only the field that the problem's form uses is read: with closest points, a NaN in block
    // goes unnoticed.
    const bool finite = closest_point ? plane.v_w.allFinite() : plane.block.allFinite();
    if (!finite) {
      why << "plane " << k << " is not finite";
      return Fail(why, error);
    }
    // Entries after the first three do not count: a Hesse block (0, 0, 0, 5) has length 0 and is
    // refused, while (0, 0, 2, 5) gives 4 and passes.
    const double length = closest_point ? plane.v_w.squaredNorm() : plane.block.head<3>().squaredNorm();
    if (length == 0.0) {
      why << "plane " << k << " " << PlaneBlockFault(problem.plane_form);
      return Fail(why, error);
    }
  }
  return true;
}

bool CheckObservations(const PosePlaneProblem& problem, std::string* error) {
  std::ostringstream why;
  // Signed counts keep the range tests below signed, so an index of −1 is compared as −1 and not
  // as a huge unsigned number.
  const int num_poses = static_cast<int>(problem.poses.size());
  const int num_planes = static_cast<int>(problem.planes.size());
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    const PosePlaneProblem::Observation& observation = problem.observations[o];
    // BuildProblemStructure indexes its arrays with these numbers unchecked, so both ends matter:
    // with 3 poses, 0 to 2 pass and 3 is refused.
    if (observation.pose < 0 || observation.pose >= num_poses) {
      why << "observation " << o << " names pose " << observation.pose << " of " << num_poses;
      return Fail(why, error);
    }
    if (observation.plane < 0 || observation.plane >= num_planes) {
      why << "observation " << o << " names plane " << observation.plane << " of " << num_planes;
      return Fail(why, error);
    }
    // An observation that is not whitened may leave sqrt_information unset, since it is read only
    // behind the flag.
    if (!observation.m_c.allFinite() || (observation.whitened && !observation.sqrt_information.allFinite())) {
      why << "observation " << o << " is not finite";
      return Fail(why, error);
    }
  }
  return true;
}

// NaN fails every comparison, so each test below is written to be false for NaN.
bool NonNegative(double value) { return value >= 0.0; }

}  // namespace

// The && chain stops at the first failing check, so a later one cannot overwrite its message.
bool FindProblemError(const PosePlaneProblem& problem, std::string* error) {
  return CheckPoses(problem, error) && CheckPlanes(problem, error) && CheckObservations(problem, error);
}

bool FindOptionsError(const SchurSolverOptions& options, std::string* error) {
  std::ostringstream why;
  if (options.max_iterations < 1) {
    why << "max_iterations is " << options.max_iterations << "; it must be at least 1";
  } else if (!NonNegative(options.function_tolerance)) {
    // Zero passes, and so does infinity; negative values and NaN end up here.
    why << "function_tolerance is " << options.function_tolerance << "; it must be at least 0";
  } else if (!NonNegative(options.gradient_tolerance)) {
    why << "gradient_tolerance is " << options.gradient_tolerance << "; it must be at least 0";
  } else if (!NonNegative(options.parameter_tolerance)) {
    why << "parameter_tolerance is " << options.parameter_tolerance << "; it must be at least 0";
  } else if (!(options.min_trust_region_radius > 0.0 &&
               options.min_trust_region_radius <= options.initial_trust_region_radius &&
               options.initial_trust_region_radius <= options.max_trust_region_radius)) {
    // The condition is a negated conjunction, so a NaN in one radius also lands here. Equal radii
    // pass, and the maximum may be infinite.
    why << "trust region radii (min " << options.min_trust_region_radius << ", initial "
        << options.initial_trust_region_radius << ", max " << options.max_trust_region_radius
        << ") must satisfy 0 < min <= initial <= max";
  } else if (!NonNegative(options.min_relative_decrease)) {
    why << "min_relative_decrease is " << options.min_relative_decrease << "; it must be at least 0";
  } else if (!(options.min_lm_diagonal > 0.0 && options.min_lm_diagonal <= options.max_lm_diagonal)) {
    why << "LM diagonal bounds (min " << options.min_lm_diagonal << ", max " << options.max_lm_diagonal
        << ") must satisfy 0 < min <= max";
  } else if (options.max_consecutive_invalid_steps < 0) {
    why << "max_consecutive_invalid_steps is " << options.max_consecutive_invalid_steps << "; it must be at least 0";
  } else if (options.num_threads < 1) {
    why << "num_threads is " << options.num_threads << "; it must be at least 1";
  } else if (options.loss != SchurSolverOptions::Loss::kNone &&
             !(options.loss_scale > 0.0 && std::isfinite(options.loss_scale))) {
    // Infinity passes the > 0 test, hence the separate isfinite. With Loss::kNone the scale is not
    // looked at.
    why << "loss_scale is " << options.loss_scale << "; it must be positive and finite";
  } else {
    return true;
  }
  return Fail(why, error);
}

}  // namespace internal
}  // namespace planarkit
