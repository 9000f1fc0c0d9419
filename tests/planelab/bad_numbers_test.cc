// What planelab does with numbers it cannot or should not use, in each of its input files: nan, inf,
// values out of the double range, hexadecimal and decimal-comma forms, and finite values so large that
// arithmetic on them would overflow. Every one is refused with the file, the line and the field named,
// except the few values that are exact and usable, which are read as they stand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/config/config_json.h"
#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/studies/study_run.h"
#include "planarkit/lab/studies/sweep.h"

namespace {

namespace lab = planarkit::lab;
using lab::TrajectoryFormat;

struct BadFieldCase {
  const char* token;
  const char* message;  // what the error says after "field N: "
};

// The same answers in every field of both record files.
const std::vector<BadFieldCase> kBadFields = {
    {"nan", "not a number: 'nan'"},
    {"inf", "not a number: 'inf'"},
    {"-inf", "not a number: '-inf'"},
    {"1e400", "number out of range: '1e400'"},
    {"-1e400", "number out of range: '-1e400'"},
    {"1e-400", "number out of range: '1e-400'"},  // underflows to zero: refused, not read as 0
    {"0x10", "not a number: '0x10'"},
    {"0x1p3", "not a number: '0x1p3'"},
    {"1,5", "not a number: '1,5'"},
    {"+1", "not a number: '+1'"},
    {"1e200", "'1e200' is beyond the largest magnitude, 1e+50"},
    {"-2e50", "'-2e50' is beyond the largest magnitude, 1e+50"},
};

std::string Error(const lab::InputError& error) { return error.Text(); }

lab::Expected<lab::Trajectory> LoadTrajectory(const std::string& text, TrajectoryFormat format) {
  std::istringstream is(text);
  return lab::ReadTrajectory(is, "traj.txt", format);
}

lab::Expected<std::vector<lab::ScenePlane>> LoadPlanes(const std::string& text) {
  std::istringstream is(text);
  return lab::ReadPlanes(is, "planes.txt");
}

TEST(LabBadNumbers, TrajectoryFieldsNameTheLineAndTheField) {
  for (const TrajectoryFormat format : {TrajectoryFormat::kProject, TrajectoryFormat::kTum}) {
    for (const BadFieldCase& c : kBadFields) {
      // The bad token in the translation's y (field 3) and in the quaternion's w (field 8) of line 2.
      for (const int field : {3, 8}) {
        std::vector<std::string> fields = {"1", "0", "0", "0", "0", "0", "0", "1"};
        fields[field - 1] = c.token;
        std::string line;
        for (const std::string& f : fields) line += f + " ";
        const auto loaded = LoadTrajectory("0 0 0 0 0 0 0 1\n" + line + "\n", format);
        ASSERT_FALSE(loaded) << c.token;
        EXPECT_EQ(Error(loaded.error()),
                  "traj.txt:2: field " + std::to_string(field) + ": " + std::string(c.message));
      }
    }
  }
}

TEST(LabBadNumbers, TheFirstFieldFollowsTheNumberRulesOfItsFormat) {
  const auto id = LoadTrajectory("nan 0 0 0 0 0 0 1\n", TrajectoryFormat::kProject);
  ASSERT_FALSE(id);
  EXPECT_EQ(Error(id.error()), "traj.txt:1: id: not an integer: 'nan'");
  const auto stamp = LoadTrajectory("1e400 0 0 0 0 0 0 1\n", TrajectoryFormat::kTum);
  ASSERT_FALSE(stamp);
  EXPECT_EQ(Error(stamp.error()), "traj.txt:1: timestamp: number out of range: '1e400'");
  // The magnitude limit is for coordinates: a timestamp may be any finite number.
  const auto far_stamp = LoadTrajectory("1e300 0 0 0 0 0 0 1\n", TrajectoryFormat::kTum);
  ASSERT_TRUE(far_stamp) << Error(far_stamp.error());
  EXPECT_EQ(far_stamp.value().stamps[0], "1e300");
}

TEST(LabBadNumbers, ValuesAtTheEdgesOfTheUsableRangeAreReadAsTheyStand) {
  const double smallest = std::numeric_limits<double>::denorm_min();
  // A subnormal translation and the largest magnitude allowed, project format.
  const auto edges = LoadTrajectory("0 4.9e-324 1e50 -1e50 0 0 0 1\n", TrajectoryFormat::kProject);
  ASSERT_TRUE(edges) << Error(edges.error());
  EXPECT_EQ(edges.value().poses[0].translation(), Eigen::Vector3d(smallest, 1e50, -1e50));

  // TUM: a camera 1e50 out along x with the identity orientation has t_cw = −c_w.
  const auto far = LoadTrajectory("0 1e50 0 0 0 0 0 1\n", TrajectoryFormat::kTum);
  ASSERT_TRUE(far) << Error(far.error());
  EXPECT_EQ(far.value().poses[0].translation(), Eigen::Vector3d(-1e50, 0, 0));

  // (0, 0, s, s) is the quarter turn about z for s = 1e50, and for s = 1e-200 too, whose squared norm
  // underflows: the quaternion is scaled before it is normalised. Only the zero quaternion has no
  // direction.
  const Eigen::Quaterniond quarter_turn_z(std::sqrt(0.5), 0, 0, std::sqrt(0.5));
  for (const char* s : {"1e50", "1e-200", "4.9e-324"}) {
    SCOPED_TRACE(s);
    const auto loaded = LoadTrajectory(std::string("0 0 0 0 0 0 ") + s + " " + s + "\n", TrajectoryFormat::kProject);
    ASSERT_TRUE(loaded) << Error(loaded.error());
    EXPECT_NEAR(loaded.value().poses[0].rotation().angularDistance(quarter_turn_z), 0.0, 1e-15);
    EXPECT_NEAR(loaded.value().poses[0].rotation().norm(), 1.0, 1e-15);
  }
  const auto zero_q = LoadTrajectory("0 0 0 0 0 0 0 0\n", TrajectoryFormat::kProject);
  ASSERT_FALSE(zero_q);
  EXPECT_EQ(Error(zero_q.error()), "traj.txt:1: the quaternion has no usable length");
}

TEST(LabBadNumbers, SubnormalQuaternionsGiveUnitRotationsAndTinyPlaneEdgesAreRefused) {
  // (5e-162, 0, 0, 0) is the half turn about x, exactly (1, 0, 0, 0) once normalised, though its squared
  // norm is subnormal and carries only a few digits.
  const auto half_turn = LoadTrajectory("0 0 0 0 5e-162 0 0 0\n", TrajectoryFormat::kProject);
  ASSERT_TRUE(half_turn) << Error(half_turn.error());
  const Eigen::Quaterniond& q = half_turn.value().poses[0].rotation();
  EXPECT_EQ(q.coeffs(), Eigen::Vector4d(1, 0, 0, 0));
  const auto tum = LoadTrajectory("0 0 0 0 1e-158 0 0 0\n", TrajectoryFormat::kTum);
  ASSERT_TRUE(tum) << Error(tum.error());
  EXPECT_EQ(tum.value().poses[0].rotation().coeffs(), Eigen::Vector4d(-1, 0, 0, 0));

  // Edges of 2e-81 and 1e-80 from the third point: the cross product's squared length, 1.6e-323 and
  // 1e-320, is subnormal. The record is refused with the reason, not kept with a normal off unit length.
  for (const char* line : {"1 5 2e-81 0 5 0 2e-81 5 0 0 5 1 1\n", "1 1 1e-80 0 1 0 1e-80 1 0 0 1 0 0\n"}) {
    SCOPED_TRACE(line);
    const auto loaded = LoadPlanes(line);
    ASSERT_FALSE(loaded);
    EXPECT_NE(Error(loaded.error()).find("planes.txt:1: the first three points lie too close together"),
              std::string::npos)
        << Error(loaded.error());
  }
  // Edges of 1e-70 still give the plane x = 5, exactly.
  const auto small = LoadPlanes("1 5 1e-70 0 5 0 1e-70 5 0 0 5 1 1\n");
  ASSERT_TRUE(small) << Error(small.error());
  EXPECT_EQ(small.value()[0].v_w, Eigen::Vector3d(5, 0, 0));
}

TEST(LabBadNumbers, PlaneFieldsNameTheLineAndTheField) {
  const std::string good = "1 1 1 5 -1 1 5 -1 -1 5 1 -1 5\n";
  for (const BadFieldCase& c : kBadFields) {
    for (const int field : {2, 13}) {
      std::vector<std::string> fields = {"2", "1", "1", "6", "-1", "1", "6", "-1", "-1", "6", "1", "-1", "6"};
      fields[field - 1] = c.token;
      std::string line;
      for (const std::string& f : fields) line += f + " ";
      const auto loaded = LoadPlanes(good + line + "\n");
      ASSERT_FALSE(loaded) << c.token;
      EXPECT_EQ(Error(loaded.error()), "planes.txt:2: field " + std::to_string(field) + ": " + std::string(c.message));
    }
  }
}

TEST(LabBadNumbers, APlaneAtTheLargestMagnitudeStillHasAFiniteNormalAndClosestPoint) {
  // x + y + z = 1e50 through its three axis points: n = (1, 1, 1)/√3, d = 1e50/√3, so the closest-point
  // vector is (1e50/3)·(1, 1, 1). The cross product of its edges has entries 1e100, squares 1e200.
  const auto loaded = LoadPlanes("7 1e50 0 0 0 1e50 0 0 0 1e50 -1e50 1e50 1e50\n");
  ASSERT_TRUE(loaded) << Error(loaded.error());
  const Eigen::Vector3d& v_w = loaded.value()[0].v_w;
  EXPECT_TRUE(v_w.allFinite());
  EXPECT_TRUE(v_w.isApprox(Eigen::Vector3d::Constant(1e50 / 3), 1e-15)) << v_w.transpose();
}

// --config: the JSON is parsed first, then each value goes through the option's own parser.
lab::Expected<bool> ApplyConfig(const std::string& text, lab::ExperimentConfig& config) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return lab::InputError{"config.json", 0, "not valid JSON"};
  return lab::ApplyConfigJson(document, config, "config.json");
}

TEST(LabBadNumbers, ConfigurationValuesGoThroughTheOptionsParsers) {
  struct Case {
    const char* json;
    const char* error;  // empty: applied
  };
  const std::vector<Case> cases = {
      // JSON has no nan or inf, and a number literal out of the double range is no JSON either.
      {R"({"plane-noise": NaN})", "config.json: not valid JSON"},
      {R"({"plane-noise": Infinity})", "config.json: not valid JSON"},
      {R"({"plane-noise": 1e400})", "config.json: not valid JSON"},
      // As strings they reach the option's parser.
      {R"({"plane-noise": "nan"})", "config.json: plane-noise: not a number: 'nan'"},
      {R"({"plane-noise": "1e400"})", "config.json: plane-noise: number out of range: '1e400'"},
      {R"({"fov": "0x10"})", "config.json: fov: not a number: '0x10'"},
      {R"({"fov": "1,5"})", "config.json: fov: not a number: '1,5'"},
      {R"({"cameras": 1e3})", ""},  // 1000 written as a float is the integer 1000
      {R"({"cameras": 2.5})", "config.json: cameras: not an integer: '2.5'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    lab::ExperimentConfig config;
    const lab::Expected<bool> applied = ApplyConfig(c.json, config);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(applied) << Error(applied.error());
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(Error(applied.error()), c.error);
    }
  }
}

TEST(LabBadNumbers, ANumberLiteralThatUnderflowsIsTheZeroTheJsonParserMakesOfIt) {
  // The JSON parser turns 1e-400 into 0 before the option sees it; the same text as a string is refused.
  lab::ExperimentConfig config;
  config.noise.plane_m = 0.5;
  ASSERT_TRUE(ApplyConfig(R"({"plane-noise": 1e-400})", config));
  EXPECT_EQ(config.noise.plane_m, 0.0);
  const lab::Expected<bool> as_string = ApplyConfig(R"({"plane-noise": "1e-400"})", config);
  ASSERT_FALSE(as_string);
  EXPECT_EQ(Error(as_string.error()), "config.json: plane-noise: number out of range: '1e-400'");
}

TEST(LabBadNumbers, ASweepAcrossTheWholeDoubleRangeHasFiniteValues) {
  // −a:a:4 for a = 1.7e308: the values are −a, −a/3, a/3, a, although a·2 overflows.
  const lab::Expected<lab::SweepSpec> sweep = lab::ParseSweep("fov=-1.7e308:1.7e308:4", {"fov"});
  ASSERT_TRUE(sweep) << Error(sweep.error());
  const std::vector<double> values = lab::SweepValues(sweep.value());
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], -1.7e308);
  EXPECT_NEAR(values[1] / (-1.7e308 / 3), 1.0, 1e-14);
  EXPECT_NEAR(values[2] / (1.7e308 / 3), 1.0, 1e-14);
  EXPECT_EQ(values[3], 1.7e308);
  // The parts follow the strict number rules.
  EXPECT_FALSE(lab::ParseSweep("fov=nan:1:2", {"fov"}));
  EXPECT_FALSE(lab::ParseSweep("fov=0:1e400:2", {"fov"}));
  EXPECT_FALSE(lab::ParseSweep("fov=0:1,5:2", {"fov"}));
}

TEST(LabBadNumbers, TheProgramRefusesABadFileWithItsNameLineAndField) {
  planelab_test::ScratchDir scratch;
  const std::string traj = scratch.File("traj.txt");
  const std::string planes = scratch.File("planes.txt");
  planelab_test::WriteText(traj, "0 0 0 0 0 0 0 1\n1 0 0 -1 0 0 0 1\n2 1 0 -1 0 0 0 1\n");
  planelab_test::WriteText(planes, "1 1 1 5 -1 1 5 -1 -1 5 1 -1 5\n2 1 1 1e300 -1 1 5 -1 -1 5 1 -1 5\n");
  const std::vector<std::string> args = {"planelab", "--trajectory", traj, "--plane-file", planes};
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  EXPECT_EQ(lab::RunPlanelab(static_cast<int>(argv.size()), argv.data(), out, err), lab::kExitInputError);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "planelab: " + planes + ":2: field 4: '1e300' is beyond the largest magnitude, 1e+50\n");
}

}  // namespace
