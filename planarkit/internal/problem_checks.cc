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
    if (!T_cw.rotation().coeffs().allFinite() || !T_cw.translation().allFinite()) {
      why << "pose " << i << " is not finite";
      return Fail(why, error);
    }
    if (T_cw.rotation().squaredNorm() == 0.0) {
      why << "pose " << i << " has a zero quaternion";
      return Fail(why, error);
    }
  }
  return true;
}

bool CheckPlanes(const PosePlaneProblem& problem, std::string* error) {
  std::ostringstream why;
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    const Eigen::Vector3d& v_w = problem.planes[k].v_w;
    if (!v_w.allFinite()) {
      why << "plane " << k << " is not finite";
      return Fail(why, error);
    }
    if (v_w.squaredNorm() == 0.0) {
      why << "plane " << k << " lies through the world origin";
      return Fail(why, error);
    }
  }
  return true;
}

bool CheckObservations(const PosePlaneProblem& problem, std::string* error) {
  std::ostringstream why;
  const int num_poses = static_cast<int>(problem.poses.size());
  const int num_planes = static_cast<int>(problem.planes.size());
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    const PosePlaneProblem::Observation& observation = problem.observations[o];
    if (observation.pose < 0 || observation.pose >= num_poses) {
      why << "observation " << o << " names pose " << observation.pose << " of " << num_poses;
      return Fail(why, error);
    }
    if (observation.plane < 0 || observation.plane >= num_planes) {
      why << "observation " << o << " names plane " << observation.plane << " of " << num_planes;
      return Fail(why, error);
    }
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

bool FindProblemError(const PosePlaneProblem& problem, std::string* error) {
  return CheckPoses(problem, error) && CheckPlanes(problem, error) && CheckObservations(problem, error);
}

bool FindOptionsError(const SchurSolverOptions& options, std::string* error) {
  std::ostringstream why;
  if (options.max_iterations < 1) {
    why << "max_iterations is " << options.max_iterations << "; it must be at least 1";
  } else if (!NonNegative(options.function_tolerance)) {
    why << "function_tolerance is " << options.function_tolerance << "; it must be at least 0";
  } else if (!NonNegative(options.gradient_tolerance)) {
    why << "gradient_tolerance is " << options.gradient_tolerance << "; it must be at least 0";
  } else if (!NonNegative(options.parameter_tolerance)) {
    why << "parameter_tolerance is " << options.parameter_tolerance << "; it must be at least 0";
  } else if (!(options.min_trust_region_radius > 0.0 &&
               options.min_trust_region_radius <= options.initial_trust_region_radius &&
               options.initial_trust_region_radius <= options.max_trust_region_radius)) {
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
  } else {
    return true;
  }
  return Fail(why, error);
}

}  // namespace internal
}  // namespace planarkit
