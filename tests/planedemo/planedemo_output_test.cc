// planedemo run as a process: its 22 lines against a text worked out by hand.
//
// The pose is a 15° turn about Z written with the literals c = 0.965926, s = 0.258819 (so its rotation
// block A has rows of squared norm D = c² + s², slightly above 1) and translation t = (−5, −4, −3). The
// world plane is x = −1: normal n = (−1, 0, 0), distance 1, π_w = (−1, 0, 0, −1). Since Aᵀ A = D·I,
// (Aᵀ)⁻¹ = A / D, and the plane rule gives
//   once:   π_c  = (−(c, s, 0) / D,  (−5c − 4s) / D − 1),
//           n_c  = −(c, s, 0) / √D,  d_c = √D + (5c + 4s) / √D;
//   twice:  π_cc = (−(c² − s², 2cs, 0) / D²,  −(5(c² − s²) + 8cs) / D² − (5c + 4s) / D − 1),
//           n_cc = −(c² − s², 2cs, 0) / D,  d_cc = (5(c² − s²) + 8cs) / D + 5c + 4s + D.
// A plane quaternion of (n, d) is (n, d) / (√(1 + d²) + 1e-5). Moving org back with Tcw_2ᵀ gives the vector
// part Aᵀ n_c / S = (−√D, 0, 0) / S and the scalar part (t·n_c + d_c) / S = (√D + 2(5c + 4s)/√D) / S.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/text_lines.h"

namespace {

using test_support::Lines;

// A number in the stream's default notation: six significant digits, trailing zeros dropped.
std::string Num(double value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

std::string Quaternion(double x, double y, double z, double w) {
  return Num(x) + "i + " + Num(y) + "j + " + Num(z) + "k + " + Num(w);
}

// The program runs once; every test reads the same output.
const test_support::ProgramOutput& ProgramOutput() {
  static const test_support::ProgramOutput run = test_support::RunProgram(PLANEDEMO_BIN);
  return run;
}

std::vector<std::string> PrintedLines() { return Lines(ProgramOutput().out); }

TEST(PlanedemoOutput, TwentyTwoLinesAndExitStatusZero) {
  EXPECT_EQ(ProgramOutput().exit_status(), 0);
  ASSERT_FALSE(ProgramOutput().out.empty());
  EXPECT_EQ(ProgramOutput().out.back(), '\n');
  EXPECT_EQ(PrintedLines().size(), 22u);
}

// The lines whose text is fixed to the digit, a zero component of a normal row with either sign.
TEST(PlanedemoOutput, LinesOfTheWalk) {
  const std::vector<std::string> lines = PrintedLines();
  ASSERT_EQ(lines.size(), 22u) << ProgramOutput().out;

  auto one_of = [](const std::string& actual, const std::string& zero, const std::string& minus_zero) {
    return actual == zero || actual == minus_zero;
  };
  EXPECT_EQ(lines[0], "Hello SLAM!");
  EXPECT_EQ(lines[1], "-0.965926 -0.258819         0   -6.8649");
  EXPECT_EQ(lines[2], "Using homo para......");
  EXPECT_PRED3(one_of, lines[3], "plane normal from Tcw_  is -0.965926 -0.258819         0",
               "plane normal from Tcw_  is -0.965926 -0.258819        -0");
  EXPECT_EQ(lines[4], "plane distance from Tcw_ is 6.86491");
  EXPECT_PRED3(one_of, lines[5], "plane normal is -0.965926 -0.258819         0",
               "plane normal is -0.965926 -0.258819        -0");
  EXPECT_EQ(lines[6], "plane distance is 6.86491");
  EXPECT_EQ(lines[7], "test**********");
  EXPECT_EQ(lines[8], "-0.866025      -0.5         0   -13.195");
  EXPECT_PRED3(one_of, lines[9], "plane normal from Tcw_  is -0.866025      -0.5         0",
               "plane normal from Tcw_  is -0.866025      -0.5        -0");
  EXPECT_EQ(lines[10], "plane distance from Tcw_ is 13.195");
  EXPECT_EQ(lines[14], "0 0 0 1");
  EXPECT_EQ(lines[15], "0i + 0j + 0k + 1");
  EXPECT_EQ(lines[16], "q2 is 0i + 0.258819j + 0k + 0.965926");
  EXPECT_EQ(lines[17], "0.523599");
  EXPECT_EQ(lines[18], "0.523599");
  EXPECT_EQ(lines[19], "omg is        0 0.523599        0");
  EXPECT_EQ(lines[20], "q3 is 0i + 0.258819j + 0k + 0.965926");
  EXPECT_EQ(lines[21], "omg2 is        0 0.523599        0");
}

// The numbers printed after a label (or on a bare row), one per field.
std::vector<std::string> Fields(const std::string& line, const std::string& label) {
  EXPECT_EQ(line.substr(0, label.size()), label);
  std::istringstream in(line.substr(label.size()));
  std::vector<std::string> fields;
  std::string field;
  while (in >> field) {
    fields.push_back(field);
  }
  return fields;
}

std::vector<std::string> Nums(const std::vector<double>& values) {
  std::vector<std::string> out;
  for (const double v : values) {
    out.push_back(Num(v));
  }
  return out;
}

// The rows and numbers above, from the closed forms in the header comment: the printed digits must be
// those of the exact values. The zero of a normal row is left to the literal test, which allows "-0".
TEST(PlanedemoOutput, PlaneValuesFollowTheClosedForms) {
  const std::vector<std::string> lines = PrintedLines();
  ASSERT_EQ(lines.size(), 22u) << ProgramOutput().out;
  const double c = 0.965926, s = 0.258819;
  const double D = c * c + s * s, rD = std::sqrt(D);
  const double cos2 = c * c - s * s, sin2 = 2 * c * s;
  using Row = std::vector<std::string>;
  auto first_two = [](Row row) {
    row.resize(2);
    return row;
  };

  EXPECT_EQ(Fields(lines[1], ""), Nums({-c / D, -s / D, 0, (-5 * c - 4 * s) / D - 1}));
  const Row normal_c = Nums({-c / rD, -s / rD});
  const std::string d_c = Num(rD + (5 * c + 4 * s) / rD);
  EXPECT_EQ(first_two(Fields(lines[3], "plane normal from Tcw_  is ")), normal_c);
  EXPECT_EQ(Fields(lines[4], "plane distance from Tcw_ is "), Row{d_c});
  EXPECT_EQ(first_two(Fields(lines[5], "plane normal is ")), normal_c);
  EXPECT_EQ(Fields(lines[6], "plane distance is "), Row{d_c});

  const double DD = D * D;
  EXPECT_EQ(Fields(lines[8], ""),
            Nums({-cos2 / DD, -sin2 / DD, 0, -(5 * cos2 + 4 * sin2) / DD - (5 * c + 4 * s) / D - 1}));
  EXPECT_EQ(first_two(Fields(lines[9], "plane normal from Tcw_  is ")), Nums({-cos2 / D, -sin2 / D}));
  EXPECT_EQ(Fields(lines[10], "plane distance from Tcw_ is "),
            Row{Num((5 * cos2 + 4 * sin2) / D + 5 * c + 4 * s + D)});
}

// res, org and qt, which are only known approximately, from the closed forms; qt's y is zero only up to
// rounding, so any residue below 1e-12 passes there.
TEST(PlanedemoOutput, PlaneQuaternionsFollowTheClosedForms) {
  const std::vector<std::string> lines = PrintedLines();
  ASSERT_EQ(lines.size(), 22u) << ProgramOutput().out;
  const double c = 0.965926, s = 0.258819;
  const double D = c * c + s * s, rD = std::sqrt(D);
  const double cos2 = c * c - s * s, sin2 = 2 * c * s;

  const double d_cc = (5 * cos2 + 4 * sin2) / D + 5 * c + 4 * s + D;
  const double S_cc = std::sqrt(1 + d_cc * d_cc) + 1e-5;
  EXPECT_EQ(lines[11], "res:q is " + Quaternion(-cos2 / D / S_cc, -sin2 / D / S_cc, 0, d_cc / S_cc));

  const double d_c = rD + (5 * c + 4 * s) / rD;
  const double S_c = std::sqrt(1 + d_c * d_c) + 1e-5;
  EXPECT_EQ(lines[12], "org is " + Quaternion(-c / rD / S_c, -s / rD / S_c, 0, d_c / S_c));

  const std::string& qt_line = lines[13];
  const std::string head = "q is " + Num(-rD / S_c) + "i + ";
  const std::string tail = "j + 0k + " + Num((rD + 2 * (5 * c + 4 * s) / rD) / S_c);
  ASSERT_GT(qt_line.size(), head.size() + tail.size()) << qt_line;
  EXPECT_EQ(qt_line.substr(0, head.size()), head);
  EXPECT_EQ(qt_line.substr(qt_line.size() - tail.size()), tail);
  const std::string y_text = qt_line.substr(head.size(), qt_line.size() - head.size() - tail.size());
  std::size_t used = 0;
  const double y = std::stod(y_text, &used);
  EXPECT_EQ(used, y_text.size()) << y_text;
  EXPECT_LT(std::fabs(y), 1e-12) << y_text;
}

// The test rotation's lines, from π/6 itself.
TEST(PlanedemoOutput, RotationValuesFollowTheTestAngle) {
  const std::vector<std::string> lines = PrintedLines();
  ASSERT_EQ(lines.size(), 22u) << ProgramOutput().out;
  const double angle = 0.5235987755982988;
  const std::string q_text = Quaternion(0, std::sin(angle / 2), 0, std::cos(angle / 2));
  EXPECT_EQ(lines[16], "q2 is " + q_text);
  EXPECT_EQ(lines[17], Num(angle));
  EXPECT_EQ(lines[18], Num(angle));
  EXPECT_EQ(lines[19], "omg is        0 " + Num(angle) + "        0");
  EXPECT_EQ(lines[20], "q3 is " + q_text);
  EXPECT_EQ(lines[21], "omg2 is        0 " + Num(angle) + "        0");
}

}  // namespace
