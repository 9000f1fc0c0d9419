// The console text forms: Eigen's default matrix output and the quaternion form.
#include "geometry/console_text.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <sstream>
#include <string>

namespace geometry {
namespace {

template <typename Derived>
std::string MatrixText(const Eigen::DenseBase<Derived>& m) {
  std::ostringstream os;
  os << m;
  return os.str();
}

// One line per row, no line end after the last, one space between coefficients, every coefficient
// right-aligned to the widest of the whole matrix, six significant digits.
TEST(MatrixTextForm, EigenDefaultOutput) {
  Eigen::Matrix2d m;
  m << 1, -2.5,
       100, 0;
  EXPECT_EQ(MatrixText(m), "   1 -2.5\n 100    0");

  EXPECT_EQ(MatrixText(Eigen::Vector3d(0, 0.5235987755982988, 0).transpose()),
            "       0 0.523599        0");
  EXPECT_EQ(MatrixText(Eigen::Vector3d(1, -2, 3)), " 1\n-2\n 3");
  EXPECT_EQ(MatrixText(Eigen::Vector4d(0, 0, 0, 1).transpose()), "0 0 0 1");
  EXPECT_EQ(MatrixText(Eigen::Vector2d(1.0 / 3.0, 123456789.0).transpose()), "   0.333333 1.23457e+08");
}

TEST(QuaternionText, UnpaddedComponentsInOrderXYZW) {
  // Constructed from (w, x, y, z).
  EXPECT_EQ(QuaternionText(Eigen::Quaterniond(0.75, 0.25, -0.5, 1.0)), "0.25i + -0.5j + 1k + 0.75");
  EXPECT_EQ(QuaternionText(Eigen::Quaterniond::Identity()), "0i + 0j + 0k + 1");
  EXPECT_EQ(QuaternionText(Eigen::Quaterniond(-1.0 / 3.0, 1e-7, 0, -12345678.0)),
            "1e-07i + 0j + -1.23457e+07k + -0.333333");

  std::ostringstream os;
  WriteQuaternion(os, Eigen::Quaterniond(1, 2, 3, 4)) << "|";
  EXPECT_EQ(os.str(), "2i + 3j + 4k + 1|");
}

}  // namespace
}  // namespace geometry
