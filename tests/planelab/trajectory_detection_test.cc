// The trajectory format's automatic detection: TUM's header, the first fields, and the note when integer
// ids look like timestamps.
#include <gtest/gtest.h>

#include <sstream>

#include "planarkit/lab/scenes/scene_files.h"

namespace planarkit::lab {
namespace {

struct DetectionCase {
  const char* name;
  std::string text;
  TrajectoryFormat asked;
  TrajectoryFormat read;
  bool noted;  // a detection note
};

// Two identity rotations, the second pose's translation (1, 2, 3): a camera centre in TUM, the
// world-to-camera translation in the project format.
const std::string kRecords = "10 0 0 0 0 0 0 1\n20 1 2 3 0 0 0 1\n";
const std::string kStampRecords = "1305031102 0 0 0 0 0 0 1\n1305031103 1 2 3 0 0 0 1\n";

TEST(LabTrajectoryDetection, TumsHeaderOrAFractionalFieldMakesTumAndIntegersTheProjectFormat) {
  const std::vector<DetectionCase> cases = {
      {"the TUM header", "# timestamp tx ty tz qx qy qz qw\n" + kRecords, TrajectoryFormat::kAuto,
       TrajectoryFormat::kTum, false},
      {"the header without a space", "#timestamp tx ty tz qx qy qz qw\n" + kRecords, TrajectoryFormat::kAuto,
       TrajectoryFormat::kTum, false},
      {"the header after another comment", "# recorded 2011\n# timestamp tx ty tz qx qy qz qw\n" + kRecords,
       TrajectoryFormat::kAuto, TrajectoryFormat::kTum, false},
      {"another header", "# id tx ty tz qx qy qz qw\n" + kRecords, TrajectoryFormat::kAuto,
       TrajectoryFormat::kProject, false},
      {"the header after a record", "10 0 0 0 0 0 0 1\n# timestamp tx ty tz qx qy qz qw\n20 1 2 3 0 0 0 1\n",
       TrajectoryFormat::kAuto, TrajectoryFormat::kProject, false},
      {"a fractional stamp", "10.5 0 0 0 0 0 0 1\n20 1 2 3 0 0 0 1\n", TrajectoryFormat::kAuto,
       TrajectoryFormat::kTum, false},
      {"asked for the project format", "# timestamp tx ty tz qx qy qz qw\n" + kRecords, TrajectoryFormat::kProject,
       TrajectoryFormat::kProject, false},
      {"stamp-like ids", kStampRecords, TrajectoryFormat::kAuto, TrajectoryFormat::kProject, true},
      {"stamp-like ids with the header", "# timestamp tx ty tz qx qy qz qw\n" + kStampRecords,
       TrajectoryFormat::kAuto, TrajectoryFormat::kTum, false},
      {"stamp-like ids asked for", kStampRecords, TrajectoryFormat::kProject, TrajectoryFormat::kProject, false},
  };
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream is(c.text);
    const Expected<Trajectory> read = ReadTrajectory(is, "t.txt", c.asked);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read.value().format, c.read);
    EXPECT_EQ(!read.value().detection_note.empty(), c.noted) << read.value().detection_note;
    ASSERT_EQ(read.value().poses.size(), 2u);
    // TUM's translation is the camera centre; the project format's is t_cw = −R_cw·c.
    const Eigen::Vector3d centre = read.value().poses[1].Centre();
    EXPECT_TRUE(centre.isApprox(c.read == TrajectoryFormat::kTum ? Eigen::Vector3d(1, 2, 3)
                                                                 : Eigen::Vector3d(-1, -2, -3)))
        << centre.transpose();
  }
}

}  // namespace
}  // namespace planarkit::lab
