// planecheck: a smoke test of the plane library. It builds one Plane, has it make its points, converts
// one Hesse form to the homogeneous and quaternion forms and one set of spherical parameters to a
// closest-point vector, and prints the three results.
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <iostream>

#include "geometry/console_text.h"
#include "planarkit/planar.h"
#include "standard_descriptors.h"

#ifndef PLANARKIT_PROGRAM_NO_MAIN
int main(int /*argc*/, char** /*argv*/) {
  if (!planarkit::OpenClosedStandardDescriptors()) return 1;
  std::cout << "Hello SLAM!" << std::endl;

  planarkit::Plane plane1;
  plane1.createPlanePoints();

  // A normal of length 9 on purpose: the library receives it as it is.
  Eigen::Vector3d norm(0.0, 0.0, 9.0);
  const double dis = 4.0;
  Eigen::Vector4d homo_para;
  plane1.HesseToHomogenous(norm, dis, homo_para);
  const Eigen::Quaterniond quat_ = plane1.HesseToQuaternion(norm, dis);

  std::cout << "homogeneous representation is " << homo_para << std::endl;
  std::cout << "quat representation is ";
  geometry::WriteQuaternion(std::cout, quat_) << std::endl;

  norm = plane1.SpherToHesse(0.4, 0.5, 4.0);
  std::cout << norm << std::endl;
  // Standard output is the program's contract: a write that failed (a full disk) is a failure.
  if (!std::cout.flush()) {
    std::cerr << "planecheck: cannot write to standard output" << std::endl;
    return 1;
  }
  return 0;
}
#endif
