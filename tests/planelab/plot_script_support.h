// The plotting script run on results files as a test fixture: the interpreter planelab would choose, the
// script it runs, and readers of the SVG figures' texts, series and layout (the helpers in plot/).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/outputs/plotting.h"

namespace planelab_test {

using planarkit::lab::ChildOutput;
using planarkit::lab::FindMatplotlibPython;
using planarkit::lab::FindPlotScript;
using planarkit::lab::PythonCandidates;
using planarkit::lab::RunProgram;

// Where an SVG figure's panels and texts are, in the figure's coordinates (y down): the figure's size, each
// panel's background rectangle, and each text's anchor on its baseline with its font size and how far its
// baseline reaches across the figure.
struct SvgLayout {
  double width = 0.0;
  double height = 0.0;
  std::vector<std::array<double, 4>> axes;  // x0, y0, x1, y1
  struct Text {
    double x = 0.0;
    double y = 0.0;
    double size = 0.0;
    double left = 0.0;   // x of the baseline's left end
    double right = 0.0;  // and of its right end
    std::string content;
  };
  std::vector<Text> texts;
};

// The plotting script on the fixtures, with the interpreter planelab would choose.
class LabPlotScript : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> python = FindMatplotlibPython(
        PythonCandidates(std::getenv(planarkit::lab::kPythonVariable), std::getenv("PATH")));
    ASSERT_TRUE(python.has_value()) << "no Python interpreter imports matplotlib; scripts/install-deps installs it";
    python_ = *python;
    const std::optional<std::string> script = FindPlotScript();
    ASSERT_TRUE(script.has_value());
    script_ = *script;
  }

  int Plot(const std::string& results, const std::string& directory) const { return PlotWith({}, results, directory); }

  // The script with `options` (--formats, --scene) before the results file and the directory.
  int PlotWith(const std::vector<std::string>& options, const std::string& results,
               const std::string& directory) const {
    std::vector<std::string> command = {python_, script_};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {results, directory});
    const auto status = RunProgram(command, ChildOutput::kErrorsShown);
    EXPECT_TRUE(status.ok()) << status.error().Text();
    return status.ok() ? status.value() : -1;
  }

  // Python code run with the script's directory as sys.argv[1] (to put on sys.path) and `args` after it;
  // whether it exited with status 0.
  bool RunPython(const std::string& code, const std::vector<std::string>& args) const {
    std::vector<std::string> command = {python_, "-c", code, std::filesystem::path(script_).parent_path().string()};
    command.insert(command.end(), args.begin(), args.end());
    const auto status = RunProgram(command, ChildOutput::kErrorsShown);
    return status.ok() && status.value() == 0;
  }

  // Where the panels and texts of an SVG figure are (plot/svg_layout.py).
  SvgLayout SvgLayoutOf(const std::string& svg) const {
    const std::string out = scratch_.File("layout.txt");
    const auto status = RunProgram({python_, PLOT_FIXTURES "/svg_layout.py", svg, out}, ChildOutput::kErrorsShown);
    EXPECT_TRUE(status.ok() && status.value() == 0) << svg << " is not a well-formed SVG file";
    SvgLayout layout;
    std::istringstream lines(ReadText(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      if (kind == "figure") {
        fields >> layout.width >> layout.height;
      } else if (kind == "axes") {
        std::array<double, 4> box{};
        fields >> box[0] >> box[1] >> box[2] >> box[3];
        layout.axes.push_back(box);
      } else if (kind == "text") {
        SvgLayout::Text text;
        fields >> text.x >> text.y >> text.size >> text.left >> text.right;
        std::getline(fields >> std::ws, text.content);
        layout.texts.push_back(text);
      }
    }
    return layout;
  }

  // The texts of an SVG file, read with xml.etree (which also checks that it is well-formed).
  std::vector<std::string> SvgTexts(const std::string& svg) const {
    const std::string out = scratch_.File("texts.txt");
    const auto status = RunProgram({python_, PLOT_FIXTURES "/svg_texts.py", svg, out}, ChildOutput::kErrorsShown);
    EXPECT_TRUE(status.ok() && status.value() == 0) << svg << " is not a well-formed SVG file";
    std::vector<std::string> texts;
    std::istringstream lines(ReadText(out));
    for (std::string line; std::getline(lines, line);) texts.push_back(line);
    return texts;
  }

  // How every drawn series of an SVG figure looks, by its id (plot/svg_styles.py): its line's colour, its
  // dash pattern over the line's width, its marker's outline at unit size.
  struct SeriesStyle {
    std::string stroke;
    std::string dash;
    std::string marker;
    bool operator<(const SeriesStyle& other) const {
      return std::tie(stroke, dash, marker) < std::tie(other.stroke, other.dash, other.marker);
    }
  };
  std::map<std::string, SeriesStyle> SvgStyles(const std::string& svg) const {
    const std::string out = scratch_.File("styles.txt");
    const auto status = RunProgram({python_, PLOT_FIXTURES "/svg_styles.py", svg, out}, ChildOutput::kErrorsShown);
    EXPECT_TRUE(status.ok() && status.value() == 0) << svg << " is not a well-formed SVG file";
    std::map<std::string, SeriesStyle> styles;
    std::istringstream lines(ReadText(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id;
      SeriesStyle style;
      fields >> id >> style.stroke >> style.dash >> style.marker;
      styles[id] = style;
    }
    return styles;
  }

  // Every drawn series of an SVG figure by its id: its line's vertices (x, y in the figure, y down).
  std::map<std::string, std::vector<std::pair<double, double>>> SvgSeries(const std::string& svg) const {
    const std::string out = scratch_.File("series.txt");
    const auto status = RunProgram({python_, PLOT_FIXTURES "/svg_series.py", svg, out}, ChildOutput::kErrorsShown);
    EXPECT_TRUE(status.ok() && status.value() == 0) << svg << " is not a well-formed SVG file";
    std::map<std::string, std::vector<std::pair<double, double>>> series;
    std::istringstream lines(ReadText(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id;
      fields >> id;
      auto& vertices = series[id];
      for (double x = 0.0, y = 0.0; fields >> x >> y;) vertices.emplace_back(x, y);
    }
    return series;
  }

  static std::vector<std::string> FilesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every file of `stems` in both formats: SVG that parses and names `series` (and holds every text in
  // `also`), PNG with the PNG signature; and nothing else in the directory.
  void ExpectFigures(const std::string& directory, const std::vector<std::string>& stems,
                     const std::vector<std::vector<std::string>>& series,
                     const std::vector<std::vector<std::string>>& also) const {
    std::vector<std::string> expected;
    for (const std::string& stem : stems) {
      expected.push_back(stem + ".png");
      expected.push_back(stem + ".svg");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(directory), expected);

    for (std::size_t f = 0; f < stems.size(); ++f) {
      SCOPED_TRACE(stems[f]);
      const std::string svg = directory + "/" + stems[f] + ".svg";
      const std::vector<std::string> texts = SvgTexts(svg);
      const std::set<std::string> shown(texts.begin(), texts.end());
      for (const std::string& name : series[f]) EXPECT_EQ(shown.count(name), 1u) << "no series named " << name;
      for (const std::string& text : also[f]) {
        const bool found = std::any_of(texts.begin(), texts.end(),
                                       [&](const std::string& t) { return t.find(text) != std::string::npos; });
        EXPECT_TRUE(found) << "no text holding '" << text << "'";
      }
      // Text kept as text: no glyph outlines for the font.
      EXPECT_EQ(ReadText(svg).find("DejaVuSans-"), std::string::npos);
      EXPECT_EQ(ReadText(directory + "/" + stems[f] + ".png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
  }

  ScratchDir scratch_;
  std::string python_;
  std::string script_;
};


}  // namespace planelab_test
