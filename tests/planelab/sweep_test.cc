// Sweeps: parsing NAME=a:b:n and the values it stands for.
#include "planarkit/lab/studies/sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using planarkit::lab::ParseSweep;
using planarkit::lab::SweepSpec;
using planarkit::lab::SweepValues;

// The caller decides which names can be swept. The order matters too: the message for an unknown
// name lists them as they stand here.
const std::vector<std::string> kNoiseLevels = {"plane-noise", "rot-noise", "trans-noise", "meas-noise"};

TEST(LabSweep, ParsesNameRangeAndCount) {
  struct Case {
    std::string text;
    std::string name;
    double from;
    double to;
    int count;
  };
  const std::vector<Case> cases = {
      {"meas-noise=0:0.05:6", "meas-noise", 0.0, 0.05, 6},
      {"rot-noise=0.1:0:3", "rot-noise", 0.1, 0.0, 3},  // falling
      {"plane-noise=1e-3:2e-3:2", "plane-noise", 1e-3, 2e-3, 2},
      {"trans-noise=0.02:0.02:1", "trans-noise", 0.02, 0.02, 1},
      {"meas-noise=0:1:1000", "meas-noise", 0.0, 1.0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseSweep(c.text, kNoiseLevels);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(parsed.value().name, c.name);
    // The numbers are compared without a tolerance: parsing must give the same double as the
    // compiler does for the literal.
    EXPECT_EQ(parsed.value().from, c.from);
    EXPECT_EQ(parsed.value().to, c.to);
    EXPECT_EQ(parsed.value().count, c.count);
    // Its text reads back as the same sweep.
    const auto again = ParseSweep(parsed.value().Text(), kNoiseLevels);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    // Text() is compared with itself after a second parse and not with the input, which may spell
    // a number differently, as in 1e-3. The ends must survive as well, so Text() has to write
    // enough digits.
    EXPECT_EQ(again.value().Text(), parsed.value().Text());
    EXPECT_EQ(again.value().from, c.from);
    EXPECT_EQ(again.value().to, c.to);
  }
}

TEST(LabSweep, RejectsMalformedSweepsSayingWhichPart) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The count may be 1 to 1000, so 0 and 1001 lie just outside, while 1000 is accepted in the test
  // above. A single point with different ends is refused because one value cannot equal both.
  const std::vector<Case> cases = {
      {"meas-noise", "expected NAME=FROM:TO:COUNT"},
      {"meas-noise=0:0.05", "expected NAME=FROM:TO:COUNT"},
      {"meas-noise=0:0.05:6:7", "expected NAME=FROM:TO:COUNT"},
      {"cameras=2:10:5", "'cameras' cannot be swept; one of plane-noise, rot-noise, trans-noise, meas-noise can"},
      {"=0:1:3", "'' cannot be swept"},
      {"meas-noise=a:1:3", "FROM: not a number: 'a'"},
      {"meas-noise=:1:3", "FROM: empty value"},
      {"meas-noise=0:inf:3", "TO: not a number: 'inf'"},
      {"meas-noise=0:1:0", "COUNT: '0' is out of range [1, 1000]"},
      {"meas-noise=0:1:1001", "COUNT: '1001' is out of range [1, 1000]"},
      {"meas-noise=0:1:2.5", "COUNT: not an integer: '2.5'"},
      {"meas-noise=0:1:1", "COUNT: one point needs FROM = TO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseSweep(c.text, kNoiseLevels);
    ASSERT_FALSE(parsed.ok());
    // Looks for a part of the message, so a case can leave out the list of names or the text
    // around it.
    EXPECT_NE(parsed.error().message.find(c.message), std::string::npos) << parsed.error().message;
  }
}

TEST(LabSweep, ValuesAreEvenlySpacedWithExactEndsAndDecimalSteps) {
  struct Case {
    double from;
    double to;
    int count;
    std::vector<double> values;
  };
  const double off_grid = 0.1 + 0.2;  // 0.30000000000000004: an end is kept as given
  // The inner values must equal the decimal literals exactly. For 0:0.7:8 the step is 0.1, and 3 ×
  // 0.1 in doubles is 0.30000000000000004, not 0.3, so plain multiplication would fail this
  // comparison.
  const std::vector<Case> cases = {
      {0.0, 0.05, 6, {0.0, 0.01, 0.02, 0.03, 0.04, 0.05}},
      {0.3, 0.0, 4, {0.3, 0.2, 0.1, 0.0}},
      {-0.05, 0.05, 3, {-0.05, 0.0, 0.05}},
      {0.0, 1.0, 5, {0.0, 0.25, 0.5, 0.75, 1.0}},
      {1e-3, 2e-3, 2, {1e-3, 2e-3}},
      {0.02, 0.02, 1, {0.02}},
      {0.0, off_grid, 2, {0.0, off_grid}},
      {0.0, 0.7, 8, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}},
  };
  for (const Case& c : cases) {
    SweepSpec sweep;
    sweep.name = "meas-noise";
    sweep.from = c.from;
    sweep.to = c.to;
    sweep.count = c.count;
    SCOPED_TRACE(sweep.Text());
    EXPECT_EQ(SweepValues(sweep), c.values);
  }
}

TEST(LabSweep, EndsAFewUnitsInTheLastPlaceApartGiveValuesInOrderBetweenThem) {
  // 0.92023736875098 and the double 8 units in the last place above it: rounding an inner value to
  // its significant digits used to land it below the start.
  const double from = 0.92023736875098;
  // Both directions are tried, since a value rounded the wrong way can pass the start or the end,
  // whichever is lower.
  for (const bool rising : {true, false}) {
    SweepSpec sweep;
    sweep.name = "meas-noise";
    sweep.from = rising ? from : 0.9202373687509808;
    sweep.to = rising ? 0.9202373687509808 : from;
    sweep.count = 58;
    SCOPED_TRACE(sweep.Text());
    const std::vector<double> values = SweepValues(sweep);
    ASSERT_EQ(values.size(), 58u);
    EXPECT_EQ(values.front(), sweep.from);
    EXPECT_EQ(values.back(), sweep.to);
    for (std::size_t i = 1; i < values.size(); ++i) {
      // Ends 8 units apart have 9 doubles between them, both included, for 58 values. Neighbours
      // therefore have to repeat, and the order can only be checked with equality allowed.
      EXPECT_TRUE(rising ? values[i - 1] <= values[i] : values[i - 1] >= values[i]) << i;
    }
  }
}

}  // namespace
