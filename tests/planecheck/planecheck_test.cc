// planecheck's standard output, against values worked out from the library's formulas:
//   π = (norm, −dis) = (0, 0, 9, −4), the normal passed on unnormalised;
//   the plane quaternion π / |π| = (0, 0, 9, −4) / √97, read x, y, z, w;
//   SpherToHesse(θ = 0.4, φ = 0.5, d = 4) = 4·(sin θ cos φ, sin θ sin φ, cos θ).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/text_lines.h"

namespace {

using test_support::Lines;
using test_support::ProgramOutput;

// A number in the stream's default notation (six significant digits).
std::string Text(double value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The matrix text form of a column: each coefficient right-aligned to the widest one.
std::vector<std::string> Column(const std::vector<double>& values) {
  std::vector<std::string> cells;
  std::size_t width = 0;
  for (const double value : values) {
    cells.push_back(Text(value));
    width = std::max(width, cells.back().size());
  }
  for (std::string& cell : cells) {
    cell.insert(0, width - cell.size(), ' ');
  }
  return cells;
}

// The program runs once; every test reads the same output.
const ProgramOutput& Output() {
  static const ProgramOutput run = test_support::RunProgram(PLANECHECK_BIN " 2>/dev/null");
  return run;
}

TEST(PlanecheckTest, ExitsWithZeroAndPrintsNineLinesEachEnded) {
  ASSERT_TRUE(WIFEXITED(Output().wait_status));
  EXPECT_EQ(WEXITSTATUS(Output().wait_status), 0);
  EXPECT_EQ(Lines(Output().out).size(), 9u);
  ASSERT_FALSE(Output().out.empty());
  EXPECT_EQ(Output().out.back(), '\n');
}

TEST(PlanecheckTest, PrintsTheHomogeneousVectorOfTheUnnormalisedNormal) {
  const std::vector<std::string> lines = Lines(Output().out);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Hello SLAM!");
  // (0, 0, 9, −4): the widest coefficient, "-4", sets the width 2.
  EXPECT_EQ(lines[1], "homogeneous representation is  0");
  EXPECT_EQ(lines[2], " 0");
  EXPECT_EQ(lines[3], " 9");
  EXPECT_EQ(lines[4], "-4");
}

TEST(PlanecheckTest, PrintsThePlaneQuaternion) {
  const std::vector<std::string> lines = Lines(Output().out);
  ASSERT_EQ(lines.size(), 9u);
  const double z = 9.0 / std::sqrt(97.0);
  const double w = -4.0 / std::sqrt(97.0);
  EXPECT_EQ(lines[5], "quat representation is 0i + 0j + " + Text(z) + "k + " + Text(w));
}

TEST(PlanecheckTest, PrintsTheSphericalClosestPointAsAnUnlabelledColumn) {
  const std::vector<std::string> lines = Lines(Output().out);
  ASSERT_EQ(lines.size(), 9u);
  const double theta = 0.4;
  const double phi = 0.5;
  const double d = 4.0;
  const std::vector<std::string> expected = Column({d * std::sin(theta) * std::cos(phi),
                                                    d * std::sin(theta) * std::sin(phi), d * std::cos(theta)});
  EXPECT_EQ(lines[6], expected[0]);
  EXPECT_EQ(lines[7], expected[1]);
  EXPECT_EQ(lines[8], expected[2]);
}

}  // namespace
