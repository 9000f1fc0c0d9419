// The trajectory and plane readers, and the frames and poses built from trajectory records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

// The expected records are given in full, without the id: the reader uses the id to find its place
// but does not return it.
struct TrajectoryCase {
  const char* name;
  const char* text;
  std::vector<TrajectoryRecord> expected;
};

std::ostream& operator<<(std::ostream& os, const TrajectoryCase& c) { return os << c.name; }

class TrajectoryReaderTest : public ::testing::TestWithParam<TrajectoryCase> {};

TEST_P(TrajectoryReaderTest, KeepsExactlyTheCompleteRecords) {
  std::istringstream is(GetParam().text);
  const std::vector<TrajectoryRecord> records = planesim::readTrajectoryRecords(is);
  const std::vector<TrajectoryRecord>& expected = GetParam().expected;
  // A fatal check, because the loop below indexes both lists with one counter.
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Exact comparison is sound, since the inputs are small integers, halves and quarters, which a
    // double holds without rounding.
    EXPECT_EQ(records[i], expected[i]) << "record " << i << ": " << records[i].transpose();
  }
}

// The record for the text "0 1 2 3 0 0 0 1": the leading 0 is the id, then come the translation
// (1, 2, 3) and the identity quaternion, scalar last.
const TrajectoryRecord kA = Record(1, 2, 3, 0, 0, 0, 1);
const TrajectoryRecord kB = Record(4, 5, 6, 0.5, 0.5, 0.5, 0.5);

// A record is eight tokens, an integer id and seven numbers, and a line break counts as any other
// white space. The first token that does not parse ends the reading: "#" fails as an id, and so
// does 99999999999, which is above the 32-bit limit of 2147483647. In the fractional id case the
// final 1 is taken as the next id and dropped, as nothing follows it.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TrajectoryReaderTest,
    ::testing::Values(
        TrajectoryCase{"trailing_line_break", "0 1 2 3 0 0 0 1\n", {kA}},
        // End of file ends the very last number: it was read in full, and its record is kept.
        TrajectoryCase{"no_trailing_line_break", "0 1 2 3 0 0 0 1", {kA}},
        TrajectoryCase{"second_record_without_line_break", "0 1 2 3 0 0 0 1\n1 4 5 6 .5 .5 .5 .5", {kA, kB}},
        // A number cut short by the end of the file is still a number: "0.5e" is not, and drops its record.
        TrajectoryCase{"last_number_without_exponent_digits", "0 1 2 3 0 0 0 1\n1 4 5 6 .5 .5 .5 .5e", {kA}},
        TrajectoryCase{"id_alone_at_the_end", "0 1 2 3 0 0 0 1\n1", {kA}},
        // The id is an integer: "17.25" gives id 17, and .25 becomes the record's first number.
        TrajectoryCase{"fractional_id_shifts_fields", "17.25 1 2 3 0 0 0 1\n", {Record(0.25, 1, 2, 3, 0, 0, 0)}},
        TrajectoryCase{"record_split_over_lines", "0 1 2\n3 0\n0 0 1\n", {kA}},
        TrajectoryCase{"several_records_on_one_line", "0 1 2 3 0 0 0 1 1 4 5 6 .5 .5 .5 .5 \n", {kA, kB}},
        TrajectoryCase{"tabs_and_blank_lines", "\n\n0\t1\t2\t3\t0\t0\t0\t1\n\n", {kA}},
        TrajectoryCase{"cut_off_last_record", "0 1 2 3 0 0 0 1\n1 4 5 6\n", {kA}},
        // Reading stops at the word; the records after it are not read either.
        TrajectoryCase{"word_in_the_middle", "0 1 2 3 0 0 0 1\n1 4 five 6 0 0 0 1\n2 4 5 6 .5 .5 .5 .5\n", {kA}},
        TrajectoryCase{"header_line", "# id tx ty tz qx qy qz qw\n0 1 2 3 0 0 0 1\n", {}},
        TrajectoryCase{"id_beyond_32_bits", "99999999999 1 2 3 0 0 0 1\n", {}},
        TrajectoryCase{"empty", "", {}},
        TrajectoryCase{"only_white_space", " \n\t\n", {}}),
    [](const ::testing::TestParamInfo<TrajectoryCase>& info) { return std::string(info.param.name); });

// A count is enough here, because the complete records in these texts all hold the same twelve
// numbers.
struct PlaneCase {
  const char* name;
  const char* text;
  std::size_t expected_count;
};

std::ostream& operator<<(std::ostream& os, const PlaneCase& c) { return os << c.name; }

class PlaneReaderTest : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(PlaneReaderTest, KeepsExactlyTheCompleteRecords) {
  std::istringstream is(GetParam().text);
  const std::vector<PlaneRecord> records = planesim::readPlaneRecords(is);
  ASSERT_EQ(records.size(), GetParam().expected_count);
  // Every complete record in these cases is 1 2 3 / 4 5 6 / 7 8 9 / 10 11 12, whatever its id.
  for (const PlaneRecord& record : records) {
    for (int p = 0; p < 4; ++p) {
      // Point p starts at 3·p + 1, so p = 2 is (7, 8, 9). A reader that lost or repeated one
      // number would shift the points after it.
      EXPECT_EQ(record[p], Eigen::Vector3d(3 * p + 1, 3 * p + 2, 3 * p + 3)) << "point " << p;
    }
  }
}

// A record is thirteen tokens, the id and four points of three numbers. One with only eleven of
// its twelve coordinates is dropped whole, and a negative id such as −3 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Tokens, PlaneReaderTest,
    ::testing::Values(
        PlaneCase{"trailing_line_break", "7 1 2 3 4 5 6 7 8 9 10 11 12\n", 1},
        PlaneCase{"no_trailing_line_break", "7 1 2 3 4 5 6 7 8 9 10 11 12", 1},
        PlaneCase{"cut_off_without_line_break", "7 1 2 3 4 5 6 7 8 9 10 11 12\n8 1 2 3 4 5 6 7 8 9 10 11", 1},
        PlaneCase{"record_split_over_lines", "7 1 2 3\n4 5 6\n7 8 9\n10 11 12\n", 1},
        PlaneCase{"several_records_on_one_line",
                  "7 1 2 3 4 5 6 7 8 9 10 11 12 -3 1 2 3 4 5 6 7 8 9 10 11 12\n", 2},
        PlaneCase{"cut_off_last_record", "7 1 2 3 4 5 6 7 8 9 10 11 12\n8 1 2 3 4 5 6 7 8 9\n", 1},
        PlaneCase{"word_in_the_middle",
                  "7 1 2 3 4 5 6 7 8 9 10 11 12\n8 1 2 3 four 5 6 7 8 9 10 11 12\n"
                  "9 1 2 3 4 5 6 7 8 9 10 11 12\n",
                  1},
        PlaneCase{"empty", "", 0}),
    [](const ::testing::TestParamInfo<PlaneCase>& info) { return std::string(info.param.name); });

TEST(PlaneReader, FractionalIdShiftsEveryLaterField) {
  // id 1, then .5 and the next twelve numbers; the record's last token is left for the next record.
  std::istringstream is("1.5 1 2 3 4 5 6 7 8 9 10 11 12\n");
  const std::vector<PlaneRecord> records = planesim::readPlaneRecords(is);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], Eigen::Vector3d(0.5, 1, 2));
  // The fourth point should have been (10, 11, 12) and comes out one number early. The 12 left
  // over is read as an id with no coordinates behind it, so there is still only one record.
  EXPECT_EQ(records[0][3], Eigen::Vector3d(9, 10, 11));
}

// The fixed-path reader looks for ../res/planes.txt, so it runs from a subdirectory of a scratch
// directory.
class PlaneFileTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved before the change;
  // otherwise later tests would run from a directory that no longer exists.
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    std::filesystem::create_directories(scratch_.path() / "run");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path() / "run");
  }
  // Runs before the members are destroyed, so the process has left run/ by the time scratch_
  // deletes the tree.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  planesim_test::ScratchDir scratch_;
  std::filesystem::path old_cwd_;
};

// Not even res/ exists here. The caller gets the same empty list as for an empty file and cannot
// tell the two apart.
TEST_F(PlaneFileTest, MissingFileGivesNoRecord) { EXPECT_TRUE(planesim::readPlaneFile().empty()); }

TEST_F(PlaneFileTest, EmptyFileGivesNoRecord) {
  scratch_.write("res/planes.txt", "");
  EXPECT_TRUE(planesim::readPlaneFile().empty());
}

TEST_F(PlaneFileTest, ReadsTheRecordsOfTheFile) {
  scratch_.write("res/planes.txt", "1 1 2 3 4 5 6 7 8 9 10 11 12\n2 0 0 1 1 0 1 0 1 1 5 5 1\n");
  const std::vector<PlaneRecord> records = planesim::readPlaneFile();
  ASSERT_EQ(records.size(), 2u);
  // The third point of the second record. This record has different coordinates from the first, so
  // a reader that returned the first one twice would fail.
  EXPECT_EQ(records[1][2], Eigen::Vector3d(0, 1, 1));
}

// ---- Frames and poses from trajectory records ------------------------------------------------------

TEST(PoseFromRecord, NormalisesTheQuaternion) {
  // qw = 2 names the identity rotation, as qw = 1 does.
  const std::optional<Eigen::Isometry3d> pose = planesim::PoseFromRecord(Record(1, 2, 3, 0, 0, 0, 2));
  // A fatal check, because the lines below dereference the optional.
  ASSERT_TRUE(pose);
  // Dividing by 2 gives (0, 0, 0, 1) without rounding, so the matrix can be compared exactly.
  EXPECT_EQ(pose->linear(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(pose->translation(), Eigen::Vector3d(1, 2, 3));
}

TEST(PoseFromRecord, ReadsTheQuaternionScalarLast) {
  // x, y, z, w = (0, 0, sin 45°, cos 45°) scaled by 3: the quarter turn about z.
  const double s = 3.0 * std::sqrt(0.5);
  // Eigen's four-number constructor takes w first. Passing the fields in file order would read (0,
  // 0, s, s) as w = 0, y = z = s, a half turn about (0, 1, 1), and the comparison would fail.
  const std::optional<Eigen::Isometry3d> pose = planesim::PoseFromRecord(Record(0, 0, 0, 0, 0, s, s));
  ASSERT_TRUE(pose);
  EXPECT_TRUE(pose->linear().isApprox(planesim_test::QuarterTurnZ(), 1e-15)) << pose->linear();
}

// The result is an empty optional, not an exception, both for a quaternion without a direction and
// for a value that is not finite. The last case has a valid rotation, so the translation has to be
// checked on its own.
TEST(PoseFromRecord, RejectsWhatIsNoPose) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(planesim::PoseFromRecord(Record(1, 2, 3, 0, 0, 0, 0)));
  EXPECT_FALSE(planesim::PoseFromRecord(Record(1, 2, 3, 0, 0, 0, inf)));
  EXPECT_FALSE(planesim::PoseFromRecord(Record(1, 2, 3, nan, 0, 0, 1)));
  EXPECT_FALSE(planesim::PoseFromRecord(Record(inf, 2, 3, 0, 0, 0, 1)));
}

TEST(PoseFromRecord, TinyAndHugeQuaternionsStillNameTheirRotation) {
  // (0, 0, s, s) is the quarter turn about z for every s > 0, also where |q|² under- or overflows.
  for (const double s : {1e-200, 1e300}) {
    const std::optional<Eigen::Isometry3d> pose = planesim::PoseFromRecord(Record(0, 0, 0, 0, 0, s, s));
    ASSERT_TRUE(pose) << s;
    EXPECT_TRUE(pose->linear().isApprox(planesim_test::QuarterTurnZ(), 1e-15)) << s << "\n" << pose->linear();
  }
}

// The lists start empty for each test, and errors_ takes the messages that CreateCameras writes to
// the stream it is given.
class CreateCamerasTest : public ::testing::Test {
 protected:
  // Record i has translation (i, 0, 0) and a turn about z by 0.1·i (quaternion scaled by i + 1).
  static std::vector<TrajectoryRecord> Records(int n) {
    std::vector<TrajectoryRecord> records;
    for (int i = 0; i < n; ++i) {
      // A unit quaternion holds the sine and cosine of half the angle, hence 0.05·i for a turn of
      // 0.1·i.
      const double half = 0.05 * i;
      // Record 0 is the only one of unit length; record 3 has length 4. Skipping the normalisation
      // would therefore show from frame 1 on.
      const double scale = i + 1.0;
      records.push_back(Record(i, 0, 0, 0, 0, scale * std::sin(half), scale * std::cos(half)));
    }
    return records;
  }

  planesim::FrameList frames_;
  planesim::PoseList poses_;
  std::ostringstream errors_;
};

TEST_F(CreateCamerasTest, BuildsTheFirstRecordsInFileOrder) {
  // Seven records go in and nCameras, which is 5, limits what is used. The string "traj" only
  // names the source in messages.
  ASSERT_TRUE(planesim::CreateCameras(Records(7), "traj", frames_, poses_, planesim::nCameras, errors_));
  ASSERT_EQ(frames_.size(), 5u);
  ASSERT_EQ(poses_.size(), 5u);
  EXPECT_EQ(errors_.str(), "");
  for (int i = 0; i < 5; ++i) {
    const Eigen::Matrix3d R_expected = Eigen::AngleAxisd(0.1 * i, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d R = frames_[i].Tcw_.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = frames_[i].Tcw_.topRightCorner<3, 1>();
    EXPECT_TRUE(R.isApprox(R_expected, 1e-14)) << "frame " << i;
    // The rotation above goes through sines and a normalisation and needs a tolerance; the
    // translation must arrive unchanged.
    EXPECT_EQ(t, Eigen::Vector3d(i, 0, 0));
    EXPECT_EQ(frames_[i].Tcw_.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    EXPECT_TRUE(frames_[i].per_plane_feature_.empty());
    // Frame and ground-truth pose come from the one normalised quaternion.
    EXPECT_EQ(frames_[i].Tcw_, poses_[i].matrix()) << "frame " << i;
  }
}

TEST_F(CreateCamerasTest, AppendsToTheLists) {
  frames_.emplace_back(Eigen::Matrix4d::Identity());
  poses_.push_back(Eigen::Isometry3d::Identity());
  ASSERT_TRUE(planesim::CreateCameras(Records(5), "traj", frames_, poses_, planesim::nCameras, errors_));
  EXPECT_EQ(frames_.size(), 6u);
  EXPECT_EQ(poses_.size(), 6u);
  // Entry 0 was there before the call, so index 1 holds the first record in both lists. Other code
  // can match a frame to its true pose by index only while the lists grow together.
  EXPECT_EQ(frames_[1].Tcw_, poses_[1].matrix());
}

TEST_F(CreateCamerasTest, TooFewRecordsIsReportedAndAppendsNothing) {
  EXPECT_FALSE(planesim::CreateCameras(Records(3), "../res/groundtruth.txt", frames_, poses_,
                                       planesim::nCameras, errors_));
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(poses_.empty());
  const std::string message = errors_.str();
  EXPECT_THAT(message, HasSubstr("../res/groundtruth.txt"));
  // The spaces around the 3 keep it from matching inside a longer number.
  EXPECT_THAT(message, HasSubstr(" 3 "));
  // One line break means a message of exactly one line, which the tests of the whole program also
  // expect on standard error.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

TEST_F(CreateCamerasTest, ZeroQuaternionAmongTheUsedRecordsIsReported) {
  std::vector<TrajectoryRecord> records = Records(7);
  // Index 3 is "record 4" in the message, which counts from 1. The three records before it are
  // valid, yet both lists must stay empty: a failed call leaves no partial result.
  records[3] = Record(3, 0, 0, 0, 0, 0, 0);
  EXPECT_FALSE(planesim::CreateCameras(records, "traj.txt", frames_, poses_, planesim::nCameras, errors_));
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(poses_.empty());
  EXPECT_THAT(errors_.str(), HasSubstr("traj.txt"));
  EXPECT_THAT(errors_.str(), HasSubstr("record 4"));
}

TEST_F(CreateCamerasTest, RecordsBeyondTheUsedOnesAreNotChecked) {
  std::vector<TrajectoryRecord> records = Records(7);
  // Indices 5 and 6 lie behind the five records used. One has a zero quaternion and the other a
  // NaN translation; either would make the call fail at an index below 5.
  records[5] = Record(5, 0, 0, 0, 0, 0, 0);
  records[6] = Record(std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0, 1);
  EXPECT_TRUE(planesim::CreateCameras(records, "traj", frames_, poses_, planesim::nCameras, errors_));
  EXPECT_EQ(frames_.size(), 5u);
  EXPECT_EQ(errors_.str(), "");
}

}  // namespace
