// planarkit's plane class and its plane conversion.
//
// The one plane vocabulary of the project holds here as everywhere:
//   Hesse form (n, d):       the plane { x : n·x = d }, n a unit normal, d the signed distance;
//   homogeneous vector π:    the plane { x : π·(x, 1) = 0 }, π = (n, −d) (fourth component −d);
//   closest-point vector:    n·d, the point of the plane nearest to the origin;
//   plane quaternion:        π / |π| read as a quaternion stored x, y, z, w (vector part π[0..2],
//                            scalar part π[3]); q and −q name the same plane.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>
#include <vector>

#include "planarkit/export.h"

namespace planarkit {

using VecVector3d = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

class PLANARKIT_EXPORT Plane {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // The default plane is z = 1 seen from above: n = (0, 0, 1), d = 1, π = (0, 0, 1, −1). Callers set
  // normal_ and dis_ before they rely on them; the default only makes every member well defined.
  Plane() : homo_para_(0.0, 0.0, 1.0, -1.0), normal_(0.0, 0.0, 1.0), dis_(1.0), num_points_(100) {}

  // Fills plane_points_ with num_points_ points of the plane (normal_, dis_), replacing what it held: a
  // square grid with kPointSpacing metres between neighbours, centred on the closest point n·d and
  // spanned by two unit vectors orthogonal to n. Deterministic; normal_ must be non-zero (it need not be
  // unit: it is normalised for the grid, and d is then taken along the unit normal).
  void createPlanePoints();

  // π = (norm, −dis). The normal is copied as it is, not renormalised.
  void HesseToHomogenous(const Eigen::Vector3d& norm, const double& dis, Eigen::Vector4d& homo_para) const;

  // The unit plane quaternion of (norm, dis): π = (norm, −dis) divided by |π|, read as (x, y, z, w).
  Eigen::Quaterniond HesseToQuaternion(Eigen::Vector3d norm, double dis) const;

  // The closest-point vector of the plane whose normal has polar angle `theta` (radians from +z) and
  // azimuth `phi` (radians from +x towards +y), at distance `dis` along that normal:
  // dis · (sin θ cos φ, sin θ sin φ, cos θ).
  Eigen::Vector3d SpherToHesse(const double& theta, const double& phi, const double& dis) const;

  // Hesse form of any non-zero multiple of π: norm = π[0..2] / s, dis = −π[3] / s, s = |π[0..2]|.
  void HomogeneousToHesse(const Eigen::Vector4d& homo_para, Eigen::Vector3d& norm, double& dis) const;

  static constexpr double kPointSpacing = 0.1;  // metres

  Eigen::Vector4d homo_para_;
  Eigen::Vector3d normal_;
  double dis_;
  int num_points_;
  VecVector3d plane_points_;
};

namespace QuatPlane {
// Hesse form (norm, dis) of any non-zero multiple of the homogeneous vector π. The sign of the pair
// follows the sign of the multiple; the closest-point vector norm·dis does not depend on it.
PLANARKIT_EXPORT void HomogeneousToHesse(const Eigen::Vector4d& homo_para, Eigen::Vector3d& norm, double& dis);
}  // namespace QuatPlane

}  // namespace planarkit
