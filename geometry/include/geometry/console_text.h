// The console text forms shared by the programs.
//
// Matrices use Eigen's default stream output, which is the project's matrix text form: one line per row,
// no line end after the last row, coefficients separated by one space and right-aligned to the width of
// the widest coefficient of the whole matrix, six significant digits. A vector printed as it is makes a
// column; transposed, a single row.
//
// Quaternions use the quaternion form below. Header-only, so that every program can use it without
// linking the kernel.
#pragma once

#include <Eigen/Geometry>
#include <ostream>
#include <sstream>
#include <string>

namespace geometry {

// "x" "i + " "y" "j + " "z" "k" " + " "w", each number in the stream's current notation, unpadded; a
// negative component follows the plus sign directly ("+ -0.5j").
template <typename Scalar>
std::ostream& WriteQuaternion(std::ostream& os, const Eigen::Quaternion<Scalar>& q) {
  return os << q.x() << "i + " << q.y() << "j + " << q.z() << "k" << " + " << q.w();
}

template <typename Scalar>
std::string QuaternionText(const Eigen::Quaternion<Scalar>& q) {
  std::ostringstream os;
  WriteQuaternion(os, q);
  return os.str();
}

}  // namespace geometry
