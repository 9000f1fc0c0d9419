// The JSON's legend of the pooled RMS says over which poses it runs, and the values are over those.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "lab_test_support.h"

namespace {

using nlohmann::json;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;

TEST(LabResultsLegend, PooledRmsOfTheCameraFiguresIsOverTheFreePosesAsTheLegendSays) {
  ScratchDir scratch;
  const ProgramRun run =
      Planelab({"--cameras", "12", "--planes", "8", "--rot-noise", "0.01", "--trans-noise", "0.05", "--meas-noise",
                "0.01", "--trials", "5", "--include-unconverged", "--json", scratch.File("out.json")},
               scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  const std::string legend = results["figures"]["pooled_rms"];
  EXPECT_NE(legend.find("camera rotation and translation over the free poses, the fixed one left out"),
            std::string::npos)
      << legend;
  EXPECT_EQ(legend.find("included"), std::string::npos) << legend;
  // sqrt of the mean of the squared per-trial figures, each of which leaves the fixed pose out.
  for (const char* figure : {"translation_m", "rotation_deg"}) {
    double sum = 0.0;
    for (const json& trial : results["runs"][0]["trials"]) {
      const double value = trial["methods"]["cp"]["after"][figure].get<double>();
      sum += value * value;
    }
    const double pooled = results["runs"][0]["aggregate"]["methods"]["cp"]["after"][figure]["pooled_rms"];
    EXPECT_NEAR(pooled, std::sqrt(sum / 5.0), 1e-12 * pooled) << figure;
  }
}

}  // namespace
