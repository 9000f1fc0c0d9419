// What planesim does with numbers it cannot or should not use: tokens the stream cannot read (nan, inf,
// out of range, hexadecimal, a decimal comma), values at the ends of the double range, and finite
// values whose arithmetic overflows.
//
// Formatted extraction in the classic locale reads the longest prefix of a token that fits the decimal
// grammar: "nan" and "inf" do not start one, "1e400" overflows, "0x10" reads as 0 and "1,5" as 1, each
// leaving the rest ("x10", ",5") as the next token, which cannot be read. Reading ends at the first token
// that cannot be read; the record in progress is dropped unless that rest follows its last number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "planesim.h"
#include "planesim_test_support.h"

namespace {

using planesim::PlaneRecord;
using planesim::TrajectoryRecord;
using planesim_test::Record;
using ::testing::HasSubstr;

constexpr double kPi = 3.14159265358979323846;

const TrajectoryRecord kIdentity = Record(0, 0, 0, 0, 0, 0, 1);
constexpr char kIdentityLine[] = "7 0 0 0 0 0 0 1\n";

struct TokenCase {
  const char* name;
  std::string text;
  std::vector<TrajectoryRecord> expected;
};

std::ostream& operator<<(std::ostream& os, const TokenCase& c) { return os << c.name; }

class TrajectoryBadTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TrajectoryBadTokenTest, KeepsTheRecordsBeforeTheFirstUnreadableToken) {
  std::istringstream is(GetParam().text);
  const std::vector<TrajectoryRecord> records = planesim::readTrajectoryRecords(is);
  const std::vector<TrajectoryRecord>& expected = GetParam().expected;
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i], expected[i]) << "record " << i << ": " << records[i].transpose();
    for (int k = 0; k < records[i].size(); ++k) {
      EXPECT_EQ(std::signbit(records[i][k]), std::signbit(expected[i][k])) << "record " << i << ", value " << k;
    }
  }
}

// Every case but the last two ends with an identity record that is never reached.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TrajectoryBadTokenTest,
    ::testing::Values(
        TokenCase{"nan", std::string(kIdentityLine) + "1 nan 0 0 0 0 0 1\n" + kIdentityLine, {kIdentity}},
        TokenCase{"inf", std::string(kIdentityLine) + "1 0 inf 0 0 0 0 1\n" + kIdentityLine, {kIdentity}},
        TokenCase{"minus_inf", std::string(kIdentityLine) + "1 0 0 -inf 0 0 0 1\n" + kIdentityLine, {kIdentity}},
        TokenCase{"overflow", std::string(kIdentityLine) + "1 1e400 0 0 0 0 0 1\n" + kIdentityLine, {kIdentity}},
        TokenCase{"negative_overflow", std::string(kIdentityLine) + "1 0 0 0 0 0 0 -1e400\n" + kIdentityLine,
                  {kIdentity}},
        TokenCase{"nan_id", std::string("nan 0 0 0 0 0 0 1\n") + kIdentityLine, {}},
        // "0x10" gives 0 and leaves "x10", which ends reading inside the record.
        TokenCase{"hexadecimal", std::string(kIdentityLine) + "1 0x10 0 0 0 0 0 1\n" + kIdentityLine, {kIdentity}},
        TokenCase{"decimal_comma", std::string(kIdentityLine) + "1 1,5 0 0 0 0 0 1\n" + kIdentityLine,
                  {kIdentity}},
        // Underflow is no failure: the value is read as zero (of its sign), or as the subnormal it names.
        TokenCase{"underflow", "1 1e-400 -1e-400 4.9e-324 0 0 0 1\n",
                  {Record(0.0, -0.0, std::numeric_limits<double>::denorm_min(), 0, 0, 0, 1)}},
        // In the last field the rest follows the record's last number: the record is kept with the
        // prefix's value (qw = 0 from "0x1", qw = 1 from "1,5"), and reading ends after it.
        TokenCase{"hexadecimal_last_field", std::string("1 1 2 3 0 0 0 0x1\n") + kIdentityLine,
                  {Record(1, 2, 3, 0, 0, 0, 0)}},
        TokenCase{"decimal_comma_last_field", std::string("1 1 2 3 0 0 0 1,5\n") + kIdentityLine,
                  {Record(1, 2, 3, 0, 0, 0, 1)}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

std::vector<PlaneRecord> ReadPlanes(const std::string& text) {
  std::istringstream is(text);
  return planesim::readPlaneRecords(is);
}

TEST(PlaneBadTokens, FollowTheSameTokenRules) {
  const std::string good = "1 0 0 1 1 0 1 0 1 1 1 1 1\n";
  const PlaneRecord expected = {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 1), Eigen::Vector3d(0, 1, 1),
                                Eigen::Vector3d(1, 1, 1)};
  for (const char* bad : {"nan", "inf", "1e400", "0x1", "1,5"}) {
    const std::vector<PlaneRecord> records = ReadPlanes(good + "2 0 0 1 " + bad + " 0 1 0 1 1 1 1 1\n" + good);
    ASSERT_EQ(records.size(), 1u) << bad;
    EXPECT_EQ(records[0], expected) << bad;
  }
  // A hexadecimal last field keeps its record with z4 = 0, then ends reading.
  const std::vector<PlaneRecord> hex_last = ReadPlanes("1 0 0 1 1 0 1 0 1 1 1 1 0x1\n" + good);
  ASSERT_EQ(hex_last.size(), 1u);
  EXPECT_EQ(hex_last[0][3], Eigen::Vector3d(1, 1, 0));
}

// ---- Values the stream reads, and arithmetic that would overflow -------------------------------------

// (0, 0, s, s) names the quarter turn about z for every s > 0.
TEST(PoseFromRecordRange, QuaternionsAtTheEndsOfTheRangeStillNameTheirRotation) {
  const double subnormal = 1e-320;  // its own square, and |q|, underflow
  const double huge = 1e300;        // its square overflows
  for (const double s : {subnormal, std::numeric_limits<double>::denorm_min(), huge,
                         std::numeric_limits<double>::max()}) {
    const std::optional<Eigen::Isometry3d> pose = planesim::PoseFromRecord(Record(0, 0, 0, 0, 0, s, s));
    ASSERT_TRUE(pose) << s;
    EXPECT_TRUE(pose->linear().isApprox(planesim_test::QuarterTurnZ(), 1e-15)) << s << "\n" << pose->linear();
  }
  // One subnormal component among ordinary ones: the identity to within that component.
  const std::optional<Eigen::Isometry3d> identity = planesim::PoseFromRecord(Record(0, 0, 0, 1e-320, 0, 0, 1));
  ASSERT_TRUE(identity);
  EXPECT_LE((identity->linear() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-300);
}

TEST(PoseFromRecordRange, ATranslationIsKeptWhileTheCameraCentreIsFinite) {
  // Identity rotation: the centre is −t, finite even at the largest double.
  const double max = std::numeric_limits<double>::max();
  const std::optional<Eigen::Isometry3d> far = planesim::PoseFromRecord(Record(max, -max, 1e300, 0, 0, 0, 1));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->translation(), Eigen::Vector3d(max, -max, 1e300));

  // An eighth turn about z mixes x and y: the centre's x is −(t_x + t_y)/√2 ≈ −2.1e308, which overflows.
  const double s = std::sin(kPi / 8);
  const double c = std::cos(kPi / 8);
  EXPECT_FALSE(planesim::PoseFromRecord(Record(1.5e308, 1.5e308, 0, 0, 0, s, c)));
  EXPECT_TRUE(planesim::PoseFromRecord(Record(1e308, 1e308, 0, 0, 0, s, c)));
}

TEST(CreateCamerasRange, AUsedRecordWithoutAFiniteCentreIsReportedAndNothingIsBuilt) {
  const double s = std::sin(kPi / 8);
  const double c = std::cos(kPi / 8);
  std::vector<TrajectoryRecord> records(planesim::nCameras, kIdentity);
  records[3] = Record(1.5e308, 1.5e308, 0, 0, 0, s, c);
  planesim::FrameList frames;
  planesim::PoseList poses;
  std::ostringstream errors;
  EXPECT_FALSE(planesim::CreateCameras(records, "traj.txt", frames, poses, planesim::nCameras, errors));
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(poses.empty());
  EXPECT_THAT(errors.str(), HasSubstr("record 4 is not a pose"));
  EXPECT_THAT(errors.str(), HasSubstr("traj.txt"));
}

TEST(CreateCamerasRange, AHexadecimalLastFieldGivesAZeroQuaternionThatIsReported) {
  std::istringstream is(std::string(kIdentityLine) + kIdentityLine + "2 1 2 3 0 0 0 0x1\n");
  const std::vector<TrajectoryRecord> records = planesim::readTrajectoryRecords(is);
  ASSERT_EQ(records.size(), 3u);
  planesim::FrameList frames;
  planesim::PoseList poses;
  std::ostringstream errors;
  EXPECT_FALSE(planesim::CreateCameras(records, "traj.txt", frames, poses, 3, errors));
  EXPECT_THAT(errors.str(), HasSubstr("record 3 is not a pose"));
}

PlaneRecord Points(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
  return {a, b, c, a + c - b};
}

TEST(FitScenePlaneRange, APlaneIsKeptOnlyWhileItsNormalAndDistanceStayFinite) {
  // Points 1e200 out on three axes: (p1 − p3) × (p2 − p3) has components 1e400.
  EXPECT_FALSE(planesim::FitScenePlane(
      Points(Eigen::Vector3d(1e200, 0, 0), Eigen::Vector3d(0, 1e200, 0), Eigen::Vector3d(0, 0, 1e200))));
  // The plane x = 1e200 through small edges: a finite normal, but |d|² = 1e400 overflows, and the
  // observation divides by |n·d|.
  EXPECT_FALSE(planesim::FitScenePlane(
      Points(Eigen::Vector3d(1e200, 0, 0), Eigen::Vector3d(1e200, 1, 0), Eigen::Vector3d(1e200, 0, 1))));

  // A tiny but well-shaped triangle: N = (p1 − p3) × (p2 − p3) ≈ (−1.5e-161, 4.9e-162, 0), whose squared
  // length is subnormal, so N / |N| would miss unit length by 0.4 %.
  EXPECT_FALSE(planesim::FitScenePlane(
      Points(Eigen::Vector3d(3, 3, 1), Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(2, 0, 4.9e-162))));
  // Edges of 1e-70 on the plane x = 1: N = (1e-140, 0, 0), |N|² = 1e-280, and the plane is kept.
  const std::optional<Eigen::Vector4d> small = planesim::FitScenePlane(
      Points(Eigen::Vector3d(1, 1e-70, 0), Eigen::Vector3d(1, 0, 1e-70), Eigen::Vector3d(1, 0, 0)));
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->isApprox(Eigen::Vector4d(1, 0, 0, 1), 1e-15)) << small->transpose();

  // The plane x = 1e150 is far but still computable: n = (1, 0, 0) from (p1 − p3) × (p2 − p3), d = 1e150.
  const std::optional<Eigen::Vector4d> far = planesim::FitScenePlane(
      Points(Eigen::Vector3d(1e150, 1, 0), Eigen::Vector3d(1e150, 0, 1), Eigen::Vector3d(1e150, 0, 0)));
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->isApprox(Eigen::Vector4d(1, 0, 0, 1e150), 1e-15)) << far->transpose();
}

TEST(FeatureDetectionRange, AFarPlaneIsObservedFinitelyByANearCamera) {
  planesim::FrameList frames = {planesim_test::FrameAt(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3))};
  const planesim::PlaneList planes = {Eigen::Vector3d(1e150, 0, 0)};
  planesim::FeatureDetection(planes, frames);
  // The camera at c = (1, 2, 3) sees x = 1e150 at distance 1e150 − 1, which rounds to 1e150.
  const Eigen::Vector3d& observed = frames[0].per_plane_feature_.at(0);
  EXPECT_TRUE(observed.allFinite());
  EXPECT_TRUE(observed.isApprox(Eigen::Vector3d(1e150, 0, 0), 1e-15)) << observed.transpose();
}

}  // namespace
