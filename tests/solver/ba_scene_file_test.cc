// Bundle-adjustment scene files: the benchmark scenes, a write–read round trip, the forms a reader
// accepts, malformed files (with their line numbers), and the problem and graph built from a scene.
#include "planarkit/ba_scene_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/ba_scene_problem.h"
#include "solver_test_support.h"

namespace {

using planarkit::BAScene;

// The name "test.txt" stands in for a path: the reader puts it at the head of its messages, so the
// expected errors below begin with "test.txt:". `error` is passed straight through and may be
// null, which one of the tests below relies on.
bool ReadText(const std::string& text, BAScene* scene, std::string* error) {
  std::istringstream is(text);
  return planarkit::ReadBAScene(is, "test.txt", scene, error);
}

// Two cameras and one plane, every record once.
const std::vector<std::string> kValidLines = {
    "SIZE 2 1",                     // 1
    "GT_POSE 0 1 0 0 0 0 0 0",      // 2
    "GT_POSE 1 1 0 0 0 1 0 0",      // 3
    "INIT_POSE 0 1 0 0 0 0 0 0",    // 4
    "INIT_POSE 1 1 0 0 0 1.1 0 0",  // 5
    "GT_PLANE 0 0 0 2",             // 6
    "INIT_PLANE 0 0 0 2.1",         // 7
    "OBS 0 0 0 0 2",                // 8
    "OBS 1 0 0 0 2",                // 9
};

// Ends each entry with a newline, so entry i of the vector becomes line i + 1 of the text. The
// line numbers in the expected messages depend on this one-to-one mapping, so an entry must not
// contain a newline itself.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// The valid file with line `line` (1-based) replaced, or removed when `replacement` is empty.
std::string WithLine(int line, const std::string& replacement) {
  // Works on a copy, since kValidLines is shared by the other tests and by the parameter tables.
  std::vector<std::string> lines = kValidLines;
  if (replacement.empty()) {
    // Removal moves the later lines up by one, so a line number reported after the gap would no
    // longer match the numbering beside kValidLines. The cases that remove a line expect messages
    // without a line number.
    lines.erase(lines.begin() + (line - 1));
  } else {
    lines[static_cast<std::size_t>(line - 1)] = replacement;
  }
  return Join(lines);
}

std::string WithExtraLine(const std::string& extra) { return Join(kValidLines) + extra + "\n"; }

TEST(BASceneFileTest, ReadsAValidFile) {
  BAScene scene;
  std::string error;
  // ASSERT rather than EXPECT, because the checks after it index into vectors that a failed read
  // may leave empty.
  ASSERT_TRUE(ReadText(Join(kValidLines), &scene, &error)) << error;
  EXPECT_EQ(scene.num_cameras, 2);
  EXPECT_EQ(scene.num_planes, 1);
  EXPECT_TRUE(scene.has_ground_truth);
  // Exact comparison is intended: the text "1.1" has to parse to the same double as the literal
  // 1.1. The ground truth for this camera is 1.0, so mixing up GT_POSE and INIT_POSE would show
  // here.
  EXPECT_EQ(scene.initial_poses[1].translation(), Eigen::Vector3d(1.1, 0.0, 0.0));
  EXPECT_EQ(scene.initial_poses[1].rotation().coeffs(), Eigen::Quaterniond::Identity().coeffs());
  EXPECT_EQ(scene.initial_planes[0], Eigen::Vector3d(0.0, 0.0, 2.1));
  EXPECT_EQ(scene.true_planes[0], Eigen::Vector3d(0.0, 0.0, 2.0));
  ASSERT_EQ(scene.observations.size(), 2u);
  EXPECT_EQ(scene.observations[1].camera, 1);
  EXPECT_EQ(scene.observations[1].plane, 0);
  EXPECT_EQ(scene.observations[1].m_c, Eigen::Vector3d(0.0, 0.0, 2.0));
}

// Covers the lenient side of the format: CRLF and LF endings in one file, tabs and repeated spaces
// between fields, leading blanks before a '#', a line holding nothing but a tab, and numbers with
// a plus sign or an exponent.
TEST(BASceneFileTest, AcceptsCommentsBlankLinesTabsCarriageReturnsAndScalarFirstQuaternions) {
  const std::string text =
      "# a comment\r\n"
      "\r\n"
      "   # an indented comment\n"
      "SIZE\t1  1\r\n"
      "INIT_POSE 0 2 0 0 0 +1 -2 3e-1\r\n"  // |q| = 2: normalised; scalar first
      "INIT_PLANE 0 1 2 3\n"
      "OBS 0 0 1 2 3\n"
      "\t\n";
  BAScene scene;
  std::string error;
  ASSERT_TRUE(ReadText(text, &scene, &error)) << error;
  // Leaving out the ground truth entirely is legal and gives empty truth vectors. Giving part of
  // it is an error, as the partial_ground_truth case below shows.
  EXPECT_FALSE(scene.has_ground_truth);
  EXPECT_TRUE(scene.true_poses.empty());
  // Exact equality works because 2 0 0 0 divided by its norm 2 gives 1 0 0 0 without rounding.
  EXPECT_EQ(scene.initial_poses[0].rotation().coeffs(), Eigen::Quaterniond::Identity().coeffs());
  EXPECT_EQ(scene.initial_poses[0].translation(), Eigen::Vector3d(1.0, -2.0, 0.3));

  BAScene rotated;
  // A scene with no planes is valid: the plane count may be 0, while the camera count must be at
  // least 1. A half turn tells the field orders apart, since the identity has zeros in x, y and z
  // and could not reveal a permutation among them.
  ASSERT_TRUE(ReadText("SIZE 1 0\nINIT_POSE 0 0 0 0 1 0 0 0\n", &rotated, &error)) << error;
  EXPECT_EQ(rotated.initial_poses[0].rotation().z(), 1.0);  // (w, x, y, z) = (0, 0, 0, 1): z is the last field
  EXPECT_EQ(rotated.initial_poses[0].rotation().w(), 0.0);
}

// Quaternions of any size read as the rotation they name: their squared norm over- or underflows beyond
// 1e±154, and normalising them as they are gave a zero quaternion (a fuzz finding) or refused one.
TEST(BASceneFileTest, QuaternionsTooLargeOrTooSmallToSquareAreNormalised) {
  // Eigen's four-argument constructor takes w first, the same order as the file, although coeffs()
  // stores x, y, z, w.
  const Eigen::Quaterniond half_turn_about_z(0.0, 0.0, 0.0, 1.0);
  const Eigen::Quaterniond quarter_turn_about_x(std::sqrt(0.5), std::sqrt(0.5), 0.0, 0.0);
  // Worked sizes: (2e157)² = 4e314 exceeds the largest double, about 1.8e308, and becomes
  // infinity; (1e-170)² = 1e-340 lies below the smallest subnormal and becomes 0. The last case
  // uses that smallest subnormal, 4.9e-324, as its sole non-zero component, so the value itself
  // has just one significant bit left.
  const std::pair<const char*, Eigen::Quaterniond> cases[] = {
      {"0 0 0 -2e157", half_turn_about_z.conjugate()},  // −z: the same rotation as z
      {"3e200 3e200 0 0", quarter_turn_about_x},
      {"1e-170 1e-170 0 0", quarter_turn_about_x},
      {"0 0 0 4.9e-324", half_turn_about_z}};
  for (const auto& [q_text, expected] : cases) {
    SCOPED_TRACE(q_text);
    BAScene scene;
    std::string error;
    ASSERT_TRUE(ReadText(std::string("SIZE 1 0\nINIT_POSE 0 ") + q_text + " 1 2 3\n", &scene, &error)) << error;
    const Eigen::Quaterniond& q = scene.initial_poses[0].rotation();
    // The length is checked separately from the angle, because a zero quaternion names no rotation
    // that an angle could judge.
    EXPECT_NEAR(q.norm(), 1.0, 1e-15);
    // The angular distance treats q and −q as the same rotation, so the test does not prescribe
    // which sign the reader returns.
    EXPECT_NEAR(q.angularDistance(expected), 0.0, 1e-7);
  }
}

// The comparisons are exact, so the writer must print enough digits to restore each double; 17
// significant digits suffice for that. Measurement noise gives the observations values that have
// no short decimal form.
TEST(BASceneFileTest, WrittenSceneReadsBackToTheSameDoubles) {
  solver_test::RandomSceneSpec recipe;
  recipe.seed = 5;
  recipe.cameras = 7;
  recipe.planes = 4;
  recipe.measurement_noise = 0.01;
  const BAScene written = solver_test::MakeRandomScene(recipe);
  std::ostringstream os;
  ASSERT_TRUE(planarkit::WriteBAScene(os, written, nullptr));

  BAScene read;
  std::string error;
  ASSERT_TRUE(ReadText(os.str(), &read, &error)) << error;
  ASSERT_EQ(read.num_cameras, written.num_cameras);
  ASSERT_EQ(read.num_planes, written.num_planes);
  ASSERT_TRUE(read.has_ground_truth);
  for (std::size_t i = 0; i < written.initial_poses.size(); ++i) {
    // The reader normalises quaternions, so equal coefficients also require that normalising one
    // that was written from a pose does not change its last bit.
    EXPECT_EQ(read.initial_poses[i].rotation().coeffs(), written.initial_poses[i].rotation().coeffs());
    EXPECT_EQ(read.initial_poses[i].translation(), written.initial_poses[i].translation());
    EXPECT_EQ(read.true_poses[i].rotation().coeffs(), written.true_poses[i].rotation().coeffs());
    EXPECT_EQ(read.true_poses[i].translation(), written.true_poses[i].translation());
  }
  EXPECT_EQ(read.initial_planes, written.initial_planes);
  EXPECT_EQ(read.true_planes, written.true_planes);
  // Stops the test on a size mismatch, since the loop below indexes `read` by the size of
  // `written`.
  ASSERT_EQ(read.observations.size(), written.observations.size());
  for (std::size_t o = 0; o < written.observations.size(); ++o) {
    EXPECT_EQ(read.observations[o].camera, written.observations[o].camera);
    EXPECT_EQ(read.observations[o].plane, written.observations[o].plane);
    EXPECT_EQ(read.observations[o].m_c, written.observations[o].m_c);
  }
}

// Observations with a square-root information: W read row by row, written back bit for bit, and an
// observation without one still weighs with the identity.
TEST(BASceneFileTest, SquareRootInformationReadsRowByRowAndWritesBackExactly) {
  BAScene scene;
  std::string error;
  ASSERT_TRUE(ReadText(WithLine(9, "OBS 1 0 0 0 2 1 2 3 0 0.1 7 0 0 1e-3"), &scene, &error)) << error;
  EXPECT_FALSE(scene.observations[0].whitened);
  ASSERT_TRUE(scene.observations[1].whitened);
  Eigen::Matrix3d expected;
  // Eigen's comma initialiser fills row by row whatever the storage order. The matrix is not
  // symmetric, so reading W column by column would put 2 at (1, 0) instead of (0, 1) and fail.
  expected << 1, 2, 3, 0, 0.1, 7, 0, 0, 1e-3;
  EXPECT_EQ(scene.observations[1].sqrt_information, expected);

  scene.observations[0].whitened = true;
  // 1/3 and √2 need full precision in text, and 1e45 beside −2.5e-7 tests a wide range of
  // exponents. The matrix is upper triangular with a non-zero diagonal, so it is invertible, which
  // the reader demands.
  scene.observations[0].sqrt_information << 0.1, 1.0 / 3.0, -2.5e-7, 0, std::sqrt(2.0), 1e45, 0, 0, -4;
  std::ostringstream os;
  ASSERT_TRUE(planarkit::WriteBAScene(os, scene, nullptr));
  BAScene read;
  ASSERT_TRUE(ReadText(os.str(), &read, &error)) << error;
  ASSERT_EQ(read.observations.size(), 2u);
  for (std::size_t o = 0; o < 2; ++o) {
    EXPECT_TRUE(read.observations[o].whitened);
    EXPECT_EQ(read.observations[o].sqrt_information, scene.observations[o].sqrt_information) << o;
  }
}

// kValidLines' initial plane lies 0.1 m beyond the observed one in both cameras: residuals (0, 0, −0.1).
// With W = diag(1, 1, 3) on the second the cost is ½·(0.1² + (3·0.1)²) = 0.05, in the problem and the graph.
TEST(BASceneFileTest, ProblemAndGraphWeighWithTheSquareRootInformation) {
  // Camera 1's initial pose is shifted by 1.1 along x, but the plane's normal is z, so the shift
  // leaves the plane's distance unchanged. Both cameras therefore predict (0, 0, 2.1) against an
  // observed (0, 0, 2).
  BAScene scene;
  std::string error;
  ASSERT_TRUE(ReadText(WithLine(9, "OBS 1 0 0 0 2 1 0 0 0 1 0 0 0 3"), &scene, &error)) << error;
  const planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  ASSERT_EQ(problem.observations.size(), 2u);
  EXPECT_FALSE(problem.observations[0].whitened);
  EXPECT_TRUE(problem.observations[1].whitened);
  EXPECT_NEAR(planarkit::PosePlaneCost(problem), 0.05, 1e-15);
  planarkit::PlaneBAGraph graph;
  ASSERT_TRUE(planarkit::AddBASceneToGraph(scene, graph, &error)) << error;
  // The graph is filled from the scene, not from `problem`, so this checks that the second route
  // carries W as well. An ignored W would give ½·(0.01 + 0.01) = 0.01 instead of 0.05.
  EXPECT_NEAR(graph.cost(), 0.05, 1e-15);
}

// The parameter is (cameras, planes), which selects the file and gives the counts expected in it.
class BenchmarkSceneFileTest : public testing::TestWithParam<std::pair<int, int>> {};

// What the scene format promises: C·P exact observations of the true planes, pose 0's guess its truth.
TEST_P(BenchmarkSceneFileTest, HoldsExactObservationsOfEveryPlaneInEveryCamera) {
  const auto [cameras, planes] = GetParam();
  // The parameter (5, 2) names scene_5x2.txt. The directory is a string macro that has to be
  // defined when this test is compiled.
  const std::string path = std::string(PLANARKIT_BENCH_SCENES_DIR) + "/scene_" + std::to_string(cameras) + "x" +
                           std::to_string(planes) + ".txt";
  BAScene scene;
  std::string error;
  ASSERT_TRUE(planarkit::LoadBAScene(path, &scene, &error)) << error;
  EXPECT_EQ(scene.num_cameras, cameras);
  EXPECT_EQ(scene.num_planes, planes);
  ASSERT_TRUE(scene.has_ground_truth);
  // Building the problem holds pose 0 fixed at its initial value, as
  // ProblemAndGraphHoldTheSameScene checks. An initial pose 0 that differed from the truth would
  // shift the whole solution away from the ground truth.
  EXPECT_EQ(scene.initial_poses[0].rotation().coeffs(), scene.true_poses[0].rotation().coeffs());
  EXPECT_EQ(scene.initial_poses[0].translation(), scene.true_poses[0].translation());

  ASSERT_EQ(scene.observations.size(), static_cast<std::size_t>(cameras * planes));
  // Collects the distinct (camera, plane) pairs. With C·P observations and indices in range,
  // having as many distinct pairs as observations means that no pair is repeated and none is
  // absent; for 5x2 that is 10 of 10.
  std::set<std::pair<int, int>> pairs;
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    pairs.insert({observation.camera, observation.plane});
    const planarkit::SE3Pose& pose = scene.true_poses[static_cast<std::size_t>(observation.camera)];
    const Eigen::Vector3d expected =
        solver_test::ObservePlane(scene.true_planes[static_cast<std::size_t>(observation.plane)], pose.rotation(),
                                  pose.translation());
    // The bound mixes absolute and relative error: about 1e-12 for a plane near the camera,
    // growing with distance, where rounding grows too. At distance 99 it is 1e-10.
    EXPECT_LT((observation.m_c - expected).norm(), 1e-12 * (1.0 + expected.norm()))
        << "camera " << observation.camera << ", plane " << observation.plane;
  }
  EXPECT_EQ(pairs.size(), scene.observations.size());
}

INSTANTIATE_TEST_SUITE_P(Scenes, BenchmarkSceneFileTest,
                         testing::Values(std::make_pair(5, 2), std::make_pair(50, 10), std::make_pair(200, 20),
                                         std::make_pair(1000, 50)));

// `name` also becomes the suffix of the generated test's name, so it must be unique and limited to
// letters, digits and underscores.
struct MalformedCase {
  std::string name;
  std::string text;
  std::string error;  // the whole message
};

class MalformedSceneTest : public testing::TestWithParam<MalformedCase> {};

// Compares the complete message, so rewording an error in the reader means updating the table
// below.
TEST_P(MalformedSceneTest, IsRejectedWithItsLine) {
  BAScene scene;
  std::string error;
  EXPECT_FALSE(ReadText(GetParam().text, &scene, &error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSceneTest,
    testing::Values(
        MalformedCase{"empty", "", "test.txt: no SIZE record"},
        MalformedCase{"record_before_size", "# header\nINIT_PLANE 0 0 0 2\nSIZE 1 1\n",
                      "test.txt:2: INIT_PLANE: the SIZE record must come first"},
        MalformedCase{"size_twice", WithLine(3, "SIZE 2 1"), "test.txt:3: SIZE: given twice"},
        MalformedCase{"size_not_integer", WithLine(1, "SIZE 2 one"), "test.txt:1: SIZE: the counts must be integers"},
        MalformedCase{"no_cameras", WithLine(1, "SIZE 0 1"), "test.txt:1: SIZE: camera count 0 outside [1, 10000000]"},
        MalformedCase{"negative_planes", WithLine(1, "SIZE 2 -1"),
                      "test.txt:1: SIZE: plane count -1 outside [0, 10000000]"},
        MalformedCase{"too_few_fields", WithLine(8, "OBS 0 0 0 0"),
                      "test.txt:8: OBS: expected 5 or 14 fields, found 4"},
        MalformedCase{"partial_information", WithLine(8, "OBS 0 0 0 0 2 1 0 0 0 1"),
                      "test.txt:8: OBS: expected 5 or 14 fields, found 10"},
        MalformedCase{"information_not_a_number", WithLine(8, "OBS 0 0 0 0 2 1 0 0 0 1 0 0 0 nan"),
                      "test.txt:8: OBS: field 14 'nan' is not a finite number"},
        MalformedCase{"singular_information", WithLine(8, "OBS 0 0 0 0 2 1 0 0 0 1 0 1 0 0"),
                      "test.txt:8: OBS: the square-root information is singular"},
        MalformedCase{"too_many_fields", WithLine(7, "INIT_PLANE 0 0 0 2.1 7"),
                      "test.txt:7: INIT_PLANE: expected 4 fields, found 5"},
        MalformedCase{"camera_out_of_range", WithLine(9, "OBS 2 0 0 0 2"),
                      "test.txt:9: OBS: camera 2 out of range [0, 2)"},
        MalformedCase{"plane_out_of_range", WithLine(9, "OBS 1 1 0 0 2"),
                      "test.txt:9: OBS: plane 1 out of range [0, 1)"},
        MalformedCase{"index_not_integer", WithLine(5, "INIT_POSE 1.5 1 0 0 0 1.1 0 0"),
                      "test.txt:5: INIT_POSE: camera index '1.5' is not an integer"},
        MalformedCase{"not_a_number", WithLine(7, "INIT_PLANE 0 0 zero 2.1"),
                      "test.txt:7: INIT_PLANE: field 3 'zero' is not a finite number"},
        MalformedCase{"nan", WithLine(6, "GT_PLANE 0 nan 0 2"),
                      "test.txt:6: GT_PLANE: field 2 'nan' is not a finite number"},
        MalformedCase{"infinite", WithLine(3, "GT_POSE 1 1 0 0 0 inf 0 0"),
                      "test.txt:3: GT_POSE: field 6 'inf' is not a finite number"},
        MalformedCase{"out_of_double_range", WithLine(8, "OBS 0 0 0 0 1e400"),
                      "test.txt:8: OBS: field 5 '1e400' is not a finite number"},
        MalformedCase{"duplicate", WithExtraLine("INIT_POSE 1 1 0 0 0 1.1 0 0"),
                      "test.txt:10: INIT_POSE: index 1 given twice"},
        MalformedCase{"zero_quaternion", WithLine(5, "INIT_POSE 1 0 0 0 0 1.1 0 0"),
                      "test.txt:5: INIT_POSE: camera 1 has a zero quaternion"},
        MalformedCase{"plane_at_origin", WithLine(7, "INIT_PLANE 0 0 0 0"),
                      "test.txt:7: INIT_PLANE: plane 0 lies through the world origin"},
        MalformedCase{"unknown_record", WithExtraLine("POINT 0 1 2 3"), "test.txt:10: unknown record 'POINT'"},
        MalformedCase{"missing_initial_pose", WithLine(5, ""), "test.txt: no INIT_POSE record for index 1"},
        MalformedCase{"missing_initial_plane", WithLine(7, ""), "test.txt: no INIT_PLANE record for index 0"},
        MalformedCase{"partial_ground_truth", WithLine(3, ""),
                      "test.txt: ground truth incomplete: no GT_POSE record for index 1"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// The message holds the path without a line number, since no line was read.
TEST(BASceneFileTest, MissingFileIsAnErrorNamingIt) {
  BAScene scene;
  std::string error;
  EXPECT_FALSE(planarkit::LoadBAScene("/nonexistent/scene.txt", &scene, &error));
  EXPECT_EQ(error, "/nonexistent/scene.txt: cannot open the file");
}

// Passes null for `error` on a failed read, a failed load and a failed write, so each must test
// the pointer before storing a message.
TEST(BASceneFileTest, FailuresNeedNoErrorStringAndAFailedStreamIsAWriteError) {
  BAScene scene;
  EXPECT_FALSE(ReadText("SIZE 0 1\n", &scene, nullptr));
  EXPECT_FALSE(planarkit::LoadBAScene("/nonexistent/scene.txt", &scene, nullptr));

  ASSERT_TRUE(ReadText(Join(kValidLines), &scene, nullptr));
  std::ostringstream failed;
  // With badbit set beforehand, insertions into the stream do nothing and raise no exception by
  // default. The writer can notice the failure only by checking the stream's state.
  failed.setstate(std::ios::badbit);
  std::string error;
  EXPECT_FALSE(planarkit::WriteBAScene(failed, scene, &error));
  EXPECT_EQ(error, "the stream failed while writing the scene");
  EXPECT_FALSE(planarkit::WriteBAScene(failed, scene, nullptr));
}

// Builds the problem and the graph from one scene and checks that they agree on what is fixed, on
// the numbering and on the cost.
TEST(BASceneFileTest, ProblemAndGraphHoldTheSameScene) {
  solver_test::RandomSceneSpec recipe;
  recipe.seed = 9;
  recipe.cameras = 6;
  recipe.planes = 5;
  recipe.measurement_noise = 0.05;
  const BAScene scene = solver_test::MakeRandomScene(recipe);

  const planarkit::PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  ASSERT_EQ(problem.poses.size(), 6u);
  ASSERT_EQ(problem.planes.size(), 5u);
  ASSERT_EQ(problem.observations.size(), scene.observations.size());
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    // Holding one pose fixed removes the freedom to move the whole scene rigidly without changing
    // the cost. The planes stay free, as the next loop checks.
    EXPECT_EQ(problem.poses[i].fixed, i == 0) << "pose " << i;
  }
  for (const auto& plane : problem.planes) {
    EXPECT_FALSE(plane.fixed);
  }

  planarkit::PlaneBAGraph graph;
  ASSERT_TRUE(planarkit::AddBASceneToGraph(scene, graph));
  // Six poses and five planes share one id space: poses take ids 0 to 5 and plane k takes 6 + k,
  // so the last plane has id 10.
  EXPECT_EQ(graph.numVertices(), 11u);
  EXPECT_EQ(graph.numEdges(), scene.observations.size());
  ASSERT_NE(graph.poseVertex(0), nullptr);
  EXPECT_TRUE(graph.poseVertex(0)->fixed());
  EXPECT_FALSE(graph.poseVertex(5)->fixed());
  ASSERT_NE(graph.planeVertex(6 + 4), nullptr);
  EXPECT_EQ(graph.planeVertex(6 + 4)->estimate(), scene.initial_planes[4]);
  // Edge 3 must come from observation 3, so the graph keeps the scene's observation order. The
  // plane index needs the offset of 6 before it can be compared with a vertex id.
  EXPECT_EQ(graph.edges()[3]->poseId(), scene.observations[3].camera);
  EXPECT_EQ(graph.edges()[3]->planeId(), 6 + scene.observations[3].plane);
  // The tolerance is scaled by the cost, which leaves room for rounding differences between the
  // two evaluations.
  EXPECT_NEAR(graph.cost(), planarkit::PosePlaneCost(problem), 1e-12 * graph.cost());

  planarkit::PlaneBAGraph taken;
  ASSERT_TRUE(planarkit::AddBASceneToGraph(scene, taken));
  std::string error;
  // Ids start at 0 for each scene added, so a graph that already holds one refuses a second, and
  // the message names the first id that clashes, pose 0's.
  EXPECT_FALSE(planarkit::AddBASceneToGraph(scene, taken, &error));  // the ids are taken
  EXPECT_EQ(error, "vertex id 0 is taken");
}

}  // namespace
