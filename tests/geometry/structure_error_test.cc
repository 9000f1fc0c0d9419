// The structure error of one plane: the angle between the quaternion exponentials of two closest-point
// vectors read as rotation vectors.
#include "geometry/structure_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace geometry {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(PlaneStructureError, IsTheAngleBetweenTheTwoExponentials) {
  EXPECT_EQ(PlaneStructureError(Eigen::Vector3d(0.3, -2, 1), Eigen::Vector3d(0.3, -2, 1)), 0.0);
  // Both along z: the quaternions are turns about z by 1 and 1.3, 0.3 apart.
  EXPECT_NEAR(PlaneStructureError(Eigen::Vector3d(0, 0, 1.3), Eigen::Vector3d(0, 0, 1)), 0.3, 1e-12);
  // Turns by 1 about x and by 1 about y: the relative turn has cos(θ/2) = cos²(½), so θ = 2·acos(cos²(½)).
  EXPECT_NEAR(PlaneStructureError(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)),
              2.0 * std::acos(std::cos(0.5) * std::cos(0.5)), 1e-12);
}

struct StructureCase {
  std::string name;
  Eigen::Vector3d v_est;
  Eigen::Vector3d v_true;
  double expected;  // radians, by hand
};

// The edges of the map: a vector below the exponential's small-angle threshold, the zero vector, turns
// that wrap past π, and opposite vectors.
TEST(PlaneStructureError, KnownAnswersAtTheEdges) {
  const std::vector<StructureCase> cases = {
      {"zero against zero", {0, 0, 0}, {0, 0, 0}, 0.0},
      // Exp(0) is the identity: the error is the true turn's angle.
      {"zero against a turn by 1", {0, 0, 0}, {0, 0, 1}, 1.0},
      // |v| = 1e-6 takes the small-angle increment (w = 1, vec = v), which logQuat reads back as v.
      {"tiny vector against zero", {1e-6, 0, 0}, {0, 0, 0}, 1e-6},
      // A turn by 0.5 + 2π about z is the turn by 0.5.
      {"a full turn apart", {0, 0, 0.5 + 2.0 * kPi}, {0, 0, 0.5}, 0.0},
      // Turns by ±1.2 about z differ by 2.4 < π.
      {"opposite vectors", {0, 0, 1.2}, {0, 0, -1.2}, 2.4},
      // Turns by ±2 about z differ by 4, the same rotation as the shorter turn by 2π − 4.
      {"opposite vectors, wrapped", {0, 0, 2.0}, {0, 0, -2.0}, 2.0 * kPi - 4.0},
  };
  for (const StructureCase& c : cases) {
    EXPECT_NEAR(PlaneStructureError(c.v_est, c.v_true), c.expected, 1e-12) << c.name;
    // The relative turn of the swapped pair is the inverse rotation, by the same angle.
    EXPECT_NEAR(PlaneStructureError(c.v_true, c.v_est), c.expected, 1e-12) << c.name << ", swapped";
  }
}

}  // namespace
}  // namespace geometry
