/*
 * Turns two plane vectors into quaternions and reduces their relative rotation to one angle.
 */
#include "geometry/structure_error.h"

#include <Eigen/Geometry>

#include "geometry/rotation_maps.h"

namespace geometry {

double PlaneStructureError(const Eigen::Vector3d& v_est, const Eigen::Vector3d& v_true) {
  const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
  const Eigen::Quaterniond q_true = ExpUpDateQuat(v_true, identity);
  const Eigen::Quaterniond q_est = ExpUpDateQuat(v_est, identity);
  // inverse() divides by the squared norm, so unnormalised small-vector quaternions cancel too.
  return sim::logQuat(q_est * q_true.inverse()).norm();
}

}  // namespace geometry
