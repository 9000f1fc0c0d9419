#include "planarkit/planar.h"

#include <cmath>

#include "geometry/plane_representations.h"

namespace planarkit {

namespace {

// A unit vector orthogonal to the unit vector n, picked deterministically: n crossed with the
// coordinate axis it is least aligned with, so the cross product never comes out near zero.
Eigen::Vector3d UnitOrthogonal(const Eigen::Vector3d& n) {
  Eigen::Index least_aligned = 0;
  n.cwiseAbs().minCoeff(&least_aligned);
  return n.cross(Eigen::Vector3d::Unit(least_aligned)).normalized();
}

}  // namespace

void Plane::createPlanePoints() {
  plane_points_.clear();
  if (num_points_ <= 0) {
    return;
  }
  const Eigen::Vector3d n = normal_.normalized();
  const Eigen::Vector3d centre = n * dis_;
  const Eigen::Vector3d u = UnitOrthogonal(n);
  const Eigen::Vector3d v = n.cross(u);

  // The smallest square grid that holds num_points_ points, filled row by row.
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(num_points_))));
  const double half_width = 0.5 * (side - 1);
  plane_points_.reserve(static_cast<std::size_t>(num_points_));
  for (int k = 0; k < num_points_; ++k) {
    const double row = (k / side) - half_width;
    const double col = (k % side) - half_width;
    plane_points_.push_back(centre + kPointSpacing * (col * u + row * v));
  }
}

void Plane::HesseToHomogenous(const Eigen::Vector3d& norm, const double& dis,
                              Eigen::Vector4d& homo_para) const {
  geometry::HesseToHomogenous(norm, dis, homo_para);
}

Eigen::Quaterniond Plane::HesseToQuaternion(Eigen::Vector3d norm, double dis) const {
  Eigen::Vector4d homo_para;
  geometry::HesseToHomogenous(norm, dis, homo_para);
  Eigen::Quaterniond q;
  geometry::HomogeneousToQuat(homo_para, q);
  return q;
}

Eigen::Vector3d Plane::SpherToHesse(const double& theta, const double& phi, const double& dis) const {
  const double sin_theta = std::sin(theta);
  return dis * Eigen::Vector3d(sin_theta * std::cos(phi), sin_theta * std::sin(phi), std::cos(theta));
}

void Plane::HomogeneousToHesse(const Eigen::Vector4d& homo_para, Eigen::Vector3d& norm,
                               double& dis) const {
  geometry::HomogeneousToHesse(homo_para, norm, dis);
}

namespace QuatPlane {

void HomogeneousToHesse(const Eigen::Vector4d& homo_para, Eigen::Vector3d& norm, double& dis) {
  geometry::HomogeneousToHesse(homo_para, norm, dis);
}

}  // namespace QuatPlane

}  // namespace planarkit
