#include "planarkit/lab/scenes/scene_files.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lab_test_support.h"

namespace planarkit::lab {
namespace {

// The name "traj.txt" is only a label for errors, which the malformed-record test expects back as
// the error's source. Leaving out the format tests detection from the fields themselves.
Expected<Trajectory> ReadTrajectoryText(const std::string& text, TrajectoryFormat format = TrajectoryFormat::kAuto) {
  std::istringstream is(text);
  return ReadTrajectory(is, "traj.txt", format);
}

Expected<std::vector<ScenePlane>> ReadPlanesText(const std::string& text) {
  std::istringstream is(text);
  return ReadPlanes(is, "planes.txt");
}

TEST(LabReadTrajectory, ProjectRecordsAreWorldToCameraWithTheQuaternionNormalised) {
  // 90° about z, stored x y z w and scaled by 2: (0, 0, √2, √2).
  const Expected<Trajectory> read = ReadTrajectoryText(
      "7 1 2 3 0 0 1.4142135623730951 1.4142135623730951\n"
      "8 0 0 0 0 0 0 2\n");
  // ASSERT, not EXPECT: it leaves the test here, so value() is not taken from a failed read.
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const Trajectory& trajectory = read.value();
  EXPECT_EQ(trajectory.format, TrajectoryFormat::kProject);
  ASSERT_EQ(trajectory.poses.size(), 2u);
  EXPECT_EQ(trajectory.stamps, (std::vector<std::string>{"7", "8"}));
  // x_c = R_cw x_w + t_cw: the world x axis turns onto the camera's y axis.
  const SE3Pose& pose = trajectory.poses[0];
  EXPECT_TRUE((pose.rotation() * Eigen::Vector3d::UnitX()).isApprox(Eigen::Vector3d::UnitY(), 1e-12));
  EXPECT_TRUE(pose.translation().isApprox(Eigen::Vector3d(1, 2, 3)));
  // The second record's quaternion (0, 0, 0, 2) has length 2 and normalises to the identity.
  EXPECT_NEAR(trajectory.poses[1].rotation().angularDistance(Eigen::Quaterniond::Identity()), 0.0, 1e-15);
}

// The same kind of record as in a project file, but its translation is the camera centre. The
// stored pose is the inverse, so 1 2 3 has to come back from Centre() and not from translation().
TEST(LabReadTrajectory, TumRecordsAreCameraToWorldAndAreInverted) {
  const Expected<Trajectory> read = ReadTrajectoryText(
      "# timestamp tx ty tz qx qy qz qw\n"
      "1305031102.175304 1 2 3 0 0 0.7071067811865476 0.7071067811865476\n");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const Trajectory& trajectory = read.value();
  EXPECT_EQ(trajectory.format, TrajectoryFormat::kTum);
  // The stamp is kept as the text that was read, so no digits are lost in a conversion to a
  // number.
  EXPECT_EQ(trajectory.stamps.front(), "1305031102.175304");
  const SE3Pose& pose = trajectory.poses.front();
  EXPECT_TRUE(pose.Centre().isApprox(Eigen::Vector3d(1, 2, 3), 1e-12));
  // The camera's x axis points along world y, so the world point c + (0, 1, 0) lies at x_c = (1, 0, 0).
  const Eigen::Vector3d x_c = pose.rotation() * Eigen::Vector3d(1, 3, 3) + pose.translation();
  EXPECT_TRUE(x_c.isApprox(Eigen::Vector3d(1, 0, 0), 1e-12)) << x_c.transpose();
}

TEST(LabReadTrajectory, AutoDetectionAndTheExplicitFormat) {
  struct Case {
    const char* text;
    TrajectoryFormat format;
    TrajectoryFormat expected;
  };
  const Case cases[] = {
      {"0 0 0 0 0 0 0 1\n1 1 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, TrajectoryFormat::kProject},
      {"0.5 0 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, TrajectoryFormat::kTum},
      {"0 0 0 0 0 0 0 1\n1e3 1 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, TrajectoryFormat::kTum},
      // Comment lines decide nothing, but for TUM's header before the first record: the first fields do.
      {"# a comment\n0 0 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, TrajectoryFormat::kProject},
      {"# id tx ty tz qx qy qz qw\n0 0 0 0 0 0 0 1\n1 1 0 0 0 0 0 1\n", TrajectoryFormat::kAuto,
       TrajectoryFormat::kProject},
      {"# timestamp tx ty tz qx qy qz qw\n1305031102 0 0 0 0 0 0 1\n", TrajectoryFormat::kAuto,
       TrajectoryFormat::kTum},
      {"1305031102.5 0 0 0 0 0 0 1\n# a comment\n", TrajectoryFormat::kAuto, TrajectoryFormat::kTum},
      {"0 0 0 0 0 0 0 1\n", TrajectoryFormat::kTum, TrajectoryFormat::kTum},
      {"# a comment\n0 0 0 0 0 0 0 1\n", TrajectoryFormat::kProject, TrajectoryFormat::kProject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Expected<Trajectory> read = ReadTrajectoryText(c.text, c.format);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read.value().format, c.expected);
  }
}

// A project file with a comment: each record is the world-to-camera pose as written, not a TUM
// camera-to-world pose inverted (whose centre would lie elsewhere).
TEST(LabReadTrajectory, AProjectFileWithACommentLineKeepsItsWorldToCameraPoses) {
  // 90° about z, t_cw = (1, 2, 3): the camera centre is −R_cwᵀ·t_cw = (−2, 1, −3).
  const Expected<Trajectory> read = ReadTrajectoryText(
      "# id tx ty tz qx qy qz qw\n"
      "4 1 2 3 0 0 0.7071067811865476 0.7071067811865476\n");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read.value().format, TrajectoryFormat::kProject);
  EXPECT_TRUE(read.value().poses.front().translation().isApprox(Eigen::Vector3d(1, 2, 3), 1e-15));
  EXPECT_TRUE(read.value().poses.front().Centre().isApprox(Eigen::Vector3d(-2, 1, -3), 1e-12))
      << read.value().poses.front().Centre().transpose();
}

TEST(LabReadTrajectory, BlankLinesTabsAndCarriageReturnsAreAccepted) {
  // The first record mixes a tab, single spaces and a double space, and ends in \r\n. A carriage
  // return left in place would cling to the eighth field and spoil the number 1.
  const Expected<Trajectory> read = ReadTrajectoryText("\n  \n0\t1 2 3  0 0 0 1\r\n\n1 0 0 0 0 0 0 1");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read.value().poses.size(), 2u);  // the last record needs no line end
}

TEST(LabReadTrajectory, MalformedRecordsNameTheLine) {
  struct Case {
    const char* text;
    TrajectoryFormat format;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"0 0 0 0 0 0 0 1\n1 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, 2, "expected 8 fields"},
      {"0 0 0 0 0 0 0 1 9\n", TrajectoryFormat::kAuto, 1, "found 9"},
      {"0 0 0 0 0 0 0 1\n\n1 0 x 0 0 0 0 1\n", TrajectoryFormat::kAuto, 3, "field 3: not a number: 'x'"},
      {"0 0 0 0 nan 0 0 1\n", TrajectoryFormat::kAuto, 1, "not a number"},
      {"0 0 0 0 0 0 0 1e999\n", TrajectoryFormat::kAuto, 1, "out of range"},
      {"0 0 0 0 0 0 0 0\n", TrajectoryFormat::kAuto, 1, "quaternion"},
      {"2147483648 0 0 0 0 0 0 1\n", TrajectoryFormat::kProject, 1, "id:"},
      {"1.5 0 0 0 0 0 0 1\n", TrajectoryFormat::kProject, 1, "id: not an integer"},
      {"+1 0 0 0 0 0 0 1\n", TrajectoryFormat::kTum, 1, "timestamp:"},
      // A pose given twice: both records' lines named.
      {"3 0 0 0 0 0 0 1\n4 0 0 0 0 0 0 1\n# again\n3 1 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, 4,
       "id 3 given twice: also on line 1"},
      {"1.5 0 0 0 0 0 0 1\n1.50 0 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, 2,
       "timestamp 1.50 given twice: also on line 1"},
      {"\xEF\xBB\xBF" "0 0 0 0 0 0 0 1\n", TrajectoryFormat::kAuto, 1, "starts with a UTF-8 byte-order mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Expected<Trajectory> read = ReadTrajectoryText(c.text, c.format);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().source, "traj.txt");
    EXPECT_EQ(read.error().line, c.line);
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
    EXPECT_EQ(read.error().Text().find('\n'), std::string::npos);
  }
}

TEST(LabReadPlanes, ThePlaneRunsThroughTheFirstThreePointsWithTheirOrientation) {
  // Points of z = 2 walked counter-clockwise seen from above: (p1 − p3) × (p2 − p3) points along +z.
  const Expected<std::vector<ScenePlane>> read =
      ReadPlanesText("42 1 1 2 -1 1 2 -1 -1 2 1 -1 2\n-3 1 1 -2 -1 -1 -2 -1 1 -2 5 5 5\n");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const std::vector<ScenePlane>& planes = read.value();
  ASSERT_EQ(planes.size(), 2u);
  EXPECT_EQ(planes[0].id, 42);
  // The closest point to the origin on z = 2 is (0, 0, 2). That vector says nothing about which
  // way the corners were walked, so the orientation is checked separately through the patch: here
  // (2, 2, 0) × (0, 2, 0) = (0, 0, 4).
  EXPECT_TRUE(planes[0].v_w.isApprox(Eigen::Vector3d(0, 0, 2)));
  EXPECT_GT(planes[0].patch.OrientedNormal().z(), 0.0);
  // The fourth point plays no part in the plane.
  EXPECT_EQ(planes[1].id, -3);
  EXPECT_TRUE(planes[1].v_w.isApprox(Eigen::Vector3d(0, 0, -2)));
  // Though it lies off the plane z = −2, the fourth corner is stored as written and not projected
  // onto it.
  EXPECT_EQ(planes[1].patch.corners_w[3], Eigen::Vector3d(5, 5, 5));
}

TEST(LabReadPlanes, MalformedRecordsNameTheLine) {
  struct Case {
    const char* text;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"1 1 1 2 -1 1 2 -1 -1 2 1 -1\n", 1, "expected 13 fields"},
      {"# header\n1.5 1 1 2 -1 1 2 -1 -1 2 1 -1 2\n", 2, "id: not an integer"},
      {"1 1 1 2 -1 1 2 -1 -1 2 1 -1 2\n2 0 0 1 1 1 1 2 2 1 0 0 1x\n", 2, "field 13"},
      {"1 0 0 1 1 1 1 2 2 1 5 5 5\n", 1, "collinear"},
      {"1 0 0 1 0 0 1 2 2 1 5 5 5\n", 1, "collinear"},
      {"1 1 0 0 -1 0 0 0 1 0 5 5 5\n", 1, "world origin"},
      {"7 1 1 2 -1 1 2 -1 -1 2 1 -1 2\n8 1 1 3 -1 1 3 -1 -1 3 1 -1 3\n7 1 1 4 -1 1 4 -1 -1 4 1 -1 4\n", 3,
       "id 7 given twice: also on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Expected<std::vector<ScenePlane>> read = ReadPlanesText(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().line, c.line);
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
  }
}

TEST(LabSceneFiles, MissingFilesAreNamed) {
  const Expected<Trajectory> trajectory = ReadTrajectoryFile("/nonexistent/traj.txt", TrajectoryFormat::kAuto);
  ASSERT_FALSE(trajectory.ok());
  // No line was reached, so the text goes from the path straight to the message, with no line
  // number between them.
  EXPECT_EQ(trajectory.error().Text(), "/nonexistent/traj.txt: cannot open the trajectory file");
  const Expected<std::vector<ScenePlane>> planes = ReadPlaneFile("/nonexistent/planes.txt");
  ASSERT_FALSE(planes.ok());
  EXPECT_EQ(planes.error().Text(), "/nonexistent/planes.txt: cannot open the plane file");
}

TEST(LabSceneFiles, TumTrajectoryRoundTrips) {
  PoseList poses;
  poses.push_back(SE3Pose::FromCameraToWorld(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())), {0.1, -2, 3.5}));
  poses.push_back(SE3Pose::FromCameraToWorld(Eigen::Quaterniond(Eigen::AngleAxisd(3.0, Eigen::Vector3d::UnitY())),
                                                {1e-7, 0, -4}));
  std::ostringstream os;
  // Stamps go in as text, one for each pose in the same order.
  WriteTumTrajectory(os, poses, {"0", "12.5"});

  // Eight fields separated by single spaces, after one header line.
  std::istringstream lines(os.str());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.front(), '#');
  while (std::getline(lines, line)) {
    // Seven spaces, with no two adjacent, separate eight fields.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 7) << line;
    EXPECT_EQ(line.find("  "), std::string::npos);
  }

  const Expected<Trajectory> read = ReadTrajectoryText(os.str());
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read.value().format, TrajectoryFormat::kTum);
  // The integer stamp is written with a decimal point, so that the file reads back as TUM on its own.
  EXPECT_EQ(read.value().stamps, (std::vector<std::string>{"0.0", "12.5"}));
  for (std::size_t j = 0; j < poses.size(); ++j) {
    // Angular distance treats q and −q as the same rotation, so a sign change on the way through
    // the file does not matter.
    EXPECT_NEAR(read.value().poses[j].rotation().angularDistance(poses[j].rotation()), 0.0, 1e-12);
    // The file holds the centre, but reading inverts the pose and Centre() inverts it back, hence
    // a small tolerance in place of equality.
    EXPECT_TRUE(read.value().poses[j].Centre().isApprox(poses[j].Centre(), 1e-14));
  }
}

TEST(LabSceneFiles, PlaneFileRoundTripsExactly) {
  ScenePlane plane;
  plane.id = 5;
  // Values such as 0.1 and −1/3 have no exact binary form. Written with a stream's default six
  // digits they would come back changed, and the exact comparisons below would fail.
  plane.patch.corners_w = {Eigen::Vector3d(0.1, 0.2, 3.0), Eigen::Vector3d(-1.0 / 3.0, 0.5, 3.1),
                           Eigen::Vector3d(-0.5, -0.5, 2.9), Eigen::Vector3d(0.7, -0.25, 3.05)};
  // The 13 fields of a record leave no room for v_w, so the reader derives it from the corners. It
  // matches exactly only if the corners return bit for bit and the same computation is applied to
  // them.
  plane.v_w = ClosestPointOfPatch(plane.patch);
  std::ostringstream os;
  WritePlanes(os, {plane});
  const Expected<std::vector<ScenePlane>> read = ReadPlanesText(os.str());
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_EQ(read.value().size(), 1u);
  EXPECT_EQ(read.value()[0].id, 5);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(read.value()[0].patch.corners_w[c], plane.patch.corners_w[c]);
  EXPECT_EQ(read.value()[0].v_w, plane.v_w);
}

}  // namespace
}  // namespace planarkit::lab

namespace planarkit::lab {
namespace {

Expected<std::vector<PlaneObservationRecord>> ReadObservationsText(const std::string& text) {
  std::istringstream is(text);
  return ReadObservations(is, "obs.txt");
}

// A record has 6 fields, or 12 with a covariance given as its upper triangle row by row: xx xy xz
// yy yz zz. The closest point is −d·(a, b, c)/|(a, b, c)|², so neither the scale nor the sign of
// the equation matters: (0, 0, 2) with d = −4 gives 4·(0, 0, 2)/4 = (0, 0, 2).
TEST(LabReadObservations, PlanesOfAnyScaleBecomeClosestPointVectorsInTheCameraFrame) {
  // 2z − 4 = 0 is z = 2; −3y + 6 = 0 is y = 2, with n = (0, −1, 0) and d = −2: v = n·d = (0, 2, 0).
  const Expected<std::vector<PlaneObservationRecord>> read = ReadObservationsText(
      "# frame plane a b c d\n"
      "3 5 0 0 2 -4\n"
      "\n"
      "1.5 7 0 -3 0 6 4 0 0 9 0 16\r\n");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const std::vector<PlaneObservationRecord>& records = read.value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].frame, "3");
  EXPECT_EQ(records[0].plane_id, 5);
  // The position in the file, with comment and blank lines counted, and not the index of the
  // record.
  EXPECT_EQ(records[0].line, 2);
  EXPECT_TRUE(records[0].m_c.isApprox(Eigen::Vector3d(0, 0, 2), 1e-15));
  EXPECT_FALSE(records[0].has_covariance);
  EXPECT_EQ(records[1].frame, "1.5");
  EXPECT_EQ(records[1].line, 4);
  EXPECT_TRUE(records[1].m_c.isApprox(Eigen::Vector3d(0, 2, 0), 1e-15));
  ASSERT_TRUE(records[1].has_covariance);
  EXPECT_EQ(records[1].covariance, Eigen::Matrix3d(Eigen::Vector3d(4, 9, 16).asDiagonal()));
}

// A 16-field line gives the Hesse form's covariance, converted to the closest-point vector's as
// Σ_v = J·Σ·Jᵀ with J = [d·I, n]. −3y + 6 = 0 is n = (0, −1, 0), d = −2 (v = (0, 2, 0)); with σ² = 0.01 on
// n_x and n_z (the normal's tangent), 0.04 on d and 0.004 between n_z and d:
// Σ_v = d²·Σ_nn + d·(Σ_nd·nᵀ + n·Σ_ndᵀ) + σ_d²·n·nᵀ, by entry: xx = zz = 4·0.01 (d²·Σ_nn),
// yy = 0.04 (σ_d²), yz = zy = d·Σ_{n_z d}·n_y = −2·0.004·(−1) = 0.008.
TEST(LabReadObservations, AHesseCovarianceBecomesTheClosestPointsToFirstOrder) {
  const Expected<std::vector<PlaneObservationRecord>> read = ReadObservationsText(
      "1 7 0 -3 0 6  0.01 0 0 0  0 0 0  0.01 0.004  0.04\n"
      "1 8 0 3 0 -6  0.01 0 0 0  0 0 0  0.01 0.004  0.04\n");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  Eigen::Matrix3d expected;
  expected << 0.04, 0, 0,  //
      0, 0.04, 0.008,      //
      0, 0.008, 0.04;
  for (const PlaneObservationRecord& record : read.value()) {
    SCOPED_TRACE(record.line);
    EXPECT_TRUE(record.m_c.isApprox(Eigen::Vector3d(0, 2, 0), 1e-15));
    ASSERT_TRUE(record.has_covariance);
    // The second line is the same plane written with the opposite sign, n = (0, 1, 0), d = 2: (n, d)
    // changes sign as a whole, its covariance does not, and neither does the closest point's.
    EXPECT_TRUE(record.covariance.isApprox(expected, 1e-14)) << record.covariance;
  }
  const Expected<std::vector<PlaneObservationRecord>> singular =
      ReadObservationsText("1 7 0 -3 0 6  0 0 0 0  0 0 0  0 0  0.04\n");
  ASSERT_FALSE(singular.ok());
  EXPECT_EQ(singular.error().Text(),
            "obs.txt:1: field 7: the closest-point covariance of the Hesse form's (fields 7 to 16) is not positive "
            "definite");
}

// A normal far smaller than d keeps its digits: scaled together with d, its squared length underflowed and
// the distance came out wrong in the fourth digit (a fuzz finding). 1e-160·(y + z) − 1 = 0 is the plane
// with n = (0, 1, 1)/√2 at d = 1/(√2·1e-160): m = n·d = (0, 5e159, 5e159).
TEST(LabReadObservations, ANormalFarSmallerThanTheDistanceKeepsItsDigits) {
  // The square of 1e-160 is 1e-320, below the smallest normal double (about 2.2e-308), where only
  // a few significant digits remain.
  const Expected<std::vector<PlaneObservationRecord>> read = ReadObservationsText("0 1 0 1e-160 1e-160 -1\n");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_TRUE(read.value()[0].m_c.isApprox(Eigen::Vector3d(0, 5e159, 5e159), 1e-15)) << read.value()[0].m_c;
}

TEST(LabReadObservations, TheSqrtInformationOfACovarianceSquaresToItsInverse) {
  // diag(4, 9, 16): standard deviations 2, 3, 4 m.
  EXPECT_TRUE(SqrtInformationOf(Eigen::Matrix3d(Eigen::Vector3d(4, 9, 16).asDiagonal()))
                  .isApprox(Eigen::Matrix3d(Eigen::Vector3d(0.5, 1.0 / 3.0, 0.25).asDiagonal()), 1e-15));
  Eigen::Matrix3d covariance;
  // Symmetric and positive definite, with leading minors 2, 1.91 and 0.853. The off-diagonal terms
  // matter: for a diagonal matrix sᵀ·s and s·sᵀ are equal, so it could not show a factor
  // multiplied in the wrong order.
  covariance << 2.0, 0.3, -0.1, 0.3, 1.0, 0.2, -0.1, 0.2, 0.5;
  const Eigen::Matrix3d s = SqrtInformationOf(covariance);
  EXPECT_TRUE((s.transpose() * s * covariance).isApprox(Eigen::Matrix3d::Identity(), 1e-13));
  // Many matrices square to the same inverse; the triangular shape narrows them to one, up to the
  // signs of its rows.
  EXPECT_TRUE(s.isUpperTriangular());
}

TEST(LabReadObservations, BadRecordsNameTheLineAndTheField) {
  struct Case {
    std::string text;
    std::string expected;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"1 2 0 0 1\n", "obs.txt:1: expected 6 fields"},
      {"1 2 0 0 1 1 1 0 0 1 0\n", "found 11"},
      {"x 2 0 0 1 1\n", "obs.txt:1: field 1: frame"},
      {"1 2.5 0 0 1 1\n", "field 2: plane_id"},
      {"1 2 0 zero 1 1\n", "field 4"},
      {"1 2 0 0 0 1\n", "field 3: the normal (a, b, c) is zero"},
      {"1 2 0 0 1 0\n", "field 6: the plane passes through the camera centre"},
      // A normal so small that d / |(a, b, c)| overflows: the plane lies beyond any distance, not through the camera.
      {"1 2 4.9e-324 0 0 1\n", "field 6: the plane lies too far to be represented: |d| / |(a, b, c)| overflows"},
      // A byte-order mark is named, not shown inside the first field.
      {"\xEF\xBB\xBF" "1 2 0 0 1 1\n", "obs.txt:1: the file starts with a UTF-8 byte-order mark"},
      {"1 2 0 0 1 1\n2 2 0 0 1 1 1 0 0 1 0 -1\n",
       "obs.txt:2: field 7: the covariance (fields 7 to 12) is not positive definite"},
      {"1 2 0 0 1 1 1 2 0 1 0 1\n", "not positive definite"},  // |xy| > √(xx·yy)
      {"1 2 0 0 1 1 1 0 0 1 0 nan\n", "field 12"},
      // Positive definite, but its inverse overflows (a fuzz finding: the weight became infinite).
      {"1 2 0 0 1 -2 1 1e-158 0 1 0 7e-323\n", "field 7: the covariance (fields 7 to 12) is too near singular"},
  };
  for (const Case& c : cases) {
    const Expected<std::vector<PlaneObservationRecord>> read = ReadObservationsText(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.error().Text().find(c.expected), std::string::npos) << c.text << " gave " << read.error().Text();
  }
}

}  // namespace
}  // namespace planarkit::lab
