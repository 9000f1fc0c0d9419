// planelab --table markdown|latex: each cell the JSON's mean and half-interval, the lowest mean bold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lab_test_support.h"
#include "planarkit/lab/evaluation/metrics.h"

namespace {

using nlohmann::json;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::With;

// The sweep 0:0.1:2 yields two levels, 0 and 0.1, and "all" yields four methods. The loop over two
// levels, the five-number-column separator and the counts of 2 below depend on these values.
const std::vector<std::string> kRun = {"--cameras", "10", "--planes", "8", "--rot-noise", "0.02", "--trans-noise",
                                       "0.05", "--meas-noise", "0.02", "--plane-noise", "0.02", "--trials", "6",
                                       "--plane-param", "all", "--sweep", "outliers=0:0.1:2", "--robust", "huber"};

// Four significant digits, so 0.0123456 becomes 0.01235. The expected cells must be rounded just
// as the table prints them, since they are compared as text.
std::string FourDigits(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", value);
  return buffer;
}

// The JSON writes NaN as null.
double Number(const json& value) { return value.is_null() ? std::nan("") : value.get<double>(); }

// Splits a Markdown row at its bars and trims the padding: "| a | b |" is cut to "a | b" and gives
// "a" and "b". The row must have both outer bars with their spaces.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream parts(row.substr(2, row.size() - 4));  // without the leading "| " and trailing " |"
  while (std::getline(parts, cell, '|')) {
    // Each cell needs a non-space character: for a blank one, first is npos and substr throws.
    const std::size_t first = cell.find_first_not_of(' ');
    cells.push_back(cell.substr(first, cell.find_last_not_of(' ') - first + 1));
  }
  return cells;
}

TEST(LabPaperTable, MarkdownCellsAreTheMeansWithTheirHalfIntervalAndTheLowestIsBold) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kRun, {"--table", "markdown", "--json", scratch.File("out.json")}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  const std::vector<std::string> keys = results["methods"];
  std::istringstream lines(run.out);
  std::string line;
  for (std::size_t level = 0; level < 2; ++level) {
    const json& aggregate = results["runs"][level]["aggregate"];
    ASSERT_TRUE(std::getline(lines, line));
    if (level > 0) {
      ASSERT_TRUE(std::getline(lines, line));  // the blank line between levels
    }
    EXPECT_EQ(line, "#### outliers = " + std::string(level == 0 ? "0" : "0.1"));
    ASSERT_TRUE(std::getline(lines, line));
    // Steps over the line after the title, whose content is not checked, to reach the column
    // heading.
    ASSERT_TRUE(std::getline(lines, line));
    // Columns follow the order of the JSON's methods array, which is why cells[m + 2] belongs to
    // keys[m] below.
    std::vector<std::string> heading = {"figure", "before"};
    heading.insert(heading.end(), keys.begin(), keys.end());
    EXPECT_EQ(Cells(line), heading);
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "| --- | ---: | ---: | ---: | ---: | ---: |");
    // A row per figure the JSON holds, in the order of the figure table.
    for (const planarkit::lab::ErrorFigureInfo& info : planarkit::lab::ErrorFigureTable()) {
      // The skip comes before the next row is read, so a figure without a row does not put the
      // lines out of step.
      if (!aggregate["before"].contains(info.key)) continue;
      const std::string figure = info.key;
      SCOPED_TRACE(figure);
      ASSERT_TRUE(std::getline(lines, line));
      const std::vector<std::string> cells = Cells(line);
      ASSERT_EQ(cells.size(), keys.size() + 2);
      EXPECT_EQ(cells[0], info.label);
      // Null means are passed over. If no mean is finite this stays infinite, which matches no
      // "nan" cell, so nothing is expected in bold.
      double lowest = INFINITY;
      for (const std::string& key : keys) {
        const double mean = Number(aggregate["methods"][key]["after"][figure]["mean"]);
        if (std::isfinite(mean)) lowest = std::min(lowest, mean);
      }
      for (std::size_t m = 0; m < keys.size(); ++m) {
        const json& after = aggregate["methods"][keys[m]]["after"][figure];
        const double mean = Number(after["mean"]);
        // Bounds of 0.010 and 0.014 give 0.002. A null bound makes this NaN, and the cell is then
        // expected without its ± part.
        const double half = 0.5 * (Number(after["ci95_high"]) - Number(after["ci95_low"]));
        const std::string text = FourDigits(mean) + (std::isfinite(half) ? " ± " + FourDigits(half) : "");
        // Compared as printed, so ties share the bold: 0.12341 and 0.12344 both read 0.1234.
        const bool best = FourDigits(mean) == FourDigits(lowest);
        EXPECT_EQ(cells[m + 2], best ? "**" + text + "**" : text) << keys[m];
      }
      EXPECT_EQ(cells[1].find("**"), std::string::npos);  // the initial guess is never bold
    }
  }
  EXPECT_EQ(run.out.find("terminations"), std::string::npos);  // in place of the plain table
}

TEST(LabPaperTable, LatexIsATabularPerLevelWithBoldMathCells) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kRun, {"--table", "latex"}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = run.out.find(text); at != std::string::npos; at = run.out.find(text, at + 1)) ++n;
    return n;
  };
  // One left-aligned label column, then five right-aligned ones: the initial guess and four
  // methods.
  EXPECT_EQ(count("\\begin{tabular}{lrrrrr}"), 2u);
  EXPECT_EQ(count("\\end{tabular}"), 2u);
  EXPECT_EQ(count("\\toprule"), 2u);
  EXPECT_EQ(count("% outliers = "), 2u);
  // Two levels of nine figure rows. Tied methods can add bold cells, hence a lower bound.
  EXPECT_GE(count("$\\mathbf{"), 2u * 9u);  // at least one bold cell per figure row
  EXPECT_EQ(count(" ± "), 0u);              // the interval is LaTeX's \pm
  EXPECT_NE(run.out.find("figure & before & cp & hesse & quat & anchored \\\\\n"), std::string::npos);
}

TEST(LabPaperTable, AnUnknownStyleIsAUsageError) {
  planelab_test::ExpectUsageErrors({{{"--table", "html"}, "--table: 'html' is not one of plain|markdown|latex"}});
}

}  // namespace
