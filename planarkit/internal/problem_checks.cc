/*
 * Screens a problem and a set of solver options before a solve, stopping at the first thing found
 * wrong. Each check either falls through to true or returns through Fail, which writes the
 * sentence and supplies the false result. A problem passes through its poses, then its planes,
 * then its observations, while the options go through one chain of range tests. Nothing is kept
 * between calls, and the error string is written only on failure, so after a success it still
 * holds whatever the caller had in it.
 */
#include "planarkit/internal/problem_checks.h"

#include <cmath>
#include <sstream>

namespace planarkit {
namespace internal {

namespace {

// Reports a failure and, when wanted, its message: the parts streamed in turn. The stream is made only
// here, so that a check that passes builds none (on a small problem a stream costs more than a step).
template <typename... Parts>
bool Fail(std::string* error, const Parts&... parts) {
  if (error != nullptr) {
    std::ostringstream why;
    (why << ... << parts);
    *error = why.str();
  }
  // The constant result lets a check report and return in one statement.
  return false;
}

bool CheckPoses(const PosePlaneProblem& problem, std::string* error) {
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    const SE3Pose& T_cw = problem.poses[i].T_cw;
    // This must come before the zero test: a NaN norm compares unequal to zero and would pass
    // there.
    if (!T_cw.rotation().coeffs().allFinite() || !T_cw.translation().allFinite()) {
      return Fail(error, "pose ", i, " is not finite");
    }
    // Only a norm that computes to exactly zero fails, since such a quaternion cannot be
    // normalised. One of length 2 gives 4 and passes, while entries near 1e-200 underflow to 0
    // when squared and are rejected.
    if (T_cw.rotation().squaredNorm() == 0.0) {
      return Fail(error, "pose ", i, " has a zero quaternion");
    }
  }
  return true;
}

// What a block of the form cannot be: the part whose length must not be zero is the closest-point
// vector, the Hesse normal or the quaternion's vector part (the first three entries).
const char* PlaneBlockFault(PosePlaneProblem::PlaneForm form) {
  switch (form) {
    case PosePlaneProblem::PlaneForm::kHesse:
      return "has a zero normal";
    case PosePlaneProblem::PlaneForm::kQuaternion:
      return "has a quaternion with a zero vector part (the plane at infinity)";
    case PosePlaneProblem::PlaneForm::kClosestPoint:
      break;
  }
  // Reached by the closest-point form, whose vector has zero length only when the plane contains
  // the origin.
  return "lies through the world origin";
}

bool CheckPlanes(const PosePlaneProblem& problem, std::string* error) {
  // The form decides which member holds the estimate, v_w or block; the other is never read here,
  // so its contents do not matter.
  const bool closest_point = problem.plane_form == PosePlaneProblem::PlaneForm::kClosestPoint;
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    const PosePlaneProblem::Plane& plane = problem.planes[k];
    const bool finite = closest_point ? plane.v_w.allFinite() : plane.block.allFinite();
    if (!finite) {
      return Fail(error, "plane ", k, " is not finite");
    }
    // The fourth entry is left out: a Hesse block (0, 0, 0, 5) gives 0 and fails, (0, 0, 2, 5)
    // gives 4 and passes.
    const double length = closest_point ? plane.v_w.squaredNorm() : plane.block.head<3>().squaredNorm();
    if (length == 0.0) {
      return Fail(error, "plane ", k, " ", PlaneBlockFault(problem.plane_form));
    }
  }
  return true;
}

bool CheckObservations(const PosePlaneProblem& problem, std::string* error) {
  const int num_poses = static_cast<int>(problem.poses.size());
  const int num_planes = static_cast<int>(problem.planes.size());
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    const PosePlaneProblem::Observation& observation = problem.observations[o];
    // BuildProblemStructure uses these indices as array subscripts without testing them. With 3
    // poses, 0 to 2 pass; with none, every observation fails.
    if (observation.pose < 0 || observation.pose >= num_poses) {
      return Fail(error, "observation ", o, " names pose ", observation.pose, " of ", num_poses);
    }
    if (observation.plane < 0 || observation.plane >= num_planes) {
      return Fail(error, "observation ", o, " names plane ", observation.plane, " of ", num_planes);
    }
    // The square-root information is tested only for a whitened observation, the one case in which
    // it is copied into the structure.
    if (!observation.m_c.allFinite() || (observation.whitened && !observation.sqrt_information.allFinite())) {
      return Fail(error, "observation ", o, " is not finite");
    }
  }
  return true;
}

// NaN fails every comparison, so each test below is written to be false for NaN.
bool NonNegative(double value) { return value >= 0.0; }

}  // namespace

// Short-circuiting makes the message name the first fault in this order. An empty problem passes,
// as no loop runs.
bool FindProblemError(const PosePlaneProblem& problem, std::string* error) {
  return CheckPoses(problem, error) && CheckPlanes(problem, error) && CheckObservations(problem, error);
}

bool FindOptionsError(const SchurSolverOptions& options, std::string* error) {
  const SchurSolverOptions& o = options;
  if (o.max_iterations < 1) {
    return Fail(error, "max_iterations is ", o.max_iterations, "; it must be at least 1");
  }
  if (!NonNegative(o.function_tolerance)) {
    return Fail(error, "function_tolerance is ", o.function_tolerance, "; it must be at least 0");
  }
  if (!NonNegative(o.gradient_tolerance)) {
    return Fail(error, "gradient_tolerance is ", o.gradient_tolerance, "; it must be at least 0");
  }
  if (!NonNegative(o.parameter_tolerance)) {
    return Fail(error, "parameter_tolerance is ", o.parameter_tolerance, "; it must be at least 0");
  }
  // Negating the whole conjunction rejects a NaN in any of the three radii. Equal radii are
  // allowed, so 1, 1, 1 passes.
  if (!(o.min_trust_region_radius > 0.0 && o.min_trust_region_radius <= o.initial_trust_region_radius &&
        o.initial_trust_region_radius <= o.max_trust_region_radius)) {
    return Fail(error, "trust region radii (min ", o.min_trust_region_radius, ", initial ",
                o.initial_trust_region_radius, ", max ", o.max_trust_region_radius,
                ") must satisfy 0 < min <= initial <= max");
  }
  if (!NonNegative(o.min_relative_decrease)) {
    return Fail(error, "min_relative_decrease is ", o.min_relative_decrease, "; it must be at least 0");
  }
  if (!(o.min_lm_diagonal > 0.0 && o.min_lm_diagonal <= o.max_lm_diagonal)) {
    return Fail(error, "LM diagonal bounds (min ", o.min_lm_diagonal, ", max ", o.max_lm_diagonal,
                ") must satisfy 0 < min <= max");
  }
  if (o.max_consecutive_invalid_steps < 0) {
    return Fail(error, "max_consecutive_invalid_steps is ", o.max_consecutive_invalid_steps,
                "; it must be at least 0");
  }
  if (o.num_threads < 1) {
    return Fail(error, "num_threads is ", o.num_threads, "; it must be at least 1");
  }
  // Without a loss the scale is ignored, whatever it holds. With one, zero would make the Cauchy
  // s/b divide by zero, and infinity needs its own test because it passes the comparison.
  if (o.loss != SchurSolverOptions::Loss::kNone && !(o.loss_scale > 0.0 && std::isfinite(o.loss_scale))) {
    return Fail(error, "loss_scale is ", o.loss_scale, "; it must be positive and finite");
  }
  return true;
}

}  // namespace internal
}  // namespace planarkit
