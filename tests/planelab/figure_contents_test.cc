// What the figures show beyond their lines: over how many trials each median stands, the pooled RMS over
// its bound, the scene's views, the sweep's levels in order of their value, the notes beside the panels and
// inside the figure, every method drawn its own way; and the file formats planelab asks the script for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lab_test_support.h"
#include "plot_script_support.h"

namespace {

using nlohmann::json;
using planelab_test::LabPlotScript;
using planelab_test::ReadText;
using planelab_test::WriteText;

using Vertices = std::vector<std::pair<double, double>>;

// Whether a point lies inside a panel's rectangle (the SVG's coordinates).
bool Inside(const std::array<double, 4>& box, double x, double y) {
  return box[0] <= x && x <= box[2] && box[1] <= y && y <= box[3];
}

// Every text holding `part` lies outside every panel: neither its baseline's anchor nor the point a font
// size above it (the text's top) falls inside one. The number of such texts.
int ExpectOutsideThePanels(const planelab_test::SvgLayout& layout, const std::string& part) {
  int found = 0;
  for (const auto& text : layout.texts) {
    if (text.content.find(part) == std::string::npos) continue;
    ++found;
    for (const auto& box : layout.axes) {
      EXPECT_FALSE(Inside(box, text.x, text.y) || Inside(box, text.x, text.y - text.size))
          << "'" << text.content << "' at " << text.x << ", " << text.y << " lies on a panel";
    }
  }
  return found;
}

// The sweep fixture aggregated over converged trials, hesse's trial 1 at the level 0.02 stopped at the
// iteration limit: hesse's medians at 0.02 stand on 2 of the 3 trials, every other median on all 3.
json SweepWithOneUnconvergedTrial() {
  json results = json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  results["format_version"] = 3;
  for (json& run : results["runs"]) run["aggregate"] = {{"aggregated_over", "converged"}, {"methods", json::object()}};
  results["runs"][1]["trials"][1]["methods"]["hesse"]["termination"] = "NO_CONVERGENCE: Maximum iterations.";
  return results;
}

TEST_F(LabPlotScript, AMedianOverFewerTrialsIsRingedAndItsCountStandsUnderThePanel) {
  const json results = SweepWithOneUnconvergedTrial();
  WriteText(scratch_.File("fewer.json"), results.dump());
  const std::string figures = scratch_.File("fewer");
  ASSERT_EQ(PlotWith({"--formats", "svg"}, scratch_.File("fewer.json"), figures), 0);
  const std::string svg = figures + "/errors_vs_meas-noise.svg";
  const auto series = SvgSeries(svg);
  const std::vector<std::string> keys = {"plane_normal_deg", "plane_distance_m", "plane_at_patch_m", "rotation_deg",
                                         "translation_m",    "ate_m",            "structure"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // One ring, on hesse's median at the second level; none for the methods whose medians stand on all.
    const auto ring = series.find("series-hesse-" + key + "-fewer");
    const auto line = series.find("series-hesse-" + key);
    ASSERT_NE(ring, series.end());
    ASSERT_NE(line, series.end());
    ASSERT_EQ(ring->second.size(), 1u);
    ASSERT_EQ(line->second.size(), 2u);
    EXPECT_NEAR(ring->second[0].first, line->second[1].first, 1e-6);
    EXPECT_NEAR(ring->second[0].second, line->second[1].second, 1e-6);
    for (const char* method : {"cp", "quat", "anchored"}) {
      EXPECT_EQ(series.count(std::string("series-") + method + "-" + key + "-fewer"), 0u) << method;
    }
  }
  const planelab_test::SvgLayout layout = SvgLayoutOf(svg);
  EXPECT_EQ(ExpectOutsideThePanels(layout, "hesse: n=2 of 3 at 0.02"), static_cast<int>(keys.size()));
  EXPECT_EQ(ExpectOutsideThePanels(layout, "n=3"), 0);  // the medians over every trial carry no count
  const std::vector<std::string> texts = SvgTexts(svg);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "ringed: median over fewer trials than the level ran (n under the panel)"),
            texts.end());

  // The box plots' note of the trials left out lies beside the panels too, once under each.
  const planelab_test::SvgLayout boxes = SvgLayoutOf(figures + "/errors_before_after_meas-noise_0.02.svg");
  EXPECT_EQ(ExpectOutsideThePanels(boxes, "hesse: 1 not converged, left out"), static_cast<int>(keys.size()));

  // Every median over all the trials: no ring, and no legend entry for one.
  WriteText(scratch_.File("all.json"), json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json")).dump());
  const std::string all = scratch_.File("all");
  ASSERT_EQ(PlotWith({"--formats", "svg"}, scratch_.File("all.json"), all), 0);
  for (const auto& [id, vertices] : SvgSeries(all + "/errors_vs_meas-noise.svg")) {
    EXPECT_EQ(id.find("-fewer"), std::string::npos) << id;
  }
  for (const std::string& text : SvgTexts(all + "/errors_vs_meas-noise.svg")) {
    EXPECT_EQ(text.find("ringed"), std::string::npos) << text;
  }
}

// Every text holding `part` lies inside the figure: its baseline from end to end between the left and the
// right edge, its top (a font size above the baseline) below the top edge and its baseline above the
// bottom. The number of such texts.
int ExpectInsideTheFigure(const planelab_test::SvgLayout& layout, const std::string& part) {
  int found = 0;
  for (const auto& text : layout.texts) {
    if (text.content.find(part) == std::string::npos) continue;
    ++found;
    EXPECT_TRUE(0.0 <= text.left && text.right <= layout.width && text.size <= text.y && text.y <= layout.height)
        << "'" << text.content << "' reaches from " << text.left << " to " << text.right << " at " << text.y
        << ", beyond the figure's " << layout.width << " × " << layout.height;
  }
  return found;
}

// Notes long enough to need several lines under every panel, the right-hand ones included: nine levels
// whose texts are long runs of digits, hesse's trial 1 stopped at the iteration limit at each, and nine
// figures (the fixture's seven and two copies) in a full grid of three by three with the legend under it,
// as an RGB-D sweep draws them. Each note stays inside the figure and off the panels.
TEST_F(LabPlotScript, NotesOfManyLinesStayInsideTheFigureAndOffThePanels) {
  const json fixture = SweepWithOneUnconvergedTrial();
  json results = fixture;
  results["runs"] = json::array();
  for (int level = 0; level < 9; ++level) {
    json run = fixture["runs"][1];
    run["sweep"]["value"] = 0.0123456789 * (level + 1);
    for (json& trial : run["trials"]) {
      std::vector<json*> figures = {&trial["before"]};
      for (auto& [method, record] : trial["methods"].items()) figures.push_back(&record["after"]);
      for (json* figure : figures) {
        (*figure)["normal_again_deg"] = (*figure)["plane_normal_deg"];
        (*figure)["rotation_again_deg"] = (*figure)["rotation_deg"];
      }
    }
    results["runs"].push_back(run);
  }
  results["figure_labels"].push_back({{"key", "normal_again_deg"}, {"title", "Normal again"}, {"label", "angle"},
                                      {"unit", "deg"}});
  results["figure_labels"].push_back({{"key", "rotation_again_deg"}, {"title", "Rotation again"}, {"label", "angle"},
                                      {"unit", "deg"}});
  WriteText(scratch_.File("notes.json"), results.dump());
  const std::string figures = scratch_.File("notes");
  ASSERT_EQ(PlotWith({"--formats", "svg"}, scratch_.File("notes.json"), figures), 0);
  for (const char* figure : {"errors_vs_meas-noise", "errors_before_after_meas-noise_0.0123456789"}) {
    SCOPED_TRACE(figure);
    const planelab_test::SvgLayout layout = SvgLayoutOf(figures + "/" + figure + ".svg");
    ASSERT_GT(layout.width, 0.0);
    ASSERT_GT(layout.height, 0.0);
    ASSERT_EQ(layout.axes.size(), 9u);
    const bool against_level = std::string(figure).rfind("errors_vs", 0) == 0;
    const std::string note = against_level ? "of 3 at" : "not converged";
    // Under each of the nine panels: the counts at nine levels on three lines or more, or one line.
    EXPECT_GE(ExpectInsideTheFigure(layout, note), against_level ? 27 : 9);
    ExpectOutsideThePanels(layout, note);
    ExpectInsideTheFigure(layout, "");  // and every other text of the figure
  }
}

// The bound figure's ratio panel: cp's pooled ATE 1.6 σ with standard error 0.1 σ over a bound of 1.5 σ is
// 16/15 ± 1/15 of it, so that the line at 1 lies one standard error below the point: at the lower end of
// its bar. The first level, without noise, has a bound of 0 and no ratio.
TEST_F(LabPlotScript, TheBoundFigureShowsThePooledRmsOverTheBoundWithItsStandardError) {
  json results = json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  for (json& run : results["runs"]) {
    const double sigma = run["sweep"]["value"].get<double>();
    run["bounds"] = {{"status", "bounded"}, {"rms", {{"plane_normal_deg", 15.0 * sigma}, {"ate_m", 1.5 * sigma}}}};
    run["aggregate"]["methods"]["cp"]["after"]["ate_m"] = {{"pooled_rms", 1.6 * sigma}, {"pooled_rms_se", 0.1 * sigma}};
  }
  WriteText(scratch_.File("bounded.json"), results.dump());
  const std::string figures = scratch_.File("bounded");
  ASSERT_EQ(PlotWith({"--formats", "svg"}, scratch_.File("bounded.json"), figures), 0);
  const std::string svg = figures + "/rms_vs_bound_meas-noise.svg";
  const auto series = SvgSeries(svg);
  const auto find = [&](const std::string& id) {
    const auto found = series.find(id);
    EXPECT_NE(found, series.end()) << "no series " << id;
    return found == series.end() ? Vertices{} : found->second;
  };
  const Vertices ratio = find("series-cp-ate_m-ratio");
  const Vertices bars = find("series-cp-ate_m-ratio-bars");
  const Vertices one = find("series-ratio-one-ate_m");
  ASSERT_EQ(ratio.size(), 1u);  // the level with a bound alone
  ASSERT_EQ(bars.size(), 2u);   // one bar: its two ends
  ASSERT_EQ(one.size(), 2u);    // across the panel
  EXPECT_NEAR(one[0].second, one[1].second, 1e-9);
  const double half_bar = std::abs(bars[0].second - bars[1].second) / 2.0;
  ASSERT_GT(half_bar, 1.0);
  EXPECT_NEAR(0.5 * (bars[0].second + bars[1].second), ratio[0].second, 1e-6);  // centred on the point
  EXPECT_NEAR(one[0].second - ratio[0].second, half_bar, 1e-3);  // y down: the point above the line
  for (const char* method : {"hesse", "quat", "anchored"}) {
    EXPECT_EQ(find(std::string("series-") + method + "-plane_normal_deg-ratio").size(), 1u) << method;
  }
  const std::vector<std::string> texts = SvgTexts(svg);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "pooled RMS / bound"), 2);  // one panel per bounded figure
}

// A sweep's runs in any order (a falling sweep, a merge) give their figures in increasing order of the
// level: 9 before 10, negative and fractional levels where their values put them; each run keeps its own
// trials (each run's first trial is tagged with its level).
TEST_F(LabPlotScript, TheLevelsFollowEachOtherByValueNotByTheirText) {
  struct Case {
    std::vector<double> levels;  // in the file's order
    std::vector<std::string> expected;  // the level files' suffixes, in the order they are listed
  };
  const std::vector<Case> cases = {
      {{10, 9, 2, 1}, {"1", "2", "9", "10"}},
      {{0.5, -0.25, 0, -1}, {"-1", "-0.25", "0", "0.5"}},
      {{0.001, 0.1, 0.01}, {"0.001", "0.01", "0.1"}},
      {{-10, -9, 10, 9}, {"-10", "-9", "9", "10"}},
      {{100, 20, 3}, {"3", "20", "100"}},
  };
  const json fixture = json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  const std::string order =
      "import json, sys; sys.path.insert(0, sys.argv[1]); import planelab_plot as p; "
      "r = p.order_runs_by_level(json.load(open(sys.argv[2]))); "
      "jobs = p.figure_jobs(None, r, p.Style(r['methods']), p.sweep_of(r)); "
      "json.dump({'stems': [s for s, _ in jobs], "
      "'tags': [run['trials'][0]['before']['plane_normal_deg'] for run in r['runs']]}, open(sys.argv[3], 'w'))";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.front() + "...");
    json results = fixture;
    const json run = results["runs"][0];
    results["runs"] = json::array();
    for (const double level : c.levels) {
      json copy = run;
      copy["sweep"]["value"] = level;
      copy["trials"][0]["before"]["plane_normal_deg"] = level;
      results["runs"].push_back(copy);
    }
    WriteText(scratch_.File("levels.json"), results.dump());
    ASSERT_TRUE(RunPython(order, {scratch_.File("levels.json"), scratch_.File("order.json")}));
    const json shown = json::parse(ReadText(scratch_.File("order.json")));
    std::vector<std::string> level_stems;
    for (const std::string stem : shown["stems"]) {
      if (stem.rfind("errors_before_after_meas-noise_", 0) == 0) level_stems.push_back(stem.substr(31));
    }
    EXPECT_EQ(level_stems, c.expected);
    std::vector<double> sorted = c.levels;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(shown["tags"].get<std::vector<double>>(), sorted);
  }
}

// A saved trial of a hand-made scene: the true path a 2 m × 1 m rectangle at height 1, the initial guess
// beside it, the estimate on the truth; a floor patch from (-1, -1) to (3, 2) and a wall at x = 3.
class LabSceneViews : public LabPlotScript {
 protected:
  std::string WriteScene(bool patches, bool truth) const {
    const std::string trial = scratch_.File("scene/level0/trial2");
    std::filesystem::create_directories(trial);
    const std::string tum_header = "# timestamp tx ty tz qx qy qz qw\n";
    WriteText(trial + "/groundtruth.tum",
              tum_header + "0 0 0 1 0 0 0 1\n1 2 0 1 0 0 0 1\n2 2 1 1 0 0 0 1\n3 0 1 1 0 0 0 1\n");
    WriteText(trial + "/cp.tum", ReadText(trial + "/groundtruth.tum"));
    WriteText(trial + "/initial.tum",
              "0 0 0 1 0 0 0 1\n1 2.5 0.5 1 0 0 0 1\n2 2.25 1.5 1 0 0 0 1\n3 -0.5 1.25 1 0 0 0 1\n");
    WriteText(trial + "/groundtruth.planes.txt", "0 -1 -1 0 3 -1 0 3 2 0 -1 2 0\n1 3 -1 0 3 2 0 3 2 2 3 -1 2\n");
    const auto pair = [](const std::string& name) {
      return json{{"trajectory", "level0/trial2/" + name + ".tum"}, {"planes", "level0/trial2/" + name + ".planes.txt"}};
    };
    const json index = {{"format", "planelab saved trials 1"},
                        {"sweep", nullptr},
                        {"patches", patches},
                        {"trials",
                         {{{"level", 0},
                           {"trial", 2},
                           {"groundtruth", truth ? pair("groundtruth") : json()},
                           {"initial", pair("initial")},
                           {"methods", {{"cp", pair("cp")}}}}}}};
    WriteText(scratch_.File("scene/index.json"), index.dump());
    return scratch_.File("scene/index.json");
  }
};

TEST_F(LabSceneViews, TheTopViewDrawsPatchesAndPathsOnEqualScalesAndThe3DViewTheSame) {
  const std::string figures = scratch_.File("views");
  ASSERT_EQ(PlotWith({"--formats", "svg", "--scene", WriteScene(true, true)}, PLOT_FIXTURES "/single_run.json",
                     figures),
            0);
  const auto top = SvgSeries(figures + "/scene_top_view.svg");
  // The figure's coordinates of world (x, y): one scale on both axes (y up in the world, down in the SVG),
  // fixed by the truth's first two centres, (0, 0) and (2, 0).
  const Vertices truth = top.count("series-scene-groundtruth-top") ? top.at("series-scene-groundtruth-top") : Vertices{};
  ASSERT_EQ(truth.size(), 4u);
  const double scale = (truth[1].first - truth[0].first) / 2.0;
  ASSERT_GT(scale, 1.0);
  const auto expect_at = [&](const std::string& id, const Vertices& world) {
    SCOPED_TRACE(id);
    const auto found = top.find(id);
    ASSERT_NE(found, top.end());
    ASSERT_GE(found->second.size(), world.size());
    for (std::size_t i = 0; i < world.size(); ++i) {
      EXPECT_NEAR(found->second[i].first, truth[0].first + scale * world[i].first, 1e-3) << i;
      EXPECT_NEAR(found->second[i].second, truth[0].second - scale * world[i].second, 1e-3) << i;
    }
  };
  expect_at("series-scene-groundtruth-top", {{0, 0}, {2, 0}, {2, 1}, {0, 1}});
  expect_at("series-scene-estimate-top", {{0, 0}, {2, 0}, {2, 1}, {0, 1}});
  expect_at("series-scene-initial-top", {{0, 0}, {2.5, 0.5}, {2.25, 1.5}, {-0.5, 1.25}});
  expect_at("patch-0-top", {{-1, -1}, {3, -1}, {3, 2}, {-1, 2}});
  expect_at("patch-1-top", {{3, -1}, {3, 2}});  // a wall seen from above: its edge

  const auto three_d = SvgSeries(figures + "/scene_3d_view.svg");
  for (const char* id : {"series-scene-groundtruth-3d", "series-scene-initial-3d", "series-scene-estimate-3d",
                         "patch-0-3d", "patch-1-3d"}) {
    EXPECT_EQ(three_d.count(id), 1u) << id;
  }
  EXPECT_EQ(three_d.at("series-scene-initial-3d").size(), 4u);
  for (const char* view : {"scene_top_view", "scene_3d_view"}) {
    const std::vector<std::string> texts = SvgTexts(figures + "/" + view + ".svg");
    for (const char* text : {"true trajectory", "initial guess", "estimate (cp)", "world x (m)", "world y (m)"}) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << view << ": " << text;
    }
    const bool titled = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.rfind("Scene, ", 0) == 0 && t.find(": trial 2") != std::string::npos && t.find("no ") == std::string::npos;
    });
    EXPECT_TRUE(titled) << view;
  }
}

// A scene without patches of its own (a problem file) draws none and its title says so; without a ground
// truth (observations) no true path either.
TEST_F(LabSceneViews, AScenesMissingPatchesAndTruthAreLeftOutAndNamedInTheTitle) {
  struct Case {
    bool patches;
    bool truth;
    std::vector<std::string> said;
  };
  for (const Case& c : {Case{false, true, {"no plane patches (the scene's files hold none)"}},
                        Case{true, false, {"no plane patches", "no ground truth"}}}) {
    SCOPED_TRACE(c.said.back());
    const std::string figures = scratch_.File(c.truth ? "without_patches" : "without_truth");
    ASSERT_EQ(PlotWith({"--formats", "svg", "--scene", WriteScene(c.patches, c.truth)},
                       PLOT_FIXTURES "/single_run.json", figures),
              0);
    const auto top = SvgSeries(figures + "/scene_top_view.svg");
    for (const auto& [id, vertices] : top) EXPECT_NE(id.rfind("patch-", 0), 0u) << id;
    EXPECT_EQ(top.count("series-scene-groundtruth-top"), c.truth ? 1u : 0u);
    EXPECT_EQ(top.count("series-scene-initial-top"), 1u);
    std::string all;
    for (const std::string& text : SvgTexts(figures + "/scene_3d_view.svg")) all += text + "\n";
    for (const std::string& said : c.said) EXPECT_NE(all.find(said), std::string::npos) << all;
  }
}

// Each format the script is asked for, and only those: the files of every figure, each with its format's
// signature.
TEST_F(LabPlotScript, EachFormatAskedForGivesEveryFigureInItAndNoOther) {
  const std::map<std::string, std::string> signatures = {
      {"svg", "<?xml"}, {"png", "\x89PNG\r\n\x1a\n"}, {"pdf", "%PDF-"}};
  for (const std::vector<std::string>& formats :
       std::vector<std::vector<std::string>>{{"svg"}, {"png"}, {"pdf"}, {"pdf", "svg"}, {"svg", "png", "pdf"}}) {
    std::string list;
    for (const std::string& format : formats) list += (list.empty() ? "" : ",") + format;
    SCOPED_TRACE(list);
    const std::string figures = scratch_.File("formats_" + list);
    ASSERT_EQ(PlotWith({"--formats", list}, PLOT_FIXTURES "/single_run.json", figures), 0);
    std::vector<std::string> expected;
    for (const char* stem : {"cost_per_iteration", "errors_before_after"}) {
      for (const std::string& format : formats) expected.push_back(std::string(stem) + "." + format);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(figures), expected);
    for (const std::string& name : expected) {
      const std::string signature = signatures.at(name.substr(name.rfind('.') + 1));
      EXPECT_EQ(ReadText(figures + "/" + name).substr(0, signature.size()), signature) << name;
    }
  }
}

// The sweep fixture with window methods of cp, hesse and quat (drop, schur, fej) after the four batch
// methods: 13 methods, more than any one cycle of colours or markers holds. Their trials are copies of cp's,
// their aggregates online objects alone.
json SweepWithThirteenMethods() {
  json results = json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  for (const char* form : {"cp", "hesse", "quat"}) {
    for (const char* kind : {"drop", "schur", "fej"}) {
      const std::string key = std::string(form) + "/window-" + kind;
      results["methods"].push_back(key);
      for (json& run : results["runs"]) {
        for (json& trial : run["trials"]) trial["methods"][key] = trial["methods"]["cp"];
        const json figure = {{"mean", 0.1}, {"bound_rms", 0.05}};
        run["aggregate"]["methods"][key]["online"] = {
            {"filter_after", {{"rotation_deg", figure}, {"translation_m", figure}}},
            {"newest_nees", {{"mean", 6.0}, {"band_low", 4.0}, {"band_high", 8.5}, {"dof", 6}}}};
      }
    }
  }
  return results;
}

// In every panel of a figure each method's series has its own colour, dash pattern and marker shape, at
// any size: the batch methods beside the window ones against the level, the nine window methods in the
// online figure.
TEST_F(LabPlotScript, NoTwoMethodsOfAFigureAreDrawnAlike) {
  const json results = SweepWithThirteenMethods();
  WriteText(scratch_.File("thirteen.json"), results.dump());
  const std::string figures = scratch_.File("thirteen");
  ASSERT_EQ(PlotWith({"--formats", "svg"}, scratch_.File("thirteen.json"), figures), 0);
  struct Figure {
    std::string file;
    std::vector<std::string> panels;  // the series ids' suffixes, one per panel
    std::size_t methods;              // drawn in each panel: the 13, or the 9 window methods
  };
  const std::vector<Figure> shown = {
      {"errors_vs_meas-noise", {"plane_normal_deg", "rotation_deg", "ate_m"}, 13},
      {"online_vs_meas-noise", {"newest-nees", "filter-rotation_deg", "filter-translation_m"}, 9}};
  for (const Figure& figure : shown) {
    const auto styles = SvgStyles(figures + "/" + figure.file + ".svg");
    for (const std::string& panel : figure.panels) {
      SCOPED_TRACE(figure.file + ", " + panel);
      std::map<planelab_test::LabPlotScript::SeriesStyle, std::string> seen;
      for (const std::string method : results["methods"]) {
        const auto found = styles.find("series-" + method + "-" + panel);
        if (found == styles.end()) continue;
        EXPECT_NE(found->second.stroke, "none") << method;
        EXPECT_NE(found->second.marker, "none") << method;
        const auto [first, inserted] = seen.emplace(found->second, method);
        EXPECT_TRUE(inserted) << method << " is drawn as " << first->second << " is";
      }
      EXPECT_EQ(seen.size(), figure.methods);
    }
  }
}

// The rule behind the styles, over more methods than a figure shows: 72 plane forms, each in batch and
// with three window kinds, give 288 methods of as many (colour, line style, marker) combinations; and the
// forms' colours and kinds' line styles are as stated, the window methods of a form in its colour.
TEST_F(LabPlotScript, StylesStayDistinctOverSeventyTwoFormsAndFourWindowKinds) {
  const std::string count =
      "import json, sys; sys.path.insert(0, sys.argv[1]); import planelab_plot_style as s; "
      "forms = [f'form{i}' for i in range(72)]; "
      "methods = forms + [f'{f}/window-{k}' for f in forms for k in ('drop', 'schur', 'fej')]; "
      "style = s.Style(methods); "
      "looks = {(l['color'], l['linestyle'], l['marker']) for l in map(style.line, methods)}; "
      "json.dump({'methods': len(methods), 'looks': len(looks), "
      "'form_colours': all(style.colour(f'{f}/window-fej') == style.colour(f) for f in forms), "
      "'batch_dashes': len({style.line(f)['linestyle'] for f in forms[:4]}), "
      "'form_dashes': len({style.line(m)['linestyle'] for m in ['form0'] + "
      "[f'form0/window-{k}' for k in ('drop', 'schur', 'fej')]})}, "
      "open(sys.argv[2], 'w'))";
  ASSERT_TRUE(RunPython(count, {scratch_.File("looks.json")}));
  const json looks = json::parse(ReadText(scratch_.File("looks.json")));
  EXPECT_EQ(looks["methods"], 288);
  EXPECT_EQ(looks["looks"], 288);
  EXPECT_EQ(looks["form_colours"], true);
  EXPECT_EQ(looks["batch_dashes"], 4);   // four batch forms: four line styles
  EXPECT_EQ(looks["form_dashes"], 4);   // and one form in batch and with its three window kinds
}

}  // namespace
