// planelab with a depth sensor, run as a process: the options, the method keys, the points per
// observation, reproducibility and bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lab_test_support.h"

namespace {

using nlohmann::json;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::Planelab;
using planelab_test::ExpectUsageErrors;
using planelab_test::UsageErrorCase;
using planelab_test::With;

// A small room run that keeps the test quick: a coarse image and few cameras.
const std::vector<std::string> kRgbdRun = {"--sensor",    "rgbd", "--image",       "160x120", "--cameras", "10",
                                           "--rot-noise", "0.01", "--trans-noise", "0.02",    "--trials",  "3"};
// Leaves out --trans-noise, which the image list sets, so that noise stays at the program's
// default. Neither list names a weighting or a back-end: a test that adds neither gets the single
// method fit/fitted, and one that adds --plane-param all gets one fitted key per form.
const std::vector<std::string> kLidarRun = {"--sensor", "lidar",       "--lidar-hstep", "2",        "--cameras",
                                            "10",       "--rot-noise", "0.01",          "--trials", "3"};

TEST(LabDepthProgram, BothWeightingsRunSideBySideAndTheSceneCountsThePoints) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kRgbdRun, {"--weighting", "all", "--json", scratch.File("out.json")}), scratch);
  // Asserted rather than expected: after a failed run there may be no JSON to parse, and the
  // process's error text is then the useful message.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("points per observation: min "), std::string::npos) << run.out;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  // JSON arrays compare in order, so this fixes the order of the methods as well as their names.
  // With one plane form the keys carry no form prefix.
  EXPECT_EQ(results["methods"], json({"fit/identity", "fit/fitted"}));
  const json& points = results["scene"]["points_per_observation"];
  // Looking up a key in a const json that is not an object throws, so the shape is settled before
  // min, median and max are read.
  ASSERT_TRUE(points.is_object()) << results["scene"].dump();
  EXPECT_GE(points["min"].get<int>(), 30);
  // Read as doubles because the median of an even number of counts is the mean of the middle two
  // and need not be whole: 9, 16, 1184 and 1191 give 0.5 * (16 + 1184) = 600.
  EXPECT_LE(points["min"].get<double>(), points["median"].get<double>());
  EXPECT_LE(points["median"].get<double>(), points["max"].get<double>());
  for (const std::string key : {"fit/identity", "fit/fitted"}) {
    SCOPED_TRACE(key);
    const json& method = results["runs"][0]["aggregate"]["methods"][key];
    // Checked before the errors, since a mean says little about a method if some of its trials
    // failed.
    EXPECT_EQ(method["failed"], 0);
    // Compares means over the three trials, so one trial may end worse than it began as long as
    // the average rotation error falls.
    EXPECT_LT(method["after"]["rotation_deg"]["mean"].get<double>(),
              results["runs"][0]["aggregate"]["before"]["rotation_deg"]["mean"].get<double>());
  }
  EXPECT_EQ(results["config"]["sensor"], "rgbd");
  EXPECT_EQ(results["config"]["image"], "160x120");
  EXPECT_EQ(results["config"]["weighting"], "all");
  // The recorded configuration holds the chosen sensor's options only; a lidar option must not
  // appear in an image run.
  EXPECT_FALSE(results["config"].contains("lidar-rings"));
}

// The point back-ends beside the fitted planes, on the same draws, with the same aggregates.
TEST(LabDepthProgram, AllBackendsRunSideBySide) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kLidarRun, {"--backend", "all", "--json", scratch.File("out.json")}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  // The weighting belongs to the fitted planes alone. The point back-ends add one key each,
  // without a weighting suffix, after the fit's.
  EXPECT_EQ(results["methods"], json({"fit/fitted", "pa", "pa-elim", "ml"}));
  EXPECT_EQ(results["config"]["backend"], "all");
  const json& aggregate = results["runs"][0]["aggregate"];
  for (const std::string key : {"pa", "pa-elim", "ml"}) {
    SCOPED_TRACE(key);
    const json& method = aggregate["methods"][key];
    EXPECT_EQ(method["failed"], 0);
    // Only the presence of these fields is checked here, so that readers of the JSON find the same
    // layout for point methods as for fitted ones.
    for (const std::string field : {"final_cost", "initial_cost", "iterations", "after"}) {
      EXPECT_TRUE(method.contains(field)) << field;
    }
    EXPECT_LT(method["after"]["rotation_deg"]["mean"].get<double>(),
              aggregate["before"]["rotation_deg"]["mean"].get<double>());
  }
  // The two solve one cost to one optimum.
  EXPECT_NEAR(aggregate["methods"]["pa"]["final_cost"]["mean"].get<double>(),
              aggregate["methods"]["pa-elim"]["final_cost"]["mean"].get<double>(),
              1e-5 * aggregate["methods"]["pa"]["final_cost"]["mean"].get<double>());
  // Only the point back-end asked for.
  const ProgramRun alone = Planelab(With(kRgbdRun, {"--backend", "pa", "--json", scratch.File("pa.json")}), scratch);
  // This run takes the image list where the one above took the lidar's, so pa is exercised on both
  // sensors. Its own file name keeps the check below from reading the earlier results.
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(json::parse(ReadText(scratch.File("pa.json")))["methods"], json({"pa"}));
}

// With --bounds and the point back-ends, the point model's bound stands beside the plane-fit one in the JSON,
// the aggregate CSV and the table, and every method is measured against both. A plane fitted to noise-free
// points carries, to first order, exactly its points' information (its weights are the point model's), so the
// two bounds agree; only a ray grazing a patch below the fit's clamped incidence could part them.
TEST(LabDepthProgram, BoundsOfThePointModelStandBesideThoseOfThePlaneFits) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kRgbdRun, {"--backend", "all", "--weighting", "all", "--bounds", "--json",
                                                  scratch.File("out.json"), "--csv-aggregate", scratch.File("a.csv")}),
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // The two headings cannot stand in for each other: this one has "(first order)" right after
  // "bound", where the other goes on with "of the point model".
  EXPECT_NE(run.out.find("\nCramer-Rao bound (first order)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nCramer-Rao bound of the point model (first order)"), std::string::npos) << run.out;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  EXPECT_TRUE(results["figures"].contains("point_bound_rms"));
  const json& bounds = results["runs"][0]["bounds"];
  const json& point_bounds = results["runs"][0]["point_bounds"];
  ASSERT_EQ(point_bounds["status"], "bounded") << point_bounds.dump();
  // Without this count an empty rms object would let the loop below pass with nothing compared.
  ASSERT_EQ(point_bounds["rms"].size(), 6u);
  for (const auto& [figure, value] : point_bounds["rms"].items()) {
    SCOPED_TRACE(figure);
    // A positive bound is needed twice below: it scales the tolerance, so a bound of 0.01 may
    // differ by 1e-8, and it divides the pooled error.
    EXPECT_GT(value.get<double>(), 0.0);
    EXPECT_NEAR(value.get<double>(), bounds["rms"][figure].get<double>(), 1e-6 * value.get<double>());
    for (const std::string key : {"fit/identity", "fit/fitted", "pa", "pa-elim"}) {
      const json& after = results["runs"][0]["aggregate"]["methods"][key]["after"][figure];
      EXPECT_EQ(after["point_bound_rms"], value) << key;
      // The ratio is worked out again from the two figures in the file: a pooled error of 0.012
      // over a bound of 0.010 must be stored as 1.2, to within a few units in the last place.
      EXPECT_DOUBLE_EQ(after["mc_over_point_bound"].get<double>(),
                       after["pooled_rms"].get<double>() / value.get<double>())
          << key;
      EXPECT_EQ(after["bound_rms"], bounds["rms"][figure]) << key;  // the plane-fit bound keeps its key
    }
  }
  const std::string csv = ReadText(scratch.File("a.csv"));
  // The commas on both sides make each name match as a whole field, so a row for pa-elim cannot
  // satisfy the search for pa.
  EXPECT_NE(csv.find(",point_bound_rms,pa,after,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",mc_over_point_bound,fit/identity,after,"), std::string::npos) << csv;

  // Without a point back-end the run has the plane-fit bound alone, as before.
  const ProgramRun fit = Planelab(With(kRgbdRun, {"--bounds", "--json", scratch.File("fit.json")}), scratch);
  ASSERT_EQ(fit.status, 0) << fit.err;
  const json fit_results = json::parse(ReadText(scratch.File("fit.json")));
  EXPECT_TRUE(fit_results["runs"][0].contains("bounds"));
  EXPECT_FALSE(fit_results["runs"][0].contains("point_bounds"));
  EXPECT_FALSE(fit_results["figures"].contains("point_bound_rms"));
  EXPECT_FALSE(fit_results["runs"][0]["aggregate"]["methods"]["fit/fitted"]["after"]["rotation_deg"].contains(
      "point_bound_rms"));
  // Searches the whole printed output, so neither the heading nor any other mention of the point
  // model may appear in a fit-only run.
  EXPECT_EQ(fit.out.find("point model"), std::string::npos);
}

TEST(LabDepthProgram, TheBackendIsReproducedFromTheJson) {
  ScratchDir scratch;
  // Timings differ from run to run, so both runs leave them out; otherwise the byte comparison
  // below would fail.
  const ProgramRun run = Planelab(
      With(kRgbdRun, {"--backend", "pa-elim", "--omit-timings", "--json", scratch.File("first.json")}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // None of the room's options are repeated here: sensor, image, noise, trials and back-end all
  // have to come from the first run's JSON.
  const ProgramRun again = Planelab(
      {"--config", scratch.File("first.json"), "--omit-timings", "--json", scratch.File("again.json")}, scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  // The runs write to different paths, so equality also requires that the output path is not
  // recorded in the file.
  EXPECT_EQ(ReadText(scratch.File("first.json")), ReadText(scratch.File("again.json")));
  // Two files that both lost the back-end would still be equal, so its value is checked on its
  // own.
  EXPECT_EQ(json::parse(ReadText(scratch.File("again.json")))["config"]["backend"], "pa-elim");
}

TEST(LabDepthProgram, SeveralFormsPrefixTheirKeys) {
  ScratchDir scratch;
  const ProgramRun run =
      Planelab(With(kLidarRun, {"--plane-param", "all", "--json", scratch.File("out.json")}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  // Several forms put the form first in the key. The weighting stays at the end even though only
  // one is used, because the sensor yields fitted planes.
  EXPECT_EQ(results["methods"], json({"cp/fit/fitted", "hesse/fit/fitted", "quat/fit/fitted", "anchored/fit/fitted"}));
}

TEST(LabDepthProgram, FilesAreIdenticalForOneThreadAndForThreeAndReproducedFromTheJson) {
  ScratchDir scratch;
  // Each pass writes its own file, t1.json and then t3.json, for the comparison after the loop.
  for (const std::string threads : {"1", "3"}) {
    const ProgramRun run = Planelab(With(kLidarRun, {"--weighting", "all", "--threads", threads, "--omit-timings",
                                                     "--json", scratch.File("t" + threads + ".json")}),
                                    scratch);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // With three threads the trials may finish in any order. Equal bytes mean that neither the
  // draws, the sums nor the order of output depend on that, and that the thread count itself is
  // not written.
  EXPECT_EQ(ReadText(scratch.File("t1.json")), ReadText(scratch.File("t3.json")));
  // The replay gives no --threads, so the result must also hold for whatever count the program
  // picks by itself.
  const ProgramRun again =
      Planelab({"--config", scratch.File("t1.json"), "--omit-timings", "--json", scratch.File("again.json")}, scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadText(scratch.File("t1.json")), ReadText(scratch.File("again.json")));
}

TEST(LabDepthProgram, BadSensorInputGivesOneLineAndExitStatusTwo) {
  // The expected text may be a fragment: the ml row gives just the end of the message that the pa
  // row gives at length. Rows that name a point back-end without --sensor are refused too, which
  // shows that the default sensor is not a depth sensor.
  const std::vector<UsageErrorCase> cases = {
      {{"--sensor", "kinect"}, "--sensor: 'kinect' is not one of plane|rgbd|lidar"},
      {{"--weighting", "none"}, "--weighting: 'none' is not one of identity|fitted|all"},
      {{"--image", "0x240"}, "--image: width"},
      {{"--image", "320x-1"}, "--image: height"},
      {{"--image", "320"}, "--image: '320' is not WxH"},
      {{"--pixel-stride", "0"}, "--pixel-stride"},
      {{"--lidar-rings", "0"}, "--lidar-rings"},
      {{"--lidar-rings", "-2"}, "--lidar-rings"},
      {{"--lidar-hstep", "0"}, "--lidar-hstep"},
      {{"--depth-noise", "-0.001,0.002"}, "--depth-noise: A"},
      {{"--depth-noise", "0.001,-0.002"}, "--depth-noise: B"},
      {{"--depth-noise", "0.001"}, "--depth-noise: '0.001' is not A,B"},
      {{"--depth-noise", "0,0"}, "--depth-noise: A and B are both 0"},
      {{"--range-noise", "-0.02"}, "--range-noise"},
      {{"--range-noise", "0"}, "--range-noise: '0' must be greater than 0"},
      {{"--min-points", "2"}, "--min-points"},
      {{"--backend", "gauss"}, "--backend: 'gauss' is not one of fit|pa|pa-elim|ml|all"},
      {{"--backend", "pa"},
       "--backend pa, pa-elim and ml solve depth points: they need --sensor rgbd or --sensor lidar"},
      {{"--backend", "ml"}, "they need --sensor rgbd or --sensor lidar"},
      {{"--backend", "all", "--sensor", "plane"}, "they need --sensor rgbd or --sensor lidar"},
      {{"--sensor", "lidar", "--backend", "pa-elim", "--robust", "huber"},
       "--backend pa, pa-elim and ml take no --robust loss"},
      {{"--sensor", "rgbd", "--backend", "ml", "--robust", "cauchy"}, "take no --robust loss"},
      {{"--backend", "ml", "--observations", "observations.txt", "--points", "points.txt"},
       "--backend ml reads each point's ray and range, which observed points (moments) do not carry"},
  };
  ExpectUsageErrors(cases);
}

// The edges of the same options: negative and fractional counts, empty and malformed parts, numbers that
// are not finite, names in another case.
TEST(LabDepthProgram, SensorValuesAtTheirEdgesGiveOneLineAndExitStatusTwo) {
  // Pairs split at their first separator, and the rest goes to the second part. So 320x240x2 has
  // the height "240x2", which is not an integer, and 0.001,0.002,0.003 has B "0.002,0.003", which
  // is not a number. A capital X is no separator, so the whole value is rejected instead of one
  // part.
  const std::vector<UsageErrorCase> cases = {
      {{"--sensor", "RGBD"}, "--sensor: 'RGBD' is not one of plane|rgbd|lidar"},
      {{"--sensor", ""}, "--sensor: '' is not one of plane|rgbd|lidar"},
      {{"--weighting", "Fitted"}, "--weighting: 'Fitted' is not one of identity|fitted|all"},
      {{"--image", "0x0"}, "--image: width"},
      {{"--image", "x240"}, "--image: width: empty value"},
      {{"--image", "320x"}, "--image: height: empty value"},
      {{"--image", "320x240x2"}, "--image: height: not an integer"},
      {{"--image", "320X240"}, "--image: '320X240' is not WxH"},
      {{"--pixel-stride", "-1"}, "--pixel-stride: '-1' is out of range"},
      {{"--lidar-rings", "1.5"}, "--lidar-rings: not an integer"},
      {{"--lidar-vfov", "-1"}, "--lidar-vfov: '-1' is out of range"},
      {{"--lidar-hstep", "-0.4"}, "--lidar-hstep: '-0.4' is out of range"},
      {{"--depth-noise", "nan,0.001"}, "--depth-noise: A: not a number"},
      {{"--depth-noise", "0.001,inf"}, "--depth-noise: B: not a number"},
      {{"--depth-noise", ",0.002"}, "--depth-noise: A: empty value"},
      {{"--depth-noise", "0.001,0.002,0.003"}, "--depth-noise: B: not a number"},
      {{"--range-noise", "nan"}, "--range-noise: not a number"},
      {{"--min-points", "-5"}, "--min-points: '-5' is out of range"},
  };
  ExpectUsageErrors(cases);
}

}  // namespace
